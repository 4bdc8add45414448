// Turns as real agents send them (OpenCode, Qwen Code, Claude Code through its adapter), scripted into
// the fake agent and carried through the real connection into the conversation engine: what the user
// sees and hears.
#include <regex>

#include "dump_text.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"
#include "session_driver.hpp"

namespace mrm::agents::testing {
namespace {

namespace eng = mrm::conv::engine;
namespace act = eng::act;

// A session/update notification of the scripted agent.
std::string update(const std::string& body) {
    return R"({"notify":{"method":"session/update","params":{"sessionId":"s1","update":)" + body + "}}}";
}
std::string text_chunk(const std::string& kind, const std::string& text, const std::string& id = "") {
    Json u = {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
    if (!id.empty()) u["messageId"] = id;
    return update(u.dump());
}
// The agent's question; without `await` the next actions go out while it is open (see awaitLast).
std::string permission(const std::string& tool_call, const std::string& options, bool await = true) {
    return R"({"request":{"method":"session/request_permission","params":{"sessionId":"s1","toolCall":)" +
           tool_call + R"(,"options":)" + options + R"(}},"await":)" + (await ? "true" : "false") + "}";
}
const std::string kOpenCodeOptions =
    R"([{"optionId":"once","kind":"allow_once","name":"Allow once"},{"optionId":"always","kind":"allow_always","name":"Always allow"},{"optionId":"reject","kind":"reject_once","name":"Reject"}])";
const std::string kQwenOptions =
    R"([{"optionId":"proceed_once","name":"Allow","kind":"allow_once"},{"optionId":"cancel","name":"Reject","kind":"reject_once"}])";
const std::string kClaudeOptions =
    R"([{"kind":"allow_always","name":"Always Allow","optionId":"allow_always"},{"kind":"allow_once","name":"Allow","optionId":"allow"},{"kind":"reject_once","name":"Reject","optionId":"reject"}])";

std::string join(const std::vector<std::string>& actions) {
    std::string out = "[";
    for (std::size_t i = 0; i < actions.size(); ++i) out += (i ? "," : "") + actions[i];
    return out + "]";
}

// The initialize answers of the three agents (what matters here: their names and capabilities).
const std::string kOpenCodeInit =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"close":{},"list":{}}},"authMethods":[],"agentInfo":{"name":"OpenCode","version":"1.19.5"}})";
const std::string kQwenInit =
    R"({"protocolVersion":1,"agentInfo":{"name":"qwen-code","title":"Qwen Code","version":"0.24.4"},"authMethods":[],"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":{},"resume":{}}}})";
const std::string kClaudeInit =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},"authMethods":[],"agentInfo":{"name":"@zed-industries/claude-code-acp","title":"Claude Code","version":"0.16.2"}})";

std::string script(const std::string& init, const std::string& more_handlers) {
    return R"({"handlers":{"initialize":[{"reply":)" + init +
           R"(}],"session/new":[{"reply":{"sessionId":"s1"}}])" +
           (more_handlers.empty() ? "" : "," + more_handlers) + "}}";
}

// The spoken failure lines that give the command's error ("npm error code …", spoken as words).
std::vector<std::string> failure_lines(const std::string& dump) {
    std::vector<std::string> out;
    for (auto& line : spoken(dump)) {
        if (!line.starts_with("Command failed.")) continue;
        EXPECT_EQ(line.find("Command:"), std::string::npos) << line;
        EXPECT_NE(line.find("error code"), std::string::npos) << line;
        EXPECT_FALSE(line.ends_with("..")) << line;
        out.push_back(line);
    }
    return out;
}

class RealPeerTurns : public SessionDriverTest {
  protected:
    RealPeerTurns() { kind_ = ConnectorKind::OpenCodeAcp; }

