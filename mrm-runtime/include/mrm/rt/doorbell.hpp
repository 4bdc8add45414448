#pragma once
// One doorbell per actor: every source the actor reads (channels, watches, one-shots) rings it,
// and the actor waits on it alone, with the earliest deadline it has. A ring that arrives while
// nobody waits is kept (one stored permit), so a wake-up between "all sources empty" and "wait"
// is never lost. Spurious wake-ups are possible; the loop simply polls its sources again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace mrm::rt {

class Clock;

enum class Wake : std::uint8_t { rang, deadline };

namespace detail {
struct BellState;
void ring(BellState& s);
}  // namespace detail

class Doorbell {
  public:
    Doorbell();

    // Wakes the waiter, or stores one permit when nobody waits. Callable from any thread.
    void ring() const;

    // Waits for a ring, or for `deadline` on `clock` (no deadline: waits for a ring only).
    // Only one coroutine may wait on a doorbell at a time.
    boost::asio::awaitable<Wake> wait(Clock& clock,
                                      std::optional<std::chrono::steady_clock::time_point> deadline);
    boost::asio::awaitable<Wake> wait();

    // Whether a permit is stored (a ring nobody consumed yet).
    [[nodiscard]] bool pending() const;

    const std::shared_ptr<detail::BellState>& state() const { return state_; }

  private:
    std::shared_ptr<detail::BellState> state_;
};

}  // namespace mrm::rt
