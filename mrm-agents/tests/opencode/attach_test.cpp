// The attach connector against the fake OpenCode server: attach to a running session, follow a
// turn with text, a tool step, a permission and a question answered through the connector, the
// server restarted on another port and found again through service.json, and close.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "opencode/attach.hpp"
#include "opencode/fake_opencode.hpp"
#include "opencode/support.hpp"

namespace mrm::agents::opencode {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenCode;
using testing::Json;
namespace nt = mrm::net::testing;

class OcAttachTest : public ::testing::Test, public test::Runner {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mrm-oca-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        dirs_ = discovery::dirs_under(root_);
        const auto ok = nt::Response{204, {}, ""};
        fake.respond(
            "GET", "/api/session",
            FakeOpenCode::json(200, Json{{"data", Json::array({{{"id", "ses_1"},
                                                                {"title", "Fix the build"},
                                                                {"location", {{"directory", "/w"}}}}})}}));
        fake.respond("GET", "/api/session/ses_1", FakeOpenCode::json(200, Json{{"data", {{"id", "ses_1"}}}}));
        fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, Json{{"data", Json::object()}}));
        fake.respond("GET", "/api/session/ses_1/permission",
                     FakeOpenCode::json(200, Json{{"data", Json::array()}}));
        fake.respond("GET", "/api/session/ses_1/form",
                     FakeOpenCode::json(200, Json{{"data", Json::array()}}));
        fake.respond("GET", "/api/session/ses_1/message",
                     FakeOpenCode::json(200, Json{{"data", Json::array()}}));
        fake.respond("PUT", "/api/experimental/session/ses_1/instructions/entries/murmel.voice", ok);
        fake.respond("DELETE", "/api/experimental/session/ses_1/instructions/entries/murmel.voice", ok);
        fake.respond("POST", "/api/session/ses_1/prompt",
                     FakeOpenCode::json(200, Json{{"data", {{"id", "inb_1"}}}}));
        fake.respond("POST", "/api/session/ses_1/permission/per_1/reply", ok);
        fake.respond("POST", "/api/session/ses_1/form/frm_1/reply", ok);
        fake.write_service_json(dirs_.state);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A prompt given while the server is down, the server then started again on another port:
    // what came of the prompt (none when it is still waiting after 30 s).
    template <class Conn>
    auto prompt_across_restart(Conn& conn, std::string text) {
        fake.stop();
        auto sending =
            boost::asio::co_spawn(runtime().executor(), conn.send_prompt(std::move(text), PromptKind::Voice),
                                  boost::asio::use_future);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its first tries are refused
        fake.restart();
        fake.write_service_json(dirs_.state);
        std::optional<decltype(sending.get())> out;
        if (sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready) out = sending.get();
        return out;
    }
    AgentEvent next(rt::Receiver<AgentEvent>& rx) {
        auto* r = &rx;
        auto e = run([r]() -> rt::Task<std::optional<AgentEvent>> { co_return co_await r->async_recv(); }());
        EXPECT_TRUE(e);
        return e ? *e : AgentEvent(ev::AgentExited{});
    }
    template <class T>
    T next_of(rt::Receiver<AgentEvent>& rx) {
        for (int i = 0; i < 50; ++i) {
            auto e = next(rx);
            if (auto* x = std::get_if<T>(&e)) return *x;
        }
        ADD_FAILURE() << "no such event";
        return T{};
    }
    void wait_for(const std::function<bool()>& cond) {
        for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(cond());
    }
    // An attach to ses_1 on the servers running in `procs`, with no service.json: they are looked
    // for again every 20 ms.
    AttachOptions found_running(const test::ListeningProcs& procs) {
        std::filesystem::remove(discovery::service_json_path(dirs_));
        AttachOptions opts("/w");
        opts.session = "ses_1";
        opts.dirs = dirs_;
        opts.proc_root = procs.root();
        opts.rescan_every = 20ms;
        opts.stream = EventStreamOptions{.timeout = 5s, .backoff_initial = 20ms, .backoff_max = 50ms};
        return opts;
    }
    // The fake server as the next interface shows itself: its /api/info a web page, its /doc
    // describing that interface.
    void serve_next_interface() {
        fake.respond("GET", "/api/info",
                     nt::Response{200, {{"content-type", "text/html"}}, "<!doctype html>"});
        fake.respond("GET", "/global/health",
                     FakeOpenCode::json(200, Json{{"healthy", true}, {"version", "1.19.5"}}));
        const Json prompt_route = {
            {"post",
             {{"requestBody",
               {{"content", {{"application/json", {{"schema", {{"required", {"prompt"}}}}}}}}}}}}};
        fake.respond(
            "GET", "/doc",
            FakeOpenCode::json(
                200,
                Json{{"paths",
                      {{"/api/event", {{"get", Json::object()}}},
                       {"/api/session/{sessionID}/prompt", prompt_route}}},
                     {"components",
                      {{"schemas",
                        {{"E", {{"properties", {{"type", {{"enum", {"session.next.step.ended"}}}}}}}}}}}}}));
        fake.respond("GET", "/api/session/ses_1/question",
                     FakeOpenCode::json(200, Json{{"data", Json::array()}}));
    }
    inline static const std::string kPrompt = "/api/session/ses_1/prompt";
    // The environment of a server process: its password.
    inline static const std::string kPassword{"OPENCODE_SERVER_PASSWORD=s3cret\0", 32};

    FakeOpenCode fake;
    std::filesystem::path root_;
    discovery::OpenCodeDirs dirs_;
};

