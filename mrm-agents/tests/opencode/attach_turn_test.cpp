// Whole turns through the attach connector against the fake OpenCode server: a voice turn with
// streamed text, a tool step, a permission and a question answered through the connector, a turn
// cancelled, the server restarted on another port and found again through service.json, and a
// turn that ended while events were lost, recovered by a resync. The agent events of the whole
// session are kept in a golden file, and the same events fed into the conversation engine give a
// second one: what Murmel says and asks the connector to do. MRM_UPDATE_GOLDEN=1 rewrites both.
// Beside it the connector's answer and cancel faults: a failed permission reply, a second answer
// to a question, and the settle task after a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mrm/testing/paths.hpp>
#include "../../../mrm-conversation/tests/golden.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"
#include "mrm/json/debug.hpp"
#include "opencode/attach.hpp"
#include "opencode/fake_opencode.hpp"
#include "opencode/support.hpp"

namespace mrm::agents::opencode {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenCode;
using testing::Json;
namespace nt = mrm::net::testing;
namespace eng = mrm::conv::engine;

const std::string kEventsGolden = std::string(MRM_TESTDATA_DIR) + "/opencode/attach.events.txt";
const std::string kSpeechGolden = std::string(MRM_TESTDATA_DIR) + "/opencode/attach.speech.txt";
const std::string kVoiceEntry = "/api/experimental/session/ses_1/instructions/entries/murmel.voice";

class OcTurnTest : public ::testing::Test, public test::Runner {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mrm-oct-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        dirs_ = discovery::dirs_under(root_);
        const auto ok = nt::Response{204, {}, ""};
        const auto empty = FakeOpenCode::json(200, Json{{"data", Json::array()}});
        fake.respond(
            "GET", "/api/session",
            FakeOpenCode::json(200, Json{{"data", Json::array({{{"id", "ses_1"},
                                                                {"title", "Fix the build"},
                                                                {"location", {{"directory", "/w"}}}}})}}));
        fake.respond("GET", "/api/session/ses_1", FakeOpenCode::json(200, Json{{"data", {{"id", "ses_1"}}}}));
        fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, Json{{"data", Json::object()}}));
        fake.respond("GET", "/api/session/ses_1/permission", empty);
        fake.respond("GET", "/api/session/ses_1/form", empty);
        fake.respond("GET", "/api/session/ses_1/message", empty);
        fake.respond("PUT", kVoiceEntry, ok);
        fake.respond("DELETE", kVoiceEntry, ok);
        // Each prompt gets the next inbox id, as OpenCode's inbox hands them out.
        auto counter = std::make_shared<std::atomic<int>>(0);
        fake.on("POST", "/api/session/ses_1/prompt", [counter](const nt::Request&) {
            return FakeOpenCode::json(200, Json{{"data", {{"id", "inb_" + std::to_string(++*counter)}}}});
        });
        fake.respond("POST", "/api/session/ses_1/interrupt",
                     FakeOpenCode::json(200, Json{{"data", {{"interrupted", true}}}}));
        fake.write_service_json(dirs_.state);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    AttachOptions options() const {
        AttachOptions opts("/w");
        opts.session = "ses_1";
        opts.dirs = dirs_;
        opts.stream = EventStreamOptions{.timeout = 60s, .backoff_initial = 20ms, .backoff_max = 100ms};
        // A restarted server is found again well within this on any machine: the recorded
        // sessions hold no word of a lost contact.
        opts.contact_grace = 1min;
        return opts;
    }
    void ses(const std::string& type, Json data = Json::object()) {
        data["sessionID"] = "ses_1";
        fake.push_session_event(type, "ses_1", std::move(data));
    }
    // The next agent event; every event taken is kept in `seen`, in order.
    AgentEvent next(rt::Receiver<AgentEvent>& rx) {
        auto* r = &rx;
        auto e = run([r]() -> rt::Task<std::optional<AgentEvent>> { co_return co_await r->async_recv(); }());
        EXPECT_TRUE(e);
        if (!e) return AgentEvent(ev::AgentExited{});
        seen.push_back(*e);
        return *e;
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
        for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(cond());
    }
    // Moves the clock on until the stream is open again (each attempt waits its back-off).
    void reopen(rt::ManualClock& clock, std::size_t accepted) {
        for (int i = 0; i < 500 && !(fake.streams_accepted() > accepted && fake.open_streams() == 1); ++i) {
            clock.advance(100ms);
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(fake.open_streams(), 1u);
    }
    // Runs `op` and moves the clock on until it is done: what it waits for on the clock passes.
    template <class T>
    T run_moving(rt::ManualClock& clock, rt::Task<T> op) {
        auto done = boost::asio::co_spawn(runtime().make_strand(), std::move(op), boost::asio::use_future);
        for (int i = 0; i < 500 && done.wait_for(10ms) != std::future_status::ready; ++i)
            clock.advance(250ms);
        return done.get();
    }
    std::optional<AttachShared::OwedStop> owed(OpenCodeAttach& conn, const std::string& session = "ses_1") {
        auto& sh = *conn.context().shared;
        std::lock_guard lock(sh.mu);
        auto it = sh.owed_stops.find(session);
        if (it == sh.owed_stops.end()) return std::nullopt;
        return it->second;
    }
    // The session's last messages read: the turn ended, with `text` as its reply; the server's
    // times (written at 3420, ended at 3480) are those of the engine's clock in the replay below.
    void finished_with(const std::string& message, const std::string& text) {
        const Json reply = {{"type", "assistant"},
                            {"id", message},
                            {"time", {{"created", 3420}, {"completed", 3470}}},
                            {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
        const Json idle = {{"type", "idle"}, {"outcome", "completed"}, {"time", {{"created", 3480}}}};
        fake.respond("GET", "/api/session/ses_1/message",
                     FakeOpenCode::json(200, Json{{"data", Json::array({idle, reply})}}));
    }
    using Following = std::pair<std::unique_ptr<OpenCodeAttach>, rt::Receiver<AgentEvent>>;
    // Attached on `clock` and following ses_1: ready, its title told, the event stream open.
    Following following(rt::Clock& clock, AttachOptions opts) {
        auto conn = attached(clock, std::move(opts));
        if (!conn) return {};
        auto rx = conn->take_events();
        EXPECT_TRUE(std::holds_alternative<ev::Ready>(next(rx)));
        EXPECT_TRUE(std::holds_alternative<ev::Meta>(next(rx)));
        wait_for([&] { return fake.open_streams() == 1; });
        return {std::move(conn), std::move(rx)};
    }
    // Attached on `clock`, with the prompt "one" running as turn inb_1 on a session the server
    // reports busy (so each new stream's re-read finds the turn still running).
    Following running_turn(rt::ManualClock& clock, AttachOptions opts) {
        auto [conn, rx] = following(clock, std::move(opts));
        if (!conn) return {};
        // The stream's first re-read has read the active list (its last read is the messages):
        // a busy it saw before the prompt would be someone else's turn.
        wait_for([&] { return !fake.requests_to("GET", "/api/session/ses_1/message").empty(); });
        fake.respond("GET", "/api/session/active",
                     FakeOpenCode::json(200, Json{{"data", {{"ses_1", {{"type", "busy"}}}}}}));
        EXPECT_TRUE(run(conn->send_prompt("[voice] one", PromptKind::Voice)));
        ses("session.execution.started");
        EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_1"));
        return {std::move(conn), std::move(rx)};
    }
    std::unique_ptr<OpenCodeAttach> attached(rt::Clock& clock, AttachOptions opts) {
        auto made = run(attach(runtime().executor(), clock, std::move(opts)));
        if (!made) {
            ADD_FAILURE() << "attach failed";
            return nullptr;
        }
        return std::move(*made);
    }

    FakeOpenCode fake;
    std::filesystem::path root_;
    discovery::OpenCodeDirs dirs_;
    std::vector<AgentEvent> seen;
};

std::string dump_events(const std::vector<AgentEvent>& events) {
    std::string out;
    for (const auto& e : events) out += json::debug_string(e) + "\n";
    return out;
}

// The engine hears the recorded session: the user's words go in where the user spoke, and a
// player starts each line the queue plays and finishes it once it is complete.
struct EngineReplay {
    eng::Engine engine{types::settings::Settings{}};
    std::string log;
    eng::TimeMs now = 0;
    std::optional<types::ids::UttId> started;

    void step(const std::string& what, eng::EngineInput in) {
        now += 100;
        log += "@" + std::to_string(now) + " " + what + "\n" + eng::dump(engine.handle(std::move(in), now));
        play();
    }
    void play() {
        for (int i = 0; i < 8; ++i) {
            const auto* cur = engine.state().queue.current();
            if (!cur) return;
            const auto id = cur->id;
            if (started != id) {
                started = id;
                now += 10;
                log += "@" + std::to_string(now) + " tts started u" + std::to_string(id.value) + "\n" +
                       eng::dump(engine.handle(eng::TtsEvent{eng::tts::Started{id}}, now));
            }
            cur = engine.state().queue.current();
            if (!cur || cur->id != id || !cur->complete || cur->sent < cur->segments.size()) return;
            now += 10;
            log += "@" + std::to_string(now) + " tts finished u" + std::to_string(id.value) + "\n" +
                   eng::dump(engine.handle(eng::TtsEvent{eng::tts::Finished{id}}, now));
        }
    }
    void heard(const std::string& text) {
        step("stt start of turn", eng::SttEvent{eng::stt::StartOfTurn{now}});
        step("stt final \"" + text + "\"", eng::SttEvent{eng::stt::EndOfTurn{text, 0.9f, 0}});
    }
    void agent(const AgentEvent& e) {
        std::string what = json::debug_string(e);
        if (what.size() > 60) what = what.substr(0, 60) + "…";
        step("agent " + what, eng::EngineInput{e});
    }
};

bool has_line(const std::string& log, const std::string& prefix) {
    return log.starts_with(prefix) || log.find("\n" + prefix) != std::string::npos;
}

TEST_F(OcTurnTest, AWholeSessionThroughTheConnectorAndTheEngine) {
    auto conn = attached(runtime().clock(), options());
    ASSERT_TRUE(conn);
    auto rx = conn->take_events();
    EXPECT_EQ(std::get<ev::Ready>(next(rx)).session_id, "ses_1");
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"Fix the build"}));
    wait_for([&] { return fake.open_streams() == 1; });

    // A spoken prompt and its whole turn.
    auto turn = run(conn->send_prompt("[voice] Fix the build", PromptKind::Voice));
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_EQ(*turn, TurnId("inb_1"));
    ses("session.inbox.enqueued", {{"inboxID", "inb_1"}, {"item", {{"type", "user"}}}});
    ses("session.inbox.delivered", {{"inboxID", "inb_1"}});
    ses("session.execution.started");
    ses("session.step.started");
    ses("session.text.started", {{"assistantMessageID", "msg_1"}, {"ordinal", 0}});
    ses("session.text.delta",
        {{"assistantMessageID", "msg_1"}, {"ordinal", 0}, {"delta", "I'll run the build "}});
    ses("session.text.delta",
        {{"assistantMessageID", "msg_1"}, {"ordinal", 0}, {"delta", "first. <say>Building it now.</say>"}});
    ses("session.text.ended", {{"assistantMessageID", "msg_1"},
                               {"ordinal", 0},
                               {"text", "I'll run the build first. <say>Building it now.</say>"}});
    ses("session.tool.input.started", {{"id", "call_1"}, {"name", "bash"}});
    ses("session.tool.called", {{"id", "call_1"}, {"name", "bash"}, {"input", {{"command", "make"}}}});
    ses("permission.asked",
        {{"id", "per_1"}, {"action", "bash"}, {"resources", "make"}, {"source", {{"id", "call_1"}}}});
    EXPECT_EQ(next_of<ev::PermissionAsked>(rx).req.title, "Run make");
    fake.respond("POST", "/api/session/ses_1/permission/per_1/reply", nt::Response{204, {}, ""});
    auto allowed =
        run(conn->answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::AllowOnce)));
    ASSERT_TRUE(allowed) << allowed.error().display();
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/permission/per_1/reply").at(0).body,
              R"({"decision":"once"})");
    // The server's echo of our own answer resolves nothing a second time.
    ses("permission.replied", {{"requestID", "per_1"}, {"reply", "once"}});
    ses("session.tool.success",
        {{"id", "call_1"},
         {"content", Json::array({{{"type", "text"}, {"text", "make: all targets built"}}})}});
    ses("form.created",
        {{"form",
          {{"id", "frm_1"},
           {"sessionID", "ses_1"},
           {"fields",
            Json::array({{{"key", "deploy"}, {"type", "boolean"}, {"title", "Deploy to staging now?"}}})}}}});
    EXPECT_EQ(next_of<ev::QuestionAsked>(rx).q.prompt, "Deploy to staging now?");
    fake.respond("POST", "/api/session/ses_1/form/frm_1/reply", nt::Response{204, {}, ""});
    ASSERT_TRUE(run(conn->answer_question(QuestionKey("frm_1"), answer::Text{"yes"})));
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/form/frm_1/reply").at(0).body,
              R"({"answer":{"deploy":true}})");
    ses("form.replied", {{"id", "frm_1"}});
    ses("session.text.started", {{"assistantMessageID", "msg_2"}, {"ordinal", 0}});
    ses("session.text.delta",
        {{"assistantMessageID", "msg_2"},
         {"ordinal", 0},
         {"delta", "<say>The build passes now, and the staging deploy is on its way.</say>"}});
    ses("session.text.ended",
        {{"assistantMessageID", "msg_2"},
         {"ordinal", 0},
         {"text", "<say>The build passes now, and the staging deploy is on its way.</say>"}});
    ses("session.step.ended", {{"finish", "stop"}});
    ses("session.execution.succeeded");
    auto ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_1"));
    EXPECT_EQ(ended.stop, StopReason(stop::EndTurn{}));

    // A turn cancelled while it works: our queued follow-up is withdrawn, another client's
    // queued prompt stays, and OpenCode's own end of the turn closes it.
    ASSERT_TRUE(run(conn->send_prompt("[voice] Now run the whole test suite", PromptKind::Voice)));
    ses("session.execution.started");
    ses("session.tool.called", {{"id", "call_2"}, {"name", "bash"}, {"input", {{"command", "npm test"}}}});
    EXPECT_EQ(next_of<ev::Step>(rx).value.status, StepStatus::InProgress);
    ASSERT_TRUE(run(conn->send_follow_up("[voice] and the linter too", FollowUpDelivery::Steer)));
    ses("session.inbox.enqueued", {{"inboxID", "inb_3"}, {"item", {{"type", "user"}}}});
    ses("session.inbox.enqueued", {{"inboxID", "inb_other"}, {"item", {{"type", "user"}}}});
    ses("session.reasoning.delta", {{"assistantMessageID", "msg_3"}, {"delta", "The suite takes a while."}});
    next_of<ev::ThoughtDelta>(rx);
    fake.respond("DELETE", "/api/session/ses_1/inbox/inb_3", nt::Response{204, {}, ""});
    auto cancelled = run(conn->cancel_turn());
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    std::vector<std::string> deletes;
    for (const auto& r : fake.requests())
        if (r.method == "DELETE" && r.target.starts_with("/api/session/")) deletes.push_back(r.target);
    EXPECT_EQ(deletes, std::vector<std::string>{"/api/session/ses_1/inbox/inb_3"});
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/interrupt").size(), 1u);
    ses("session.inbox.cancelled", {{"inboxID", "inb_3"}});
    ses("session.execution.interrupted");
    ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_2"));
    EXPECT_EQ(ended.stop, StopReason(stop::Cancelled{true}));

    // The server comes back on another port: the stream finds it through service.json, re-reads
    // the session and puts the voice entry on it again.
    const auto old_port = fake.port();
    const auto accepted = fake.streams_accepted();
    fake.restart();
    ASSERT_NE(fake.port(), old_port);
    fake.write_service_json(dirs_.state);
    wait_for([&] { return fake.streams_accepted() > accepted && fake.open_streams() == 1; });
    ses("session.renamed", {{"title", "Fix the build and deploy"}});
    EXPECT_EQ(next_of<ev::Meta>(rx).value, AgentMeta(meta::Title{"Fix the build and deploy"}));
    EXPECT_EQ(fake.requests_to("GET", "/api/session/ses_1").size(), 2u);  // once per connection
    EXPECT_EQ(fake.requests_to("PUT", kVoiceEntry).size(), 2u);
    EXPECT_EQ(conn->context().client.endpoint().base_url, fake.base());

    // Events lost in the middle of a turn: the sequence gap makes the connector re-read the
    // session, which has gone idle; the reply it missed is replayed and the turn closed.
    ASSERT_TRUE(run(conn->send_prompt("[voice] Deploy it", PromptKind::Voice)));
    ses("session.execution.started");
    EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_4"));
    finished_with("msg_9", "<say>It is deployed to staging.</say>");
    const auto reads = fake.requests_to("GET", "/api/session/ses_1/message").size();
    fake.lose_session_events("ses_1", 3);
    ses("session.step.ended", {{"finish", "stop"}});
    ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_4"));
    EXPECT_EQ(ended.stop, StopReason(stop::EndTurn{}));
    EXPECT_EQ(std::get<ev::Replaying>(next(rx)).value, false);
    EXPECT_EQ(fake.requests_to("GET", "/api/session/ses_1/message").size(), reads + 1);

    ASSERT_TRUE(run(conn->close(false)));
    EXPECT_EQ(fake.requests_to("DELETE", kVoiceEntry).size(), 1u);

    const std::string events = dump_events(seen);
    const bool rewrote_events = mrm::conv::testing::update_golden(kEventsGolden, events);
    if (!rewrote_events) {
        EXPECT_TRUE(mrm::conv::testing::same_as_golden(kEventsGolden, events));
    }

    // The same session through the conversation engine: the user speaks where the connector
    // was driven, and the engine's answers are what the connector was asked to do above. The
    // engine speaks an agent's question but takes its answer from the page, not by voice, so
    // nothing is heard after it.
    EngineReplay replay;
    replay.step("tick", eng::Tick{});
    replay.engine.attach_connector({"/w", std::nullopt}, replay.now);
    int turns = 0;
    for (const auto& e : seen) {
        if (std::holds_alternative<ev::TurnStarted>(e)) {
            const char* prompts[] = {"Fix the build.", "Now run the whole test suite.", "Deploy it."};
            if (turns < 3) replay.heard(prompts[turns++]);
        }
        replay.agent(e);
        if (std::holds_alternative<ev::PermissionAsked>(e)) replay.heard("Yes, go ahead.");
        if (std::holds_alternative<ev::ThoughtDelta>(e)) replay.heard("Wisp, stop please.");
    }
    EXPECT_TRUE(has_line(replay.log, "AnswerPermission per_1 {\"kind\":\"allow_once\"}")) << replay.log;
    EXPECT_TRUE(has_line(replay.log, "CancelTurn")) << replay.log;
    EXPECT_TRUE(replay.log.find("staging deploy is on its way") != std::string::npos) << replay.log;
    const bool rewrote_speech = mrm::conv::testing::update_golden(kSpeechGolden, replay.log);
    if (!rewrote_speech) {
        EXPECT_TRUE(mrm::conv::testing::same_as_golden(kSpeechGolden, replay.log));
    }
    if (rewrote_events || rewrote_speech) GTEST_SKIP() << "rewrote the golden files";
}

