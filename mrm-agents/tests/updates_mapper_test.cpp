#include <gtest/gtest.h>

#include "acp/updates.hpp"
#include "mrm/json.hpp"
#include "mrm/types/unicode.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace updates_mapper_test {

using namespace mrm::agents;
using namespace mrm::agents::acp::updates;
using namespace std::chrono_literals;

namespace {

Json parse(const std::string& text) {
    return *mrm::json::parse(text);
}

class Mapper : public ::testing::Test {
  protected:
    std::vector<AgentEvent> update(const std::string& update_json) {
        return m_.on_session_update(parse(R"({"sessionId":"s","update":)" + update_json + "}"));
    }
    std::vector<AgentEvent> chunk(const std::string& text, const std::string& extra = "") {
        return update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text +
                      "\"}" + extra + "}");
    }
    static TurnId t(const char* s) { return TurnId(s); }
    static AgentEvent delta(const char* turn, std::optional<std::string> id, const char* text) {
        return ev::AssistantDelta{TurnId(turn), std::move(id), text};
    }
    static AgentEvent end(const char* turn, std::optional<std::string> id) {
        return ev::AssistantMessageEnd{TurnId(turn), std::move(id)};
    }
    mrm::rt::ManualClock clock_;
    UpdateMapper m_{ConnectorKind::KiroAcpV3, "/work/proj", clock_};
};

using Events = std::vector<AgentEvent>;

}  // namespace

TEST_F(Mapper, MessageBoundariesFollowTheMessageIds) {
    EXPECT_EQ(chunk("a"), (Events{delta("t0", {}, "a")}));
    EXPECT_EQ(chunk("b"), (Events{delta("t0", {}, "b")}));
    EXPECT_EQ(chunk("c", R"(,"messageId":"m1")"), (Events{end("t0", {}), delta("t0", "m1", "c")}));
    EXPECT_EQ(chunk("d", R"(,"messageId":"m1")"), (Events{delta("t0", "m1", "d")}));
    EXPECT_EQ(chunk("", R"(,"messageId":"m9")"), Events{});  // empty text changes nothing
    EXPECT_EQ(chunk("e", R"(,"messageId":"m2")"), (Events{end("t0", "m1"), delta("t0", "m2", "e")}));
    // The replay id wins over the message id, whatever its type.
    EXPECT_EQ(chunk("f", R"(,"messageId":"m2","_meta":{"kiro":{"replayId":7}})"),
              (Events{end("t0", "m2"), delta("t0", "7", "f")}));
    EXPECT_EQ(update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})"),
              Events{});
}

TEST_F(Mapper, ToolCallsCloseOnlyAnonymousMessages) {
    chunk("hello");
    auto evs = update(R"({"sessionUpdate":"tool_call","toolCallId":"c1"})");
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0], end("t0", {}));
    EXPECT_TRUE(std::holds_alternative<ev::Step>(evs[1]));

    chunk("x", R"(,"messageId":"m1")");
    evs = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Step>(evs[0]));
    EXPECT_EQ(chunk("y", R"(,"messageId":"m1")"),
              (Events{delta("t0", "m1", "y")}));  // still the same message
}

TEST_F(Mapper, SimpleKinds) {
    EXPECT_EQ(update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"whatever","text":"hm"}})"),
              (Events{ev::ThoughtDelta{t("t0"), "hm"}}));
    EXPECT_EQ(update(R"({"sessionUpdate":"plan"})"), (Events{ev::Plan{t("t0"), {}}}));
    EXPECT_EQ(
        update(R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"completed"},{"content":"b"},
                        {"content":3},{"content":"c","status":"in_progress"}]})"),
        (Events{ev::Plan{t("t0"),
                         {{"a", mrm::types::work::PlanStatus::Completed},
                          {"b", mrm::types::work::PlanStatus::Pending},
                          {"c", mrm::types::work::PlanStatus::InProgress}}}}));
    EXPECT_EQ(update(R"({"sessionUpdate":"usage_update","used":1.5,"size":10})"), Events{});
    EXPECT_EQ(update(R"({"sessionUpdate":"usage_update","used":-1,"size":10})"), Events{});
    EXPECT_EQ(update(R"({"sessionUpdate":"usage_update","used":5,"size":10})"),
              (Events{ev::Meta{AgentMeta{meta::Usage{5, 10}}}}));
    EXPECT_EQ(update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"me"}})"),
              Events{});
    EXPECT_EQ(update(R"({"sessionUpdate":"something_new"})"), Events{});
    EXPECT_EQ(m_.on_session_update(parse(R"({"update":"x"})")), Events{});
    EXPECT_EQ(update(R"({"sessionUpdate":"available_commands_update"})"),
              (Events{ev::Meta{AgentMeta{meta::Commands{{}}}}}));
    EXPECT_EQ(update(R"({"sessionUpdate":"available_commands_update","availableCommands":"nope"})"),
              Events{});
}