TEST_F(OcAttachTest, FollowsATurnAnswersAndFindsTheServerAgain) {
    AttachOptions opts("/w");
    opts.session = "ses_1";
    opts.dirs = dirs_;
    opts.stream = EventStreamOptions{.timeout = 5s, .backoff_initial = 20ms, .backoff_max = 100ms};
    auto made = run(attach(runtime().executor(), runtime().clock(), opts));
    ASSERT_TRUE(made);
    auto conn = std::move(*made);
    auto rx = conn->take_events();
    EXPECT_TRUE(conn->take_events().is_closed());

    EXPECT_EQ(std::get<ev::Ready>(next(rx)).session_id, "ses_1");
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"Fix the build"}));
    auto puts = fake.requests_to("PUT", "/api/experimental/session/ses_1/instructions/entries/murmel.voice");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, Json({{"value", voice_instruction_text()}}).dump());
    wait_for([&] { return fake.open_streams() == 1; });

    auto turn = run(conn->send_prompt("[voice] fix it", PromptKind::Voice));
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_EQ(*turn, TurnId("inb_1"));
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/prompt").at(0).body,
              R"({"text":"[voice] fix it","delivery":"steer"})");
    EXPECT_EQ(run(conn->send_prompt("again", PromptKind::Typed)).error().kind,
              ConnectorError::Kind::TurnInFlight);

    fake.push_event(Json{{"type", "server.connected"}, {"data", Json::object()}});
    fake.push_event(
        Json{{"type", "session.execution.started"}, {"id", "e1"}, {"data", {{"sessionID", "ses_1"}}}});
    EXPECT_EQ(std::get<ev::TurnStarted>(next(rx)).turn, TurnId("inb_1"));
    fake.push_event(
        Json{{"type", "session.text.delta"},
             {"data", {{"sessionID", "ses_1"}, {"assistantMessageID", "m1"}, {"delta", "Working"}}}});
    EXPECT_EQ(std::get<ev::AssistantDelta>(next(rx)).text, "Working");
    fake.push_event(
        Json{{"type", "session.tool.called"},
             {"data",
              {{"sessionID", "ses_1"}, {"id", "t1"}, {"name", "bash"}, {"input", {{"command", "make"}}}}}});
    EXPECT_EQ(std::get<ev::Step>(next(rx)).value.title, "Run make");
    fake.push_event(Json{{"type", "permission.asked"},
                         {"data",
                          {{"id", "per_1"},
                           {"sessionID", "ses_1"},
                           {"action", "bash"},
                           {"resources", "make"},
                           {"source", {{"id", "t1"}}}}}});
    EXPECT_EQ(std::get<ev::Step>(next(rx)).value.status, StepStatus::WaitingPermission);
    EXPECT_EQ(std::get<ev::PermissionAsked>(next(rx)).req.title, "Run make");
    auto answered =
        run(conn->answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::AllowOnce)));
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/permission/per_1/reply").at(0).body,
              R"({"decision":"once"})");
    EXPECT_EQ(run(conn->answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::AllowOnce)))
                  .error()
                  .kind,
              ConnectorError::Kind::UnknownPermission);
    // Our own answer echoed by the server resolves nothing a second time.
    fake.push_event(Json{{"type", "permission.replied"},
                         {"data", {{"sessionID", "ses_1"}, {"requestID", "per_1"}, {"reply", "once"}}}});
    fake.push_event(Json{{"type", "session.tool.success"},
                         {"data",
                          {{"sessionID", "ses_1"},
                           {"id", "t1"},
                           {"content", Json::array({{{"type", "text"}, {"text", "built"}}})}}}});
    auto done = std::get<ev::Step>(next(rx)).value;
    EXPECT_EQ(done.status, StepStatus::Completed);
    EXPECT_EQ(done.output, "built");

    fake.push_event(
        Json{{"type", "form.created"},
             {"data",
              {{"form",
                {{"id", "frm_1"},
                 {"sessionID", "ses_1"},
                 {"fields", Json::array({{{"key", "go"}, {"type", "boolean"}, {"title", "Deploy?"}}})}}}}}});
    auto q = std::get<ev::QuestionAsked>(next(rx));
    EXPECT_EQ(q.q.prompt, "Deploy?");
    ASSERT_TRUE(run(conn->answer_question(QuestionKey("frm_1"), answer::Text{"yes"})));
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/form/frm_1/reply").at(0).body,
              R"({"answer":{"go":true}})");
    EXPECT_EQ(run(conn->answer_question(QuestionKey("frm_1"), answer::Text{"no"})).error().display(),
              "protocol error: question frm_1 was already answered");

    fake.push_event(Json{{"type", "session.execution.succeeded"}, {"data", {{"sessionID", "ses_1"}}}});
    auto ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_1"));
    EXPECT_EQ(ended.stop, StopReason(stop::EndTurn{}));

    // The server comes back on another port: the stream finds it through service.json, re-reads
    // the followed session and puts the voice entry on it again.
    const auto old_port = fake.port();
    const auto accepted = fake.streams_accepted();
    fake.restart();
    ASSERT_NE(fake.port(), old_port);
    fake.write_service_json(dirs_.state);
    wait_for([&] { return fake.streams_accepted() > accepted && fake.open_streams() == 1; });
    fake.push_event(
        Json{{"type", "session.renamed"}, {"data", {{"sessionID", "ses_1"}, {"title", "Fixed"}}}});
    EXPECT_EQ(next_of<ev::Meta>(rx).value, AgentMeta(meta::Title{"Fixed"}));
    EXPECT_EQ(fake.requests_to("GET", "/api/session/ses_1").size(), 2u);  // once per connection
    EXPECT_EQ(
        fake.requests_to("PUT", "/api/experimental/session/ses_1/instructions/entries/murmel.voice").size(),
        2u);
    EXPECT_EQ(conn->context().client.endpoint().base_url, fake.base());

    ASSERT_TRUE(run(conn->close(false)));
    ASSERT_TRUE(run(conn->close(false)));
    EXPECT_EQ(fake.requests_to("DELETE", "/api/experimental/session/ses_1/instructions/entries/murmel.voice")
                  .size(),
              1u);
    EXPECT_EQ(run(conn->cancel_turn()).error().kind, ConnectorError::Kind::Closed);
}

