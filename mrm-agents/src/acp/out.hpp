#pragma once
// The single exit of an ACP connection's events. Streams of small text deltas are merged within a
// window so the consumer wakes less often; no other event ever overtakes earlier text. The
// destination can be removed (parked session) or replaced (reattach).
//
// A send waits for room in the consumer's channel, except once the gate is opened by a close or a
// restart: from then on what does not fit is dropped (and counted), so a consumer that holds its
// receiver but reads nothing can never hold a close back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mrm/agents/connector.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/doorbell.hpp"

namespace mrm::agents::acp::out {

inline constexpr std::chrono::milliseconds kDefaultCoalesceWindow{50};

/// Shared by the sink and whoever may close the connection (any thread).
class SendGate {
  public:
    /// Stops every send from waiting for room, the one waiting now too.
    void open() {
        open_.store(true);
        bell_.ring();
    }
    /// Sends wait for room again (a new agent process, a reattached consumer).
    void shut() { open_.store(false); }
    bool is_open() const { return open_.load(); }
    rt::Doorbell& bell() { return bell_; }

  private:
    std::atomic<bool> open_{false};
    rt::Doorbell bell_;
};

class EventSink {
  public:
    EventSink(rt::Clock& clock, std::chrono::milliseconds window,
              std::optional<rt::Sender<AgentEvent>> sender)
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
    const std::shared_ptr<SendGate>& gate() const { return gate_; }
    /// Events dropped because the gate was open and the consumer's channel was full.
    std::uint64_t dropped() const { return dropped_; }

  private:
    rt::Clock* clock_;
    std::chrono::milliseconds window_;
    std::optional<rt::Sender<AgentEvent>> sender_;
    std::optional<AgentEvent> pending_;  // an AssistantDelta or a ThoughtDelta
    rt::SteadyTime deadline_{};
    std::shared_ptr<SendGate> gate_ = std::make_shared<SendGate>();
    std::uint64_t dropped_ = 0;
};

}  // namespace mrm::agents::acp::out