// OpenCode 1.19.5 reports its todowrite tool as a plain tool call: the list is in the raw input
// while it runs and in the raw output's metadata when done; no "plan" update ever comes.
TEST_F(Mapper, ATodoToolsListIsThePlan) {
    using mrm::types::work::PlanStatus;
    const std::string list =
        R"([{"content":"Read the parser","id":"1","priority":"high","status":"completed"},)"
        R"({"content":"Fix the tokenizer","id":"2","priority":"medium","status":"in_progress"},)"
        R"({"content":"Run the tests","id":"3","priority":"low","status":"pending"}])";
    const std::vector<PlanEntry> plan{{"Read the parser", PlanStatus::Completed},
                                      {"Fix the tokenizer", PlanStatus::InProgress},
                                      {"Run the tests", PlanStatus::Pending}};
    auto steps_and_plans = [](const Events& evs) {
        std::vector<std::string> kinds;
        for (const auto& e : evs)
            kinds.push_back(std::holds_alternative<ev::Step>(e)   ? "step"
                            : std::holds_alternative<ev::Plan>(e) ? "plan"
                                                                  : "other");
        return kinds;
    };
    using Kinds = std::vector<std::string>;
    EXPECT_EQ(
        steps_and_plans(update(R"({"sessionUpdate":"tool_call","toolCallId":"call_2","title":"todowrite",
        "kind":"other","status":"pending","locations":[],"rawInput":{}})")),
        Kinds{"step"});
    // Running: the list is known, the plan is not the agent's until the tool has taken it.
    auto evs = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"in_progress",
        "kind":"other","title":"todowrite","locations":[],"rawInput":{"todos":)" +
                      list + "}}");
    ASSERT_EQ(steps_and_plans(evs), Kinds{"step"});
    EXPECT_EQ(std::get<ev::Step>(evs[0]).value.title, "Update the plan");
    evs = update(
        R"({"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"completed","title":"1 todos",
        "content":[{"type":"content","content":{"type":"text","text":"[\n  {\n    \"content\": \"Read the parser\"\n  }\n]"}}],
        "rawOutput":{"output":"[\n  {\n    \"content\": \"Read the parser\"\n  }\n]","metadata":{"todos":)" +
        list + R"(,"truncated":false}}})");
    ASSERT_EQ(steps_and_plans(evs), (Kinds{"step", "plan"}));
    const WorkStep& done = std::get<ev::Step>(evs[0]).value;
    EXPECT_EQ(done.title, "Update the plan");
    EXPECT_EQ(done.status, StepStatus::Completed);
    EXPECT_EQ(done.output, std::nullopt);  // the raw JSON is the plan, shown as one
    EXPECT_EQ(evs[1], (AgentEvent{ev::Plan{t("t0"), plan}}));
    // A repeated report of the same call does not publish the plan again.
    EXPECT_EQ(steps_and_plans(update(
                  R"({"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"completed"})")),
              Kinds{"step"});
    // A tool whose raw input has no such list stays an ordinary step.
    evs =
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"completed","title":"todos",
        "rawInput":{"todos":["not an entry"]},"rawOutput":{"output":"kept"}})");
    ASSERT_EQ(steps_and_plans(evs), Kinds{"step"});
    EXPECT_EQ(std::get<ev::Step>(evs[0]).value.output, "kept");
}

// OpenCode 1.19.5's write: the text in the raw input while it runs, no diff when done.
TEST_F(Mapper, AFileAWriteMadeIsItsDiff) {
    auto step_of = [](const Events& evs) {
        EXPECT_EQ(evs.size(), 1u);
        return evs.empty() ? WorkStep{} : std::get<ev::Step>(evs[0]).value;
    };
    auto write = [&](const char* id, const char* exists) {
        update(std::string(R"({"sessionUpdate":"tool_call","toolCallId":")") + id +
               R"(","title":"write","kind":"edit","status":"pending","locations":[],"rawInput":{}})");
        update(std::string(R"({"sessionUpdate":"tool_call_update","toolCallId":")") + id +
               R"(","status":"in_progress","kind":"edit","title":"write",
                "locations":[{"path":"/work/proj/big.txt"}],
                "rawInput":{"content":"one\ntwo\nthree\n","filePath":"/work/proj/big.txt"}})");
        return step_of(update(std::string(R"({"sessionUpdate":"tool_call_update","toolCallId":")") + id +
                              R"(","status":"completed","title":"work/proj/big.txt",
                "content":[{"type":"content","content":{"type":"text","text":"Wrote file successfully."}}],
                "rawOutput":{"output":"Wrote file successfully.","metadata":{"diagnostics":{},
                "filepath":"/work/proj/big.txt","exists":)" +
                              exists + R"(,"truncated":false}}})"));
    };
    const WorkStep made = write("w1", "false");
    ASSERT_EQ(made.diffs.size(), 1u);
    EXPECT_EQ(made.diffs[0],
              (mrm::types::work::StepDiff{"/work/proj/big.txt", std::nullopt, "one\ntwo\nthree\n"}));
    EXPECT_EQ(made.added, 3u);
    EXPECT_EQ(made.removed, 0u);
    // Over a file that was there the old text is unknown: no diff, no counts.
    const WorkStep over = write("w2", "true");
    EXPECT_TRUE(over.diffs.empty());
    EXPECT_EQ(over.added, std::nullopt);
}

