// Work steps and plans: every key always written, in table order.
#include <mrm/types/work.hpp>

#include "types_records_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mrm::types::work;

// Sets only the first four fields, so the other nine show what their defaults look like on the
// wire: unset single values become null, while unset lists become [].
TEST(WorkStepJson, MinimalStepWritesAllThirteenKeys) {
    WorkStep s{
        .id = "call-1", .kind = StepKind::Read, .title = "Read src/a.ts", .status = StepStatus::Pending};
    // The whole text is compared, so renaming, dropping or reordering a key fails here.
    EXPECT_EQ(mrm::json::to_json(s),
              R"({"id":"call-1","kind":"read","title":"Read src/a.ts","status":"pending","now":null,)"
              R"("command":null,"output":null,"diffs":[],"added":null,"removed":null,"durationMs":null,)"
              R"("locations":[],"query":null})");
}

// Uses values easily confused with absent ones: empty strings must stay "" and an added count of 0
// must stay 0, not null. The removed count is the largest 32-bit unsigned value, which a signed
// 32-bit conversion would turn into -1.
TEST(WorkStepJson, FullStep) {
    WorkStep s{.id = "",
               .kind = StepKind::SwitchMode,
               .title = "",
               .status = StepStatus::WaitingPermission,
               .now = "Editing a.ts",
               .command = "npm test",
               .output = "line 1\n\"quoted\"\tend",
               .diffs = {{.path = "new.ts", .old_text = std::nullopt, .new_text = "x"},
                         {.path = "emptied.ts", .old_text = "", .new_text = ""}},
               .added = 0,
               .removed = 4294967295U,
               .duration_ms = 1200,
               .locations = {{.path = "a.ts", .line = 3}, {.path = "b.ts", .line = std::nullopt}},
               .query = "auth"};
    // In these raw literals \n, \" and \t are a backslash plus a character, so they match the
    // escaped form of the real newline, quotes and tab in output.
    EXPECT_EQ(
        mrm::json::to_json(s),
        R"({"id":"","kind":"switch_mode","title":"","status":"waiting_permission","now":"Editing a.ts",)"
        R"("command":"npm test","output":"line 1\n\"quoted\"\tend",)"
        R"("diffs":[{"path":"new.ts","oldText":null,"newText":"x"},{"path":"emptied.ts","oldText":"","newText":""}],)"
        R"("added":0,"removed":4294967295,"durationMs":1200,)"
        R"("locations":[{"path":"a.ts","line":3},{"path":"b.ts","line":null}],"query":"auth"})");
}

TEST(WorkJson, EnumNamesAndPlanEntry) {
    using V = std::vector<std::string>;
    // The parentheses around V{...} keep the macro from splitting the list at its commas. The
    // expected names include their JSON quotes.
    EXPECT_EQ(rec_test::written_names<StepKind>(),
              (V{R"("read")", R"("edit")", R"("delete")", R"("move")", R"("search")", R"("execute")",
                 R"("think")", R"("fetch")", R"("switch_mode")", R"("other")"}));
    EXPECT_EQ(rec_test::written_names<StepStatus>(),
              (V{R"("pending")", R"("in_progress")", R"("completed")", R"("failed")", R"("cancelled")",
                 R"("waiting_permission")"}));
    EXPECT_EQ(rec_test::written_names<PlanStatus>(),
              (V{R"("pending")", R"("in_progress")", R"("completed")"}));
    // PlanEntry is filled by position here, so swapping its members would break this line.
    EXPECT_EQ(mrm::json::to_json(std::vector<PlanEntry>{{"Run tests", PlanStatus::InProgress}}),
              R"([{"content":"Run tests","status":"in_progress"}])");
}

// Debug text is separate from the JSON form: an empty optional reads None instead of null, and
// InProgress is not turned into in_progress.
TEST(WorkJson, DebugTextUsesDeclaredNames) {
    StepLocation l{.path = "a.ts", .line = std::nullopt};
    EXPECT_EQ(mrm::json::debug_string(l), R"(StepLocation { path: "a.ts", line: None })");
    EXPECT_EQ(mrm::json::debug_string(StepStatus::InProgress), "InProgress");
}

}  // namespace