TEST_F(OcTurnTest, AnswersThatFailOrComeTwice) {
    auto [conn, rx] = following(runtime().clock(), options());
    ASSERT_TRUE(conn);

    // A reply the server refuses: the permission stays pending and is no longer marked as ours,
    // so another client's answer still resolves it.
    ses("permission.asked", {{"id", "per_1"}, {"action", "edit"}, {"resources", "src/main.cpp"}});
    next_of<ev::PermissionAsked>(rx);
    fake.respond("POST", "/api/session/ses_1/permission/per_1/reply",
                 FakeOpenCode::json(500, Json{{"name", "UnknownError"}}));
    auto failed =
        run(conn->answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::AllowOnce)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ConnectorError::Kind::Agent);
    EXPECT_EQ(failed.error().code, 500);
    ses("permission.replied", {{"requestID", "per_1"}, {"reply", "reject"}});
    auto resolved = next_of<ev::PermissionResolved>(rx);
    EXPECT_EQ(resolved.key, PermKey("per_1"));
    EXPECT_EQ(resolved.how, PermResolution::OtherClient);
    EXPECT_EQ(run(conn->answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::AllowOnce)))
                  .error()
                  .kind,
              ConnectorError::Kind::UnknownPermission);

    // A reply already answered elsewhere (404) counts as answered.
    ses("permission.asked", {{"id", "per_2"}, {"action", "bash"}, {"resources", "ls"}});
    next_of<ev::PermissionAsked>(rx);
    ASSERT_TRUE(
        run(conn->answer_permission(PermKey("per_2"), PermChoice::by_kind(PermOptionKind::RejectOnce))));
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/permission/per_2/reply").at(0).body,
              R"({"decision":"reject"})");

    // Two answers to one question at once: one is sent, the other refused here.
    ses("form.created",
        {{"form",
          {{"id", "frm_1"},
           {"sessionID", "ses_1"},
           {"fields", Json::array({{{"key", "name"}, {"type", "string"}, {"title", "Name?"}}})}}}});
    next_of<ev::QuestionAsked>(rx);
    // The first answer's reply is held until the second has been refused, so the second always
    // comes while the first is in flight, however slow the machine.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fake.on("POST", "/api/session/ses_1/form/frm_1/reply", [released](const nt::Request&) {
        released.wait_for(std::chrono::seconds(10));
        return nt::Response{204, {}, ""};
    });
    auto strand = runtime().make_strand();
    auto first = boost::asio::co_spawn(
        strand, conn->answer_question(QuestionKey("frm_1"), answer::Text{"Ada"}), boost::asio::use_future);
    auto second = boost::asio::co_spawn(
        strand, conn->answer_question(QuestionKey("frm_1"), answer::Text{"Grace"}), boost::asio::use_future);
    auto b = second.get();
    release.set_value();
    auto a = first.get();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display(), "protocol error: question frm_1 is already being answered");
    const auto replies = fake.requests_to("POST", "/api/session/ses_1/form/frm_1/reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, R"({"answer":{"name":"Ada"}})");
    // Once answered, a later answer is refused without a request, and a resync that still finds
    // the form (OpenCode has not taken the reply yet) does not ask it again.
    EXPECT_EQ(run(conn->answer_question(QuestionKey("frm_1"), answer::Text{"Grace"})).error().display(),
              "protocol error: question frm_1 was already answered");
    // The same for a permission answered here that OpenCode still lists.
    ses("permission.asked", {{"id", "per_3"}, {"action", "bash"}, {"resources", "make"}});
    next_of<ev::PermissionAsked>(rx);
    fake.respond("POST", "/api/session/ses_1/permission/per_3/reply", nt::Response{204, {}, ""});
    ASSERT_TRUE(
        run(conn->answer_permission(PermKey("per_3"), PermChoice::by_kind(PermOptionKind::AllowOnce))));
    fake.respond("GET", "/api/session/ses_1/permission",
                 FakeOpenCode::json(200, Json{{"data", Json::array({{{"id", "per_3"},
                                                                     {"sessionID", "ses_1"},
                                                                     {"action", "bash"},
                                                                     {"resources", "make"}}})}}));
    fake.respond(
        "GET", "/api/session/ses_1/form",
        FakeOpenCode::json(
            200,
            Json{{"data",
                  Json::array({{{"id", "frm_1"}, {"sessionID", "ses_1"}, {"fields", Json::array()}}})}}));
    fake.lose_session_events("ses_1", 2);
    ses("session.renamed", {{"title", "after the gap"}});
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"after the gap"}));
    ses("session.renamed", {{"title", "resynced"}});
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"resynced"}));
    EXPECT_EQ(fake.requests_to("GET", "/api/session/ses_1/form").size(), 2u);  // connection and gap
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/form/frm_1/reply").size(), 1u);

    // A reply that fails leaves the question pending, so it can be answered again.
    ses("form.created",
        {{"form",
          {{"id", "frm_2"},
           {"sessionID", "ses_1"},
           {"fields", Json::array({{{"key", "go"}, {"type", "boolean"}, {"title", "Go?"}}})}}}});
    next_of<ev::QuestionAsked>(rx);
    fake.respond("POST", "/api/session/ses_1/form/frm_2/reply", FakeOpenCode::json(500, Json::object()));
    EXPECT_EQ(run(conn->answer_question(QuestionKey("frm_2"), answer::Text{"yes"})).error().kind,
              ConnectorError::Kind::Agent);
    fake.respond("POST", "/api/session/ses_1/form/frm_2/reply", nt::Response{204, {}, ""});
    EXPECT_TRUE(run(conn->answer_question(QuestionKey("frm_2"), answer::Text{"yes"})));
    (void)run(conn->close(true));
}

