/*
 * Collects what one runner needs to start its agent and keep it running, as a plain value that
 * `connect` takes by value. The named constants are the initial values of the fields, so a caller
 * or test changes a field and leaves the constant alone. Handshake and close limits sit in `times`
 * as milliseconds, while the backoff, crash and coalescing durations here are nanoseconds.
 */
#pragma once
// What the caller configures for one ACP connection's runner.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mrm/agents/acp/defaults.hpp"
#include "mrm/agents/acp/spawn.hpp"
#include "mrm/agents/agent_setup.hpp"

namespace mrm::agents::acp {

// Declared only, since a shared_ptr member works with an incomplete type; code that calls the pool
// includes warm.hpp.
class WarmPool;

inline constexpr std::chrono::nanoseconds kBackoffInitial = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kBackoffMax = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kStableAfter = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kCrashWindow = std::chrono::seconds(120);
inline constexpr std::uint32_t kCrashLimit = 3;
inline constexpr std::chrono::nanoseconds kExitGrace = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kCoalesceWindow = std::chrono::milliseconds(50);

// Default construction compiles but yields a Kiro spec, an empty program name and an empty folder;
// `make` asks for these three.
struct RunnerConfig {
    AgentSpec spec;
    spawn::AgentProgram program;
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> search_dirs;
    std::vector<std::string> args;
    KiroOptions kiro;
    std::vector<std::pair<std::string, std::string>> env;
    std::string client_version = kClientVersion;
    std::optional<std::string> preferred_model;
    std::optional<std::string> resume_session;
    bool resume_strict = false;
    std::optional<std::string> prompt_preamble;
    std::chrono::nanoseconds backoff_initial = kBackoffInitial;
    std::chrono::nanoseconds backoff_max = kBackoffMax;
    std::chrono::nanoseconds stable_after = kStableAfter;
    std::chrono::nanoseconds crash_window = kCrashWindow;
    std::uint32_t crash_limit = kCrashLimit;
    bool auto_restart = true;
    /// The handshake limits, the driver's tick, the close wait and the warm idle time.
    SessionTimes times;
    std::chrono::nanoseconds exit_grace = kExitGrace;
    std::chrono::nanoseconds coalesce_window = kCoalesceWindow;
    /// None: the one process-wide pool.
    std::shared_ptr<WarmPool> warm_pool;

    /// Every other field takes its default.
    static RunnerConfig make(AgentSpec spec, spawn::AgentProgram program, std::filesystem::path cwd);
};

}  // namespace mrm::agents::acp