    // Connects the engine as the desktop does: the connection's kind first, then the session.
    void connect(const std::string& script_json, std::optional<std::string> resume = std::nullopt) {
        resume_ = resume;
        engine_.set_connector_kind(ConnectorKind::OpenCodeAcp, false);
        engine_.attach_connector(eng::ConnectorAttachInfo{"/work/project", resume}, now_);
        open(script_json);
        feed_until<ev::Ready>();
    }
    // Feeds the connection's events to the engine until one of type E, carrying out its actions.
    template <class E>
    std::string feed_until() {
        std::string out;
        for (auto& e : until<E>()) out += input(eng::EngineInput{std::move(e)});
        return out;
    }
    std::string input(eng::EngineInput in) {
        now_ += 5000;  // seconds apart, as a person follows it: progress lines are not rate-limited away
        auto actions = engine_.handle(std::move(in), now_);
        std::string out = eng::dump(actions);
        dumped_ += out;
        for (auto& a : actions) carry_out(a);
        return out;
    }
    std::string say(std::string text) {
        return input(eng::SttEvent{eng::stt::EndOfTurn{std::move(text), 0.9f, 0}});
    }
    std::string ui(mrm::types::ui::UiCommand c) { return input(std::move(c)); }
    // The engine's requests to the agent go to the real connection.
    void carry_out(const eng::EngineAction& a) {
        if (auto* p = std::get_if<act::SendPrompt>(&a)) {
            EXPECT_TRUE(prompt(p->text, p->kind).has_value());
        } else if (auto* ans = std::get_if<act::AnswerPermission>(&a)) {
            EXPECT_TRUE(answer_permission(ans->key.text, ans->choice).has_value());
        } else if (std::holds_alternative<act::CancelTurn>(a)) {
            EXPECT_TRUE(
                ask<ConnResult<>>([](auto tx) { return session::cmd::Cancel{std::move(tx)}; }).has_value());
        } else if (auto* c = std::get_if<act::SetConfig>(&a)) {
            auto change = c->change;
            set_config_result_ = ask<ConnResult<>>([&](auto tx) {
                return session::cmd::SetConfig{std::move(change), std::move(tx)};
            });
        }
    }
    // A typed prompt through the engine, fed until the turn's end.
    std::string typed_turn(const std::string& text) {
        std::string out = ui(mrm::types::ui::cmd::TypedPrompt{text});
        out += feed_until<ev::TurnEnded>();
        return out;
    }
    // The last value the work card was patched to.
    std::string last_card_state() const {
        static const std::regex state(R"re(\{"t":"work","title":"[^"]*","state":"(\w+)")re");
        std::string last;
        for (std::sregex_iterator it(dumped_.begin(), dumped_.end(), state), end; it != end; ++it)
            last = (*it)[1].str();
        return last;
    }

    // Progress is spoken, as for a user who follows the work by ear.
    static mrm::types::settings::Settings chatty() {
        mrm::types::settings::Settings s;
        s.narration.verbosity = mrm::types::settings::Verbosity::Chatty;
        return s;
    }

    eng::Engine engine_{chatty()};
    eng::TimeMs now_ = 1000;
    std::string dumped_;
    std::optional<ConnResult<>> set_config_result_;
};

// ---- a resumed session -----------------------------------------------------------------------

struct ResumeCase {
    const char* peer;
    bool message_ids;  // OpenCode gives every message an id; Qwen Code gives its replayed prompts none
};

class ResumedSession : public RealPeerTurns, public ::testing::WithParamInterface<ResumeCase> {};

// A two-turn session loaded in a new connection: each replayed turn (text, a tool call, text) keeps
// its own "you" line, reply and work card, closed as done; the load shows connecting, never ended.
TEST_P(ResumedSession, ShowsEachReplayedTurn) {
    const bool ids = GetParam().message_ids;
    int n = 0;
    auto id = [&] { return ids ? "msg_" + std::to_string(++n) : std::string(); };
    std::vector<std::string> replay;
    for (const char* said :
         {"[voice] What files are here?\n\n(voice: conversational reply inside <say>\u2026</say>, full "
          "verbal explanation in plain words.)",
          "Now summarise it."}) {
        replay.push_back(text_chunk("user_message_chunk", said, id()));
        replay.push_back(text_chunk("agent_message_chunk", "Let me look at the folder first.", id()));
        // OpenCode gives both replayed turns' tool calls the same id.
        replay.push_back(update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"ls","kind":"execute","status":"pending","locations":[{"path":"/home/user/project"}],"rawInput":{"command":"ls","description":"List files"}})J"));
        replay.push_back(update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","title":"ls","content":[{"type":"content","content":{"type":"text","text":"(no output)"}}],"rawOutput":{"output":"(no output)","metadata":{"output":"(no output)","exit":0,"truncated":false}}})J"));
        replay.push_back(text_chunk(
            "agent_message_chunk",
            "I looked at the folder. It has a few files.\n\n<say>The folder has a few files.</say>", id()));
    }
    replay.push_back(R"({"reply":{}})");
    connect(script(kOpenCodeInit, R"("session/load":)" + join(replay)), "ses_1");

    EXPECT_EQ(count(dumped_, R"("t":"you","id")"), 2u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("text":"What files are here?","via":"voice")"), 1u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("text":"Now summarise it.","via":"typed")"), 1u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("t":"agent","id")"), 2u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("t":"work","id")"), 2u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("title":"OpenCode is working")"), 2u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("title":"Worked · 1 step","state":"done")"), 2u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("state":"cancel")"), 0u) << dumped_;
    EXPECT_EQ(count(dumped_, R"J("output":"(no output)")J"), 0u) << dumped_;  // a placeholder, not output
    EXPECT_EQ(count(dumped_, R"("durationMs":null)"), count(dumped_, "Ui WorkStep")) << dumped_;
    EXPECT_EQ(count(dumped_, "Ui Phase connecting"), 1u) << dumped_;
    EXPECT_EQ(count(dumped_, "Ui Phase ended"), 0u) << dumped_;
    EXPECT_TRUE(spoken(dumped_).empty()) << dumped_;  // history is shown, never spoken
}

INSTANTIATE_TEST_SUITE_P(Peers, ResumedSession,
                         ::testing::Values(ResumeCase{"OpenCode", true}, ResumeCase{"QwenCode", false}),
                         [](const auto& info) { return std::string(info.param.peer); });

// ---- OpenCode -------------------------------------------------------------------------------

