// Kiro records projected into agent events: a whole session as a golden dump, and the rules the
// follow loop leans on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <mrm/testing/paths.hpp>
#include "../../../mrm-conversation/tests/golden.hpp"
#include "kiro_store/fake_store.hpp"
#include "mrm/agents/kiro/projection.hpp"

namespace mrm::agents::kiro {
namespace {

namespace ev = types::agent::ev;
namespace stop = types::agent::stop;
namespace meta = types::agent::meta;
using types::agent::TurnId;
using types::work::StepStatus;

// Feeds store records through the projection and compares the agent events that come out. The
// helpers build a record from JSON fields, run a list of records against one ProjectionState, and
// print events as text. That state carries the open turn, the held reply text, pending permissions
// and error messages from record to record, so the order of the records decides the outcome. One
// test replays a whole recorded session against a golden file; the others each pin down one rule
// with a few records.
TailedRecord tailed(std::string_view id, std::string_view type, std::string_view fields = "") {
    auto r = parse_record_line(testing::kiro_line(id, type, fields));
    EXPECT_TRUE(r);
    return {r ? *r : StoreRecord{}, 0};
}

// Keeps using the caller's state, so a test can call it repeatedly and change the state between
// calls, as the permission and stop reason tests do.
Events feed(ProjectionState& st, std::initializer_list<TailedRecord> records) {
    Events out;
    for (const auto& r : records) {
        auto evs = project_record(st, r);
        out.insert(out.end(), evs.begin(), evs.end());
    }
    return out;
}

// One event per line, so a golden mismatch points at a single event.
std::string dump(const Events& evs) {
    std::string out;
    for (const auto& e : evs) out += json::debug_string(e) + "\n";
    return out;
}

// Each input line adds a header with its number, type and id, followed by the events it produced.
// A record that yields nothing still leaves its header, so silence is part of the golden text too.
TEST(KiroProjection, SessionGoldenDump) {
    const std::string fixture = std::string(MRM_TESTDATA_DIR) + "/kiro/projection.jsonl";
    const std::string golden = std::string(MRM_TESTDATA_DIR) + "/kiro/projection.events.txt";
    std::ifstream in(fixture);
    ASSERT_TRUE(in) << fixture;
    ProjectionState st{.cwd = "/work/demo"};
    std::string log, line;
    std::uint64_t offset = 0;
    for (int n = 1; std::getline(in, line); ++n) {
        auto rec = parse_record_line(line);
        ASSERT_TRUE(rec) << "line " << n;
        // The header has to be built before the record is moved into the projection on the next
        // statement.
        log += "@ " + std::to_string(n) + " " + rec->type_tag + " " + rec->id + "\n";
        log += dump(project_record(st, {std::move(*rec), offset}));
        // getline drops the newline, so one byte is added back to keep the offset at the start of
        // the next line.
        offset += line.size() + 1;
    }
    // The closing line records what is still open in the state, which the events alone would not
    // show.
    log += "= open permissions " + std::to_string(st.pending_permissions.size()) + ", questions " +
           std::to_string(st.pending_questions.size()) + ", turn " +
           (st.current_turn ? st.current_turn->id : "none") + "\n";
    // When the golden file has just been rewritten there is nothing to compare against, so the
    // test reports a skip instead of a pass.
    if (mrm::conv::testing::update_golden(golden, log)) GTEST_SKIP() << "rewrote " << golden;
    EXPECT_TRUE(mrm::conv::testing::same_as_golden(golden, log));
}

// Assistant text is held until the turn ends, and a later record replaces an earlier one. Here
// "first" is dropped and "second" goes out with its own record id, a2, just before the turn ends.
TEST(KiroProjection, OnlyTheLastSayingOfATurnIsDelivered) {
    ProjectionState st;
    // An id set in advance names the next turn, ahead of the record's executionId "x". It is used
    // up by that turn, as the checks below show.
    st.pending_turn_id = "t-app";
    auto evs = feed(st, {tailed("x-turn-start", "turn_start"),
                         tailed("a1", "assistant", R"("content":"first","executionId":"x")"),
                         tailed("a2", "assistant", R"("content":"second")"),
                         tailed("e", "turn_end", R"("stopReason":"end_turn")")});
    const TurnId t("t-app");
    EXPECT_EQ(evs, (Events{ev::TurnStarted{t}, ev::AssistantDelta{t, "a2", "second"},
                           ev::AssistantMessageEnd{t, "a2"}, ev::TurnEnded{t, stop::EndTurn{}}}));
    EXPECT_FALSE(st.pending_turn_id);
    EXPECT_FALSE(st.current_turn);

    // Any other stop says nothing.
    auto quiet = feed(st, {tailed("a3", "assistant", R"("content":"cut off")"),
                           tailed("e2", "turn_end", R"("stopReason":"max_tokens")")});
    // No turn_start, pending id or executionId came before these records, so the turn is opened
    // implicitly under the fallback id "kiro-turn". The held text "cut off" is discarded.
    EXPECT_EQ(quiet, (Events{ev::TurnStarted{TurnId("kiro-turn")},
                             ev::TurnEnded{TurnId("kiro-turn"), stop::MaxTokens{}}}));
}

// Maps the stop fields of a turn_end to a reason. An empty or unfamiliar text is kept as Other,
// and a stopDetails object with a "refusal" member counts as a refusal even when its value is null
// and stopReason is absent.
TEST(KiroProjection, StopReasons) {
    struct Case {
        std::string_view fields;
        bool cancel_requested;
        StopReason want;
    } cases[] = {
        {R"("stopReason":"cancelled")", true, stop::Cancelled{true}},
        {R"("stopReason":"cancelled")", false, stop::Cancelled{false}},
        {R"("stopReason":"refusal")", false, stop::Refusal{}},
        {R"("stopReason":"content_filtered")", false, stop::ContentFiltered{}},
        {R"("stopReason":"max_turns")", false, stop::MaxTurns{}},
        {R"("stopReason":"")", false, stop::Other{""}},
        {R"("stopReason":"weird")", false, stop::Other{"weird"}},
        {R"("stopReason":"error")", false, stop::Error{"Kiro reported an error."}},
        {R"("stopDetails":{"refusal":null})", false, stop::Refusal{}},
    };
    for (const auto& c : cases) {
        ProjectionState st;
        feed(st, {tailed("s", "turn_start", R"("executionId":"x")")});
        // The same "cancelled" text gives two results: this flag tells whether the cancel was
        // asked for from this side.
        st.cancel_requested = c.cancel_requested;
        auto evs = feed(st, {tailed("e", "turn_end", c.fields)});
        ASSERT_FALSE(evs.empty());
        // The end of the turn must be the last event of its record, whatever precedes it.
        EXPECT_EQ(evs.back(), AgentEvent(ev::TurnEnded{TurnId("x"), c.want})) << c.fields;
    }
}

// The displayError message is stored in the state and spent by the first failing turn. The second
// failure gets the generic text, so an old message is not blamed for a new error.
TEST(KiroProjection, ErrorTextsComeFromMetadataOnce) {
    ProjectionState st;
    auto evs = feed(st, {tailed("m", "session_metadata", R"("key":"displayError","value":{"message":"M"})"),
                         tailed("e", "turn_end", R"("stopReason":"error")"),
                         tailed("e2", "turn_end", R"("stopReason":"error")")});
    // Neither turn_end has an open turn, so another event comes ahead of each end; hence indices 1
    // and 3.
    EXPECT_EQ(evs[1], AgentEvent(ev::TurnEnded{TurnId("kiro-turn"), stop::Error{"M"}}));
    EXPECT_EQ(evs[3], AgentEvent(ev::TurnEnded{TurnId("kiro-turn"), stop::Error{"Kiro reported an error."}}));
}

// Context usage must be a JSON number: the string "37" is ignored, while -2.5 is passed on without
// clamping. None of these records opens a turn.
TEST(KiroProjection, MetaReports) {
    ProjectionState st;
    EXPECT_EQ(feed(st, {tailed("m", "session_metadata",
                               R"("key":"contextUsage","value":{"usagePercentage":"37"})")}),
              Events{});
    EXPECT_EQ(
        feed(st, {tailed("u", "usage_summary", R"("promptTurnSummaries":[{"unit":"token","usage":3}])")}),
        Events{});
    EXPECT_EQ(feed(st, {tailed("m", "session_metadata",
                               R"("key":"contextUsage","value":{"usagePercentage":-2.5})")}),
              Events{ev::Meta{meta::ContextPct{-2.5f}}});
}

// Permissions queue up in arrival order, and the oldest unanswered one is current. Resolutions
// find their permission through toolCallId, not through the record id.
TEST(KiroProjection, PermissionsAnsweredInOrderAndByWhom) {
    ProjectionState st{.cwd = "/w"};
    const auto options =
        R"("options":[{"optionId":"ok","kind":"allow_once"},{"optionId":"no","kind":"reject_once"}])";
    feed(st, {tailed("p1", "pending_interaction", std::string(R"("toolCallId":"use-1",)") + options),
              tailed("p2", "pending_interaction", std::string(R"("toolCallId":"use-2",)") + options)});
    ASSERT_TRUE(current_approval(st));
    EXPECT_EQ(current_approval(st)->key, PermKey("p1"));
    // The record carries no question, so the title is a generic one.
    EXPECT_EQ(current_approval(st)->request.title, "Use a tool");

    // Marking the key as answered before the resolution arrives is what makes it count as Voice.
    // The second permission is not marked, so its resolution is credited to another client.
    mark_answered(st, PermKey("p1"));
    auto r1 =
        feed(st, {tailed("r1", "interaction_resolved", R"("toolCallId":"use-1","selectedOption":"no")")});
    ASSERT_EQ(r1.size(), 2u);
    EXPECT_EQ(r1[0], AgentEvent(ev::PermissionResolved{PermKey("p1"), types::agent::PermResolution::Voice}));
    // The step status follows the kind of the chosen option: "no" is a reject_once, so the step is
    // cancelled, while "ok" is an allow_once and lets it proceed.
    EXPECT_EQ(std::get<ev::Step>(r1[1]).value.status, StepStatus::Cancelled);
    EXPECT_EQ(current_approval(st)->key, PermKey("p2"));

    // The chosen option may be a plain string, as before, or an object with an "id".
    auto r2 = feed(
        st, {tailed("r2", "interaction_resolved", R"("toolCallId":"use-2","selectedOption":{"id":"ok"})")});
    EXPECT_EQ(r2[0],
              AgentEvent(ev::PermissionResolved{PermKey("p2"), types::agent::PermResolution::OtherClient}));
    EXPECT_EQ(std::get<ev::Step>(r2[1]).value.status, StepStatus::InProgress);
    EXPECT_EQ(current_approval(st), nullptr);
    // The mark for p1 is removed on its resolution, so marks do not pile up.
    EXPECT_TRUE(st.answered.empty());
    // A second resolution for a permission that is no longer pending produces nothing.
    EXPECT_EQ(feed(st, {tailed("r3", "interaction_resolved", R"("toolCallId":"use-2")")}), Events{});
}

// The record names no tool, so the key has to supply the meaning. Removing "-pending" from
// "Y-execute-pending" gives the tool call id "Y-execute", and the question text becomes the
// command.
TEST(KiroProjection, CommandPermissionsTakeTheirTitleFromTheKey) {
    ProjectionState st;
    auto evs = feed(st, {tailed("Y-execute-pending", "pending_interaction", R"("question":"rm -rf build")")});
    ASSERT_EQ(evs.size(), 3u);  // TurnStarted, Step, PermissionAsked
    const auto& asked = std::get<ev::PermissionAsked>(evs[2]);
    EXPECT_EQ(asked.key, PermKey("Y-execute-pending"));
    EXPECT_EQ(asked.req.title, "Run a command");
    EXPECT_EQ(asked.req.command, "rm -rf build");
    EXPECT_EQ(asked.req.tool_call_id, "Y-execute");
    const auto& step = std::get<ev::Step>(evs[1]).value;
    EXPECT_EQ(step.title, "rm -rf build");
    EXPECT_EQ(step.status, StepStatus::WaitingPermission);

    // The turn is already open, so there is no TurnStarted and the indices shift down by one.
    // Without a question the command stays unset and the step falls back to the generic title.
    auto bare = feed(st, {tailed("Z-execute-pending", "pending_interaction")});
    EXPECT_EQ(std::get<ev::PermissionAsked>(bare[1]).req.command, std::nullopt);
    EXPECT_EQ(std::get<ev::Step>(bare[0]).value.title, "Run a command");
}

// Keeps the first line, trimmed, and at most 80 characters.
TEST(KiroProjection, ClipTitle) {
    EXPECT_EQ(clip_title("  first line  \nsecond"), "first line");
    const std::string eighty(80, 'x');
    EXPECT_EQ(clip_title(eighty), eighty);
    // 81 characters go in: 78 x, two é and a z. The result keeps 79 of them plus the ellipsis, 80
    // in total, which shows that characters are counted and not bytes.
    EXPECT_EQ(clip_title(std::string(78, 'x') + "éé" + "z"), std::string(78, 'x') + "é…");
}

}  // namespace
}  // namespace mrm::agents::kiro