TEST_F(Mapper, TitlesAreNotRepeated) {
    auto title = [](const char* s) { return AgentEvent{ev::Meta{AgentMeta{meta::Title{s}}}}; };
    EXPECT_EQ(update(R"({"sessionUpdate":"session_info_update","title":"Fix login"})"),
              (Events{title("Fix login")}));
    EXPECT_EQ(update(R"({"sessionUpdate":"session_info_update","title":"Fix login"})"), Events{});
    // A standard title and a Kiro title in one update: equal ones give one event, different ones two.
    EXPECT_EQ(update(R"({"sessionUpdate":"session_info_update","title":"A",
                         "_meta":{"kiro":{"kind":"focus_update","title":"A"}}})"),
              (Events{title("A")}));
    EXPECT_EQ(update(R"({"sessionUpdate":"session_info_update","title":"B",
                         "_meta":{"kiro":{"kind":"focus_update","title":"C"}}})"),
              (Events{title("B"), title("C")}));
}

TEST_F(Mapper, TurnIdsAndStopReasons) {
    auto evs = m_.start_turn(t("turn-1"));
    EXPECT_EQ(evs, (Events{ev::TurnStarted{t("turn-1")}}));
    EXPECT_EQ(chunk("hi"), (Events{delta("turn-1", {}, "hi")}));
    // Kiro announced the stop reason before the prompt answer.
    update(
        R"({"sessionUpdate":"session_info_update","_meta":{"kiro":{"kind":"turn_end","stopReason":"refusal"}}})");
    StopReason stop = m_.stop_reason(parse("{}"));
    EXPECT_EQ(stop, StopReason{stop::Refusal{}});
    EXPECT_EQ(m_.end_turn(stop), (Events{end("turn-1", {}), ev::TurnEnded{t("turn-1"), stop}}));
    // A late update carries the ended turn.
    EXPECT_EQ(update(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"late"}})"),
              (Events{ev::ThoughtDelta{t("turn-1"), "late"}}));

    m_.start_turn(t("turn-2"));
    EXPECT_EQ(m_.stop_reason(parse("{}")), StopReason{stop::EndTurn{}});  // the pending reason was cleared
    struct Case {
        const char* result;
        StopReason want;
    } cases[] = {
        {R"({"stopReason":"end_turn"})", stop::EndTurn{}},
        {R"({"stopReason":"canceled"})", stop::Cancelled{false}},
        {R"({"stopReason":"max_turn_requests"})", stop::MaxTurns{}},
        {R"({"stopReason":"max_tokens"})", stop::MaxTokens{}},
        {R"({"stopReason":"content_filtered"})", stop::ContentFiltered{}},
        {R"({"stopReason":"error"})", stop::Error{"error"}},
        {R"({"stopReason":"weird"})", stop::Other{"weird"}},
        {R"({"stopReason":5})", stop::EndTurn{}},
    };
    for (const auto& c : cases) EXPECT_EQ(m_.stop_reason(parse(c.result)), c.want) << c.result;
    rpc::Outcome cancelled = std::unexpected(rpc::RpcError{-32800, "Request cancelled", std::nullopt});
    EXPECT_EQ(m_.stop_reason(cancelled), StopReason{stop::Error{"Request cancelled (-32800)"}});
    // The agent's own reason goes with its error (an out-of-credits detail among them).
    rpc::Outcome failed = std::unexpected(rpc::RpcError{
        -32603, "Internal error", rpc::Json{{"details", "insufficient credits for this model"}}});
    EXPECT_EQ(m_.stop_reason(failed),
              StopReason{stop::Error{"Internal error: insufficient credits for this model (-32603)"}});
    m_.request_cancel();
    EXPECT_EQ(m_.stop_reason(cancelled), StopReason{stop::Cancelled{true}});
    EXPECT_EQ(m_.stop_reason(parse(R"({"stopReason":"cancelled"})")), StopReason{stop::Cancelled{true}});
}

