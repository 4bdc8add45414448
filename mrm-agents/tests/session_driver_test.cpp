// The session driver against the scriptable fake agent: the real wire format end to end.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include "fake_agent.hpp"
#include "mrm/agents/acp/session.hpp"

namespace mrm::agents::testing {
namespace {

namespace session = acp::session;
using namespace std::chrono_literals;

class SessionDriverTest : public FakeAgentTest {
protected:
    void open(const std::string& script, session::SessionConfig config = {}) {
        auto [mtx, mrx] = mrm::rt::unbounded_channel<acp::AgentMessage>();
        start(script, acp::client_handlers(mtx));
        clock_ = std::make_unique<mrm::rt::SystemClock>(io_.get_executor());
        auto [etx, erx] = mrm::rt::channel<AgentEvent>(1024);
        events_ = std::move(erx);
        auto [stx, srx] = mrm::rt::watch<acp::RunnerStatus>(acp::status::Resolving{});
        status_ = srx;
        auto sink = std::make_shared<acp::out::EventSink>(*clock_, acp::out::kDefaultCoalesceWindow, etx);
        shared_ = std::make_shared<session::SessionShared>();
        shared_->resume_session = resume_;
        shared_->stderr_tail = agent_->stderr_tail;
        config.kind = ConnectorKind::KiroAcpV3;
        config.cwd = "/work/project";
        config.times.close_wait = 100ms;
        config.times.cancel_grace = 300ms;
        config.times.tick = 20ms;
        session::SessionHooks hooks;
        hooks.child_check = [] { return session::ChildState{session::child::Running{}}; };
        session_ = std::make_unique<session::AcpSession>(io_.get_executor(), *clock_, std::move(config), shared_, peer_,
                                                         std::make_shared<mrm::rt::WatchSender<acp::RunnerStatus>>(std::move(stx)),
                                                         sink, std::move(mrx), std::move(hooks));
        auto [ctx, crx] = mrm::rt::unbounded_channel<session::SessionCommand>();
        commands_ = ctx;
        end_ = boost::asio::co_spawn(io_, session::run(*session_, std::move(crx)), boost::asio::use_future);
    }
    void TearDown() override {
        commands_.reset();
        if (end_.valid()) end_.wait_for(10s);
        session_.reset();
        FakeAgentTest::TearDown();
    }
    // Events up to and including the first one of type E.
    template <class E>
    std::vector<AgentEvent> until() {
        std::vector<AgentEvent> got;
        for (;;) {
            auto e = events_.blocking_recv();
            if (!e) {
                ADD_FAILURE() << "events ended";
                return got;
            }
            got.push_back(std::move(*e));
            if (std::holds_alternative<E>(got.back())) return got;
        }
    }
    template <class T, class C>
    T ask(C command_of) {
        auto [tx, rx] = mrm::rt::oneshot<T>();
        session::SessionCommand c = command_of(std::move(tx));
        EXPECT_TRUE(commands_.try_send(std::move(c)));
        auto r = rx.blocking_recv();
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    ConnResult<TurnId> prompt(std::string text, PromptKind kind) {
        return ask<ConnResult<TurnId>>([&](auto tx) { return session::cmd::Prompt{text, kind, std::move(tx)}; });
    }
    GenerationEnd finish() {
        commands_.reset();
        EXPECT_EQ(end_.wait_for(10s), std::future_status::ready);
        return end_.get();
    }
    // What the agent logged from us, waiting until at least `n` lines are there.
    std::vector<Json> sent_by_client(std::size_t n = 0) {
        std::vector<Json> out;
        for (auto& l : logged(n))
            if (l.is_object() && l.contains("jsonrpc")) out.push_back(l);
        return out;
    }

    std::optional<std::string> resume_;
    std::unique_ptr<mrm::rt::SystemClock> clock_;
    mrm::rt::Receiver<AgentEvent> events_;
    mrm::rt::WatchReceiver<acp::RunnerStatus> status_;
    std::shared_ptr<session::SessionShared> shared_;
    std::unique_ptr<session::AcpSession> session_;
    mrm::rt::Sender<session::SessionCommand> commands_;
    std::future<GenerationEnd> end_;
};

std::vector<std::string> methods(const std::vector<Json>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs) out.push_back(m.value("method", m.contains("error") ? "<error>" : "<result>"));
    return out;
}

TEST(SessionParams, InitializeIsExactlyTheOffer) {
    EXPECT_EQ(session::initialize_params("0.1.0").dump(),
              R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"murmel","title":"murmel","version":"0.1.0"}})");
}