// A failing `npm test` as OpenCode runs it: the first report names only the tool, the command and its
// purpose come next, the question comes while progress reports keep arriving, and the step ends
// "completed" with exit code 254. The text before and after the tool call are two messages.
TEST_F(RealPeerTurns, OpenCodeFailingTestRun) {
    const std::string step_in_progress = update(
        R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"in_progress","kind":"execute","title":"npm test","locations":[{"path":"/home/user/project"}],"rawInput":{"command":"npm test","description":"Run the test suite","cwd":"/home/user/project"}})J");
    const std::string error = "npm error code ENOENT\nnpm error syscall open\n";
    const std::vector<std::string> prompt = {
        text_chunk("agent_message_chunk", "Let me run the tests.", "msg_1"),
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"bash","kind":"execute","status":"pending","locations":[{"path":"/home/user/project"}],"rawInput":{"cwd":"/home/user/project"}})J"),
        step_in_progress,
        permission(
            R"J({"toolCallId":"call_1","title":"npm test","kind":"execute","status":"pending","locations":[],"rawInput":{"command":"npm test"}})J",
            kOpenCodeOptions, false),
        step_in_progress,
        R"({"awaitLast":true})",
        step_in_progress,
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","title":"npm test","content":[{"type":"content","content":{"type":"text","text":")J" +
            Json(error).dump().substr(1, Json(error).dump().size() - 2) +
            R"J("}}],"rawOutput":{"output":")J" +
            Json(error).dump().substr(1, Json(error).dump().size() - 2) +
            R"J(","metadata":{"exit":254,"truncated":false}}})J"),
        text_chunk("agent_message_chunk", "The tests could not start: there is no package.json.", "msg_2"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kOpenCodeInit, R"("session/prompt":)" + join(prompt)));

    std::string asked = ui(mrm::types::ui::cmd::TypedPrompt{"Run the tests."});
    asked += feed_until<ev::PermissionAsked>();
    // Narrated once it says what it does, not on the bare tool name.
    EXPECT_EQ(count(asked, R"(Progress "Running the tests)"), 1u) << asked;
    const auto said = spoken(asked);
    ASSERT_FALSE(said.empty()) << asked;
    EXPECT_EQ(said.back(),
              "OpenCode wants to run the tests. It says: Run the test suite. Is that okay? You can say yes, "
              "no, or always.");
    // A progress report while the question is open leaves the step waiting, where it works.
    std::string waiting = feed_until<ev::Step>();
    EXPECT_NE(waiting.find(R"("status":"waiting_permission")"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find(R"("locations":[{"path":"/home/user/project","line":null}])"), std::string::npos)
        << waiting;

    std::string rest = say("Yes.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_NE(rest.find(R"("status":"failed")"), std::string::npos) << rest;
    EXPECT_EQ(failure_lines(rest).size(), 1u) << rest;
    // The reply reads as it streamed: two messages, two paragraphs; the repeat command has the same.
    const std::string reply = "Let me run the tests.\n\nThe tests could not start: there is no package.json.";
    EXPECT_NE(rest.find(R"("markdown":)" + Json(reply).dump() + R"(,"markdownAppend":null)"),
              std::string::npos)
        << rest;
    EXPECT_EQ(engine_.state().track.saved_reply_text(), reply);
}

// A stop while the question is open: the question's line in the transcript is withdrawn, not left
// waiting and not shown as answered.
TEST_F(RealPeerTurns, OpenCodeStopWhileAsking) {
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"ls","kind":"execute","status":"pending","locations":[{"path":"/home/user/project"}],"rawInput":{"command":"ls","description":"List files"}})J"),
        permission(
            R"J({"toolCallId":"call_1","title":"ls","kind":"execute","status":"pending","locations":[],"rawInput":{"command":"ls"}})J",
            kOpenCodeOptions),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"failed","kind":"execute","title":"ls","content":[{"type":"content","content":{"type":"text","text":"The user rejected permission to use this specific tool call."}}]})J"),
        R"({"reply":{"stopReason":"cancelled"}})"};
    connect(script(kOpenCodeInit, R"("session/prompt":)" + join(prompt)));
    ui(mrm::types::ui::cmd::TypedPrompt{"What files are here?"});
    feed_until<ev::PermissionAsked>();
    std::string stopped = ui(mrm::types::ui::cmd::CancelTurn{});
    stopped += feed_until<ev::TurnEnded>();
    EXPECT_NE(stopped.find(R"(Ui TranscriptPatch perm:1000 {"t":"perm","state":"withdrawn")"),
              std::string::npos)
        << stopped;
    EXPECT_EQ(count(dumped_, R"("t":"perm","state":"approved")"), 0u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("t":"perm","state":"denied")"), 0u) << dumped_;
}