// An agent may answer its prompt at once and go on working: what it does then is work outside a
// turn, under the last turn's id, which only a stop ends (as cancelled, its open steps with it).
TEST_F(Mapper, WorkOutsideATurnIsEndedByAStop) {
    EXPECT_TRUE(m_.end_work_outside_turn().empty());  // nothing done yet
    m_.start_turn(t("turn-1"));
    m_.end_turn(stop::EndTurn{});
    update(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})");
    EXPECT_FALSE(m_.working_outside_turn());  // news about the session is not work
    update(R"({"sessionUpdate":"tool_call","toolCallId":"late","status":"in_progress"})");
    update(R"({"sessionUpdate":"tool_call","toolCallId":"done","status":"completed"})");
    EXPECT_TRUE(m_.working_outside_turn());
    auto evs = m_.end_work_outside_turn();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(std::get<ev::Step>(evs[0]).value.id, "late");
    EXPECT_EQ(std::get<ev::Step>(evs[0]).value.status, StepStatus::Cancelled);
    EXPECT_EQ(evs[1], (AgentEvent{ev::TurnEnded{t("turn-1"), stop::Cancelled{true}}}));
    EXPECT_TRUE(m_.end_work_outside_turn().empty());  // ended once

    // Work of a running turn, or of a replay, is not outside a turn.
    m_.start_turn(t("turn-2"));
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
    EXPECT_FALSE(m_.working_outside_turn());
    m_.end_turn(stop::EndTurn{});
    m_.set_replaying(true);
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}})");
    m_.set_replaying(false);
    EXPECT_FALSE(m_.working_outside_turn());
}

TEST_F(Mapper, ACancelledTurnSweepsItsUnfinishedSteps) {
    update(R"({"sessionUpdate":"tool_call","toolCallId":"old","status":"in_progress"})");  // before any turn
    m_.start_turn(t("turn-1"));
    update(R"({"sessionUpdate":"tool_call","toolCallId":"b","status":"in_progress"})");
    update(R"({"sessionUpdate":"tool_call","toolCallId":"a","status":"pending"})");
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"completed"})");
    auto evs = m_.end_turn(stop::Cancelled{true});
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(std::get<ev::Step>(evs[0]).value.id, "a");  // by id, not by arrival
    EXPECT_EQ(std::get<ev::Step>(evs[1]).value.id, "b");
    EXPECT_EQ(std::get<ev::Step>(evs[1]).value.status, StepStatus::Cancelled);
    EXPECT_EQ(evs[2], (AgentEvent{ev::TurnEnded{t("turn-1"), stop::Cancelled{true}}}));

    // An unfinished step survives the next turn start under its own turn; finished ones go.
    m_.start_turn(t("turn-2"));
    EXPECT_EQ(m_.tools().count("c"), 0u);
    update(R"({"sessionUpdate":"tool_call","toolCallId":"live","status":"in_progress"})");
    m_.end_turn(stop::EndTurn{});
    m_.start_turn(t("turn-3"));
    ASSERT_EQ(m_.tools().count("live"), 1u);
    EXPECT_EQ(m_.tools().at("live").turn, "turn-2");
    EXPECT_EQ(m_.end_turn(stop::Cancelled{false}).size(), 1u);  // "live" is not turn-3's
    auto later = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"live","status":"completed"})");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(std::get<ev::Step>(later[0]).value.status, StepStatus::Completed);
}

