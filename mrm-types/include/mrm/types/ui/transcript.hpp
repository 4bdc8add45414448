// Transcript entries and their partial updates, with the one rule by which
// every holder of a transcript copy applies an update.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/types/shared_text.hpp>
#include <mrm/types/work.hpp>

#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mrm::types::ui {

inline constexpr std::string_view kTranscriptModule = "mrm_types::ui::transcript";

enum class SysIcon : std::uint8_t { Link, Cpu, Cloud, Alert, Refresh, Check };
MRM_ENUM(SysIcon, (Link, Cpu, Cloud, Alert, Refresh, Check), .module = kTranscriptModule,
         .rename = ::mrm::json::Rename::Lowercase)

enum class YouVia : std::uint8_t { Voice, Typed };
MRM_ENUM(YouVia, (Voice, Typed), .module = kTranscriptModule, .rename = ::mrm::json::Rename::Lowercase)

enum class SayOrigin : std::uint8_t { SayTag, Floor, Local };
MRM_ENUM(SayOrigin, (SayTag, Floor, Local), .module = kTranscriptModule,
         .rename = ::mrm::json::Rename::KebabCase,
         .members = {
             {.member = "SayTag", .doc = " A real `<say>` from the agent."},
             {.member = "Floor", .doc = " The deterministic floor summary."},
             {.member = "Local", .doc = " A local line (ack, error, greeting)."},
         })

enum class WorkState : std::uint8_t { Run, Done, Cancel, Error };
MRM_ENUM(WorkState, (Run, Done, Cancel, Error), .module = kTranscriptModule,
         .rename = ::mrm::json::Rename::Lowercase)

enum class PermState : std::uint8_t { Waiting, Approved, Denied, Always, Withdrawn };
MRM_ENUM(PermState, (Waiting, Approved, Denied, Always, Withdrawn), .module = kTranscriptModule,
         .rename = ::mrm::json::Rename::Lowercase,
         .members = {{.member = "Withdrawn",
                      .doc = " No longer asked: the turn ended, was stopped, or the agent left."}})

enum class PermVia : std::uint8_t { Voice, Click, Widget, Keyboard, Other };
MRM_ENUM(PermVia, (Voice, Click, Widget, Keyboard, Other), .module = kTranscriptModule,
         .rename = ::mrm::json::Rename::Lowercase,
         .members = {{.member = "Other", .doc = " Answered in another client (TUI)."}})

// Times are milliseconds since the Unix epoch; the bindings see plain numbers.
inline constexpr std::string_view kTsTime = "number";
inline constexpr std::string_view kTsOptTime = "number | null";

// Alternatives of TranscriptItem; the record's name is the variant name.
namespace item {
struct Sys {
    std::string id{};
    SysIcon icon{};
    std::string text{};
    std::optional<std::string> key{};
    std::uint64_t at = 0;
    friend bool operator==(Sys const&, Sys const&) = default;
};
MRM_RECORD(Sys, (id, icon, text, key, at), .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "key",
                .def = true,
                .doc = " Optional translation key for a text the application composes itself."},
               {.member = "at", .ts_type = kTsTime},
           })

struct You {
    std::string id{};
    std::string text{};
    YouVia via{};
    std::uint64_t at = 0;
    friend bool operator==(You const&, You const&) = default;
};
MRM_RECORD(You, (id, text, via, at), .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "at", .ts_type = kTsTime}})

struct Agent {
    std::string id{};
    std::string say{};
    SayOrigin say_origin{};
    std::optional<std::string> markdown{};
    std::optional<std::uint32_t> words{};
    std::optional<std::uint32_t> files{};
    std::optional<std::string> tests{};
    std::optional<bool> cut{};
    std::optional<bool> streaming{};
    std::uint64_t at = 0;
    friend bool operator==(Agent const&, Agent const&) = default;
};
MRM_RECORD(Agent, (id, say, say_origin, markdown, words, files, tests, cut, streaming, at),
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "markdown", .def = true},
               {.member = "words", .def = true},
               {.member = "files", .def = true},
               {.member = "tests", .def = true},
               {.member = "cut", .def = true},
               {.member = "streaming", .def = true},
               {.member = "at", .ts_type = kTsTime},
           })

struct Work {
    std::string id{};
    std::string turn_id{};
    std::string title{};
    WorkState state{};
    std::vector<work::WorkStep> steps{};
    std::optional<std::vector<work::PlanEntry>> plan{};
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> ended_at{};
    // The turn was cut off before its end (murmel ended under it): the card reads interrupted.
    std::optional<bool> cut{};
    friend bool operator==(Work const&, Work const&) = default;
};
MRM_RECORD(Work, (id, turn_id, title, state, steps, plan, started_at, ended_at, cut),
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "plan", .def = true},
               {.member = "cut", .def = true},
               {.member = "started_at", .ts_type = kTsTime},
               {.member = "ended_at", .def = true, .ts_type = kTsOptTime},
           })

