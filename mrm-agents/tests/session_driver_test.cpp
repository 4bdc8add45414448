// The session driver against the scriptable fake agent: the real wire format end to end.
#include "session_driver.hpp"
#include <mrm/testing/paths.hpp>

namespace mrm::agents::testing {
namespace {
namespace session_driver_test {

using ::testing::ElementsAre;

std::vector<std::string> methods(const std::vector<Json>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs) out.push_back(m.value("method", m.contains("error") ? "<error>" : "<result>"));
    return out;
}

// Leaves out notifications, which have no id, and answers, which have no method.
std::vector<std::string> requests(const std::vector<Json>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs)
        if (m.contains("method") && m.contains("id")) out.push_back(m["method"]);
    return out;
}

// The code is given only where the exit of the agent's process was seen; a handshake that fails
// while the agent is still running has none.
GenerationEnd handshake_failed(AgentError failure, std::optional<std::int32_t> code = std::nullopt) {
    return generation_end::HandshakeFailed{std::move(failure), code};
}

// A permission request for tool call `tc`, offering one option "ok".
std::string permission_request(const std::string& tc, const char* extra = "") {
    // Doubled braces are fmt's way to write one brace. The extra text lands after the request
    // object but inside the same script step, so it has to begin with a comma, as in the await
    // member that tests pass. With await the script holds its next step until our answer arrives;
    // without it the script goes straight on.
    return fmt::format(
        R"({{"request": {{"method": "session/request_permission", "params": {{"sessionId": "sess-1",
        "toolCall": {{"toolCallId": "{}", "title": "rm"}},
        "options": [{{"optionId": "ok", "name": "Allow", "kind": "allow_once"}}]}}}}{}}})",
        tc, extra);
}

TEST(SessionParams, InitializeIsExactlyTheOffer) {
    // The comparison is on the dumped text, so the order of the members counts as well as their
    // values, and an added capability fails the test.
    EXPECT_EQ(
        session::initialize_params("0.1.0").dump(),
        R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"murmel","title":"murmel","version":"0.1.0"}})");
}

// One conversation that touches every message the client sends; its log is the schema fixture.
TEST_F(SessionDriverTest, ConversationOverTheWireMatchesTheFixture) {
    // The preamble should show up before the voice prompt and be absent from the typed one. The
    // resume id names a session that the agent reports as missing, which puts both session/load
    // and session/new on the wire.
    session::SessionConfig config;
    config.prompt_preamble = "P";
    resume_ = "gone";
    // The first prompt waits for the permission answer and then ends its turn. The second asks for
    // a permission and gets no reply from the script, so it is still in flight when the handle is
    // dropped.
    open(fmt::format(R"({{"handlers": {{
        "initialize": [{{"reply": {{"protocolVersion": 1, "agentCapabilities": {{"loadSession": true,
            "sessionCapabilities": {{"close": {{}}}}, "promptCapabilities": {{"image": true}}}},
            "agentInfo": {{"name": "fake", "version": "9"}}}}}}],
        "session/load": [{{"error": {{"code": -32002, "message": "Resource not found"}}}}],
        "session/prompt": {{"calls": [
            [{}, {{"reply": {{"stopReason": "end_turn"}}}}],
            [{}]]}},
        "session/close": [{{"reply": {{}}}}]}}}})",
                     permission_request("tc1", R"(, "await": true)"), permission_request("tc2")),
         config);
    auto ready = until<ev::Ready>();
    // The failed load is closed off with its own pair of replay events before Ready names the new
    // session.
    EXPECT_THAT(briefs(ready), ElementsAre("Replaying on", "Replaying off", "Ready sess-1"));
    auto& r = std::get<ev::Ready>(ready.back());
    // This is not the agent's own name: it is also kiro-cli when the agent sends no agentInfo.
    // What the agent calls itself ends up in the title.
    EXPECT_EQ(r.agent.name, "kiro-cli");
    EXPECT_EQ(r.agent.title, "fake");
    // Loading, closing and images come from the initialize reply; questions is true although the
    // reply does not mention it.
    EXPECT_TRUE(r.caps.load_session && r.caps.close_session && r.caps.images && r.caps.questions);
    EXPECT_FALSE(r.caps.list_sessions || r.caps.steer);

    auto t1 = prompt("T", PromptKind::Voice);
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->text, "turn-1");
    until<ev::PermissionAsked>();
    // The permission key is the agent's request id as text. The fake agent numbers its requests
    // from 1000 upwards, so the second permission in this test is 1001.
    EXPECT_TRUE(answer_permission("1000", PermChoice::by_id("ok")));
    // The first answer took the request off the open list, so the second finds nothing and only
    // one result goes out.
    auto twice = answer_permission("1000", PermChoice::by_id("ok"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ConnectorError::Kind::UnknownPermission);
    auto end1 = until<ev::TurnEnded>();
    EXPECT_TRUE(std::holds_alternative<stop::EndTurn>(std::get<ev::TurnEnded>(end1.back()).stop));

    // Typed: no preamble. This turn is left hanging with a permission open, so dropping the
    // handle cancels it first and answers the permission as cancelled.
    auto t2 = prompt("T", PromptKind::Typed);
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->text, "turn-2");
    until<ev::PermissionAsked>();
    EXPECT_TRUE(std::holds_alternative<generation_end::Closed>(finish()));

    // One log line is awaited for each of the nine messages expected below.
    auto sent = sent_by_client(9);
    EXPECT_THAT(methods(sent),
                ElementsAre("initialize", "session/load", "session/new", "session/prompt", "<result>",
                            "session/prompt", "session/cancel", "<result>", "session/close"));
    // The session id is the last member of the load parameters; apart from it they match those of
    // session/new.
    EXPECT_EQ(sent[1]["params"].dump(), R"({"cwd":"/work/project","mcpServers":[],"sessionId":"gone"})");
    EXPECT_EQ(sent[2]["params"].dump(), R"({"cwd":"/work/project","mcpServers":[]})");
    // The preamble travels as a text block of its own, not joined to the user's text.
    EXPECT_EQ(sent[3]["params"]["prompt"].dump(),
              R"([{"type":"text","text":"P"},{"type":"text","text":"T"}])");
    EXPECT_EQ(sent[4]["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"ok"}})");
    EXPECT_EQ(sent[5]["params"]["prompt"].dump(), R"([{"type":"text","text":"T"}])");
    EXPECT_EQ(sent[7]["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");

    // The committed log is what the front end's schema test validates.
    const fs::path fixture = fs::path(MRM_TESTDATA_DIR) / "acp" / "client-messages.jsonl";
    std::string fresh;
    for (auto& m : sent) fresh += m.dump() + "\n";
    // The temporary stream is closed at the end of this statement, so the refreshed text is
    // already in the file when it is read back below. The comparison then passes, and the change
    // shows as an edit of the fixture.
    if (std::getenv("MRM_UPDATE_FIXTURES")) std::ofstream(fixture) << fresh;
    std::ifstream in(fixture);
    std::string committed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(committed, fresh) << "run with MRM_UPDATE_FIXTURES=1 to refresh " << fixture;
}

// The first string of the pair is pasted into the initialize reply as it stands, and may be empty.
// The second is the version as JSON text, which the error must quote.
class ProtocolVersionTest : public SessionDriverTest,
                            public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(ProtocolVersionTest, AnythingButTheInteger1FailsTheHandshake) {
    auto [member, text] = GetParam();
    open(fmt::format(R"({{"handlers": {{"initialize": [{{"reply": {{{}}}}}]}}}})", member));
    EXPECT_EQ(ended(), handshake_failed(agent_error::UnsupportedProtocol{text}));
}

// The JSON type counts, not just the value: 1.0 is refused although it equals 1, and so is a
// quoted "1". Without the member the reply is an empty object and the version is reported as null.
INSTANTIATE_TEST_SUITE_P(Versions, ProtocolVersionTest,
                         ::testing::Values(std::pair{R"("protocolVersion": "1")", R"("1")"},
                                           std::pair{R"("protocolVersion": 1.0)", "1.0"},
                                           std::pair{R"("protocolVersion": 2)", "2"}, std::pair{"", "null"}));

// Resuming a session: the retry of a load that collides with another process, the fallback to a
// new session, and strict resume, which makes the chosen session's failure final.
struct ResumeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* load;  // the session/load handler
    bool strict = false;
    const char* configured = "old";  // the session the user chose, for strict resume
    // Compared in order; notifications and answers are filtered out beforehand.
    std::vector<std::string> requests;
    std::vector<std::string> events;  // until Ready, or every event of a failed handshake
    // Empty when a session should open. The test body picks its branch by this field.
    std::optional<AgentError> failure;
};