TEST_F(Mapper, ReplayedPromptsStartTheirTurns) {
    const auto user = [&](const std::string& text, const std::string& more = "") {
        return update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":")" + text +
                      "\"}" + more + "}");
    };
    EXPECT_TRUE(user("live words").empty());  // live, the prompt is shown when it is sent
    m_.set_replaying(true);
    EXPECT_EQ(user("first", R"(,"messageId":"m1")"),
              (Events{ev::TurnStarted{t("replay")}, ev::UserMessage{t("replay"), "m1", "first"}}));
    EXPECT_EQ(user(" more", R"(,"messageId":"m1")"),
              (Events{ev::UserMessage{t("replay"), "m1", " more"}}));  // the same message
    // Without an id, each stored message is one prompt: two in a row are two turns.
    EXPECT_EQ(user("again"),
              (Events{ev::TurnEnded{t("replay"), stop::EndTurn{}}, ev::TurnStarted{t("replay")},
                      ev::UserMessage{t("replay"), std::nullopt, "again"}}));
    EXPECT_EQ(user("and again"),
              (Events{ev::TurnEnded{t("replay"), stop::EndTurn{}}, ev::TurnStarted{t("replay")},
                      ev::UserMessage{t("replay"), std::nullopt, "and again"}}));
    chunk("answer");
    // The next prompt ends the replayed turn as done, and a tool id used again starts afresh.
    update(R"({"sessionUpdate":"tool_call","toolCallId":"call_1","status":"completed"})");
    EXPECT_EQ(user("second", R"(,"messageId":"m2")"),
              (Events{ev::TurnEnded{t("replay"), stop::EndTurn{}}, ev::TurnStarted{t("replay")},
                      ev::UserMessage{t("replay"), "m2", "second"}}));
    EXPECT_EQ(m_.tools().count("call_1"), 0u);
    auto step = update(R"({"sessionUpdate":"tool_call","toolCallId":"call_1","status":"completed"})");
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(std::get<ev::Step>(step[0]).value.duration_ms, std::nullopt);  // no replay time as its duration
    EXPECT_EQ(m_.set_replaying(false),
              (Events{ev::TurnEnded{t("replay"), stop::EndTurn{}}, ev::Replaying{false}}));
}

