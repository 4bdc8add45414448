#include "mrm/rt/doorbell.hpp"

#include <functional>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/rt/clock.hpp"
#include "mrm/rt/detail/completion.hpp"

namespace mrm::rt {

namespace detail {
struct BellState {
    std::mutex mu;
    bool permit = false;
    std::uint64_t generation = 0;  // tells a stale deadline from the current wait
    bool expired = false;          // the current wait's deadline fell due before it was published
    std::move_only_function<void(Wake)> waiter;
    TimerHandle timer;
};

void ring(BellState& s) {
    std::move_only_function<void(Wake)> w;
    TimerHandle t;
    {
        std::lock_guard lock(s.mu);
        if (!s.waiter) {
            s.permit = true;
            return;
        }
        w = std::move(s.waiter);
        s.waiter = nullptr;
        t = std::move(s.timer);
        ++s.generation;
    }
    t.cancel();
    w(Wake::rang);
}
}  // namespace detail

Doorbell::Doorbell() : state_(std::make_shared<detail::BellState>()) {}

void Doorbell::ring() const {
    detail::ring(*state_);
}

bool Doorbell::pending() const {
    std::lock_guard lock(state_->mu);
    return state_->permit;
}

boost::asio::awaitable<Wake> Doorbell::wait() {
    // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
    auto initiation = [state = state_](auto handler) {
        std::shared_ptr<detail::BellState> st =
            state;  // the lambda may be freed once the waiter is published
        auto done = detail::posting<Wake>(std::move(handler));
        {
            std::lock_guard lock(st->mu);
            if (!st->permit) {
                st->waiter = std::move(done);
                return;
            }
            st->permit = false;
        }
        done(Wake::rang);
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Wake)>(
        std::move(initiation), boost::asio::use_awaitable);
}

boost::asio::awaitable<Wake> Doorbell::wait(Clock& clock, std::optional<SteadyTime> deadline) {
    if (!deadline) co_return co_await wait();
    {
        std::lock_guard lock(state_->mu);
        if (state_->permit) {
            state_->permit = false;
            co_return Wake::rang;
        }
    }
    if (clock.now() >= *deadline) co_return Wake::deadline;
    // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
    auto initiation = [state = state_, clk = &clock, when = *deadline](auto handler) {
        // Once the waiter is published another thread may ring, resume the task and free this
        // lambda with its frame, and the task may then drop its clock: so the deadline is armed
        // first, and after publishing only these locals are touched.
        std::shared_ptr<detail::BellState> st = state;
        auto done = detail::posting<Wake>(std::move(handler));
        std::uint64_t gen = 0;
        {
            std::lock_guard lock(st->mu);
            gen = ++st->generation;  // this wait's own: a stale deadline cannot touch it
            st->expired = false;
        }
        std::weak_ptr<detail::BellState> weak = st;
        auto timer = clk->schedule(when, [weak, gen] {
            auto s = weak.lock();
            if (!s) return;
            std::move_only_function<void(Wake)> w;
            {
                std::lock_guard lock(s->mu);
                if (s->generation != gen) return;
                if (!s->waiter) {
                    s->expired = true;  // due before the waiter was published: it sees this
                    return;
                }
                w = std::move(s->waiter);
                s->waiter = nullptr;
                s->timer = TimerHandle();
                ++s->generation;
            }
            w(Wake::deadline);
        });
        std::optional<Wake> now;
        {
            std::lock_guard lock(st->mu);
            if (st->permit) {
                st->permit = false;
                now = Wake::rang;
            } else if (st->expired) {
                now = Wake::deadline;
            }
            if (now) {
                ++st->generation;
            } else {
                st->waiter = std::move(done);
                st->timer = std::move(timer);
            }
        }
        if (now) {
            timer.cancel();
            done(*now);
        }
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Wake)>(
        std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace mrm::rt
