#pragma once
// Which agent program a connection starts: a name to search for or a path the user set.
#include <filesystem>
#include <string>
#include <variant>

namespace mrm::agents::acp::spawn {

/// A bare name to search for, or a path the user set (used as given, never searched).
struct ProgramName {
    std::string name;
};
struct ProgramPath {
    std::filesystem::path path;
};
using AgentProgram = std::variant<ProgramName, ProgramPath>;

}  // namespace mrm::agents::acp::spawn