// What an agent keeps in a stored conversation beside the user's words and its replies is not
// shown in a replay: a notice of an interrupted request, blocks between its own tags (context given
// to the model, a slash command's record and output), a reply saying there was nothing to answer.
TEST_F(Mapper, ReplayedBookkeepingIsLeftOut) {
    struct Case {
        const char* stored;
        const char* shown;  // empty: no prompt at all
    };
    const std::vector<Case> cases = {
        {"Fix the parser.", "Fix the parser."},
        {"Fix the parser.\n\n[Request interrupted by user]", "Fix the parser."},
        {"[Request interrupted by user for tool use]", ""},
        {"<system-reminder>\nContext: the repository uses make.\n</system-reminder>\nRun the tests.",
         "Run the tests."},
        {"<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args></"
         "command-args>",
         ""},
        {"<local-command-stdout>Set model to fast</local-command-stdout>", ""},
        {"Why does <div>x</div> render twice?", "Why does <div>x</div> render twice?"},
        {"Unclosed <note-to-self> stays as typed.", "Unclosed <note-to-self> stays as typed."},
        {"[Request failed] is what it says.", "[Request failed] is what it says."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mrm::types::unicode::trim(acp::updates::users_words(c.stored)), c.shown) << c.stored;

    const auto user = [&](const std::string& text) {
        Json u = parse(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text"}})");
        u["content"]["text"] = text;
        return m_.on_session_update(Json{{"update", u}});
    };
    m_.set_replaying(true);
    EXPECT_EQ(
        user("Fix it.\n[Request interrupted by user]"),
        (Events{ev::TurnStarted{t("replay")}, ev::UserMessage{t("replay"), std::nullopt, "Fix it.\n"}}));
    chunk("Looking.");
    // A message of nothing but bookkeeping starts no turn and takes nothing from the one before.
    EXPECT_EQ(user("[Request interrupted by user for tool use]"), Events{});
    EXPECT_EQ(chunk("No response requested."), Events{});
    EXPECT_EQ(chunk("Still looking."), (Events{delta("replay", std::nullopt, "Still looking.")}));
    EXPECT_EQ(user("<command-name>/model</command-name>"), Events{});
    // Live, such a reply is the agent's own answer and is shown.
    m_.set_replaying(false);
    EXPECT_EQ(chunk("No response requested."), (Events{delta("t0", std::nullopt, "No response requested.")}));
}

TEST_F(Mapper, ReplayedHistoryIsMarkedAndClosedBeforeLiveText) {
    EXPECT_EQ(m_.set_replaying(true), (Events{ev::Replaying{true}}));
    EXPECT_EQ(chunk("old answer", R"(,"_meta":{"kiro":{"replayId":"r1"}})"),
              (Events{delta("replay", "r1", "old answer")}));
    auto step = update(R"({"sessionUpdate":"tool_call","toolCallId":"r-tool","status":"in_progress"})");
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(m_.tools().at("r-tool").turn, std::nullopt);
    EXPECT_EQ(chunk("still old", R"(,"_meta":{"kiro":{"replayId":"r1"}})"),
              (Events{delta("replay", "r1", "still old")}));
    // The end of the replay closes the replayed message and its turn (as done) under "replay",
    // before Replaying false.
    EXPECT_EQ(
        m_.set_replaying(false),
        (Events{end("replay", "r1"), ev::TurnEnded{t("replay"), stop::EndTurn{}}, ev::Replaying{false}}));
    // Live text after the replay starts a message of its own, never continues the replayed one.
    m_.start_turn(t("turn-1"));
    EXPECT_EQ(chunk("new", R"(,"messageId":"r1")"), (Events{delta("turn-1", "r1", "new")}));
    // A replayed tool call is never swept as part of a live turn.
    EXPECT_EQ(m_.end_turn(stop::Cancelled{true}),
              (Events{end("turn-1", "r1"), ev::TurnEnded{t("turn-1"), stop::Cancelled{true}}}));
    EXPECT_EQ(m_.set_replaying(false), (Events{ev::Replaying{false}}));
}

TEST_F(Mapper, ToolCallFolding) {
    auto step = [&](const std::string& json) {
        auto s = m_.tool_step(parse(json), std::nullopt);
        EXPECT_TRUE(s.has_value()) << json;
        return s.value_or(WorkStep{});
    };
    EXPECT_EQ(m_.tool_step(parse(R"({"toolCallId":null})"), std::nullopt), std::nullopt);
    EXPECT_TRUE(m_.tools().empty());
    auto s = step(R"({"toolCallId":42})");
    EXPECT_EQ(s.id, "42");
    EXPECT_EQ(s.title, "Working");
    EXPECT_EQ(s.kind, StepKind::Other);
    EXPECT_EQ(s.status, StepStatus::Pending);

    EXPECT_EQ(step(R"({"toolCallId":"k","kind":"Edit"})").kind, StepKind::Other);
    EXPECT_EQ(step(R"({"toolCallId":"k","kind":"switch_mode","status":"running"})").status,
              StepStatus::Pending);
    EXPECT_EQ(step(R"({"toolCallId":"k","status":"denied"})").status, StepStatus::Failed);

    // Before the tool runs, its text content is the agent's note on what it will do, not output:
    // the output is what the completed step reports.
    s = step(
        R"J({"toolCallId":"n","status":"pending","content":[{"type":"content","content":{"type":"text","text":"[current working directory /p] (List the files)"}}]})J");
    EXPECT_EQ(s.output, std::nullopt);
    s = step(
        R"J({"toolCallId":"n","content":[{"type":"content","content":{"type":"text","text":"Proposed Amendment: ls"}}]})J");
    EXPECT_EQ(s.output, std::nullopt);
    s = step(R"J({"toolCallId":"n","status":"completed","rawOutput":{"stdout":"a.txt\n"}})J");
    EXPECT_EQ(s.output, "a.txt\n");

    // Output: text blocks joined by line breaks, a diff-only content clears it, rawOutput fills a gap.
    step(R"({"toolCallId":"o","status":"in_progress"})");
    s = step(R"({"toolCallId":"o","content":[{"type":"content","content":{"type":"text","text":"a"}},
                                           {"type":"content","content":{"type":"text","text":"b"}}]})");
    EXPECT_EQ(s.output, "a\nb");
    s = step(R"({"toolCallId":"o","content":[{"type":"content","content":{"type":"text","text":""}},
                                           {"type":"content","content":{"type":"text","text":"b"}}]})");
    EXPECT_EQ(s.output, "b");
    s = step(R"({"toolCallId":"o","content":[{"type":"content","content":{"type":"text","text":"a"}},
                                           {"type":"content","content":{"type":"text"}}]})");
    EXPECT_EQ(s.output, "a\n");
    s = step(R"({"toolCallId":"o","rawInput":{}})");
    EXPECT_EQ(s.output, "a\n");  // no content: the earlier output stays
    s = step(R"({"toolCallId":"o","rawOutput":"own"})");
    EXPECT_EQ(s.output, "own");  // the command's own output wins over content written for a model or a chat
    s = step(R"({"toolCallId":"o","content":[{"type":"diff","path":"/f","newText":"x\ny\n"}]})");
    EXPECT_EQ(s.output, std::nullopt);
    EXPECT_EQ(s.added, 2u);
    EXPECT_EQ(s.removed, 0u);
    s = step(
        R"({"toolCallId":"o","content":[{"type":"diff","path":"/f","oldText":"x\ny\n"}],"rawOutput":"done"})");
    EXPECT_EQ(s.output, "done");
    EXPECT_EQ(s.diffs, (std::vector<mrm::types::work::StepDiff>{{"/f", "x\ny\n", ""}}));
    EXPECT_EQ(s.removed, 2u);
    s = step(R"({"toolCallId":"r1","rawOutput":{"output":3,"stdout":"out"}})");
    EXPECT_EQ(s.output, "out");
    s = step(R"({"toolCallId":"r2","rawOutput":{"output":"","stdout":"out"}})");
    EXPECT_EQ(s.output, std::nullopt);
    // A shell result: a failure that printed nothing shows what the agent says of it; a success that
    // printed nothing shows nothing, and the agent's status holds (an exit code of 1 is no failure
    // for every command).
    s = step(
        R"({"toolCallId":"sh1","status":"failed","rawOutput":{"type":"shell_result","output":"","text":"Command exited with code: 1","exitCode":1,"error":null}})");
    EXPECT_EQ(s.output, "Command exited with code: 1");
    s = step(
        R"({"toolCallId":"sh2","status":"failed","rawOutput":{"type":"shell_result","output":"","text":"","error":"spawn EAGAIN","exitCode":null}})");
    EXPECT_EQ(s.output, "spawn EAGAIN");
    s = step(
        R"({"toolCallId":"sh3","status":"completed","rawOutput":{"type":"shell_result","output":"","text":"","exitCode":1,"error":null}})");
    EXPECT_EQ(s.status, StepStatus::Completed);
    EXPECT_EQ(s.output, std::nullopt);

    // The tail keeps whole characters.
    std::string big;
    for (int i = 0; i < 2500; ++i) big += i < 600 ? "x" : "\u00e9";
    s = step(R"({"toolCallId":"big","rawOutput":")" + big + "\"}");
    std::string tail(100, 'x');
    for (int i = 0; i < 1900; ++i) tail += "\u00e9";
    EXPECT_EQ(s.output, tail);

    // Raw input: command and query; locations.
    s = step(R"({"toolCallId":"q","rawInput":{"cmd":["git","status"],"pattern":"","url":"https://x"},
                "locations":[{"path":"/a","line":-3},{"path":"/b","line":"12"},{"line":4},{"path":"/c","line":7}]})");
    EXPECT_EQ(s.command, "git status");
    EXPECT_EQ(s.query, "https://x");
    EXPECT_EQ(s.locations, (std::vector<mrm::types::work::StepLocation>{{"/a", {}}, {"/b", {}}, {"/c", 7u}}));
}