TEST_F(OcTurnTest, TheSettleTaskEndsOnlyTheTurnItWasStartedFor) {
    rt::ManualClock clock;
    auto [conn, rx] = following(clock, options());
    ASSERT_TRUE(conn);
    auto open_turn = [&]() -> std::optional<std::string> {
        auto& sh = *conn->context().shared;
        std::lock_guard lock(sh.mu);
        auto it = sh.sessions.find("ses_1");
        if (it == sh.sessions.end() || !it->second.turn) return std::nullopt;
        return it->second.turn->turn_id;
    };

    // OpenCode ends the cancelled turn itself, and the user's next turn starts before the
    // settle delay has passed: the settle task leaves the new turn alone.
    ASSERT_TRUE(run(conn->send_prompt("[voice] one", PromptKind::Voice)));
    ses("session.execution.started");
    EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_1"));
    ASSERT_TRUE(run(conn->cancel_turn()));
    ses("session.execution.interrupted");
    EXPECT_EQ(next_of<ev::TurnEnded>(rx).stop, StopReason(stop::Cancelled{true}));
    ASSERT_TRUE(run(conn->send_prompt("[voice] two", PromptKind::Voice)));
    ses("session.execution.started");
    EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_2"));
    wait_for([&] { return clock.pending() == 1; });
    clock.advance(3s);
    wait_for([&] { return clock.pending() == 0; });
    ses("session.renamed", {{"title", "still running"}});
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"still running"}));
    EXPECT_EQ(open_turn(), "inb_2");

    // OpenCode says it interrupted the turn but never ends it: the settle task does.
    ASSERT_TRUE(run(conn->cancel_turn()));
    wait_for([&] { return clock.pending() == 1; });
    clock.advance(3s);
    auto ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_2"));
    EXPECT_EQ(ended.stop, StopReason(stop::Cancelled{true}));
    EXPECT_FALSE(open_turn());

    // Nothing was running: the turn that OpenCode does not know of ends at once.
    fake.respond("POST", "/api/session/ses_1/interrupt",
                 FakeOpenCode::json(200, Json{{"data", {{"interrupted", false}}}}));
    ASSERT_TRUE(run(conn->send_prompt("[voice] three", PromptKind::Voice)));
    ses("session.execution.started");
    EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_3"));
    ASSERT_TRUE(run(conn->cancel_turn()));
    ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_3"));
    EXPECT_EQ(ended.stop, StopReason(stop::Cancelled{true}));
    EXPECT_EQ(clock.pending(), 0u);
    (void)run(conn->close(true));
}