class ResumeTest : public SessionDriverTest, public ::testing::WithParamInterface<ResumeCase> {};

// A plain step list serves every load, so this agent is still busy at the retry. kBusyThenOk gives
// each call its own steps instead.
constexpr const char* kBusy =
    R"([{"error": {"code": -32603, "message": "Session is active in another process"}}])";
constexpr const char* kMissing = R"([{"error": {"code": -32002, "message": "no such session"}}])";

// Runs one load scenario. The id to load is "old" in each case; what varies is the agent's answer,
// whether resume is strict, and which session counts as the chosen one.
TEST_P(ResumeTest, OpensTheRightSession) {
    const auto& c = GetParam();
    resume_ = "old";
    session::SessionConfig config;
    config.strict_resume = c.strict;
    config.configured_resume = c.configured;
    open(fmt::format(R"({{"handlers": {{"session/load": {}}}}})", c.load), config);
    if (c.failure) {
        // Waiting for the driver's end first means that every event is already queued, so the
        // drain below cannot miss a late one.
        EXPECT_EQ(ended(), handshake_failed(*c.failure));
        EXPECT_THAT(briefs(drain()), ::testing::ElementsAreArray(c.events));
    } else {
        auto ready = until<ev::Ready>();
        EXPECT_THAT(briefs(ready), ::testing::ElementsAreArray(c.events));
        // The driver uses these fields from its own thread, so they are read under the mutex.
        std::lock_guard lock(shared_->mu);
        // The id follows what was really opened: "old" when the load result names no id, "old-2"
        // when the result gives another one, and "sess-1" after the fallback.
        EXPECT_EQ(shared_->current_session, std::get<ev::Ready>(ready.back()).session_id);
        EXPECT_EQ(shared_->session_slot, shared_->current_session);
        // The resume id is used up once a session is open, also when its load failed and a new
        // session took its place.
        EXPECT_FALSE(shared_->resume_session);
    }
    EXPECT_THAT(requests(sent_by_client(c.requests.size())), ::testing::ElementsAreArray(c.requests));
}

// ResumeCase keeps just the pointer from c_str(), so the string has to be an object with static
// lifetime; a temporary in its place would leave the cases with a dangling pointer.
const std::string kBusyThenOk =
    R"({"calls": [)" + std::string(kBusy) + R"(, [{"reply": {"sessionId": "old-2"}}]]})";