TEST_F(Mapper, DurationIsFixedAtTheFirstTerminalStatus) {
    m_.tool_step(parse(R"({"toolCallId":"d","status":"in_progress"})"), std::nullopt);
    clock_.advance(1500ms);
    auto s = m_.tool_step(parse(R"({"toolCallId":"d","status":"completed"})"), std::nullopt);
    EXPECT_EQ(s->duration_ms, 1500u);
    clock_.advance(1000ms);
    s = m_.tool_step(parse(R"({"toolCallId":"d","status":"failed"})"), std::nullopt);
    EXPECT_EQ(s->duration_ms, 1500u);
}

TEST_F(Mapper, PermissionRequests) {
    // No tool call at all.
    auto p = m_.on_permission_request(parse(R"({"sessionId":"s","options":{"not":"an array"}})"), "1");
    EXPECT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.request.title, "Permission requested");
    EXPECT_EQ(p.request.tool_call_id, std::nullopt);
    EXPECT_EQ(p.request.command, std::nullopt);
    EXPECT_EQ(p.request.why, std::nullopt);
    EXPECT_TRUE(p.request.options.empty());
    EXPECT_EQ(p.request.cwd, "/work/proj");

    // The command of an earlier update of the same step is used; an id-less message is ended first.
    m_.tool_step(parse(R"({"toolCallId":"c1","rawInput":{"command":"rm -rf build"}})"), std::nullopt);
    chunk("I will clean up.");
    p = m_.on_permission_request(
        parse(R"({"toolCall":{"toolCallId":"c1","rawInput":{"reason":"","summary":"s"}},
        "options":[{"optionId":3,"kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"},
                   {"optionId":"x","name":"Maybe","kind":"maybe"}]})"),
        "7");
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[0], end("t0", {}));
    EXPECT_EQ(std::get<ev::Step>(p.events[1]).value.status, StepStatus::WaitingPermission);
    EXPECT_EQ(p.events[2], (AgentEvent{ev::PermissionAsked{mrm::types::ids::PermKey("7"), p.request}}));
    EXPECT_EQ(p.request.request_id, "7");
    EXPECT_EQ(p.request.tool_call_id, "c1");
    EXPECT_EQ(p.request.title, "Working");
    EXPECT_EQ(p.request.command, "rm -rf build");
    EXPECT_EQ(p.request.why, "");  // the first string wins, even empty
    using K = mrm::types::permission::PermOptionKind;
    EXPECT_EQ(p.request.options, (std::vector<mrm::types::permission::PermOption>{
                                     {"3", "3", K::AllowOnce}, {"no", "Reject", K::RejectOnce}}));

    // Settling brings the step back to pending once; a step the agent moved on is left alone.
    auto back = m_.permission_resolved(std::string("c1"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(std::get<ev::Step>(back[0]).value.status, StepStatus::Pending);
    EXPECT_TRUE(m_.permission_resolved(std::string("c1")).empty());
    // Progress reported while the question is open leaves the step waiting; an end does not.
    m_.on_permission_request(parse(R"({"toolCall":{"toolCallId":"c2","title":"Run tests"}})"), "8");
    EXPECT_EQ(m_.tool_step(parse(R"({"toolCallId":"c2","status":"in_progress"})"), std::nullopt)->status,
              StepStatus::WaitingPermission);
    EXPECT_EQ(m_.tool_step(parse(R"({"toolCallId":"c2","status":"failed"})"), std::nullopt)->status,
              StepStatus::Failed);
    EXPECT_TRUE(m_.permission_resolved(std::string("c2")).empty());
}

TEST_F(Mapper, PermissionReasonsAreCutToEightyCharacters) {
    int n = 0;
    auto why = [&](const std::string& raw) {  // a step of its own each time: no reason from an earlier report
        const std::string id = "w" + std::to_string(++n);
        return m_
            .on_permission_request(
                parse(R"({"toolCall":{"toolCallId":")" + id + R"(","rawInput":)" + raw + "}}"), "k")
            .request.why;
    };
    EXPECT_EQ(why(R"({"reason":")" + std::string(100, 'r') + "\"}"), std::string(79, 'r') + "\u2026");
    EXPECT_EQ(why(R"({"reason":")" + std::string(80, 'r') + "\"}"), std::string(80, 'r'));
    std::string accents;
    for (int i = 0; i < 81; ++i) accents += "\u00e9";
    std::string cut;
    for (int i = 0; i < 79; ++i) cut += "\u00e9";
    EXPECT_EQ(why(R"({"reason":")" + accents + "\"}"), cut + "\u2026");  // characters, not bytes
    EXPECT_EQ(why(R"({"reason":4,"summary":"because"})"), "because");
    EXPECT_EQ(why(R"("text")"), std::nullopt);
    // A request without a reason takes the one the step's own report gave.
    m_.tool_step(
        parse(R"({"toolCallId":"d","rawInput":{"command":"npm test","description":"Run the test suite"}})"),
        std::nullopt);
    EXPECT_EQ(m_.on_permission_request(
                    parse(R"({"toolCall":{"toolCallId":"d","rawInput":{"command":"npm test"}}})"), "k2")
                  .request.why,
              "Run the test suite");
}

