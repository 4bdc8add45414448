#pragma once
// The runner's decisions between agent processes: restart with back-off, give up on a crash loop,
// fall back from the Kiro v3 engine to v2.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "acp/runner.hpp"

namespace mrm::agents::acp::runner {

struct RestartAfter {
    std::uint32_t attempt = 0;
    std::chrono::nanoseconds delay{};
    friend bool operator==(const RestartAfter&, const RestartAfter&) = default;
};
/// Restart after a delay, or give up with the error to publish.
using RestartDecision = std::variant<RestartAfter, AgentError>;

/// A failed handshake of an automatically chosen v3 Kiro engine falls back to v2, once per runner.
bool fallback_applies(const AcpRunner& runner, const AgentError& failure);
void fall_back(AcpRunner& runner, const AgentError& failure);

/// Sends `AgentExited` with the agent's stderr tail and flushes.
/// `restarts`: the runner starts the agent again by itself.
boost::asio::awaitable<void> emit_crash_event(AcpRunner& runner, std::optional<std::int32_t> code,
                                              std::optional<std::int32_t> signal = std::nullopt,
                                              bool restarts = false);

/// After a crash of a session that was not parked: counts it, and either publishes `Restarting`
/// and grows the delay, or says what to give up with.
RestartDecision decide_restart(AcpRunner& runner, std::optional<std::int32_t> code,
                               std::optional<std::int32_t> signal = std::nullopt);

/// The session the next generation reopens: the last one when the agent can load sessions.
void prepare_next_generation(AcpRunner& runner);

/// The runner task: agent generations one after another until it is closed; then `Closed`. After
/// giving up it fails every command with `NotReady` until a `Close` (whose reply is kept for the
/// end), the queue's end, or a `Restart`, which starts the agent again. Started detached by
/// `connect`.
boost::asio::awaitable<void> supervise(AcpRunner runner);

}  // namespace mrm::agents::acp::runner
