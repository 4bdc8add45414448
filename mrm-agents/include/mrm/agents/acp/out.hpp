#pragma once
// The single exit of an ACP connection's events. Streams of small text deltas are merged within a
// window so the consumer wakes less often; no other event ever overtakes earlier text. The
// destination can be removed (parked session) or replaced (reattach).
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mrm/agents/connector.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::acp::out {

inline constexpr std::chrono::milliseconds kDefaultCoalesceWindow{50};

class EventSink {
public:
    EventSink(rt::Clock& clock, std::chrono::milliseconds window, std::optional<rt::Sender<AgentEvent>> sender)
        : clock_(&clock), window_(window), sender_(std::move(sender)) {}

    boost::asio::awaitable<void> emit(AgentEvent event);
    boost::asio::awaitable<void> emit_all(std::vector<AgentEvent> events);
    boost::asio::awaitable<void> flush();
    /// Sends at once, unmerged; waits for room; forgets a consumer that has gone.
    boost::asio::awaitable<void> send(AgentEvent event);
    /// Flushes to the old destination, then swaps it (dropping the old sender).
    boost::asio::awaitable<void> set_sender(std::optional<rt::Sender<AgentEvent>> sender);
    /// When `flush` must run at the latest; only while a delta is pending.
    std::optional<rt::SteadyTime> deadline() const;
    bool has_sender() const { return sender_.has_value(); }

private:
    rt::Clock* clock_;
    std::chrono::milliseconds window_;
    std::optional<rt::Sender<AgentEvent>> sender_;
    std::optional<AgentEvent> pending_;  // an AssistantDelta or a ThoughtDelta
    rt::SteadyTime deadline_{};
};

}  // namespace mrm::agents::acp::out