// The server lost in the middle of a turn. A stream back within the grace goes unremarked; one
// that stays away is told once, a Stop then ends the turn here and reaches the server once it is
// back, and the return is told before anything else the new stream brings.
TEST_F(OcTurnTest, ALostServerIsToldAndAStopGivenMeanwhileStillEndsTheTurn) {
    rt::ManualClock clock;
    auto opts = options();
    opts.contact_grace = 2s;
    auto [conn, rx] = running_turn(clock, std::move(opts));
    ASSERT_TRUE(conn);
    auto reconnect = [&](std::size_t accepted) { reopen(clock, accepted); };

    // A blip: back before the grace is over.
    auto accepted = fake.streams_accepted();
    fake.end_streams();
    wait_for([&] { return clock.pending() == 2; });  // the back-off and the grace
    clock.advance(20ms);                             // the back-off alone: the grace still runs
    wait_for([&] { return fake.streams_accepted() > accepted && fake.open_streams() == 1; });
    ses("session.renamed", {{"title", "after the blip"}});
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"after the blip"}));
    clock.advance(5s);  // the grace is over long since: nothing is told
    ses("session.renamed", {{"title", "still there"}});
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"still there"}));

    // The server is gone: told once the grace has passed, and only once.
    fake.stop();
    wait_for([&] { return clock.pending() == 2; });
    clock.advance(2s);
    const auto lost = std::get<ev::ContactLost>(next(rx));
    EXPECT_FALSE(lost.reason.empty());
    const auto before = fake.requests_to("POST", "/api/session/ses_1/interrupt").size();
    auto stopped = run(conn->cancel_turn());
    ASSERT_TRUE(stopped) << stopped.error().display();
    auto ended = std::get<ev::TurnEnded>(next(rx));
    EXPECT_EQ(ended.turn, TurnId("inb_1"));
    EXPECT_EQ(ended.stop, StopReason(stop::Cancelled{true}));

    // Back on another port, the turn still running there: the stop goes out, then the return is
    // told.
    accepted = fake.streams_accepted();
    fake.restart();
    fake.write_service_json(dirs_.state);
    reconnect(accepted);
    EXPECT_TRUE(std::holds_alternative<ev::ContactBack>(next(rx)));
    wait_for([&] { return fake.requests_to("POST", "/api/session/ses_1/interrupt").size() == before + 1; });
    ses("session.renamed", {{"title", "back"}});
    EXPECT_EQ(std::get<ev::Meta>(next(rx)).value, AgentMeta(meta::Title{"back"}));
    (void)run(conn->close(true));
}