// Strict resume is final only if the session being loaded is the chosen one. With "old" as the
// chosen session a missing session ends the handshake with the agent's message, while with "other"
// the same error leads to session/new. The busy error is tried once more before either outcome,
// and other errors are not. The replay pair appears once in each case, because the retry belongs
// to the same replay.
INSTANTIATE_TEST_SUITE_P(
    Loads, ResumeTest,
    ::testing::Values(ResumeCase{"ResultWithoutIdOpensTheRequestedOne",
                                 R"([{"reply": {}}])",
                                 false,
                                 "old",
                                 {"initialize", "session/load"},
                                 {"Replaying on", "Replaying off", "Ready old"},
                                 std::nullopt},
                      ResumeCase{"BusyIsRetriedOnceWithoutASecondReplayStart",
                                 kBusyThenOk.c_str(),
                                 false,
                                 "old",
                                 {"initialize", "session/load", "session/load"},
                                 {"Replaying on", "Replaying off", "Ready old-2"},
                                 std::nullopt},
                      ResumeCase{"BusyTwiceFallsBackToANewSession",
                                 kBusy,
                                 false,
                                 "old",
                                 {"initialize", "session/load", "session/load", "session/new"},
                                 {"Replaying on", "Replaying off", "Ready sess-1"},
                                 std::nullopt},
                      ResumeCase{"AnyOtherErrorFallsBackToANewSession",
                                 kMissing,
                                 false,
                                 "old",
                                 {"initialize", "session/load", "session/new"},
                                 {"Replaying on", "Replaying off", "Ready sess-1"},
                                 std::nullopt},
                      ResumeCase{"StrictResumeOfAnotherSessionStillFallsBack",
                                 kMissing,
                                 true,
                                 "other",
                                 {"initialize", "session/load", "session/new"},
                                 {"Replaying on", "Replaying off", "Ready sess-1"},
                                 std::nullopt},
                      ResumeCase{"StrictResumeFailsWithTheAgentsMessage",
                                 kMissing,
                                 true,
                                 "old",
                                 {"initialize", "session/load"},
                                 {"Replaying on", "Replaying off"},
                                 AgentError{agent_error::ResumeFailed{"no such session"}}},
                      ResumeCase{
                          "StrictResumeFailsAfterTheRetry",
                          kBusy,
                          true,
                          "old",
                          {"initialize", "session/load", "session/load"},
                          {"Replaying on", "Replaying off"},
                          AgentError{agent_error::ResumeFailed{"Session is active in another process"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The initialize reply announces no loading, so session/load is never sent and no replay events
// appear. The resume id must still be cleared although nothing used it.
TEST_F(SessionDriverTest, AnAgentThatCannotLoadGetsANewSessionAndTheResumeIdIsDropped) {
    resume_ = "old";
    open(R"({"handlers": {"initialize": [{"reply": {"protocolVersion": 1}}]}})");
    auto ready = until<ev::Ready>();
    EXPECT_THAT(briefs(ready), ElementsAre("Ready sess-1"));
    auto& r = std::get<ev::Ready>(ready.back());
    EXPECT_EQ(r.agent, (AgentInfo{"kiro-cli", std::nullopt, std::nullopt}));
    // The reply lists no capabilities, so the single true is one the client sets without the
    // agent's word.
    EXPECT_EQ(r.caps, (AgentCaps{false, false, false, false, true, false, false}));
    {
        // The inner scope releases the mutex before the wait on the log below, so the driver is
        // not held up by the test.
        std::lock_guard lock(shared_->mu);
        EXPECT_FALSE(shared_->resume_session);
        EXPECT_FALSE(shared_->load_capability);
    }
    EXPECT_THAT(requests(sent_by_client(2)), ElementsAre("initialize", "session/new"));
}

TEST_F(SessionDriverTest, UpdatesBeforeTheNewSessionsAnswerComeRightAfterReady) {
    // Both tool calls arrive while session/new is unanswered, and the 100 ms pause gives the
    // driver time to take them in before the reply. They have to be held back, since a consumer
    // should not see steps of a session that has not been announced.
    open(R"({"handlers": {"session/new": [
        {"notify": {"method": "session/update", "params": {"sessionId": "sess-1", "update": {"sessionUpdate": "tool_call",
            "toolCallId": "t1", "title": "index", "status": "in_progress"}}}},
        {"notify": {"method": "session/update", "params": {"sessionId": "sess-1", "update": {"sessionUpdate": "tool_call",
            "toolCallId": "t2", "title": "scan", "status": "pending"}}}},
        {"sleep": 100},
        {"reply": {"sessionId": "sess-1", "modes": {"currentModeId": "code", "availableModes": [{"id": "code", "name": "Code"}]}}}]}})");
    // The current mode from the reply comes between Ready and the held updates. The wait stops at
    // the first step, so the second one is left for the next line and shows that their order was
    // kept.
    EXPECT_THAT(briefs(until<ev::Step>()), ElementsAre("Ready sess-1", "Mode code", "Step t1 in_progress"));
    EXPECT_THAT(briefs(until<ev::Step>()), ElementsAre("Step t2 pending"));
}

// Each phase of the handshake has its own time limit; a load that times out does not fall back.
struct PhaseLimitCase {
    const char* name;
    const char* silent;  // the request the agent never answers
    // session/load is sent only when there is an id to resume, so that phase needs one.
    bool resume;
    // A pointer to a member lets one test body shorten a different limit in each case, while the
    // other phases keep theirs.
    std::chrono::milliseconds acp::SessionTimes::*limit;  // the one that is shortened
    const char* what;
};

class PhaseLimitTest : public SessionDriverTest, public ::testing::WithParamInterface<PhaseLimitCase> {};

TEST_P(PhaseLimitTest, ASilentAgentFailsTheHandshakeWithThatPhase) {
    const auto& c = GetParam();
    if (c.resume) resume_ = "old";
    session::SessionConfig config;
    config.times.*c.limit = 100ms;
    // With an empty step list the agent takes the request and sends nothing back, so only the
    // driver's own limit can end the phase.
    open(fmt::format(R"({{"handlers": {{"{}": []}}}})", c.silent), config);
    EXPECT_EQ(ended(), handshake_failed(agent_error::Timeout{c.what}));
}

// The text names the phase that ran out. For session/new it adds what the agent is busy with, so
// the two strings differ there, while the other two phases report the bare method name.
INSTANTIATE_TEST_SUITE_P(Phases, PhaseLimitTest,
                         ::testing::Values(PhaseLimitCase{"Initialize", "initialize", false,
                                                          &acp::SessionTimes::initialize, "initialize"},
                                           PhaseLimitCase{"NewSession", "session/new", false,
                                                          &acp::SessionTimes::new_session,
                                                          "session/new (starting the agent's tools)"},
                                           PhaseLimitCase{"LoadSession", "session/load", true,
                                                          &acp::SessionTimes::load_session, "session/load"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An error answer to the handshake fails it with the agent's own reason where it gives one.
struct HandshakeErrorCase {
    const char* name;
    // The whole handlers object, since the cases fail different requests.
    const char* handlers;
    AgentError failure;
};

class HandshakeErrorTest : public SessionDriverTest,
                           public ::testing::WithParamInterface<HandshakeErrorCase> {};

// Sends one error answer and expects the handshake to end with the reason in its final wording,
// not just with a failure of the right kind.
TEST_P(HandshakeErrorTest, KeepsTheAgentsReason) {
    open(fmt::format(R"({{"handlers": {}}})", GetParam().handlers));
    EXPECT_EQ(ended(), handshake_failed(GetParam().failure));
}

// The detail is taken from either data.details or data.message and joined to the message with a
// colon, giving "Internal error: config file is broken". If the message already contains the
// detail, as with "disk full", it is not added again. The code selects the type: -32000 on
// session/new becomes AuthRequired, whereas -32603 is kept in a general agent error.
INSTANTIATE_TEST_SUITE_P(
    Errors, HandshakeErrorTest,
    ::testing::Values(
        HandshakeErrorCase{"InitializeDetails",
                           R"({"initialize": [{"error": {"code": -32603, "message": "Internal error",
                               "data": {"details": "config file is broken"}}}]})",
                           agent_error::Agent{-32603, "Internal error: config file is broken"}},
        HandshakeErrorCase{
            "SignInMessage",
            R"({"session/new": [{"error": {"code": -32000, "message": "Authentication required",
                               "data": {"message": "run opencode auth login"}}}]})",
            agent_error::AuthRequired{"Authentication required: run opencode auth login"}},
        HandshakeErrorCase{"NoData",
                           R"({"initialize": [{"error": {"code": -32603, "message": "Internal error"}}]})",
                           agent_error::Agent{-32603, "Internal error"}},
        HandshakeErrorCase{
            "DetailAlreadyInTheMessage",
            R"({"initialize": [{"error": {"code": -32603, "message": "Internal error: disk full",
                               "data": {"details": "disk full"}}}]})",
            agent_error::Agent{-32603, "Internal error: disk full"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The agent's end before the session is open is a handshake failure that keeps what it said.
struct EarlyExitCase {
    const char* name;
    const char* initialize;  // the initialize handler
    GenerationEnd end;
};

class EarlyExitTest : public SessionDriverTest, public ::testing::WithParamInterface<EarlyExitCase> {};

// Both cases lose the agent before it answers initialize, so no session exists and the result is
// HandshakeFailed, not Crashed.
TEST_P(EarlyExitTest, EndsTheHandshakeWithTheExit) {
    open(fmt::format(R"({{"handlers": {{"initialize": {}}}}})", GetParam().initialize));
    EXPECT_EQ(ended(), GetParam().end);
    // The consumer gets no event for so early a failure; the driver's result alone carries it.
    EXPECT_TRUE(drain().empty());
}

// In the first case the pause gives the stderr line time to be read before the exit. Code 3 then
// appears twice, inside the error and as the code of the failed handshake.
INSTANTIATE_TEST_SUITE_P(
    Exits, EarlyExitTest,
    ::testing::Values(EarlyExitCase{"ExitCodeAndStderr",
                                    R"([{"stderr": "no token\n"}, {"sleep": 100}, {"exit": 3}])",
                                    handshake_failed(agent_error::Exited{3, "no token\n"}, 3)},
                      // The output ends but the process lingers past the exit poll: no code.
                      EarlyExitCase{"OutputClosedWhileRunning", R"([{"closeStdout": true}, {"sleep": 5000}])",
                                    handshake_failed(agent_error::Exited{std::nullopt, ""})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionDriverTest, AgentCrashWithAPermissionOpenSettlesItWithoutAnsweringTheAgent) {
    // The permission request has no await, so the script runs on and exits with code 9 while the
    // permission is still open.
    open(fmt::format(R"({{"handlers": {{"session/prompt": [{}, {{"sleep": 100}}, {{"exit": 9}}]}}}})",
                     permission_request("tc1")));
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go"));
    until<ev::PermissionAsked>();
    // 9 is the exit code. The flag is false because the session had a consumer; a parked agent
    // that exits gives true.
    EXPECT_EQ(ended(), GenerationEnd(generation_end::Crashed{9, false}));
    // The driver has ended, so the queue already holds everything it will send.
    EXPECT_THAT(briefs(drain()), ::testing::Contains("PermissionResolved 1000 Cancelled"));
    // There is no "<result>" after the prompt: the consumer learns that the permission is settled,
    // but nothing is written to an agent that is gone.
    EXPECT_THAT(methods(sent_by_client()), ElementsAre("initialize", "session/new", "session/prompt"));
}

TEST_F(SessionDriverTest, AgentWithdrawingAPermissionGetsRequestCancelled) {
    // The withdrawal names the request by its number, 1000, which the consumer knows as the text
    // key "1000".
    open(R"({"handlers": {"session/prompt": [
        {"request": {"method": "session/request_permission", "params": {"sessionId": "sess-1",
            "toolCall": {"toolCallId": "tc1"}, "options": [{"optionId": "ok", "name": "Allow", "kind": "allow_once"}]}}},
        {"sleep": 200},
        {"notify": {"method": "$/cancel_request", "params": {"requestId": 1000}}},
        {"sleep": 1000},
        {"reply": {"stopReason": "end_turn"}}]}})");
    // The turn's end must come well after the withdrawal: a loaded machine may run the request's
    // cancellation watcher late, and a turn that ends first settles the request as cancelled.
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go", PromptKind::Typed));
    auto got = until<ev::PermissionResolved>();
    // Withdrawn means that the agent took its request back; a cancel or a crash resolves the
    // permission as Cancelled.
    EXPECT_EQ(std::get<ev::PermissionResolved>(got.back()).how, PermResolution::Withdrawn);
    until<ev::TurnEnded>();
    // The withdrawn request still gets its one answer, but as an error and not as a cancelled
    // outcome.
    EXPECT_EQ(answer_to(1000)["error"].dump(), R"({"code":-32800,"message":"Request cancelled"})");
}

