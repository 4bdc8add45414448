/*
 * Gives each stage of a connection its own small struct and joins them in one variant, so a status
 * carries just the data its stage has, such as a session id. The structs compare by value, which
 * lets a reader tell a real change from the same status again, and the macros describe their
 * fields to mrm::json.
 */
#pragma once
// Where an ACP connection stands, as its status watch publishes it.
#include <cstdint>
#include <string>
#include <variant>

#include <mrm/json.hpp>

#include "mrm/agents/agent_setup.hpp"

namespace mrm::agents::acp {

namespace status {
struct Resolving {
    friend bool operator==(const Resolving&, const Resolving&) = default;
};
MRM_RECORD(Resolving, ())
struct Spawning {
    std::string program;
    friend bool operator==(const Spawning&, const Spawning&) = default;
};
MRM_RECORD(Spawning, (program))
struct Initializing {
    friend bool operator==(const Initializing&, const Initializing&) = default;
};
MRM_RECORD(Initializing, ())
struct StartingSession {
    friend bool operator==(const StartingSession&, const StartingSession&) = default;
};
MRM_RECORD(StartingSession, ())
struct LoadingSession {
    std::string session_id;
    friend bool operator==(const LoadingSession&, const LoadingSession&) = default;
};
MRM_RECORD(LoadingSession, (session_id))
struct Ready {
    std::string session_id;
    friend bool operator==(const Ready&, const Ready&) = default;
};
MRM_RECORD(Ready, (session_id))
struct Restarting {
    std::uint32_t attempt = 0;
    // Whole milliseconds, unlike the nanosecond backoff fields of RunnerConfig: a 2 s wait is
    // 2000.
    std::uint64_t delay_ms = 0;
    friend bool operator==(const Restarting&, const Restarting&) = default;
};
MRM_RECORD(Restarting, (attempt, delay_ms))
struct Warm {
    friend bool operator==(const Warm&, const Warm&) = default;
};
MRM_RECORD(Warm, ())
struct Failed {
    AgentError value;
    friend bool operator==(const Failed&, const Failed&) = default;
};
MRM_RECORD(Failed, (value), .shape = ::mrm::json::Shape::Tuple)
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
MRM_RECORD(Closed, ())
}  // namespace status

// A default-constructed status is Resolving, the first alternative, so reordering the list changes
// that. Two statuses are equal when they hold the same alternative with equal fields: Ready with
// another session id is a different status.
struct RunnerStatus : std::variant<status::Resolving, status::Spawning, status::Initializing,
                                   status::StartingSession, status::LoadingSession, status::Ready,
                                   status::Restarting, status::Warm, status::Failed, status::Closed> {
    using variant::variant;
};
MRM_UNION(RunnerStatus, .module = "mrm_agents::acp::runner")

}  // namespace mrm::agents::acp