// The server comes back and sends nothing: what it did meanwhile is read at once, not at its
// first event, and the turn it finished is closed with the reply that was missed.
TEST_F(OcTurnTest, AReturnIsReadAgainAtOnceWhenTheServerSaysNothing) {
    rt::ManualClock clock;
    auto opts = options();
    opts.contact_grace = 2s;
    auto [conn, rx] = running_turn(clock, std::move(opts));
    ASSERT_TRUE(conn);

    fake.stop();
    wait_for([&] { return clock.pending() == 2; });
    clock.advance(2s);
    EXPECT_TRUE(std::holds_alternative<ev::ContactLost>(next(rx)));
    // Meanwhile the turn ended on the server with a reply.
    fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, Json{{"data", Json::object()}}));
    finished_with("msg_7", "<say>All tests pass now.</say>");
    const auto reads = fake.requests_to("GET", "/api/session/ses_1/message").size();
    const auto accepted = fake.streams_accepted();
    fake.restart();
    fake.write_service_json(dirs_.state);
    reopen(clock, accepted);
    wait_for([&] { return fake.requests_to("GET", "/api/session/ses_1/message").size() == reads + 1; });
    EXPECT_TRUE(std::holds_alternative<ev::ContactBack>(next(rx)));
    std::string reply;
    std::optional<ev::TurnEnded> ended;
    for (int i = 0; i < 20 && !ended; ++i) {
        auto e = next(rx);
        if (auto* d = std::get_if<ev::AssistantDelta>(&e)) reply += d->text;
        if (auto* t = std::get_if<ev::TurnEnded>(&e)) ended = *t;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->turn, TurnId("inb_1"));
    EXPECT_EQ(ended->stop, StopReason(stop::EndTurn{}));
    EXPECT_NE(reply.find("All tests pass now."), std::string::npos) << reply;
    (void)run(conn->close(true));
}