// "No." to OpenCode's question after it said what it would do: it fails the step and ends the turn
// with nothing more. The words before the step are not its answer: the user hears the refusal, with
// no happy face, and the card does not show success.
TEST_F(RealPeerTurns, OpenCodeRejectedAfterSayingWhatItWouldDo) {
    const std::vector<std::string> prompt = {
        text_chunk("agent_message_chunk", "I will remove the marker.", "msg_1"),
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_2","title":"bash","kind":"execute","status":"pending","locations":[{"path":"/home/user/project"}],"rawInput":{}})J"),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"pending","kind":"execute","title":"rm keep.txt","rawInput":{"command":"rm keep.txt","description":"Remove the kept file"}})J"),
        permission(
            R"J({"toolCallId":"call_2","title":"rm keep.txt","kind":"execute","status":"pending","locations":[],"rawInput":{"command":"rm keep.txt"}})J",
            kOpenCodeOptions),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"failed","kind":"execute","title":"rm keep.txt","content":[{"type":"content","content":{"type":"text","text":"The user rejected permission to use this specific tool call."}}]})J"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kOpenCodeInit, R"("session/prompt":)" + join(prompt)));
    ui(mrm::types::ui::cmd::TypedPrompt{"Remove the kept file."});
    feed_until<ev::PermissionAsked>();
    std::string rest = say("No.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_EQ(spoken(rest), std::vector<std::string>{"Okay, OpenCode didn't run it."}) << rest;
    EXPECT_EQ(count(rest, "Ui Reaction"), 0u) << rest;
    EXPECT_EQ(last_card_state(), "cancel") << dumped_;
    // The words stay on screen as they were streamed.
    EXPECT_EQ(engine_.state().track.saved_reply_text(), "I will remove the marker.");
}

// OpenCode asks 1-5 ms after a bare first report (title "bash", no input), before the report that
// says why: the question goes by what the request itself carries, and the reason, once it comes
// while the question is open, is shown on the card; the question is not asked twice.
TEST_F(RealPeerTurns, OpenCodeReasonAfterTheQuestionReachesTheCard) {
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"bash","kind":"execute","status":"pending","locations":[{"path":"/home/user/project"}],"rawInput":{"cwd":"/home/user/project"}})J"),
        permission(
            R"J({"toolCallId":"call_1","title":"ls","kind":"execute","status":"pending","locations":[],"rawInput":{"command":"ls"}})J",
            kOpenCodeOptions, false),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"in_progress","kind":"execute","title":"ls","locations":[{"path":"/home/user/project"}],"rawInput":{"command":"ls","description":"List the files here","cwd":"/home/user/project"}})J"),
        R"({"awaitLast":true})",
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","title":"ls","content":[{"type":"content","content":{"type":"text","text":"README.md\n"}}],"rawOutput":{"output":"README.md\n","metadata":{"exit":0}}})J"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kOpenCodeInit, R"("session/prompt":)" + join(prompt)));
    std::string asked = ui(mrm::types::ui::cmd::TypedPrompt{"What files are here?"});
    asked += feed_until<ev::PermissionAsked>();
    EXPECT_EQ(spoken(asked).back(),
              "OpenCode wants to list files. Is that okay? You can say yes, no, or always.");
    // The reason arrives while the question is open: the card shows it, nothing more is said.
    std::string later = feed_until<ev::PermissionAsked>();
    EXPECT_NE(later.find(R"("title":"ls","command":"ls","why":"List the files here")"), std::string::npos)
        << later;
    EXPECT_TRUE(spoken(later).empty()) << later;
    std::string rest = say("Yes.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_EQ(count(dumped_, R"(Ui TranscriptAppend {"t":"perm")"), 1u) << dumped_;
    EXPECT_EQ(count(dumped_, R"(AnswerPermission)"), 1u) << dumped_;
    EXPECT_EQ(count(rest, R"("t":"perm","state":"approved")"), 1u) << rest;
}

// ---- a generic agent, started the way OpenCode is -------------------------------------------

// An agent that sends its command as an argument list through a shell, writes its own notes as
// the tool call's content before anything runs, and reports the command's output in
// rawOutput.stdout at the end.
const std::string kSampleInit =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},"authMethods":[],"agentInfo":{"name":"sample-agent","title":"Sample Agent","version":"1.0"}})";

std::string note(const std::string& text) {
    return Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}}).dump();
}

TEST_F(RealPeerTurns, GenericAgentCommandThroughAShell) {
    const std::string raw =
        R"J({"command":["/bin/bash","-lc","ls -1 | tee listing.txt"],"cwd":"/home/user/project","reason":"List the files"})J";
    const std::string described = note("[current working directory /home/user/project] (List the files)");
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_a","title":"bash","kind":"execute","status":"pending","rawInput":)J" +
            raw + R"J(,"content":)J" + described + "}"),
        permission(
            R"J({"toolCallId":"call_a","title":"bash","kind":"execute","status":"pending","rawInput":)J" +
                raw + R"J(,"content":)J" + described + "}",
            kClaudeOptions),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_a","status":"completed","rawOutput":{"stdout":"README.md\nmain.py\n","stderr":"","exit_code":0}})J"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kSampleInit, R"("session/prompt":)" + join(prompt)));
    // Its own name, with a neutral mark: it is neither OpenCode nor Kiro.
    EXPECT_NE(dumped_.find(R"("agent":"other","agentLabel":"Sample Agent")"), std::string::npos) << dumped_;

    std::string asked = ui(mrm::types::ui::cmd::TypedPrompt{"What files are here?"});
    asked += feed_until<ev::PermissionAsked>();
    // What the shell is told to do, said as such; its reason only repeats it.
    EXPECT_EQ(spoken(asked).back(),
              "Sample Agent wants to list files. Is that okay? You can say yes, no, or always.");
    EXPECT_NE(asked.find(R"("now":"Listing files")"), std::string::npos) << asked;
    // The card shows the argument list with its quoting; the agent's notes are not output.
    EXPECT_NE(asked.find(R"("command":"/bin/bash -lc 'ls -1 | tee listing.txt'")"), std::string::npos)
        << asked;
    EXPECT_EQ(count(asked, "current working directory"), 0u) << asked;

    std::string rest = say("Yes.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_NE(rest.find(R"("status":"completed")"), std::string::npos) << rest;
    EXPECT_NE(rest.find(R"("output":"README.md\nmain.py\n")"), std::string::npos) << rest;
    EXPECT_EQ(count(dumped_, "current working directory"), 0u) << dumped_;
}