TEST_F(Mapper, RepeatedOptionIdsAreDropped) {
    using K = mrm::types::permission::PermOptionKind;
    using Options = std::vector<mrm::types::permission::PermOption>;
    const struct {
        const char* options;
        Options want;
    } cases[] = {
        // Four buttons sharing one id: only the first keeps it, so an answer by id means one thing.
        {R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"a","name":"Always","kind":"allow_always"},
             {"optionId":"a","name":"Reject","kind":"reject_once"},{"optionId":"a","name":"Never","kind":"reject_always"}])",
         Options{{"a", "Allow", K::AllowOnce}}},
        // A number and a string that read the same are one id.
        {R"([{"optionId":3,"kind":"allow_once"},{"optionId":"3","name":"No","kind":"reject_once"},
             {"optionId":"n","name":"No","kind":"reject_once"}])",
         Options{{"3", "3", K::AllowOnce}, {"n", "No", K::RejectOnce}}},
        // An option dropped for its kind does not claim its id.
        {R"([{"optionId":"x","kind":"maybe"},{"optionId":"x","name":"Yes","kind":"allow_once"}])",
         Options{{"x", "Yes", K::AllowOnce}}},
    };
    for (const auto& c : cases) {
        auto p = m_.on_permission_request(parse(std::string(R"({"options":)") + c.options + "}"), "1");
        EXPECT_EQ(p.request.options, c.want) << c.options;
    }
}

TEST_F(Mapper, LineNumbersThatDoNotFitGiveNoLine) {
    const struct {
        const char* line;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"4294967297", std::nullopt},  // once shown as line 1
        {"18446744073709551615", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = m_.tool_step(
            parse(std::string(R"({"toolCallId":"l","locations":[{"path":"/a","line":)") + c.line + "}]}"),
            std::nullopt);
        ASSERT_TRUE(s) << c.line;
        EXPECT_EQ(s->locations, (std::vector<mrm::types::work::StepLocation>{{"/a", c.want}})) << c.line;
    }
}

}  // namespace updates_mapper_test
}  // namespace