// A server that takes requests and never answers them. What the user does gets an outcome in
// words within the answer limit; Stop ends the turn at once, its requests still go out, and what
// did not reach the server (the interrupt, a prompt queued behind the turn) is asked again once
// it answers, before the next prompt.
TEST_F(OcTurnTest, AHungServerKeepsNoActionWaiting) {
    rt::ManualClock clock;
    auto opts = options();
    opts.answer_limit = 300ms;
    opts.request_timeout = 500ms;
    auto [conn, rx] = running_turn(clock, std::move(opts));
    ASSERT_TRUE(conn);
    // One of ours waits in the server's queue behind the turn.
    ASSERT_TRUE(run(conn->send_follow_up("[voice] and the docs", FollowUpDelivery::Queue)));
    ses("session.inbox.enqueued", {{"inboxID", "inb_2"}});
    wait_for([&] {
        auto& sh = *conn->context().shared;
        std::lock_guard lock(sh.mu);
        return sh.sessions.at("ses_1").queued == std::vector<std::string>{"inb_2"};
    });
    ses("permission.asked", {{"id", "per_1"}, {"action", "edit"}, {"resources", "src/main.cpp"}});
    next_of<ev::PermissionAsked>(rx);
    ses("form.created",
        {{"form",
          {{"id", "frm_1"},
           {"sessionID", "ses_1"},
           {"fields", Json::array({{{"key", "name"}, {"type", "string"}, {"title", "Name?"}}})}}}});
    next_of<ev::QuestionAsked>(rx);

    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/session/ses_1/prompt"},
        {"POST", "/api/session/ses_1/permission/per_1/reply"},
        {"POST", "/api/session/ses_1/form/frm_1/reply"},
        {"POST", "/api/session/ses_1/agent"},
        {"POST", "/api/session/ses_1/interrupt"},
        {"DELETE", "/api/session/ses_1/inbox/inb_2"},
    };
    for (const auto& [method, path] : routes) fake.hang(method, path);
    struct Case {
        const char* name;
        std::function<rt::Task<ConnResult<>>()> act;
    };
    const std::vector<Case> cases = {
        {"follow-up", [&] { return conn->send_follow_up("[voice] and more", FollowUpDelivery::Steer); }},
        {"permission",
         [&] {
             return conn->answer_permission(PermKey("per_1"), PermChoice::by_kind(PermOptionKind::AllowOnce));
         }},
        {"question", [&] { return conn->answer_question(QuestionKey("frm_1"), answer::Text{"Ada"}); }},
        {"setting", [&] { return conn->set_config(change::Mode{"plan"}); }},
    };
    for (const auto& c : cases) {
        auto r = run(c.act());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ConnectorError::Kind::TimedOut) << c.name;
        EXPECT_EQ(r.error().display(), "timed out: OpenCode did not answer within 300 ms") << c.name;
    }
    // Not answered, so still open: the permission can be answered again, here or elsewhere.
    {
        auto& sh = *conn->context().shared;
        std::lock_guard lock(sh.mu);
        const auto& st = sh.sessions.at("ses_1");
        EXPECT_EQ(st.permissions.size(), 1u);
        EXPECT_FALSE(st.answered_locally.contains("per_1"));
        EXPECT_EQ(st.forms.size(), 1u);
    }
    // ... and asked again, so that the answer that was lost can be given again.
    EXPECT_EQ(next_of<ev::PermissionAsked>(rx).key, PermKey("per_1"));
    EXPECT_EQ(next_of<ev::QuestionAsked>(rx).key, QuestionKey("frm_1"));

    // Stop: the turn ends without waiting for the server, the requests have gone out, and what
    // the server did not answer is owed.
    auto stopped = run_moving(clock, conn->cancel_turn());
    ASSERT_TRUE(stopped) << stopped.error().display();
    auto ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_1"));
    EXPECT_EQ(ended.stop, StopReason(stop::Cancelled{true}));
    wait_for([&] { return owed(*conn).has_value(); });
    EXPECT_EQ(fake.requests_to("DELETE", "/api/session/ses_1/inbox/inb_2").size(), 1u);
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/interrupt").size(), 1u);
    EXPECT_EQ(owed(*conn)->queued, std::vector<std::string>{"inb_2"});

    // A prompt while the server still hangs: the owed stop is tried first and stays owed, and the
    // prompt fails in words without going out, as the server may still carry the stop out.
    const auto prompts = fake.requests_to("POST", "/api/session/ses_1/prompt").size();
    auto refused = run_moving(clock, conn->send_prompt("[voice] two", PromptKind::Voice));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "timed out: OpenCode has not told whether it carried out the stop; try again");
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/prompt").size(), prompts);
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/interrupt").size(), 2u);
    ASSERT_TRUE(owed(*conn));
    EXPECT_EQ(owed(*conn)->queued, std::vector<std::string>{"inb_2"});

    // The server answers again and says something: the stop it missed goes out, queued prompt first.
    fake.respond("POST", "/api/session/ses_1/interrupt",
                 FakeOpenCode::json(200, Json{{"data", {{"interrupted", false}}}}));
    fake.respond("DELETE", "/api/session/ses_1/inbox/inb_2", nt::Response{204, {}, ""});
    ses("session.renamed", {{"title", "awake"}});
    EXPECT_EQ(next_of<ev::Meta>(rx).value, AgentMeta(meta::Title{"awake"}));
    wait_for([&] { return fake.requests_to("POST", "/api/session/ses_1/interrupt").size() == 3u; });
    wait_for([&] { return !owed(*conn).has_value(); });
    EXPECT_EQ(fake.requests_to("DELETE", "/api/session/ses_1/inbox/inb_2").size(), 3u);
    (void)run(conn->close(true));
}