// A delete outside the project through bash -lc is a delete outside the project: a spoken yes
// cannot approve it, and the agent's "Proposed Amendment" notes are never the step's output.
TEST_F(RealPeerTurns, GenericAgentWrappedDeleteOutsideNeedsAClick) {
    const std::string raw = R"J({"command":["/bin/bash","-lc","rm -f ../../other/file.txt"]})J";
    const std::string amendment =
        note("Proposed Amendment: rm\n-f\n../../other/file.txt\nAvailable Decisions: approve, reject");
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_d","title":"bash","kind":"execute","status":"pending","rawInput":)J" +
            raw + "}"),
        permission(
            R"J({"toolCallId":"call_d","title":"bash","kind":"execute","status":"pending","rawInput":)J" +
                raw + R"J(,"content":)J" + amendment + "}",
            kClaudeOptions),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_d","status":"completed","rawOutput":{"stdout":"","stderr":"","exit_code":0}})J"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kSampleInit, R"("session/prompt":)" + join(prompt)));
    std::string asked = ui(mrm::types::ui::cmd::TypedPrompt{"Remove the other file."});
    asked += feed_until<ev::PermissionAsked>();
    EXPECT_EQ(
        spoken(asked).back(),
        "Sample Agent wants to delete file txt. Heads up, it deletes something outside this project. Click "
        "Allow on the card if that's okay.");
    EXPECT_NE(asked.find(R"("risky":true)"), std::string::npos) << asked;
    std::string yes = say("Yes.");
    EXPECT_EQ(spoken(yes), std::vector<std::string>{"That one needs a click. Use Allow on the card."}) << yes;
    EXPECT_EQ(count(yes, "AnswerPermission"), 0u) << yes;
    std::string clicked = ui(mrm::types::ui::cmd::AnswerPermission{
        mrm::types::ids::PermKey{"1000"}, mrm::types::permission::PermChoice::by_id("allow"),
        mrm::types::ui::AnswerVia::Click});
    clicked += feed_until<ev::TurnEnded>();
    EXPECT_EQ(count(clicked, "AnswerPermission"), 1u) << clicked;
    EXPECT_EQ(count(dumped_, "Proposed Amendment"), 0u) << dumped_;
}

// ---- Qwen Code -------------------------------------------------------------------------------

const std::string kQwenSession =
    R"J("session/new":[{"reply":{"sessionId":"s1","models":{"currentModelId":"fake-model(openai)","availableModels":[{"modelId":"fake-model(openai)","name":"Fake model"},{"modelId":"fake-model-2(openai)","name":"Fake model 2"}]},"modes":{"currentModeId":"default","availableModes":[{"id":"plan","name":"Plan"},{"id":"default","name":"Default"}]},"configOptions":[{"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"default","options":[{"value":"plan","name":"Plan"},{"value":"default","name":"Default"}]},{"id":"model","name":"Model","category":"model","type":"select","currentValue":"fake-model(openai)","options":[{"value":"fake-model(openai)","name":"Fake model"},{"value":"fake-model-2(openai)","name":"Fake model 2"}]},{"id":"reasoning_effort","name":"Reasoning effort","category":"thought_level","type":"select","currentValue":"default","options":[{"value":"default","name":"Default"},{"value":"high","name":"High"}]}]}}])J";

std::string qwen_script(const std::vector<std::string>& prompt) {
    return R"({"handlers":{"initialize":[{"reply":)" + kQwenInit + "}]," + kQwenSession +
           R"(,"session/prompt":)" + join(prompt) +
           R"(,"session/set_config_option":[{"reply":{}}],"session/set_mode":[{"reply":{}}]}})";
}