// A choice that matches no offered option leaves the request open; a valid one then answers it
// and brings the tool call's step back from waiting; a permission offering nothing, or asked
// after our cancel, is answered as cancelled at once.
TEST_F(SessionDriverTest, PermissionAnswersAndRequestsThatCannotWait) {
    // One script per prompt. The first offers "ok" and waits, the second offers no options, and
    // the third asks only after 200 ms, which leaves time for our cancel to go out before the
    // request comes in.
    open(fmt::format(R"({{"handlers": {{"session/prompt": {{"calls": [
        [{}, {{"reply": {{"stopReason": "end_turn"}}}}],
        [{{"request": {{"method": "session/request_permission", "params": {{"sessionId": "sess-1",
            "toolCall": {{"toolCallId": "tc2"}}, "options": []}}}}, "await": true}}, {{"reply": {{"stopReason": "end_turn"}}}}],
        [{{"sleep": 200}}, {}, {{"reply": {{"stopReason": "cancelled"}}}}]]}}}}}})",
                     permission_request("tc1", R"(, "await": true)"),
                     permission_request("tc3", R"(, "await": true)")));
    until<ev::Ready>();
    ASSERT_TRUE(prompt("one"));
    // The tool call was not announced earlier, so the permission request itself brings up its
    // step, already waiting, just before the question to the user.
    EXPECT_THAT(briefs(until<ev::PermissionAsked>()),
                ElementsAre("TurnStarted turn-1", "Step tc1 waiting_permission", "PermissionAsked 1000"));
    auto wrong = answer_permission("1000", PermChoice::by_id("nope"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ConnectorError::Kind::OptionNotOffered);
    EXPECT_TRUE(answer_permission("1000", PermChoice::by_id("ok")));
    // An answer given through a command brings no PermissionResolved event; the command's reply
    // tells the consumer instead.
    EXPECT_THAT(briefs(until<ev::TurnEnded>()), ElementsAre("Step tc1 pending", "TurnEnded turn-1"));
    EXPECT_EQ(answer_to(1000)["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"ok"}})");

    ASSERT_TRUE(prompt("two"));
    // Even a request that cannot be answered by the user is announced and then resolved, so the
    // consumer sees a matched pair, and the step leaves its waiting state before the turn ends.
    EXPECT_THAT(briefs(until<ev::TurnEnded>()),
                ElementsAre("TurnStarted turn-2", "Step tc2 waiting_permission", "PermissionAsked 1001",
                            "PermissionResolved 1001 Cancelled", "Step tc2 pending", "TurnEnded turn-2"));
    EXPECT_EQ(answer_to(1001)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");

    ASSERT_TRUE(prompt("three"));
    // Waiting for the start of the turn makes sure that the cancel meets a running prompt.
    until<ev::TurnStarted>();
    EXPECT_TRUE(ask<ConnResult<>>([](auto tx) { return session::cmd::Cancel{std::move(tx)}; }));
    auto third = until<ev::TurnEnded>();
    // Just the pair for this permission is required; the other events of the turn are left open
    // here.
    EXPECT_THAT(briefs(third),
                ::testing::IsSupersetOf({"PermissionAsked 1002", "PermissionResolved 1002 Cancelled"}));
    EXPECT_EQ(std::get<ev::TurnEnded>(third.back()).stop, StopReason{stop::Cancelled{true}});
    EXPECT_EQ(answer_to(1002)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    // The request was settled the moment it arrived, so the key the consumer saw in
    // PermissionAsked no longer answers anything.
    auto late = answer_permission("1002", PermChoice::by_id("ok"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ConnectorError::Kind::UnknownPermission);
}

// The Kiro agent's questions: answered once, withdrawn by the agent without an event, and
// answered as cancelled when the turn ends with one still open.
TEST_F(SessionDriverTest, QuestionsAreAnsweredOnceWithdrawnQuietlyAndCancelledAtTheTurnsEnd) {
    // Only the first question holds the script until it is answered. The second is withdrawn after
    // 100 ms, and the third is still open when the prompt is answered.
    open(R"({"handlers": {"session/prompt": [
        {"request": {"method": "_kiro/userInput", "params": {"question": "Which file?",
            "options": [{"label": "a.txt"}, {"label": "b.txt"}]}}, "await": true},
        {"request": {"method": "_kiro/userInput", "params": {"question": "Sure?"}}},
        {"sleep": 100},
        {"notify": {"method": "$/cancel_request", "params": {"requestId": 1001}}},
        {"sleep": 100},
        {"request": {"method": "_kiro/userInput", "params": {"question": "Anything else?"}}},
        {"sleep": 100},
        {"reply": {"stopReason": "end_turn"}}]}})");
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go"));
    auto asked = until<ev::QuestionAsked>();
    auto& q = std::get<ev::QuestionAsked>(asked.back());
    EXPECT_EQ(q.key.text, "1000");
    EXPECT_EQ(q.q.prompt, "Which file?");
    EXPECT_EQ(q.q.options.size(), 2u);
    EXPECT_TRUE(answer_question("1000", answer::Text{"a.txt"}));
    // The key was removed by the first answer, so the second is refused and cannot overwrite what
    // the agent was told.
    auto again = answer_question("1000", answer::Text{"b.txt"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ConnectorError::Kind::UnknownQuestion);

    // Between the second question and the turn's end only the third question is announced.
    EXPECT_THAT(briefs(until<ev::TurnEnded>()),
                ElementsAre("QuestionAsked 1001", "QuestionAsked 1002", "TurnEnded turn-1"));
    // The three ways to settle a question look different on the wire: an answered outcome with the
    // chosen label, an error for the withdrawn one, and a cancelled outcome for the one left open.
    // The outcome is a plain string here, unlike the nested object in permission answers.
    EXPECT_EQ(answer_to(1000)["result"].dump(), R"({"outcome":"answered","selectedOption":"a.txt"})");
    EXPECT_EQ(answer_to(1001)["error"].dump(), R"({"code":-32800,"message":"Request cancelled"})");
    EXPECT_EQ(answer_to(1002)["result"].dump(), R"({"outcome":"cancelled"})");
    // The end of the turn closed the question, so an answer that comes later finds nothing.
    EXPECT_EQ(answer_question("1002", answer::Text{"no"}).error().kind,
              ConnectorError::Kind::UnknownQuestion);
}

TEST_F(SessionDriverTest, CancelledTurnEndsEvenWhenTheAgentNeverAnswers) {
    // The first prompt gets no answer at all, and the second gets one after 600 ms.
    open(
        R"({"handlers": {"session/prompt": {"calls": [[], [{"sleep": 600}, {"reply": {"stopReason": "end_turn"}}]]}}})");
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go", PromptKind::Typed));
    // Refused by the driver itself while a turn is running; the log at the end of the test shows
    // that it never reached the agent.
    auto second = prompt("again", PromptKind::Typed);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ConnectorError::Kind::TurnInFlight);
    EXPECT_TRUE(ask<ConnResult<>>([](auto tx) { return session::cmd::Cancel{std::move(tx)}; }));
    // The agent stays silent, so this end has to come from the driver, after the 300 ms
    // cancel_grace that open() sets.
    auto got = until<ev::TurnEnded>();
    EXPECT_EQ(std::get<ev::TurnEnded>(got.back()).stop, StopReason{stop::Cancelled{true}});
    // The next turn is ended by its own answer, not swallowed as the late answer of the first.
    auto t2 = prompt("next", PromptKind::Typed);
    ASSERT_TRUE(t2);
    // The refused prompt used up no number, so this turn is the second and not the third.
    EXPECT_EQ(t2->text, "turn-2");
    auto end2 = until<ev::TurnEnded>();
    EXPECT_EQ(std::get<ev::TurnEnded>(end2.back()), (ev::TurnEnded{TurnId{"turn-2"}, stop::EndTurn{}}));
    finish();
    // Two prompts for three attempts: the refused one is missing, and the cancel goes out once.
    EXPECT_THAT(methods(sent_by_client(5)), ElementsAre("initialize", "session/new", "session/prompt",
                                                        "session/cancel", "session/prompt"));
}

// A stop reaches the agent whether a prompt is in flight or not: after an answered prompt the agent
// goes on working and asks (once the prompt's end has come out); the cancel goes out, the question
// is answered as cancelled and the work ends as a stopped turn of the last id. With nothing going
// on, only the cancel goes out.
TEST_F(SessionDriverTest, AStopWithoutAPromptInFlightStillReachesTheAgent) {
    // The script replies to the prompt and then waits for a file that the test creates after
    // seeing TurnEnded. Without that gate the tool call and the permission could reach the driver
    // before the end of the turn was announced.
    open(fmt::format(R"({{"handlers": {{"session/prompt": [{{"reply": {{"stopReason": "end_turn"}}}},
        {{"waitFile": "turn-ended"}},
        {{"notify": {{"method": "session/update", "params": {{"sessionId": "sess-1",
            "update": {{"sessionUpdate": "tool_call", "toolCallId": "tc1", "status": "pending"}}}}}}}},
        {}]}}}})",
                     permission_request("tc1", R"(, "await": true)")));
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go"));
    EXPECT_THAT(briefs(until<ev::TurnEnded>()), ElementsAre("TurnStarted turn-1", "TurnEnded turn-1"));
    // Creating the empty file is the whole signal that lets the script go on.
    std::ofstream(dir_ / "turn-ended").close();
    until<ev::PermissionAsked>();
    EXPECT_TRUE(ask<ConnResult<>>([](auto tx) { return session::cmd::Cancel{std::move(tx)}; }));
    auto stopped = until<ev::TurnEnded>();
    // The step first leaves its waiting state when the permission is settled, and is then
    // cancelled with the rest of the work. turn-1 ends for a second time, because the later work
    // had no prompt and so no id of its own.
    EXPECT_THAT(briefs(stopped), ElementsAre("PermissionResolved 1000 Cancelled", "Step tc1 pending",
                                             "Step tc1 cancelled", "TurnEnded turn-1"));
    // Stops the test here if nothing arrived, because back() on an empty vector is undefined.
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(std::get<ev::TurnEnded>(stopped.back()).stop, StopReason{stop::Cancelled{true}});
    EXPECT_EQ(answer_to(1000)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");

    // Nothing is running now, yet the command must succeed and the cancel must still be sent: it
    // is the last of the six messages checked below.
    EXPECT_TRUE(ask<ConnResult<>>([](auto tx) { return session::cmd::Cancel{std::move(tx)}; }));
    finish();
    EXPECT_THAT(methods(sent_by_client(6)), ElementsAre("initialize", "session/new", "session/prompt",
                                                        "session/cancel", "<result>", "session/cancel"));
    // The second stop had no work to end, so it must not produce another TurnEnded.
    EXPECT_THAT(briefs(drain()), ::testing::IsEmpty());
}