// It is looked for as soon as its stream drops, and again after a short delay while it is not back
// yet: not only every few seconds.
TEST_F(OcAttachTest, AServerFoundRunningIsFollowedToAnotherPortAfterARestart) {
    const auto& password = kPassword;
    test::ListeningProcs procs(root_ / "proc");
    procs.add(4242, "opencode", 100, {fake.port()}, password);
    auto opts = found_running(procs);
    opts.rescan_first = 20ms;
    opts.rescan_every = 10min;  // the longest gap between looks: never reached here
    auto made = run(attach(runtime().executor(), runtime().clock(), opts));
    ASSERT_TRUE(made);
    auto conn = std::move(*made);
    auto rx = conn->take_events();
    EXPECT_EQ(std::get<ev::Ready>(next(rx)).session_id, "ses_1");
    wait_for([&] { return fake.open_streams() == 1; });

    // Its process listens on another port too (lower, not OpenCode's): a dropped stream comes back
    // to the address in use, not to the process's first port.
    procs.remove(4242);
    procs.add(4242, "opencode", 100, {1, fake.port()}, password);
    auto before = fake.streams_accepted();
    fake.end_streams();
    wait_for([&] { return fake.streams_accepted() > before && fake.open_streams() == 1; });
    EXPECT_EQ(conn->context().client.endpoint().base_url, fake.base());

    // The same server restarts as another process on another port; nothing names it in a file.
    const auto accepted = fake.streams_accepted();
    fake.restart();
    procs.remove(4242);
    procs.add(4242, "opencode", 200, {fake.port()}, password);
    // A stream counted may still be one the old port took just before it went: the new address is
    // waited for too.
    wait_for([&] {
        return conn->context().client.endpoint().base_url == fake.base() &&
               fake.streams_accepted() > accepted && fake.open_streams() == 1;
    });
    EXPECT_EQ(conn->context().client.endpoint().base_url, fake.base());
    ASSERT_TRUE(run(conn->close(false)));
}