// One conversation that touches every message the client sends; its log is the schema fixture.
TEST_F(SessionDriverTest, ConversationOverTheWireMatchesTheFixture) {
    session::SessionConfig config;
    config.prompt_preamble = "P";
    open(R"({"handlers": {
        "initialize": [{"reply": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true,
            "sessionCapabilities": {"close": {}}, "promptCapabilities": {"image": true}},
            "agentInfo": {"name": "fake", "version": "9"}}}],
        "session/prompt": {"calls": [
            [{"request": {"method": "session/request_permission", "params": {"sessionId": "sess-1",
                "toolCall": {"toolCallId": "tc1", "title": "rm"},
                "options": [{"optionId": "ok", "name": "Allow", "kind": "allow_once"}]}}, "await": true},
             {"reply": {"stopReason": "end_turn"}}],
            []]},
        "session/close": [{"reply": {}}]}})",
         config);
    auto ready = until<ev::Ready>();
    auto& r = std::get<ev::Ready>(ready.back());
    EXPECT_EQ(r.session_id, "sess-1");
    EXPECT_EQ(r.agent.name, "kiro-cli");
    EXPECT_EQ(r.agent.title, "fake");
    EXPECT_TRUE(r.caps.load_session && r.caps.close_session && r.caps.images && r.caps.questions);
    EXPECT_FALSE(r.caps.list_sessions || r.caps.steer);

    auto t1 = prompt("T", PromptKind::Voice);
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->text, "turn-1");
    auto asked = until<ev::PermissionAsked>();
    auto answer = ask<ConnResult<>>([](auto tx) {
        return session::cmd::AnswerPermission{PermKey{"1000"}, PermChoice::by_id("ok"), std::move(tx)};
    });
    EXPECT_TRUE(answer);
    auto twice = ask<ConnResult<>>([](auto tx) {
        return session::cmd::AnswerPermission{PermKey{"1000"}, PermChoice::by_id("ok"), std::move(tx)};
    });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ConnectorError::Kind::UnknownPermission);
    auto end1 = until<ev::TurnEnded>();
    EXPECT_TRUE(std::holds_alternative<stop::EndTurn>(std::get<ev::TurnEnded>(end1.back()).stop));

    // Typed: no preamble. This turn is left hanging, so dropping the handle cancels it first.
    auto t2 = prompt("T", PromptKind::Typed);
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->text, "turn-2");
    until<ev::TurnStarted>();
    EXPECT_TRUE(std::holds_alternative<generation_end::Closed>(finish()));

    auto sent = sent_by_client(7);
    EXPECT_THAT(methods(sent), ::testing::ElementsAre("initialize", "session/new", "session/prompt", "<result>",
                                                      "session/prompt", "session/cancel", "session/close"));
    EXPECT_EQ(sent[1]["params"].dump(), R"({"cwd":"/work/project","mcpServers":[]})");
    EXPECT_EQ(sent[2]["params"]["prompt"].dump(), R"([{"type":"text","text":"P"},{"type":"text","text":"T"}])");
    EXPECT_EQ(sent[3]["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"ok"}})");
    EXPECT_EQ(sent[4]["params"]["prompt"].dump(), R"([{"type":"text","text":"T"}])");

    // The committed log is what the front end's schema test validates.
    const fs::path fixture = fs::path(MRM_TESTDATA_DIR) / "acp" / "client-messages.jsonl";
    std::string fresh;
    for (auto& m : sent) fresh += m.dump() + "\n";
    if (std::getenv("MRM_UPDATE_FIXTURES")) std::ofstream(fixture) << fresh;
    std::ifstream in(fixture);
    std::string committed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(committed, fresh) << "run with MRM_UPDATE_FIXTURES=1 to refresh " << fixture;
}

class ProtocolVersionTest : public SessionDriverTest,
                            public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(ProtocolVersionTest, AnythingButTheInteger1FailsTheHandshake) {
    auto [member, text] = GetParam();
    open(fmt::format(R"({{"handlers": {{"initialize": [{{"reply": {{{}}}}}]}}}})", member));
    ASSERT_EQ(end_.wait_for(10s), std::future_status::ready);
    auto end = end_.get();
    auto* failed = std::get_if<generation_end::HandshakeFailed>(&end);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure, AgentError{agent_error::UnsupportedProtocol{text}});
}

INSTANTIATE_TEST_SUITE_P(Versions, ProtocolVersionTest,
                         ::testing::Values(std::pair{R"("protocolVersion": "1")", R"("1")"},
                                           std::pair{R"("protocolVersion": 1.0)", "1.0"},
                                           std::pair{R"("protocolVersion": 2)", "2"}, std::pair{"", "null"}));

TEST_F(SessionDriverTest, AgentWithdrawingAPermissionGetsRequestCancelled) {
    open(R"({"handlers": {"session/prompt": [
        {"request": {"method": "session/request_permission", "params": {"sessionId": "sess-1",
            "toolCall": {"toolCallId": "tc1"}, "options": [{"optionId": "ok", "name": "Allow", "kind": "allow_once"}]}}},
        {"sleep": 200},
        {"notify": {"method": "$/cancel_request", "params": {"requestId": 1000}}},
        {"sleep": 200},
        {"reply": {"stopReason": "end_turn"}}]}})");
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go", PromptKind::Typed));
    auto got = until<ev::PermissionResolved>();
    EXPECT_EQ(std::get<ev::PermissionResolved>(got.back()).how, PermResolution::Withdrawn);
    until<ev::TurnEnded>();
    auto sent = sent_by_client();
    auto it = std::find_if(sent.begin(), sent.end(), [](auto& m) { return m.contains("error"); });
    ASSERT_NE(it, sent.end());
    EXPECT_EQ((*it)["error"].dump(), R"({"code":-32800,"message":"Request cancelled"})");
}

TEST_F(SessionDriverTest, CancelledTurnEndsEvenWhenTheAgentNeverAnswers) {
    open(R"({"handlers": {"session/prompt": []}})");
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go", PromptKind::Typed));
    auto second = prompt("again", PromptKind::Typed);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ConnectorError::Kind::TurnInFlight);
    EXPECT_TRUE(ask<ConnResult<>>([](auto tx) { return session::cmd::Cancel{std::move(tx)}; }));
    auto got = until<ev::TurnEnded>();
    EXPECT_EQ(std::get<ev::TurnEnded>(got.back()).stop, StopReason{stop::Cancelled{true}});
    auto t2 = prompt("next", PromptKind::Typed);
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->text, "turn-2");
    finish();
    EXPECT_THAT(methods(sent_by_client(6)), ::testing::ElementsAre("initialize", "session/new", "session/prompt",
                                                                 "session/cancel", "session/prompt", "session/cancel"));
}

}  // namespace
}  // namespace mrm::agents::testing