// When several inputs wait at once, the driver serves them in its fixed order: the agent's
// message, then the answer to our request, then the agent's withdrawal, then the command. Each
// would change what the later ones find, so the events and the command's reply show the order.
TEST_F(SessionDriverTest, WaitingInputsAreServedInPriorityOrder) {
    // The script asks without await and has no further steps, so the turn and its permission stay
    // open for the whole test.
    open(fmt::format(R"({{"handlers": {{"session/prompt": [{}]}}}})", permission_request("tc1")));
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go"));
    until<ev::PermissionAsked>();

    // Hold the driver's thread while the four inputs are queued, lowest priority first.
    std::promise<void> entered, release;
    // The gate reports that it has started and then blocks the thread it runs on until the test
    // releases it.
    auto gate = [&entered, go = release.get_future().share()] {
        entered.set_value();
        go.wait();
    };
    boost::asio::post(io_, gate);
    // From here on the driver can take nothing, so the four inputs below are sure to be waiting
    // together.
    entered.get_future().wait();
    auto [answer_tx, answer_rx] = mrm::rt::oneshot<ConnResult<>>();
    session::SessionCommand answer =
        session::cmd::AnswerPermission{PermKey{"1000"}, PermChoice::by_id("ok"), std::move(answer_tx)};
    ASSERT_TRUE(commands_.try_send(std::move(answer)));
    // Puts the key straight into the driver's withdrawal queue, as though the agent had cancelled
    // request 1000.
    ASSERT_TRUE(session_->withdrawals_tx.try_send("1000"));
    auto [mode_tx, mode_rx] = mrm::rt::oneshot<ConnResult<>>();
    // An answer to a mode change that was never sent: the pending entry carries the requested mode
    // and the reply sender, and an empty result object counts as success.
    acp::Response mode{acp::pending::SetMode{"plan", std::move(mode_tx)}, rpc::Outcome(Json::object())};
    ASSERT_TRUE(session_->link.responses.try_send(std::move(mode)));
    acp::AgentMessage update = acp::msg::Notification{
        "session/update",
        Json::parse(R"({"sessionId": "sess-1", "update": {"sessionUpdate": "tool_call", "toolCallId": "tA",
            "title": "ls", "status": "in_progress"}})")};
    // Queued last although it is to be served first; the order of arrival must not matter between
    // the queues.
    ASSERT_TRUE(to_driver_.try_send(std::move(update)));
    release.set_value();

    EXPECT_THAT(briefs(until<ev::PermissionResolved>()),
                ElementsAre("Step tA in_progress", "Mode plan", "PermissionResolved 1000 Withdrawn"));
    EXPECT_TRUE(mode_rx.blocking_recv().value());
    // The command came too late, as the withdrawal had already removed the permission. Served
    // before it, the command would have succeeded and no Withdrawn event would have appeared.
    auto answered = answer_rx.blocking_recv();
    ASSERT_TRUE(answered);
    ASSERT_FALSE(*answered);
    EXPECT_EQ(answered->error().kind, ConnectorError::Kind::UnknownPermission);
}

