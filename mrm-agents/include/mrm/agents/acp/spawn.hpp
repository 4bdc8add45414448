#pragma once
// Which agent program a connection starts: a name to search for or a path the user set.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mrm::agents::acp::spawn {

/// A bare name to search for, or a path the user set (used as given, never searched).
struct ProgramName {
    std::string name;
};
struct ProgramPath {
    std::filesystem::path path;
};
using AgentProgram = std::variant<ProgramName, ProgramPath>;

/// Where `program` would be started from, without starting it: a set path when it is a regular
/// file, a name as found on PATH and then in `extra_folders`; none when there is nothing there.
std::optional<std::filesystem::path> locate_program(const AgentProgram& program,
                                                    const std::vector<std::filesystem::path>& extra_folders);

}  // namespace mrm::agents::acp::spawn