struct Perm {
    std::string id{};
    std::string request_id{};
    std::string command{};
    PermState state{};
    std::optional<PermVia> via{};
    std::optional<std::string> heard{};
    std::uint64_t at = 0;
    friend bool operator==(Perm const&, Perm const&) = default;
};
MRM_RECORD(Perm, (id, request_id, command, state, via, heard, at), .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "via", .def = true},
               {.member = "heard", .def = true},
               {.member = "at", .ts_type = kTsTime},
           })
}  // namespace item

struct TranscriptItem : std::variant<item::Sys, item::You, item::Agent, item::Work, item::Perm> {
    using variant::variant;
};
MRM_UNION(TranscriptItem, .module = kTranscriptModule, .rename = ::mrm::json::Rename::Lowercase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

// The item's id, whatever its kind.
std::string_view item_id(TranscriptItem const& item) noexcept;

// Alternatives of TranscriptPatch: the same tags, every member optional.
namespace patch {
struct Sys {
    std::optional<std::string> text{};
    std::optional<SysIcon> icon{};
    friend bool operator==(Sys const&, Sys const&) = default;
};
MRM_RECORD(Sys, (text, icon), .rename = ::mrm::json::Rename::CamelCase, .def = true)

struct You {
    std::optional<std::string> text{};
    friend bool operator==(You const&, You const&) = default;
};
MRM_RECORD(You, (text), .rename = ::mrm::json::Rename::CamelCase, .def = true)

struct Agent {
    std::optional<SharedText> say{};  // the turn's whole spoken text each time: copies share it
    std::optional<SayOrigin> say_origin{};
    std::optional<std::string> markdown{};
    std::optional<std::string> markdown_append{};
    std::optional<std::uint32_t> words{};
    std::optional<std::uint32_t> files{};
    std::optional<std::string> tests{};
    std::optional<bool> cut{};
    std::optional<bool> streaming{};
    friend bool operator==(Agent const&, Agent const&) = default;
};
MRM_RECORD(Agent, (say, say_origin, markdown, markdown_append, words, files, tests, cut, streaming),
           .rename = ::mrm::json::Rename::CamelCase, .def = true,
           .members = {{.member = "markdown_append", .doc = " Coalesced assistant text (≤ 20 patches/s)."}})

struct Work {
    std::optional<std::string> title{};
    std::optional<WorkState> state{};
    std::optional<std::vector<work::PlanEntry>> plan{};
    std::optional<bool> cut{};
    std::optional<std::uint64_t> ended_at{};
    friend bool operator==(Work const&, Work const&) = default;
};
MRM_RECORD(Work, (title, state, plan, cut, ended_at), .rename = ::mrm::json::Rename::CamelCase, .def = true,
           .members = {{.member = "ended_at", .ts_type = kTsOptTime}})

struct Perm {
    std::optional<PermState> state{};
    std::optional<PermVia> via{};
    std::optional<std::string> heard{};
    friend bool operator==(Perm const&, Perm const&) = default;
};
MRM_RECORD(Perm, (state, via, heard), .rename = ::mrm::json::Rename::CamelCase, .def = true)
}  // namespace patch

struct TranscriptPatch : std::variant<patch::Sys, patch::You, patch::Agent, patch::Work, patch::Perm> {
    using variant::variant;
};
MRM_UNION(TranscriptPatch, .module = kTranscriptModule,
          .doc =
              " Partial update of a transcript item (`transcriptPatch`). The `t` tag must match the item;\n"
              " the UI shallow-merges the present fields and appends `markdownAppend` to `markdown`.",
          .rename = ::mrm::json::Rename::Lowercase, .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

// Applies a patch to one item. A tag that differs from the item's, or a patch
// whose members are all absent, leaves the item as it was. `markdown` is set
// before `markdown_append` appends to it (absent markdown counts as empty).
// Returns whether any member was applied.
bool apply_patch(TranscriptItem& item, TranscriptPatch const& patch);

// Applies a patch to the first item with `id`; an unknown id changes nothing.
template <std::ranges::forward_range R>
requires std::same_as<std::ranges::range_value_t<R>, TranscriptItem>
bool apply_patch(R& items, std::string_view id, TranscriptPatch const& patch) {
    for (TranscriptItem& it : items)
        if (item_id(it) == id) return apply_patch(it, patch);
    return false;
}

// Most transcript items a holder keeps (and a snapshot carries).
inline constexpr std::size_t kTranscriptCap = 1000;

// Adds an item the way every transcript holder does: an item whose id is
// already held replaces that item in place, any other goes at the end; then
// the oldest items beyond `cap` are dropped. `items` is a deque-like holder.
template <class Holder>
void append_item(Holder& items, TranscriptItem item, std::size_t cap = kTranscriptCap) {
    std::string_view id = item_id(item);
    for (TranscriptItem& it : items) {
        if (item_id(it) == id) {
            it = std::move(item);
            return;
        }
    }
    items.push_back(std::move(item));
    while (items.size() > cap) items.erase(items.begin());
}

}  // namespace mrm::types::ui
