#pragma once
// What an ACP connection runs, the arguments it is started with, and how starting or running it fails.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <mrm/json.hpp>

#include "mrm/types/settings/settings.hpp"

namespace mrm::agents {

using types::settings::KiroEngine;

namespace spec {
struct Kiro {
    KiroEngine engine = KiroEngine::Auto;
    friend bool operator==(const Kiro&, const Kiro&) = default;
};
MRM_RECORD(Kiro, (engine))
struct OpenCode {
    friend bool operator==(const OpenCode&, const OpenCode&) = default;
};
MRM_RECORD(OpenCode, ())
struct Generic {
    std::string name;
    friend bool operator==(const Generic&, const Generic&) = default;
};
MRM_RECORD(Generic, (name))
}  // namespace spec

struct AgentSpec : std::variant<spec::Kiro, spec::OpenCode, spec::Generic> {
    using variant::variant;
};
MRM_UNION(AgentSpec, .module = "mrm_agents::acp")

struct KiroOptions {
    std::optional<std::string> agent;
    std::optional<std::string> effort;
    std::vector<std::string> policy_preset;
    friend bool operator==(const KiroOptions&, const KiroOptions&) = default;
};
MRM_RECORD(KiroOptions, (agent, effort, policy_preset), .module = "mrm_agents::acp")

namespace agent_error {
struct NotFound {
    std::string value;
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
MRM_RECORD(NotFound, (value), .shape = ::mrm::json::Shape::Tuple)
struct Spawn {
    std::string value;
    friend bool operator==(const Spawn&, const Spawn&) = default;
};
MRM_RECORD(Spawn, (value), .shape = ::mrm::json::Shape::Tuple)
struct AuthRequired {
    std::string value;
    friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
};
MRM_RECORD(AuthRequired, (value), .shape = ::mrm::json::Shape::Tuple)
struct UnsupportedProtocol {
    std::string value;
    friend bool operator==(const UnsupportedProtocol&, const UnsupportedProtocol&) = default;
};
MRM_RECORD(UnsupportedProtocol, (value), .shape = ::mrm::json::Shape::Tuple)
struct Timeout {
    std::string value;
    friend bool operator==(const Timeout&, const Timeout&) = default;
};
MRM_RECORD(Timeout, (value), .shape = ::mrm::json::Shape::Tuple)
struct Agent {
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const Agent&, const Agent&) = default;
};
MRM_RECORD(Agent, (code, message))
struct Exited {
    std::optional<std::int32_t> code;
    std::string stderr_tail;
    std::optional<std::int32_t> signal = std::nullopt;  // set when a signal ended it
    friend bool operator==(const Exited&, const Exited&) = default;
};
MRM_RECORD(Exited, (code, stderr_tail, signal))
struct CrashLoop {
    friend bool operator==(const CrashLoop&, const CrashLoop&) = default;
};
MRM_RECORD(CrashLoop, ())
struct ResumeFailed {
    std::string value;
    friend bool operator==(const ResumeFailed&, const ResumeFailed&) = default;
};
MRM_RECORD(ResumeFailed, (value), .shape = ::mrm::json::Shape::Tuple)
}  // namespace agent_error

/// Why an agent cannot be started, opened or kept running; `display()` is what the user sees.
struct AgentError : std::variant<agent_error::NotFound, agent_error::Spawn, agent_error::AuthRequired,
                                 agent_error::UnsupportedProtocol, agent_error::Timeout, agent_error::Agent,
                                 agent_error::Exited, agent_error::CrashLoop, agent_error::ResumeFailed> {
    using variant::variant;
    std::string display() const;
    /// The failure as the user reads it after "Couldn't start {agent}" or "Couldn't connect": a
    /// launch failure gives its cause alone, not "could not start the agent" a second time.
    std::string reason() const;
};
MRM_UNION(AgentError, .module = "mrm_agents::acp")

namespace generation_end {
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
MRM_RECORD(Closed, ())
struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
};
MRM_RECORD(Restart, ())
struct HandshakeFailed {
    AgentError failure;
    std::optional<std::int32_t> code;
    friend bool operator==(const HandshakeFailed&, const HandshakeFailed&) = default;
};
MRM_RECORD(HandshakeFailed, (failure, code))
struct Crashed {
    std::optional<std::int32_t> code;
    bool warm = false;
    std::optional<std::int32_t> signal = std::nullopt;  // set when a signal ended it
    friend bool operator==(const Crashed&, const Crashed&) = default;
};
MRM_RECORD(Crashed, (code, warm, signal))
}  // namespace generation_end

/// How one run of the agent program ended.
struct GenerationEnd : std::variant<generation_end::Closed, generation_end::Restart,
                                    generation_end::HandshakeFailed, generation_end::Crashed> {
    using variant::variant;
};
MRM_UNION(GenerationEnd, .module = "mrm_agents::acp")

}  // namespace mrm::agents