// "No, don't." to Qwen Code's question: it fails the step and ends the turn without a word. The user
// hears what happened, not "Done.", gets no empty reply, and the card does not show success. The
// question names Qwen Code, offers only what its options allow, and does not read its title twice.
TEST_F(RealPeerTurns, QwenRejectedCommand) {
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_3","status":"pending","title":"Shell","content":[],"locations":[],"kind":"execute","rawInput":{}})J"),
        permission(
            R"J({"toolCallId":"call_3","status":"pending","title":"ls (List files)","content":[],"locations":[],"kind":"execute","rawInput":{"command":"ls","description":"List files"}})J",
            kQwenOptions),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_3","status":"failed","content":[{"type":"content","content":{"type":"text","text":"Tool \"run_shell_command\" was canceled by the user."}}]})J"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(qwen_script(prompt));
    EXPECT_NE(dumped_.find(R"("agentLabel":"Qwen Code")"), std::string::npos) << dumped_;

    std::string asked = ui(mrm::types::ui::cmd::TypedPrompt{"What files are here?"});
    asked += feed_until<ev::PermissionAsked>();
    const auto said = spoken(asked);
    ASSERT_FALSE(said.empty()) << asked;
    EXPECT_EQ(said.back(), "Qwen Code wants to list files. Is that okay? You can say yes or no.");

    std::string rest = say("No, don't.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_EQ(spoken(rest), std::vector<std::string>{"Okay, Qwen Code didn't run it."}) << rest;
    EXPECT_EQ(count(dumped_, R"("t":"agent","id")"), 0u) << dumped_;
    EXPECT_EQ(count(rest, "Ui Reaction"), 0u) << rest;
    EXPECT_EQ(last_card_state(), "cancel") << dumped_;
}

// A failing `npm test` as Qwen Code reports it: its content is the block written for its model; the
// command's own output is in rawOutput. The card shows the output, the failure line speaks the error,
// and the turn that ends without a word after it is not "Done.".
TEST_F(RealPeerTurns, QwenFailedCommandOutput) {
    const std::string output = "npm error code ENOENT\nnpm error syscall open";
    const std::string block = "Command: npm test\nDirectory: (root)\nOutput: " + output +
                              "\nError: (none)\nExit Code: 254\nSignal: (none)\nProcess Group PGID: 26584";
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_1","status":"pending","title":"Shell","content":[],"locations":[],"kind":"execute","rawInput":{}})J"),
        update(Json{{"sessionUpdate", "tool_call_update"},
                    {"toolCallId", "call_1"},
                    {"status", "failed"},
                    {"title", "npm test (Run the test suite)"},
                    {"rawInput", {{"command", "npm test"}, {"description", "Run the test suite"}}},
                    {"content",
                     Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", block}}}}})},
                    {"rawOutput",
                     {{"type", "shell_result"}, {"text", output}, {"output", output}, {"exitCode", 254}}}}
                   .dump()),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(qwen_script(prompt));
    std::string turn = typed_turn("Run the tests.");
    EXPECT_NE(turn.find(R"("output":)" + Json(output).dump()), std::string::npos) << turn;
    EXPECT_EQ(count(turn, "Process Group"), 0u) << turn;
    // The error, never the echoed command line; said once.
    EXPECT_EQ(spoken(turn), failure_lines(turn)) << turn;
    EXPECT_EQ(failure_lines(turn).size(), 1u) << turn;
    EXPECT_EQ(count(turn, R"("t":"agent","id")"), 0u) << turn;
    EXPECT_EQ(last_card_state(), "error") << turn;
}

// Qwen Code answers session/new with modes, models and options together: the mode and effort pickers
// go the way the agent offers them (its options), the model through session/set_model.
TEST_F(RealPeerTurns, QwenModeAndEffortPickers) {
    connect(qwen_script({R"({"reply":{"stopReason":"end_turn"}})"}));
    feed_until<ev::Meta>();  // the modes
    feed_until<ev::Meta>();  // the options, the model among them
    for (const auto& [id, value] : {std::pair{"mode", "plan"}, std::pair{"reasoning_effort", "high"}}) {
        set_config_result_.reset();
        ui(mrm::types::ui::cmd::SetAgentConfig{id, value});
        ASSERT_TRUE(set_config_result_.has_value()) << id;
        EXPECT_TRUE(set_config_result_->has_value()) << id;
    }
    std::vector<Json> sent;
    for (auto& m : sent_by_client())
        if (m.value("method", "") == "session/set_config_option") sent.push_back(m["params"]);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["configId"], "mode");
    EXPECT_EQ(sent[0]["value"], "plan");
    EXPECT_EQ(sent[1]["configId"], "reasoning_effort");
    EXPECT_EQ(sent[1]["value"], "high");
}

// ---- work outside a turn, stops, failed steps and refused settings --------------------------

