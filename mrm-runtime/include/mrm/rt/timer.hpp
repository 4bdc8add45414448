#pragma once
// Sleeps and interval timers on an injectable Clock.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "mrm/rt/clock.hpp"

namespace mrm::rt {

boost::asio::awaitable<void> sleep_until(Clock& clock, SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d);

// What an interval does after a late tick.
enum class MissedTick : std::uint8_t {
    delay,  // next = now + period: a late tick delays the following ones by the same amount
    skip,   // next = the first point of the original grid after now; never a burst
};

// A periodic deadline. In an actor loop use deadline() as (one of) the doorbell's deadlines and
// poll() after every wake-up; on its own, co_await tick().
class Interval {
  public:
    Interval(Clock& clock, Duration period, SteadyTime first, MissedTick rule);
    // First tick at once.
    Interval(Clock& clock, Duration period, MissedTick rule) : Interval(clock, period, clock.now(), rule) {}

    [[nodiscard]] SteadyTime deadline() const { return next_; }
    [[nodiscard]] Duration period() const { return period_; }

    // True when a tick is due now; then the next deadline is set by the rule.
    bool poll();
    bool poll(SteadyTime now);

    // Waits for the next tick; returns the instant it was due.
    boost::asio::awaitable<SteadyTime> tick();

    // Next tick one period from now.
    void reset();

  private:
    void advance_from(SteadyTime now);

    Clock* clock_;
    Duration period_;
    SteadyTime next_;
    MissedTick rule_;
};

}  // namespace mrm::rt