// Parking keeps the agent and its session for a later consumer; reattaching announces the state
// again as a fresh connection would.
TEST_F(SessionDriverTest, SoftCloseParksAndReattachReplaysTheSession) {
    // On the first prompt the agent asks, waits for the answer, ends the turn as cancelled and 200
    // ms later sends request 1001, when its session is already parked. The second prompt is never
    // answered, so turn-2 stays open to the end of the test.
    open(fmt::format(R"({{"handlers": {{
        "session/new": [{{"reply": {{"sessionId": "sess-1",
            "modes": {{"currentModeId": "code", "availableModes": [{{"id": "code", "name": "Code"}}, {{"id": "plan", "name": "Plan"}}]}},
            "configOptions": [{{"id": "effort", "name": "Effort", "type": "select", "currentValue": "low",
                "options": [{{"value": "low", "name": "Low"}}, {{"value": "high", "name": "High"}}]}}]}}}}],
        "session/prompt": {{"calls": [[{}, {{"reply": {{"stopReason": "cancelled"}}}},
            {{"sleep": 200}}, {{"request": {{"method": "session/request_permission", "params": {{"sessionId": "sess-1",
                "toolCall": {{"toolCallId": "tc9"}}, "options": []}}}}}}], []]}}}}}})",
                     permission_request("tc1", R"(, "await": true)")));
    EXPECT_THAT(briefs(until<ev::Ready>()), ElementsAre("Ready sess-1"));
    ASSERT_TRUE(prompt("go"));
    until<ev::PermissionAsked>();

    EXPECT_TRUE(soft_close());
    // Read directly after the reply, so the driver must have set the status and called the park
    // hook before it replied.
    EXPECT_EQ(status(), acp::RunnerStatus{acp::status::Warm{}});
    EXPECT_EQ(parked_, 1);
    // The departing consumer gets what was pending and then nothing: not the cancelled turn's end.
    auto departing = briefs(until_closed());
    // That the wait for the channel's end returned at all shows that parking dropped the sender to
    // the old consumer.
    EXPECT_THAT(departing, ::testing::Contains("PermissionResolved 1000 Cancelled"));
    EXPECT_THAT(departing, ::testing::Not(::testing::Contains("TurnEnded turn-1")));
    EXPECT_EQ(answer_to(1000)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    // The agent's next request, sent after it ended the turn, is answered while parked.
    answer_to(1001);

    // The new consumer brings its own channel. The sender is copied into the command, because a
    // second reattach further down uses it again.
    auto [etx, erx] = mrm::rt::channel<AgentEvent>(16);
    EXPECT_TRUE(ask<ConnResult<>>([&](auto tx) { return session::cmd::Reattach{etx, std::move(tx)}; }));
    // The withdraw hook has also run by the time the reply is here.
    EXPECT_EQ(withdrawn_, 1);
    EXPECT_EQ(status(), acp::RunnerStatus{acp::status::Ready{"sess-1"}});
    // The replay, then straight to the next turn: nothing of the parked time leaks through.
    ASSERT_TRUE(prompt("again"));
    // Mode and options are repeated from the session's state, with no new request to the agent;
    // the 1 is the number of options, here just "effort". Turn numbers carry on from before the
    // parking, so the next turn is turn-2.
    EXPECT_THAT(briefs(until<ev::TurnStarted>(&erx)),
                ElementsAre("Ready sess-1", "Mode code", "ConfigOptions 1", "TurnStarted turn-2"));
    auto twice = ask<ConnResult<>>([&](auto tx) { return session::cmd::Reattach{etx, std::move(tx)}; });
    ASSERT_FALSE(twice);
    // The same error kind answers a reattach to any session that is not parked, whether or not a
    // turn is running.
    EXPECT_EQ(twice.error().kind, ConnectorError::Kind::TurnInFlight);
    // A single initialize and session/new show that the agent and its session were kept. The two
    // results answer requests 1000 and 1001, the second while parked.
    EXPECT_THAT(methods(sent_by_client(7)),
                ElementsAre("initialize", "session/new", "session/prompt", "session/cancel", "<result>",
                            "<result>", "session/prompt"));
}

