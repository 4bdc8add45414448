/*
 * Schedules one-shot callbacks against either real time or a time that moves only when told to.
 * Both clocks wrap the callback in a shared entry, held by the pending timer and by the returned
 * handle, and whichever empties it first, firing or cancelling, wins. The real clock fires from
 * its strand, even for a deadline already past. The manual one fires on the caller's thread,
 * inside schedule() when already due and otherwise inside advance().
 */
#include "mrm/rt/clock.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace mrm::rt {

namespace detail {
struct TimerEntry {
    std::mutex mu;
    std::move_only_function<void()> fn;
    std::move_only_function<void()> on_cancel;

    // The callback, once; empty after firing or cancelling.
    std::move_only_function<void()> take() {
        std::lock_guard lock(mu);
        return std::exchange(fn, nullptr);
    }
};
}  // namespace detail

// Does not wait for a callback that has already been taken, so one may still be running on another
// thread when this returns. A second call finds no entry and does nothing.
void TimerHandle::cancel() {
    if (!entry_) return;
    std::move_only_function<void()> fn;
    std::move_only_function<void()> hook;
    {
        std::lock_guard lock(entry_->mu);
        fn = std::exchange(entry_->fn, nullptr);
        hook = std::exchange(entry_->on_cancel, nullptr);
    }
    // Only a timer that had not fired yet needs its clock-side resources freed.
    if (fn && hook) hook();
    entry_.reset();
}

// ---- SystemClock

struct SystemClock::Impl {
    explicit Impl(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
};

SystemClock::SystemClock(boost::asio::any_io_executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}
SystemClock::~SystemClock() = default;

TimerHandle SystemClock::schedule(SteadyTime deadline, std::move_only_function<void()> fire) {
    auto entry = std::make_shared<detail::TimerEntry>();
    entry->fn = std::move(fire);
    // The timer lives on the clock's strand: Asio timers are not safe to touch from two threads.
    auto timer = std::make_shared<boost::asio::steady_timer>(impl_->strand);
    // The pending wait holds the entry, so a strong pointer to the timer here would form a cycle.
    entry->on_cancel = [strand = impl_->strand, weak = std::weak_ptr(timer)] {
        boost::asio::post(strand, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    };
    // Arming is posted before the handle exists, so a later cancel reaches the strand after
    // async_wait has started. If the wait has already completed by then, the emptied entry stops
    // the callback.
    boost::asio::post(impl_->strand, [timer, entry, deadline] {
        timer->expires_at(deadline);
        timer->async_wait([timer, entry](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto f = entry->take()) f();
        });
    });
    return TimerHandle(std::move(entry));
}

// ---- ManualClock

struct ManualClock::Impl {
    mutable std::mutex mu;
    SteadyTime now;
    WallTime wall;
    std::uint64_t seq = 0;
    std::map<std::pair<SteadyTime, std::uint64_t>, std::shared_ptr<detail::TimerEntry>> timers;
};

ManualClock::ManualClock(SteadyTime start, WallTime wall_start) : impl_(std::make_shared<Impl>()) {
    impl_->now = start;
    impl_->wall = wall_start;
}
ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
    std::lock_guard lock(impl_->mu);
    return impl_->now;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(impl_->mu);
    return impl_->wall;
}

TimerHandle ManualClock::schedule(SteadyTime deadline, std::move_only_function<void()> fire) {
    auto entry = std::make_shared<detail::TimerEntry>();
    entry->fn = std::move(fire);
    bool due = false;
    {
        std::lock_guard lock(impl_->mu);
        if (deadline <= impl_->now) {
            due = true;
        } else {
            // The sequence number keeps equal deadlines distinct and in scheduling order: two
            // timers due at 5 get keys (5,0) and (5,1).
            const auto key = std::make_pair(deadline, impl_->seq++);
            impl_->timers.emplace(key, entry);
            // Weak because the clock's map owns the entry; a handle may also outlive the clock.
            entry->on_cancel = [weak = std::weak_ptr(impl_), key] {
                if (auto impl = weak.lock()) {
                    // Declared before the lock so that the entry is released after unlocking.
                    std::shared_ptr<detail::TimerEntry> gone;
                    std::lock_guard lock(impl->mu);
                    if (auto it = impl->timers.find(key); it != impl->timers.end()) {
                        gone = std::move(it->second);
                        impl->timers.erase(it);
                    }
                }
            };
        }
    }
    if (due) {
        if (auto f = entry->take()) f();
    }
    return TimerHandle(std::move(entry));
}

// Time jumps in one step before anything fires: from 10, advancing 5 fires timers due at 12 and
// 15, both seeing now() as 15, and leaves one due at 16. A callback can still cancel a later one
// in the same batch.
void ManualClock::advance(Duration d) {
    std::vector<std::shared_ptr<detail::TimerEntry>> fired;
    {
        std::lock_guard lock(impl_->mu);
        impl_->now += d;
        impl_->wall += std::chrono::duration_cast<WallClock::duration>(d);
        while (!impl_->timers.empty() && impl_->timers.begin()->first.first <= impl_->now) {
            fired.push_back(std::move(impl_->timers.begin()->second));
            impl_->timers.erase(impl_->timers.begin());
        }
    }
    // Outside the lock: a callback may schedule or cancel timers of this clock.
    for (auto& e : fired)
        if (auto f = e->take()) f();
}

// Moves wall time only; timers follow steady time, so none fires.
void ManualClock::set_wall(WallTime t) {
    std::lock_guard lock(impl_->mu);
    impl_->wall = t;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(impl_->mu);
    return impl_->timers.size();
}

}  // namespace mrm::rt
