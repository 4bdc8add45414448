/*
 * Suspends a coroutine until a time on a given Clock and builds a periodic ticker on top. Interval
 * keeps the next due time in next_; poll() asks whether it has been reached, tick() sleeps until
 * it is, and both then let advance_from() move it according to the missed-tick rule.
 */
#include "mrm/rt/timer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/rt/detail/completion.hpp"

namespace mrm::rt {

boost::asio::awaitable<void> sleep_until(Clock& clock, SteadyTime deadline) {
    if (clock.now() >= deadline) co_return;
    // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
    auto initiation = [&clock, deadline](auto handler) {
        auto done = detail::posting<bool>(std::move(handler));
        // The handle is not kept: a sleep is never cancelled, it just ends.
        clock.schedule(deadline, [done = std::move(done)]() mutable { done(true); });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d) {
    co_await sleep_until(clock, clock.now() + d);
}

Interval::Interval(Clock& clock, Duration period, SteadyTime first, MissedTick rule)
    : clock_(&clock), period_(period > Duration::zero() ? period : Duration(1)), next_(first), rule_(rule) {}

void Interval::advance_from(SteadyTime now) {
    if (now <= next_) {
        next_ += period_;
        return;
    }
    if (rule_ == MissedTick::delay) {
        next_ = now + period_;
    } else {
        // Stays on the original grid: with period 10, next_ 100 and now 135, behind is 3 and next_
        // becomes 140. At exactly 130 it is 140 too, so the new time is later than now.
        const auto behind = (now - next_) / period_;  // whole periods missed
        next_ += period_ * (behind + 1);
    }
}

bool Interval::poll() {
    return poll(clock_->now());
}

bool Interval::poll(SteadyTime now) {
    if (now < next_) return false;
    advance_from(now);
    return true;
}

boost::asio::awaitable<SteadyTime> Interval::tick() {
    const auto due = next_;
    co_await sleep_until(*clock_, due);
    advance_from(clock_->now());
    // Gives the time that was due, which can be earlier than the time of waking.
    co_return due;
}

void Interval::reset() {
    next_ = clock_->now() + period_;
}

}  // namespace mrm::rt