// After a cancelled turn a real agent answered the next prompt at once ("end_turn", zero usage) and
// then sent that prompt's tool call and question (here once the prompt's end has come out). The
// empty turn is not "Done.", and a stop of the work that follows still reaches the agent:
// session/cancel goes out, the open question is answered as cancelled, and the work ends as stopped
// without waiting for the watchdog.
TEST_F(RealPeerTurns, AStopReachesWorkAfterAnAnsweredPrompt) {
    const std::vector<std::string> prompt = {
        R"({"reply":{"stopReason":"end_turn","usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0}}})",
        R"({"waitFile":"turn-ended"})",
        update(
            R"J({"toolCallId":"toolu_8","sessionUpdate":"tool_call","rawInput":{"command":"ls","description":"List files"},"status":"pending","title":"`ls`","kind":"execute","content":[]})J"),
        permission(
            R"J({"toolCallId":"toolu_8","rawInput":{"command":"ls","description":"List files"},"title":"`ls`"})J",
            kClaudeOptions)};
    connect(script(kClaudeInit, R"("session/prompt":)" + join(prompt)));

    std::string ended = ui(mrm::types::ui::cmd::TypedPrompt{"What files are here?"});
    ended += feed_until<ev::TurnEnded>();
    EXPECT_EQ(spoken(ended), std::vector<std::string>{"Claude Code ended its turn without a reply."})
        << ended;
    EXPECT_EQ(count(ended, "Ui Reaction"), 0u) << ended;
    EXPECT_EQ(count(ended, R"("say":"Done.")"), 0u) << ended;

    std::ofstream(dir_ / "turn-ended").close();
    feed_until<ev::PermissionAsked>();
    std::string stopped = ui(mrm::types::ui::cmd::CancelTurn{});
    stopped += feed_until<ev::TurnEnded>();
    EXPECT_EQ(sent_count("session/cancel", 1), 1u);
    EXPECT_EQ(answer_to(1000)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    EXPECT_EQ(engine_.state().out.phase(), eng::EnginePhase::Idle) << stopped;
    EXPECT_EQ(last_card_state(), "cancel") << stopped;
    EXPECT_NE(stopped.find(R"("id":"toolu_8","kind":"execute","title":"ls","status":"cancelled")"),
              std::string::npos)
        << stopped;
}

// `make lint` fails ("No rule to make target") and OpenCode explains why: the words do not make the
// work a success. The card shows the failure and the persona is not pleased.
TEST_F(RealPeerTurns, AFailedCommandFailsItsCardWhateverFollows) {
    const std::vector<std::string> prompt = {
        update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_4","title":"make lint","kind":"execute","status":"in_progress","locations":[],"rawInput":{"command":"make lint","description":"Run the linter"}})J"),
        update(
            R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_4","status":"completed","title":"make lint","rawOutput":{"output":"make: *** No rule to make target 'lint'.  Stop.\n","metadata":{"exit":2,"truncated":false}}})J"),
        text_chunk("agent_message_chunk", "There is no lint target in this Makefile.", "msg_5"),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kOpenCodeInit, R"("session/prompt":)" + join(prompt)));
    std::string turn = typed_turn("Run the linter.");
    EXPECT_NE(turn.find(R"("id":"call_4","kind":"execute","title":"make lint","status":"failed")"),
              std::string::npos)
        << turn;
    EXPECT_EQ(last_card_state(), "error") << turn;
    EXPECT_EQ(count(turn, "Ui Reaction"), 0u) << turn;
}

// Refused, and the agent sends nothing more about the step before its words and its end: the step is
// closed as cancelled and the card shows the stop, not success with a step still pending.
TEST_F(RealPeerTurns, ARefusedStepWithoutAnUpdateClosesCancelled) {
    const std::vector<std::string> prompt = {
        update(
            R"J({"toolCallId":"toolu_9","sessionUpdate":"tool_call","rawInput":{"command":"rm -r build","description":"Remove the build folder"},"status":"pending","title":"`rm -r build`","kind":"execute","content":[]})J"),
        permission(
            R"J({"toolCallId":"toolu_9","rawInput":{"command":"rm -r build","description":"Remove the build folder"},"title":"`rm -r build`"})J",
            kClaudeOptions),
        text_chunk("agent_message_chunk", "Okay, I left the build folder alone."),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kClaudeInit, R"("session/prompt":)" + join(prompt)));
    ui(mrm::types::ui::cmd::TypedPrompt{"Clean the build."});
    feed_until<ev::PermissionAsked>();
    std::string rest = say("No.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_NE(rest.find(R"("id":"toolu_9","kind":"execute","title":"rm -r build","status":"cancelled")"),
              std::string::npos)
        << rest;
    EXPECT_EQ(last_card_state(), "cancel") << rest;
    EXPECT_EQ(count(rest, "Ui Reaction"), 0u) << rest;
}

// Replayed cards tell how their steps ended: one refused (failed), one stopped (cancelled), one cut
// off with its step never finished. None reads as done.
TEST_F(RealPeerTurns, ReplayedCardsShowHowTheirStepsEnded) {
    std::vector<std::string> replay;
    const std::pair<const char*, const char*> turns[] = {
        {"Remove the kept file.",
         R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"The user rejected permission to use this specific tool call."}}]})J"},
        {"List the files.",
         R"J({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"cancelled"})J"},
        {"Run the tests.", nullptr}};
    int n = 0;
    for (const auto& [said, end] : turns) {
        replay.push_back(text_chunk("user_message_chunk", said, "msg_u" + std::to_string(++n)));
        replay.push_back(update(
            R"J({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"ls","kind":"execute","status":"pending","rawInput":{"command":"ls"}})J"));
        if (end) replay.push_back(update(end));
    }
    replay.push_back(R"({"reply":{}})");
    connect(script(kOpenCodeInit, R"("session/load":)" + join(replay)), "ses_1");
    EXPECT_EQ(count(dumped_, R"("t":"work","id")"), 3u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("title":"Worked · 1 step","state":"error")"), 1u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("title":"Worked · 1 step","state":"cancel")"), 2u) << dumped_;
    EXPECT_EQ(count(dumped_, R"("state":"done")"), 0u) << dumped_;
    EXPECT_TRUE(spoken(dumped_).empty()) << dumped_;
}