// Servers of two projects run without service.json: the session is attached on the one that holds
// it, older though it is. When that one goes away, the stream waits for it rather than take the
// other project's server, and follows it once it is back as another process on another port.
TEST_F(OcAttachTest, OfSeveralServersTheSessionIsAttachedWhereItLivesAndFollowedThere) {
    FakeOpenCode other(testing::FakeOptions{.pid = 4343});
    const auto& password = kPassword;
    test::ListeningProcs procs(root_ / "proc");
    procs.add(4242, "opencode", 100, {fake.port()}, password);
    procs.add(4343, "opencode", 200, {other.port()}, password);
    auto made = run(attach(runtime().executor(), runtime().clock(), found_running(procs)));
    ASSERT_TRUE(made);
    auto conn = std::move(*made);
    auto rx = conn->take_events();
    EXPECT_EQ(std::get<ev::Ready>(next(rx)).session_id, "ses_1");
    EXPECT_EQ(conn->context().client.endpoint().base_url, fake.base());
    wait_for([&] { return fake.open_streams() == 1; });
    EXPECT_TRUE(other.requests_to("GET", "/api/session").empty()) << "nothing of it is listed";

    const auto gone = fake.base();
    fake.stop();
    procs.remove(4242);
    std::this_thread::sleep_for(200ms);  // several rescans and stream attempts
    EXPECT_EQ(conn->context().client.endpoint().base_url, gone);
    EXPECT_TRUE(other.requests_to("GET", "/api/event").empty()) << "the other project's server is not taken";

    fake.restart();
    procs.add(4444, "opencode", 300, {fake.port()}, password);
    wait_for([&] {
        return conn->context().client.endpoint().base_url == fake.base() && fake.open_streams() == 1;
    });
    EXPECT_TRUE(other.requests_to("GET", "/api/event").empty());
    (void)run(conn->close(true));
}

TEST_F(OcAttachTest, NoServerIsAServiceStateAndCancelWithdrawsOnlyOurPrompt) {
    AttachOptions none("/w");
    none.dirs = discovery::dirs_under(root_ / "nothing");
    none.proc_root = root_ / "no-proc";
    auto failed = run(attach(runtime().executor(), runtime().clock(), none));
    ASSERT_FALSE(failed);
    EXPECT_EQ(discovery::name_of(std::get<discovery::ServiceState>(failed.error())), "not_registered");

    AttachOptions opts("/w");
    opts.session = "ses_1";
    opts.dirs = dirs_;
    opts.voice_text.reset();
    auto conn = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    auto rx = conn->take_events();
    next(rx);
    next(rx);
    EXPECT_TRUE(
        fake.requests_to("PUT", "/api/experimental/session/ses_1/instructions/entries/murmel.voice").empty());
    ASSERT_TRUE(run(conn->send_prompt("hi", PromptKind::Typed)));
    fake.respond("DELETE", "/api/session/ses_1/inbox/inb_1", nt::Response{204, {}, ""});
    ASSERT_TRUE(run(conn->cancel_turn()));
    auto ended = std::get<ev::TurnEnded>(next(rx));
    EXPECT_EQ(ended.turn, TurnId("inb_1"));
    EXPECT_EQ(ended.stop, StopReason(stop::Cancelled{true}));
    EXPECT_TRUE(fake.requests_to("POST", "/api/session/ses_1/interrupt").empty());
    (void)run(conn->close(true));
}

