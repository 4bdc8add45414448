#pragma once
// Finding and starting an agent program that speaks ACP over its standard streams.
//
// On Linux a program is found on PATH (absolute entries only) and then in the extra folders, and is
// started directly: package managers install links or scripts with a shebang, so there are no
// command shims to see through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "mrm/agents/acp/spawn.hpp"
#include "mrm/platform/process.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::acp::spawn {

enum class LaunchVia { Direct };
const char* to_string(LaunchVia via);

struct LaunchPlan {
    std::filesystem::path program;   // what is started
    std::vector<std::string> args;   // before the agent's own arguments
    std::filesystem::path resolved;  // what the search found
    LaunchVia via = LaunchVia::Direct;
};

struct LaunchError {
    enum class Kind { NotFound, Spawn, NoPipe, Folder } kind;
    // NotFound: the name or path; Spawn: the program; NoPipe: which pipe; Folder: the working folder
    std::string what;
    std::string source;  // Spawn, Folder: why, in the system's words
    // "{} was not found", "failed to start {}: {}", "the agent process has no {} pipe",
    // "the folder {} cannot be used: {}"
    std::string text() const;
};

std::optional<std::filesystem::path> resolve_program(const std::string& name,
                                                     const std::vector<std::filesystem::path>& extra_folders);
std::expected<LaunchPlan, LaunchError> plan_launch(const AgentProgram& program,
                                                   const std::vector<std::filesystem::path>& extra_folders);

struct SpawnRequest {
    LaunchPlan plan;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path cwd;
};

struct SpawnedAgent {
    boost::asio::posix::stream_descriptor stdin_pipe;
    boost::asio::posix::stream_descriptor stdout_pipe;
    std::optional<std::uint32_t> pid;
    /// Dropping or killing it ends the agent and everything it started.
    std::unique_ptr<platform::Child> child;
    std::shared_ptr<StderrTail> stderr_tail;
};

/// Starts the agent with its streams on `ex` and a detached task that keeps its standard error in the
/// tail (and logs it at trace level).
std::expected<SpawnedAgent, LaunchError> spawn_agent(const boost::asio::any_io_executor& ex,
                                                     SpawnRequest request);

}  // namespace mrm::agents::acp::spawn
