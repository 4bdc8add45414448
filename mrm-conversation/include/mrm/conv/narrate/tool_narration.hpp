#pragma once
// What the persona says about one tool call of the agent, and the work card's
// present-tense label of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mrm/conv/narrate/shell_class.hpp"
#include "mrm/types/work.hpp"

namespace mrm::conv::templates {

// The one-byte class the verbosity filter and the narration gate read.
enum class NarrationClass : std::uint8_t {
    Minor = 0,
    Normal = 1,
    Major = 2,
    PlanCreated = 8,
    PlanStep = 9,
    MachineWide = 11,
    TestResult = 12,
    BuildFailed = 13,
    StepFailed = 14,
};

struct ToolNarration {
    std::string template_key;          // "tool_read", ..., or a shell class key
    std::string slot;                  // the object of the action in a few words
    std::string key;                   // speech key for repeats
    std::optional<std::string> text;   // the sentence; absent: nothing to say
    std::optional<ShellPhrase> shell;  // execute steps only
    bool machine_wide = false;
    bool file_change = false;  // edits and deletions
    std::uint8_t weight = 0;   // 0 minor, 1 normal, 2 major
    NarrationClass narration_class = NarrationClass::Minor;
    friend bool operator==(const ToolNarration&, const ToolNarration&) = default;
};

ToolNarration narrate_tool_call(const types::work::WorkStep& step);
std::string step_now_text(const types::work::WorkStep& step);
std::optional<std::string> step_failed_line(const types::work::WorkStep& step);
std::optional<std::string> tool_target(const types::work::WorkStep& step);
// Trimmed and cut to at most 120 bytes at a word boundary, no ellipsis.
std::string clip_line(std::string_view text);

}  // namespace mrm::conv::templates
