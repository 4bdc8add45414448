// The agent's work as the work card shows it: tool-call steps and the plan.
#pragma once

#include <mrm/json/attrs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mrm::types::work {

// A value-initialised WorkStep starts as Read, the zero enumerator. The enumerator names feed the
// JSON names through the snake_case rule, SwitchMode giving `switch_mode`, so renaming one here
// also changes the JSON.
enum class StepKind : std::uint8_t {
    Read,
    Edit,
    Delete,
    Move,
    Search,
    Execute,
    Think,
    Fetch,
    SwitchMode,
    Other
};
MRM_ENUM(StepKind, (Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other),
         .module = "mrm_types::work", .doc = " ACP `ToolKind` (+ `other`).",
         .rename = ::mrm::json::Rename::SnakeCase)

enum class StepStatus : std::uint8_t { Pending, InProgress, Completed, Failed, Cancelled, WaitingPermission };
// Under the snake_case rule each inner capital starts a new word: InProgress becomes `in_progress`
// and WaitingPermission `waiting_permission`.
MRM_ENUM(StepStatus, (Pending, InProgress, Completed, Failed, Cancelled, WaitingPermission),
         .module = "mrm_types::work", .rename = ::mrm::json::Rename::SnakeCase)

struct StepDiff {
    std::string path{};
    // An absent old text is not the same as an empty one: an empty string stands for a file that
    // existed with no content.
    std::optional<std::string> old_text{};  // absent: the diff creates the file
    std::string new_text{};
    friend bool operator==(StepDiff const&, StepDiff const&) = default;
};
// The member list is kept by hand beside the struct, so a new member has to be added in both
// places. The camelCase rule drops the underscore and raises the next letter, so old_text becomes
// `oldText`.
MRM_RECORD(StepDiff, (path, old_text, new_text), .module = "mrm_types::work",
           .doc = " A file diff attached to an edit step. `old_text: None` = new file.",
           .rename = ::mrm::json::Rename::CamelCase)

struct StepLocation {
    std::string path{};
    // Absent means that no line is given, which readers must keep apart from any number, 0
    // included.
    std::optional<std::uint32_t> line{};
    friend bool operator==(StepLocation const&, StepLocation const&) = default;
};
MRM_RECORD(StepLocation, (path, line), .module = "mrm_types::work", .rename = ::mrm::json::Rename::CamelCase)

struct WorkStep {
    std::string id{};
    StepKind kind{};
    std::string title{};
    StepStatus status{};
    std::optional<std::string> now{};
    std::optional<std::string> command{};
    std::optional<std::string> output{};
    std::vector<StepDiff> diffs{};
    // Both counts are optional so that an unknown count stays distinct from a known count of 0.
    std::optional<std::uint32_t> added{};
    std::optional<std::uint32_t> removed{};
    // Milliseconds in 32 bits reach 4294967295, a little under 50 days.
    std::optional<std::uint32_t> duration_ms{};
    std::vector<StepLocation> locations{};
    std::optional<std::string> query{};
    // The defaulted comparison covers every member in declaration order, so a new member joins it
    // without further work. It also compares the whole output and all diffs when the earlier
    // members are equal.
    friend bool operator==(WorkStep const&, WorkStep const&) = default;
};
MRM_RECORD(
    WorkStep,
    (id, kind, title, status, now, command, output, diffs, added, removed, duration_ms, locations, query),
    .module = "mrm_types::work", .doc = " One tool call as shown in the work card.",
    .rename = ::mrm::json::Rename::CamelCase,
    .members = {
        {.member = "id", .doc = " `toolCallId` (or the attach source's equivalent)."},
        {.member = "title",
         .doc = " Plain text, e.g. \"Read src/routes/auth.ts\". The UI renders paths in `<code>`."},
        {.member = "now",
         .def = true,
         .doc =
             " Present-tense label for stage/widget (\"Reading src/routes/auth.ts\"); filled by the engine."},
        {.member = "command", .def = true, .doc = " Shell command (`rawInput.command`) for execute steps."},
        {.member = "output",
         .def = true,
         .doc = " Tail of the tool output (already truncated by the connector)."},
        {.member = "diffs", .def = true},
        {.member = "added", .def = true},
        {.member = "removed", .def = true},
        {.member = "duration_ms", .def = true},
        {.member = "locations", .def = true},
        {.member = "query", .def = true, .doc = " Search query for search/fetch steps."},
    })

enum class PlanStatus : std::uint8_t { Pending, InProgress, Completed };
MRM_ENUM(PlanStatus, (Pending, InProgress, Completed), .module = "mrm_types::work",
         .rename = ::mrm::json::Rename::SnakeCase)

struct PlanEntry {
    // An entry has no id, so one entry cannot be addressed alone. A change of a single status
    // therefore travels as a complete new list.
    std::string content{};
    PlanStatus status{};
    friend bool operator==(PlanEntry const&, PlanEntry const&) = default;
};
MRM_RECORD(PlanEntry, (content, status), .module = "mrm_types::work",
           .doc = " One plan entry. A `Plan` event always carries the full list (ACP replace semantics).",
           .rename = ::mrm::json::Rename::CamelCase)

}  // namespace mrm::types::work