// Claude Code refuses a mode with -32603 "Internal error" and says why in data.details: the reason
// reaches whoever shows the refusal; the mode stays what the agent reported.
TEST_F(RealPeerTurns, ARefusedModeKeepsTheAgentsReason) {
    const std::string session =
        R"J("session/new":[{"reply":{"sessionId":"s1","modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan Mode"}]}}}])J";
    const std::string refusal =
        R"J("session/set_mode":[{"error":{"code":-32603,"message":"Internal error","data":{"details":"Plan mode is not available for this session"}}}])J";
    connect(R"({"handlers":{"initialize":[{"reply":)" + kClaudeInit + "}]," + session + "," + refusal + "}}");
    feed_until<ev::Meta>();  // the modes
    std::string out = ui(mrm::types::ui::cmd::SetAgentConfig{"mode", "plan"});
    ASSERT_TRUE(set_config_result_.has_value()) << out;
    ASSERT_FALSE(set_config_result_->has_value()) << out;
    const auto& refused = set_config_result_->error();
    EXPECT_EQ(refused,
              ConnectorError::agent(-32603, "Internal error", "Plan mode is not available for this session"));
    EXPECT_EQ(refused.display(),
              "agent error -32603: Internal error: Plan mode is not available for this session");
    EXPECT_EQ(drain().size(), 0u);  // no mode change was reported
}

// ---- Claude Code through its adapter ----------------------------------------------------------

struct ClaudeCase {
    const char* name;
    std::string completion;   // the step's last update
    std::string card_output;  // what the card shows as the step's output, JSON
    std::vector<std::string> failure_line;
};

class ClaudeCommand : public RealPeerTurns, public ::testing::WithParamInterface<ClaudeCase> {};

// Two tool_call messages per command (the first nearly empty), the description as the first one's
// content, the title in backticks; the completion carries the output in rawOutput.
TEST_P(ClaudeCommand, ShowsWhatTheCommandPrinted) {
    const std::vector<std::string> prompt = {
        update(
            R"J({"toolCallId":"toolu_6","sessionUpdate":"tool_call","rawInput":{},"status":"pending","title":"Terminal","kind":"execute","content":[]})J"),
        update(
            R"J({"toolCallId":"toolu_6","sessionUpdate":"tool_call","rawInput":{"command":"ls","description":"List files"},"status":"pending","title":"`ls`","kind":"execute","content":[{"type":"content","content":{"type":"text","text":"List files"}}]})J"),
        permission(
            R"J({"toolCallId":"toolu_6","rawInput":{"command":"ls","description":"List files"},"title":"`ls`"})J",
            kClaudeOptions),
        update(
            R"J({"_meta":{"claudeCode":{"toolName":"Bash"}},"toolCallId":"toolu_6","sessionUpdate":"tool_call_update"})J"),
        update(GetParam().completion),
        text_chunk("agent_message_chunk", "Done looking."),
        R"({"reply":{"stopReason":"end_turn"}})"};
    connect(script(kClaudeInit, R"("session/prompt":)" + join(prompt)));
    std::string asked = ui(mrm::types::ui::cmd::TypedPrompt{"What files are here?"});
    asked += feed_until<ev::PermissionAsked>();
    EXPECT_EQ(count(asked, "`"), 0u) << asked;  // plain titles on the card and the question
    EXPECT_NE(asked.find(R"("title":"ls")"), std::string::npos) << asked;
    std::string rest = say("Yes.");
    rest += feed_until<ev::TurnEnded>();
    EXPECT_NE(rest.find(R"("command":"ls","output":)" + GetParam().card_output), std::string::npos) << rest;
    std::vector<std::string> failures;
    for (auto& line : spoken(rest))
        if (line.starts_with("Command failed")) failures.push_back(line);
    EXPECT_EQ(failures, GetParam().failure_line) << rest;  // one period, never the fence
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, ClaudeCommand,
    ::testing::Values(
        // `ls` in an empty folder: the description is not output.
        ClaudeCase{
            "EmptyOutput",
            R"J({"toolCallId":"toolu_6","sessionUpdate":"tool_call_update","status":"completed","rawOutput":""})J",
            "null",
            {}},
        // A failure: the plain text from rawOutput, the fenced copy in content is not shown.
        ClaudeCase{
            "FencedError",
            R"J({"toolCallId":"toolu_6","sessionUpdate":"tool_call_update","status":"failed","rawOutput":"Exit code 2\nls: cannot access 'x': No such file or directory","content":[{"type":"content","content":{"type":"text","text":"```\nExit code 2\nls: cannot access 'x': No such file or directory\n```"}}]})J",
            R"J("Exit code 2\nls: cannot access 'x': No such file or directory")J",
            {"Command failed. Exit code 2."}},
        // Only the fenced copy: the fence is taken off.
        ClaudeCase{
            "FenceOnly",
            R"J({"toolCallId":"toolu_6","sessionUpdate":"tool_call_update","status":"failed","content":[{"type":"content","content":{"type":"text","text":"```\nExit code 2\n```"}}]})J",
            R"J("Exit code 2")J",
            {"Command failed. Exit code 2."}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mrm::agents::testing