// A stop owed to the server belongs to the turn it was given for. Once the server tells that turn
// over, or a later prompt of ours has gone out, it never interrupts (that would end the later
// turn); a prompt never goes out while an interrupt is on its way to the server, nor while one
// the server did not answer may still be carried out.
TEST_F(OcTurnTest, AStopOwedForOneTurnNeverEndsALaterOne) {
    rt::ManualClock clock;
    auto opts = options();
    opts.answer_limit = 300ms;
    opts.request_timeout = 500ms;
    auto [conn, rx] = running_turn(clock, std::move(opts));
    ASSERT_TRUE(conn);
    const std::string interrupt = "/api/session/ses_1/interrupt";
    auto interrupts = [&] { return fake.requests_to("POST", interrupt).size(); };
    auto open_turn = [&]() -> std::optional<std::string> {
        auto& sh = *conn->context().shared;
        std::lock_guard lock(sh.mu);
        const auto& st = sh.sessions.at("ses_1");
        return st.turn ? std::optional(st.turn->turn_id) : std::nullopt;
    };

    // The interrupt hangs: the turn ends here and the stop is owed; the next prompt tries it
    // first, in vain, and does not go out: the server may carry the stop out late, and it would
    // end the prompt's turn.
    fake.hang("POST", interrupt);
    ASSERT_TRUE(run_moving(clock, conn->cancel_turn()));
    EXPECT_EQ(next_of<ev::TurnEnded>(rx).turn, TurnId("inb_1"));
    wait_for([&] { return owed(*conn).has_value(); });
    auto held = run_moving(clock, conn->send_prompt("[voice] two", PromptKind::Voice));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, ConnectorError::Kind::TimedOut);
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/prompt").size(), 1u);
    EXPECT_EQ(interrupts(), 2u);
    ASSERT_TRUE(owed(*conn));
    // The server carries the stop out late: the first turn is over, so the stop is settled
    // without another interrupt, and the prompt goes out.
    fake.respond("POST", interrupt, FakeOpenCode::json(200, Json{{"data", {{"interrupted", true}}}}));
    ses("session.execution.interrupted");
    wait_for([&] { return !owed(*conn).has_value(); });
    EXPECT_EQ(interrupts(), 2u);
    auto two = run(conn->send_prompt("[voice] two", PromptKind::Voice));
    ASSERT_TRUE(two) << two.error().display();
    EXPECT_EQ(*two, TurnId("inb_2"));
    ses("session.execution.started");
    EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_2"));
    EXPECT_EQ(interrupts(), 2u);
    EXPECT_EQ(open_turn(), "inb_2");

    // Lost, stopped, back with the session idle: nothing runs there, so the owed stop has
    // nothing to end and does not interrupt.
    fake.stop();
    auto stopped = run(conn->cancel_turn());
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(next_of<ev::TurnEnded>(rx).turn, TurnId("inb_2"));
    // The turn ends before the stop is tried: it is owed once the attempt has failed.
    wait_for([&] { return owed(*conn).has_value(); });
    fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, Json{{"data", Json::object()}}));
    const auto before = interrupts();
    const auto accepted = fake.streams_accepted();
    fake.restart();
    fake.write_service_json(dirs_.state);
    reopen(clock, accepted);
    ses("session.renamed", {{"title", "back"}});
    EXPECT_EQ(next_of<ev::Meta>(rx).value, AgentMeta(meta::Title{"back"}));
    EXPECT_FALSE(owed(*conn));
    EXPECT_EQ(interrupts(), before);

    // An interrupt still on its way when the stop stopped waiting: the next prompt waits for its
    // answer.
    auto three = run(conn->send_prompt("[voice] three", PromptKind::Voice));
    ASSERT_TRUE(three) << three.error().display();
    ses("session.execution.started");
    EXPECT_EQ(next_of<ev::TurnStarted>(rx).turn, TurnId("inb_3"));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    fake.on("POST", interrupt, [released, answered](const nt::Request&) {
        released.wait_for(std::chrono::seconds(10));
        answered->store(true);
        return FakeOpenCode::json(200, Json{{"data", {{"interrupted", false}}}});
    });
    auto prompt_after_interrupt = std::make_shared<std::atomic<bool>>(false);
    fake.on("POST", "/api/session/ses_1/prompt", [answered, prompt_after_interrupt](const nt::Request&) {
        prompt_after_interrupt->store(answered->load());
        return FakeOpenCode::json(200, Json{{"data", {{"id", "inb_4"}}}});
    });
    ASSERT_TRUE(run_moving(clock, conn->cancel_turn()));
    EXPECT_EQ(next_of<ev::TurnEnded>(rx).turn, TurnId("inb_3"));
    const auto posted = fake.requests_to("POST", "/api/session/ses_1/prompt").size();
    auto four =
        boost::asio::co_spawn(runtime().make_strand(), conn->send_prompt("[voice] four", PromptKind::Voice),
                              boost::asio::use_future);
    wait_for([&] {
        auto& sh = *conn->context().shared;
        std::lock_guard lock(sh.mu);
        return !sh.interrupt_waiters.empty();
    });
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/prompt").size(), posted);
    release.set_value();
    auto sent = four.get();
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(*sent, TurnId("inb_4"));
    EXPECT_TRUE(prompt_after_interrupt->load());
    (void)run(conn->close(true));
}

// The followed session deleted on the server while a prompt of ours waits in it and a request
// is open: the request is withdrawn, the prompt's turn ends, and the next prompt is not refused
// as if a turn were still in flight.
TEST_F(OcTurnTest, ASessionDeletedOnTheServerLeavesNothingWaiting) {
    auto [conn, rx] = following(runtime().clock(), options());
    ASSERT_TRUE(conn);
    ses("permission.asked", {{"id", "per_1"}, {"action", "bash"}, {"resources", "ls"}});
    next_of<ev::PermissionAsked>(rx);
    ASSERT_TRUE(run(conn->send_prompt("[voice] one", PromptKind::Voice)));

    ses("session.deleted");
    const auto withdrawn = next_of<ev::PermissionResolved>(rx);
    EXPECT_EQ(withdrawn.key, PermKey("per_1"));
    EXPECT_EQ(withdrawn.how, PermResolution::Withdrawn);
    const auto ended = next_of<ev::TurnEnded>(rx);
    EXPECT_EQ(ended.turn, TurnId("inb_1"));
    EXPECT_EQ(ended.stop, StopReason(stop::Other{"session_deleted"}));

    fake.respond("POST", "/api/session",
                 FakeOpenCode::json(200, Json{{"data", {{"id", "ses_2"}, {"title", "New session"}}}}));
    fake.respond("POST", "/api/session/ses_2/prompt",
                 FakeOpenCode::json(200, Json{{"data", {{"id", "inb_9"}}}}));
    auto again = run(conn->send_prompt("[voice] two", PromptKind::Voice));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, TurnId("inb_9"));
    EXPECT_EQ(next_of<ev::Ready>(rx).session_id, "ses_2");
    (void)run(conn->close(true));
}