// At quit a server that takes the voice entry's removal and never answers holds the close for the
// quit's timeout, not for the close's own (here longer than the test); the removal is asked all the
// same.
TEST_F(OcAttachTest, AQuitDoesNotWaitOutTheCloseOfAHungServer) {
    AttachOptions opts("/w");
    opts.session = "ses_1";
    opts.dirs = dirs_;
    opts.close_timeout = std::chrono::hours(1);
    auto conn = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    auto rx = conn->take_events();
    next(rx);
    const std::string entry = "/api/experimental/session/ses_1/instructions/entries/murmel.voice";
    wait_for([&] { return fake.requests_to("PUT", entry).size() == 1; });
    fake.hang("DELETE", entry);
    auto closing =
        boost::asio::co_spawn(runtime().executor(), conn->close_for_quit(), boost::asio::use_future);
    ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "the quit waited out the close's timeout";
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(fake.requests_to("DELETE", entry).size(), 1u);
}

// The fake server playing the next interface (its /api/info a web page, its /doc describing it):
// the attachment speaks that dialect, and a turn whose permission is rejected, which the server
// ends with no event, ends once the server lists the session idle; a turn that goes on after a
// failed tool ends by its own events, once.
TEST_F(OcAttachTest, TheNextInterfaceEndsARejectedTurnOnceTheServerIsIdle) {
    serve_next_interface();
    const Json running = Json{{"data", {{"ses_1", {{"type", "running"}}}}}};
    AttachOptions opts("/w");
    opts.session = "ses_1";
    opts.endpoint = ServerEndpoint{fake.base(), net::SecretString("s3cret")};
    opts.settle_delay = 10min;
    auto made = run(attach(runtime().executor(), runtime().clock(), opts));
    ASSERT_TRUE(made);
    auto& conn = **made;
    EXPECT_EQ(conn.context().client.dialect(), Dialect::Next);
    auto rx = conn.take_events();
    EXPECT_EQ(std::get<ev::Ready>(next(rx)).agent.version, "1.19.5");
    wait_for([&] { return fake.open_streams() == 1; });
    auto ses = [&](const std::string& type, Json data) {
        data["sessionID"] = "ses_1";
        fake.push_session_event(type, "ses_1", std::move(data));
    };
    auto plain = [&](const std::string& type, Json data) {
        data["sessionID"] = "ses_1";
        fake.push_event(Json{{"id", "evt_p"}, {"type", type}, {"data", std::move(data)}});
    };

    for (const std::string command : {"rm keep.txt", "ls nowhere"}) {
        // Each prompt is a message of its own: its id names the turn.
        const std::string id = command == "rm keep.txt" ? "msg_u1" : "msg_u2";
        fake.respond("POST", "/api/session/ses_1/prompt",
                     FakeOpenCode::json(
                         200, Json{{"data", {{"id", id}, {"sessionID", "ses_1"}, {"delivery", "steer"}}}}));
        fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, running));
        auto turn = run(conn.send_prompt("[voice] go", PromptKind::Voice));
        ASSERT_TRUE(turn) << turn.error().display();
        // It carries an id of its own making, in the server's form.
        auto body = Json::parse(fake.requests_to("POST", kPrompt).back().body);
        EXPECT_TRUE(body.at("id").get<std::string>().starts_with("msg_")) << body;
        body.erase("id");
        EXPECT_EQ(body.dump(), R"({"prompt":{"text":"[voice] go"},"delivery":"steer"})");
        ses("session.next.prompted", {{"messageID", id}});
        EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId(id));
        ses("session.next.step.started", {{"assistantMessageID", "msg_a1"}});
        ses("session.next.tool.called", {{"assistantMessageID", "msg_a1"},
                                         {"callID", "call_1"},
                                         {"tool", "bash"},
                                         {"input", {{"command", command}}}});
        if (command == "rm keep.txt") {
            fake.respond("POST", "/api/session/ses_1/permission/per_1/reply", nt::Response{204, {}, ""});
            plain("permission.v2.asked", {{"id", "per_1"},
                                          {"action", "bash"},
                                          {"resources", {command}},
                                          {"source", {{"type", "tool"}, {"callID", "call_1"}}}});
            EXPECT_EQ(next_of<ev::PermissionAsked>(rx).req.tool_call_id,
                      std::optional<std::string>("call_1"));
            ASSERT_TRUE(run(
                conn.answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::RejectOnce))));
            EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/permission/per_1/reply").back().body,
                      R"({"reply":"reject"})");
            plain("permission.v2.replied", {{"requestID", "per_1"}, {"reply", "reject"}});
            ses("session.next.tool.failed", {{"assistantMessageID", "msg_a1"},
                                             {"callID", "call_1"},
                                             {"error", {{"message", "Tool execution interrupted"}}}});
            // Nothing more comes: the server went idle.
            fake.respond("GET", "/api/session/active",
                         FakeOpenCode::json(200, Json{{"data", Json::object()}}));
            EXPECT_EQ(next_of<ev::TurnEnded>(rx).stop, StopReason(stop::EndTurn{}));
        } else {
            // The tool failed on its own: the model goes on, and the step that stops ends the turn.
            ses("session.next.tool.failed", {{"assistantMessageID", "msg_a1"},
                                             {"callID", "call_1"},
                                             {"error", {{"message", "No such file"}}}});
            ses("session.next.step.ended", {{"assistantMessageID", "msg_a1"}, {"finish", "tool-calls"}});
            ses("session.next.step.started", {{"assistantMessageID", "msg_a2"}});
            ses("session.next.text.delta",
                {{"assistantMessageID", "msg_a2"}, {"textID", "text-0"}, {"delta", "Gone."}});
            ses("session.next.step.ended", {{"assistantMessageID", "msg_a2"}, {"finish", "stop"}});
            EXPECT_EQ(next_of<ev::AssistantDelta>(rx).text, "Gone.");
            EXPECT_EQ(next_of<ev::TurnEnded>(rx).stop, StopReason(stop::EndTurn{}));
            fake.respond("GET", "/api/session/active",
                         FakeOpenCode::json(200, Json{{"data", Json::object()}}));
        }
    }
    // The second turn ended once: a later prompt is taken, not refused as one in flight.
    fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, Json{{"data", Json::object()}}));
    EXPECT_TRUE(run(conn.send_prompt("[voice] again", PromptKind::Voice)));
}