TEST_F(SessionDriverTest, AParkedSessionClosesItselfAfterTheIdleTime) {
    session::SessionConfig config;
    // open() leaves this limit as given, so the parked session lasts for about 100 ms.
    config.times.warm_idle = 100ms;
    open(R"({"handlers": {
        "initialize": [{"reply": {"protocolVersion": 1, "agentCapabilities": {"sessionCapabilities": {"close": {}}}}}],
        "session/close": [{"reply": {}}]}})",
         config);
    until<ev::Ready>();
    EXPECT_TRUE(soft_close());
    // The test still holds the command sender and sends no further command, so the idle limit is
    // what ends the driver.
    EXPECT_EQ(ended(), GenerationEnd{generation_end::Closed{}});
    // The agent offered the close capability, so even this unattended end tells it with
    // session/close.
    EXPECT_THAT(methods(sent_by_client(3)), ElementsAre("initialize", "session/new", "session/close"));
}

TEST_F(SessionDriverTest, AParkedAgentThatExitsEndsWarm) {
    // The pause leaves time to park the session before the agent exits with code 4.
    open(R"({"handlers": {"session/prompt": [{"sleep": 100}, {"exit": 4}]}})");
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go"));
    EXPECT_TRUE(soft_close());
    // The flag is true because the session was parked when the agent exited.
    EXPECT_EQ(ended(), GenerationEnd(generation_end::Crashed{4, true}));
}

