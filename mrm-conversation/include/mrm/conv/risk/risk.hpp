#pragma once
// Static risk rules for agent commands and paths: which permission requests
// must not be allowed by a plain spoken yes.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/conv/perm/records.hpp"
#include "mrm/conv/regex.hpp"

namespace mrm::conv::risk {

struct RiskRule {
    std::string_view id;
    std::string_view pattern;  // compiled with "(?i)" in front
    std::string_view reason;   // spoken after "it"
};

struct RiskFinding {
    std::string_view rule_id;
    std::string_view reason;
    bool operator==(const RiskFinding&) const = default;
};

inline constexpr RiskFinding kDeleteOutsideWorkspace{"delete_outside_workspace",
                                                     "deletes something outside this project"};
inline constexpr RiskFinding kSystemOrProfileEdit{"system_or_profile_edit",
                                                  "changes a system or profile file"};
// A shell given a script that cannot be read (from its input, encoded, nested
// too deep): what it does cannot be judged.
inline constexpr RiskFinding kUnreadableScript{"unreadable_script", "runs a script that can't be checked"};

// The 26 command rules in priority order.
std::span<const RiskRule> rule_table();

struct CompiledRiskRule {
    std::string_view id;
    regex::Regex re;
    std::string_view reason;
};
// Each rule's pattern compiled case-insensitively, in table order. The rules
// are part of the program: a pattern that does not compile ends the process.
std::vector<CompiledRiskRule> compile_rules(std::span<const RiskRule> rules);

// How file paths compare on this machine. Linux file systems are case-sensitive.
enum class PathCase { Sensitive, Insensitive };
#ifdef _WIN32
inline constexpr PathCase kHostPathCase = PathCase::Insensitive;
#else
inline constexpr PathCase kHostPathCase = PathCase::Sensitive;
#endif

// The verdict for a request and the work step of its tool call, if known. A
// shell's inline script is judged as the command it is; one that cannot be
// read is risky.
std::optional<RiskFinding> assess(const PermissionRequest& request, const WorkStep* step);

// The first rule that matches anywhere in the command (also after undoing
// quoting and backslash tricks).
std::optional<RiskFinding> match_command_rules(std::string_view command);

// Whether a chained command deletes a path outside the workspace, following
// folder changes along the chain, inside command substitutions and inside the
// scripts it gives a shell (bash -lc '…', cmd /c …).
bool deletes_outside_workspace(std::string_view command, std::string_view workspace,
                               PathCase path_case = kHostPathCase);

bool is_outside_workspace(std::string_view path, std::string_view workspace,
                          PathCase path_case = kHostPathCase);
bool is_system_or_profile_path(std::string_view path);

// Slashes unified, "." and ".." resolved; lower-cased only for case-insensitive paths.
std::string normalize_path(std::string_view path, PathCase path_case = kHostPathCase);

bool is_home_or_env_path(std::string_view path);
std::vector<std::string> touched_paths(const PermissionRequest& request, const WorkStep* step);
StepKind effective_tool_kind(const PermissionRequest& request, const WorkStep* step);

}  // namespace mrm::conv::risk