// Stops owed to two sessions while the server is away: each is kept, and each goes out once the
// server is back, for what still runs there: the busy session is interrupted, the idle one only
// has its queued prompt withdrawn.
TEST_F(OcTurnTest, StopsOwedToTwoSessionsAreEachKeptAndPaid) {
    rt::ManualClock clock;
    auto [conn, rx] = running_turn(clock, options());
    ASSERT_TRUE(conn);
    const auto empty = FakeOpenCode::json(200, Json{{"data", Json::array()}});
    fake.respond("GET", "/api/session/ses_2", FakeOpenCode::json(200, Json{{"data", {{"id", "ses_2"}}}}));
    for (const auto* route : {"permission", "form", "message"})
        fake.respond("GET", std::string("/api/session/ses_2/") + route, empty);
    fake.respond("DELETE", "/api/session/ses_2/inbox/inb_9", nt::Response{204, {}, ""});

    fake.stop();
    ASSERT_TRUE(run(conn->cancel_turn()));
    EXPECT_EQ(next_of<ev::TurnEnded>(rx).turn, TurnId("inb_1"));
    run(send_owed_stop(AttachShared::OwedStop{"ses_2", std::nullopt, {"inb_9"}, 0, 0}, conn->context()));
    // The stop of the turn that ended is tried after its end, and owed once that attempt fails.
    wait_for([&] { return owed(*conn, "ses_1").has_value(); });
    ASSERT_TRUE(owed(*conn, "ses_2"));
    EXPECT_EQ(owed(*conn, "ses_2")->queued, std::vector<std::string>{"inb_9"});

    const auto accepted = fake.streams_accepted();
    fake.restart();
    fake.write_service_json(dirs_.state);
    reopen(clock, accepted);
    // The stops go out before the loop takes the next event: once that is told, both are paid.
    ses("session.renamed", {{"title", "back"}});
    EXPECT_EQ(next_of<ev::Meta>(rx).value, AgentMeta(meta::Title{"back"}));
    EXPECT_FALSE(owed(*conn, "ses_1"));
    EXPECT_FALSE(owed(*conn, "ses_2"));
    EXPECT_EQ(fake.requests_to("POST", "/api/session/ses_1/interrupt").size(), 1u);
    EXPECT_EQ(fake.requests_to("DELETE", "/api/session/ses_2/inbox/inb_9").size(), 1u);
    EXPECT_TRUE(fake.requests_to("POST", "/api/session/ses_2/interrupt").empty());
    (void)run(conn->close(true));
}

// A prompt the server took and did not answer in time may start late: a stop given before it no
// longer interrupts, as it would end that prompt's turn.
TEST_F(OcTurnTest, APromptLeftUnansweredEndsTheClaimOfAnOlderStop) {
    rt::ManualClock clock;
    auto opts = options();
    opts.answer_limit = 300ms;
    auto [conn, rx] = running_turn(clock, std::move(opts));
    ASSERT_TRUE(conn);
    const std::string interrupt = "/api/session/ses_1/interrupt";
    // Every event of the running turn is seen before the stop: events are taken in order.
    ses("session.renamed", {{"title", "running"}});
    EXPECT_EQ(next_of<ev::Meta>(rx).value, AgentMeta(meta::Title{"running"}));
    fake.respond("POST", interrupt, FakeOpenCode::json(200, Json{{"data", {{"interrupted", false}}}}));
    ASSERT_TRUE(run(conn->cancel_turn()));
    EXPECT_EQ(next_of<ev::TurnEnded>(rx).turn, TurnId("inb_1"));
    auto stop_now = [&] {
        auto& sh = *conn->context().shared;
        std::lock_guard lock(sh.mu);
        const auto& st = sh.sessions.at("ses_1");
        return AttachShared::OwedStop{"ses_1", std::nullopt, {}, st.prompts_sent, st.turn_marks};
    };
    const auto before = stop_now();
    const auto interrupts = fake.requests_to("POST", interrupt).size();

    fake.hang("POST", "/api/session/ses_1/prompt");
    auto late = run(conn->send_prompt("[voice] two", PromptKind::Voice));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ConnectorError::Kind::TimedOut);
    // Only the prompt moved on: the server told no turn starting or ending meanwhile.
    EXPECT_EQ(stop_now().marks, before.marks);
    EXPECT_EQ(stop_now().prompts, before.prompts + 1);
    const auto sent = run(send_stop(before, conn->context()));
    EXPECT_TRUE(sent.superseded);
    EXPECT_FALSE(sent.interrupted);
    EXPECT_EQ(fake.requests_to("POST", interrupt).size(), interrupts);
    // A stop given now is for whatever runs now, and goes out.
    EXPECT_TRUE(run(send_stop(stop_now(), conn->context())).interrupted);
    (void)run(conn->close(true));
}

// A thousand turns, each with a prompt of ours through the inbox and a question answered here:
// what the connector keeps of answered items stays small, whether or not the server tells each
// one settled.
TEST_F(OcTurnTest, AThousandTurnsLeaveTheAnsweredSetsSmall) {
    auto [conn, rx] = following(runtime().clock(), options());
    ASSERT_TRUE(conn);
    const auto ok = nt::Response{204, {}, ""};
    for (int n = 1; n <= 1000; ++n) {
        const bool told = n % 2 == 0;  // the server tells every other item settled
        const std::string inbox = "inb_" + std::to_string(n);
        const std::string form = "frm_" + std::to_string(n);
        auto turn = run(conn->send_prompt("[voice] turn " + std::to_string(n), PromptKind::Voice));
        ASSERT_TRUE(turn) << n << ": " << turn.error().display();
        ASSERT_EQ(*turn, TurnId(inbox));
        ses("session.inbox.enqueued", {{"inboxID", inbox}, {"item", {{"type", "user"}}}});
        if (told) ses("session.inbox.delivered", {{"inboxID", inbox}});
        ses("session.execution.started");
        ses("form.created",
            {{"form",
              {{"id", form},
               {"sessionID", "ses_1"},
               {"fields", Json::array({{{"key", "name"}, {"type", "string"}, {"title", "Name?"}}})}}}});
        ASSERT_EQ(next_of<ev::QuestionAsked>(rx).key, QuestionKey(form));
        fake.respond("POST", "/api/session/ses_1/form/" + form + "/reply", ok);
        auto answered = run(conn->answer_question(QuestionKey(form), answer::Text{"Ada"}));
        ASSERT_TRUE(answered) << n << ": " << answered.error().display();
        if (told) ses("form.replied", {{"id", form}});
        ses("session.execution.succeeded");
        ASSERT_EQ(next_of<ev::TurnEnded>(rx).turn, TurnId(inbox));
        seen.clear();
    }
    auto& sh = *conn->context().shared;
    std::lock_guard lock(sh.mu);
    EXPECT_LE(sh.state.own_inbox_ids.size(), AttachState::kMaxOwnInbox);
    EXPECT_TRUE(sh.state.own_inbox_ids.contains("inb_999"));  // never told delivered: kept a while
    EXPECT_FALSE(sh.state.own_inbox_ids.contains("inb_1000"));
    EXPECT_TRUE(sh.sessions.at("ses_1").answered_forms.empty());
}

}  // namespace
}  // namespace mrm::agents::opencode