// A hard close, or any close before the session is open, ends at once and leaves its reply for
// the runner; a reattach to a session that is not parked changes nothing.
TEST_F(SessionDriverTest, HardCloseAndCloseDuringTheHandshakeDoNotPark) {
    // The 300 ms pause keeps session/new unanswered, so the commands below arrive during the
    // handshake.
    open(R"({"handlers": {"session/new": [{"sleep": 300}, {"reply": {"sessionId": "sess-1"}}]}})");
    auto [etx, erx] = mrm::rt::channel<AgentEvent>(4);
    // The driver replies to this command at once even though no session is open yet.
    auto early = ask<ConnResult<>>([&](auto tx) { return session::cmd::Reattach{etx, std::move(tx)}; });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, ConnectorError::Kind::TurnInFlight);
    // The command is built by hand because ask() would block on a reply that the driver does not
    // send.
    auto [close_tx, close_rx] = mrm::rt::oneshot<ConnResult<>>();
    session::SessionCommand close = session::cmd::Close{std::move(close_tx), false};
    ASSERT_TRUE(commands_.try_send(std::move(close)));
    EXPECT_EQ(ended(), GenerationEnd{generation_end::Closed{}});
    // The close asked for parking, but there was no open session to keep, so the park hook was not
    // called.
    EXPECT_EQ(parked_, 0);
    EXPECT_EQ(close_rx.try_recv().error(), mrm::rt::RecvError::empty);  // the runner answers it
    std::lock_guard lock(shared_->mu);
    // The reply sender was handed over here and is still alive, which is why the receiver above
    // sees an empty channel and not a closed one.
    EXPECT_TRUE(shared_->close_reply);
}

TEST_F(SessionDriverTest, HardCloseOfAReadySession) {
    // With an empty script the fake agent's built-in answers carry the handshake through to Ready.
    open("{}");
    until<ev::Ready>();
    // A close may come without a reply sender; true asks for a real end instead of parking.
    session::SessionCommand close = session::cmd::Close{std::nullopt, true};
    ASSERT_TRUE(commands_.try_send(std::move(close)));
    EXPECT_EQ(ended(), GenerationEnd{generation_end::Closed{}});
    // The session was open and could have been parked, so it is the hard flag that prevents it.
    EXPECT_EQ(parked_, 0);
}

TEST_F(SessionDriverTest, RestartDuringATurnRepliesFirstAndEndsNoTurn) {
    // The agent asks and then falls silent, so the restart meets both a running turn and an open
    // permission.
    open(fmt::format(R"({{"handlers": {{"session/prompt": [{}]}}}})", permission_request("tc1")));
    until<ev::Ready>();
    ASSERT_TRUE(prompt("go"));
    until<ev::PermissionAsked>();
    // ask() returns only with a reply, so the command is confirmed although the driver is about to
    // end.
    EXPECT_TRUE(ask<ConnResult<>>([](auto tx) { return session::cmd::Restart{std::move(tx)}; }));
    EXPECT_EQ(ended(), GenerationEnd{generation_end::Restart{}});
    auto rest = briefs(drain());
    // The permission is settled and its step stops waiting, but no TurnEnded follows for the turn
    // that was running.
    EXPECT_THAT(rest, ElementsAre("PermissionResolved 1000 Cancelled", "Step tc1 pending"));
    // The agent is still there at this point, so its open request gets a proper answer, unlike
    // after a crash.
    EXPECT_EQ(answer_to(1000)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    // The running turn is dropped without a cancel, in contrast to letting go of the handle, which
    // sends one first.
    EXPECT_THAT(methods(sent_by_client()), ::testing::Not(::testing::Contains("session/cancel")));
}

}  // namespace session_driver_test
}  // namespace
}  // namespace mrm::agents::testing