// A prompt given while the server is down (killed, starting again on another port) waits for it
// and goes out once, to the new address; one whose connection is cut after its request is not
// sent again, as the inbox interface could admit it twice; a server that stays away fails the
// prompt in words once the restart wait is over.
TEST_F(OcAttachTest, APromptWaitsForARestartingServerAndGoesOutOnce) {
    AttachOptions opts("/w");
    opts.session = "ses_1";
    opts.dirs = dirs_;
    opts.stream = EventStreamOptions{.timeout = 5s, .backoff_initial = 20ms, .backoff_max = 100ms};
    opts.restart_wait = 1min;
    auto conn = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    auto rx = conn->take_events();
    EXPECT_EQ(std::get<ev::Ready>(next(rx)).session_id, "ses_1");
    wait_for([&] { return fake.open_streams() == 1; });

    fake.drop("POST", kPrompt);
    EXPECT_EQ(run(conn->send_prompt("hi", PromptKind::Typed)).error().kind, ConnectorError::Kind::Io);
    EXPECT_EQ(fake.requests_to("POST", kPrompt).size(), 1u);

    auto turn = prompt_across_restart(*conn, "[voice] fix it");
    ASSERT_TRUE(turn);
    ASSERT_TRUE(*turn) << turn->error().display();
    EXPECT_EQ(**turn, TurnId("inb_1"));
    const auto posts = fake.requests_to("POST", kPrompt);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].body, R"({"text":"[voice] fix it","delivery":"steer"})");
    (void)run(conn->close(true));

    opts.restart_wait = 300ms;
    auto short_wait = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    fake.stop();
    auto failed = run(short_wait->send_prompt("[voice] again", PromptKind::Voice));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ConnectorError::Kind::Io);
    EXPECT_TRUE(failed.error().display().contains("the OpenCode server did not come back within 300 ms"))
        << failed.error().display();
    EXPECT_EQ(fake.requests_to("POST", kPrompt).size(), 2u);
}

// The first prompt of a folder with no session makes one: that waits through a restart as the
// prompt does, made once the server is back, instead of failing at once.
TEST_F(OcAttachTest, ASessionMadeForTheFirstPromptWaitsForARestartingServer) {
    fake.respond("GET", "/api/session", FakeOpenCode::json(200, Json{{"data", Json::array()}}));
    AttachOptions opts("/w");
    opts.dirs = dirs_;
    opts.stream = EventStreamOptions{.timeout = 5s, .backoff_initial = 20ms, .backoff_max = 100ms};
    opts.restart_wait = 1min;
    auto conn = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    wait_for([&] { return fake.open_streams() == 1; });
    fake.respond(
        "POST", "/api/session",
        FakeOpenCode::json(200, Json{{"data", {{"id", "ses_1"}, {"location", {{"directory", "/w"}}}}}}));
    auto turn = prompt_across_restart(*conn, "[voice] start");
    ASSERT_TRUE(turn);
    ASSERT_TRUE(*turn) << turn->error().display();
    EXPECT_EQ(**turn, TurnId("inb_1"));
    EXPECT_EQ(fake.requests_to("POST", "/api/session").size(), 1u);
    (void)run(conn->close(true));
}

// The next interface admits a prompt once under its id: a prompt whose connection is cut after
// its request goes again with the same id and the same words, and its turn is that id.
TEST_F(OcAttachTest, TheNextInterfaceSendsAPromptCutOffAgainUnderItsOwnId) {
    serve_next_interface();
    auto admit = [](const nt::Request& r) {
        const auto id = Json::parse(r.body).at("id");
        return FakeOpenCode::json(
            200, Json{{"data", {{"id", id}, {"sessionID", "ses_1"}, {"delivery", "steer"}}}});
    };
    fake.on("POST", kPrompt, admit);
    AttachOptions opts("/w");
    opts.session = "ses_1";
    opts.endpoint = ServerEndpoint{fake.base(), net::SecretString("s3cret")};
    auto conn = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    ASSERT_EQ(conn->context().client.dialect(), Dialect::Next);
    fake.drop("POST", kPrompt);
    auto turn = run(conn->send_prompt("[voice] go", PromptKind::Voice));
    ASSERT_TRUE(turn) << turn.error().display();
    const auto posts = fake.requests_to("POST", kPrompt);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, posts[1].body);
    EXPECT_EQ(*turn, TurnId(Json::parse(posts[1].body).at("id").get<std::string>()));
    (void)run(conn->close(true));

    // A server just back that holds the prompt unanswered is asked again, under the same id.
    opts.answer_limit = 200ms;
    auto fresh = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    fake.drop("POST", kPrompt);
    fake.hang("POST", kPrompt);
    auto sending = boost::asio::co_spawn(
        runtime().executor(), fresh->send_prompt("[voice] more", PromptKind::Voice), boost::asio::use_future);
    wait_for([&] { return fake.requests_to("POST", kPrompt).size() >= 5; });  // held, then asked again
    fake.on("POST", kPrompt, admit);
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
    auto more = sending.get();
    ASSERT_TRUE(more) << more.error().display();
    const auto again = fake.requests_to("POST", kPrompt);
    ASSERT_GE(again.size(), 5u);
    for (std::size_t i = 3; i < again.size(); ++i) EXPECT_EQ(again[i].body, again[2].body);
    (void)run(fresh->close(true));

    // Held unanswered past the restart wait, it fails in the wait's words, not the answer limit's.
    opts.restart_wait = 600ms;
    auto held = std::move(*run(attach(runtime().executor(), runtime().clock(), opts)));
    fake.drop("POST", kPrompt);
    fake.hang("POST", kPrompt);
    auto failed = run(held->send_prompt("[voice] held", PromptKind::Voice));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().contains("the OpenCode server did not come back within 600 ms"))
        << failed.error().display();
    (void)run(held->close(true));
}

}  // namespace
}  // namespace mrm::agents::opencode
