/*
 * Passes a single value from a move-only sender to a move-only receiver through one mutex-guarded
 * state that both hold by shared pointer. Sending either hands the value straight to a receive
 * that is already waiting or stores it for a later one and rings the attached doorbell. Letting go
 * of an unused sender completes the waiting receive with `closed` instead. Callbacks and doorbells
 * are moved out under the lock and run after it is released.
 */
#pragma once
// One value, once. The sender dropped unanswered gives `closed`; a second take gives `closed`.
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/rt/detail/completion.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/error.hpp"

namespace mrm::rt {

template <class T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {
// Plain flags suffice instead of the channel's sender count, because neither handle can be copied.
template <class T>
struct OneshotState {
    std::mutex mu;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
    // There is room for one callback, so only one receive may be pending at a time. It is stored
    // only when no outcome exists yet, under the same lock as that check.
    std::move_only_function<void(RecvResult<T>)> waiter;
    std::shared_ptr<BellState> bell;

    // Under the lock: the outcome for a receiver, or nothing while still pending.
    std::optional<RecvResult<T>> outcome_locked() {
        // The value is tested before `sender_alive` because send() clears that flag as it stores
        // the value; the other order would report a delivered value as `closed`.
        if (value) {
            taken = true;
            // The first in_place builds the expected inside the optional, the second builds the T
            // inside the expected.
            std::optional<RecvResult<T>> r(std::in_place, std::in_place, std::move(*value));
            value.reset();
            return r;
        }
        if (taken || !sender_alive) return RecvResult<T>(std::unexpected(RecvError::closed));
        return std::nullopt;
    }
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    // Moving empties the source's pointer, so its destructor does not end the exchange.
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers the value; gives it back when the receiver is gone. Uses up the sender.
    std::expected<void, T> send(T value) {
        // Emptying the handle first makes the later drop() in the destructor a no-op, so an
        // answered exchange is not also reported as abandoned.
        auto st = std::exchange(st_, nullptr);
        if (!st) return std::expected<void, T>(std::unexpect, std::move(value));
        std::move_only_function<void(RecvResult<T>)> waiter;
        std::shared_ptr<detail::BellState> ring;
        {
            std::lock_guard lock(st->mu);
            st->sender_alive = false;
            if (!st->receiver_alive) return std::expected<void, T>(std::unexpect, std::move(value));
            if (st->waiter) {
                waiter = std::move(st->waiter);
                st->waiter = nullptr;
                // The value bypasses `value` on this path, so `taken` is set here rather than in
                // outcome_locked().
                st->taken = true;
            } else {
                st->value.emplace(std::move(value));
                ring = st->bell;
            }
        }
        // `value` is still intact here, since only the branch without a waiter moves it into the
        // state.
        if (waiter) waiter(RecvResult<T>(std::in_place, std::move(value)));
        if (ring) detail::ring(*ring);
        return {};
    }

    [[nodiscard]] bool valid() const { return st_ != nullptr; }
    // The receiver is gone: an answer would be lost.
    [[nodiscard]] bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return !st_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    // Reaches the state only when send() was never called on this handle, so there is no stored
    // value to protect and a waiter can be told `closed`.
    void drop() {
        auto st = std::exchange(st_, nullptr);
        if (!st) return;
        std::move_only_function<void(RecvResult<T>)> waiter;
        std::shared_ptr<detail::BellState> ring;
        {
            std::lock_guard lock(st->mu);
            st->sender_alive = false;
            waiter = std::move(st->waiter);
            st->waiter = nullptr;
            ring = st->bell;
        }
        if (waiter) waiter(RecvResult<T>(std::unexpected(RecvError::closed)));
        if (ring) detail::ring(*ring);
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotReceiver() { reset(); }

    void reset() {
        auto st = std::exchange(st_, nullptr);
        if (!st) return;
        // Declared outside the locked block so that an unread value is destroyed after unlocking;
        // its destructor may run arbitrary code of T.
        std::optional<T> dropped;
        {
            std::lock_guard lock(st->mu);
            st->receiver_alive = false;
            dropped.swap(st->value);
            // Once detached, a sender that goes away later no longer wakes the receiver's former
            // doorbell.
            st->bell.reset();
        }
    }
    [[nodiscard]] bool valid() const { return st_ != nullptr; }

    // Never waits. Before send(5) it gives `empty`; after it, the first call gives 5 and the next
    // gives `closed`.
    RecvResult<T> try_recv() {
        if (!st_) return std::unexpected(RecvError::closed);
        std::lock_guard lock(st_->mu);
        if (auto r = st_->outcome_locked()) return std::move(*r);
        return std::unexpected(RecvError::empty);
    }

    // The value, or `closed` when the sender went away unanswered (or it was taken already).
    boost::asio::awaitable<RecvResult<T>> async_recv() {
        if (!st_) co_return std::unexpected(RecvError::closed);
        // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
        auto initiation = [state = st_](auto handler) {
            auto st = state;  // a local owner: the lambda may be freed once the waiter is published
            // Prepared before locking, so registering the handler with its execution context
            // happens outside the state's mutex.
            auto done = detail::posting<RecvResult<T>>(std::move(handler));
            std::optional<RecvResult<T>> now;
            {
                std::lock_guard lock(st->mu);
                // Checking and parking share one lock, so a send or drop cannot slip in between
                // and leave the waiter unnotified.
                now = st->outcome_locked();
                if (!now) {
                    st->waiter = std::move(done);
                    return;
                }
            }
            done(std::move(*now));
        };
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(RecvResult<T>)>(std::move(initiation),
                                                                            boost::asio::use_awaitable);
    }

    // Blocks the calling thread until the sender answers or goes away, so it must not run on a
    // thread the sender needs to make progress.
    RecvResult<T> blocking_recv() {
        if (!st_) return std::unexpected(RecvError::closed);
        std::promise<RecvResult<T>> p;
        // The future is fetched first because the promise may be moved into the waiter below.
        auto fut = p.get_future();
        std::optional<RecvResult<T>> now;
        {
            std::lock_guard lock(st_->mu);
            now = st_->outcome_locked();
            if (!now)
                st_->waiter = [p = std::move(p)](RecvResult<T> r) mutable { p.set_value(std::move(r)); };
        }
        if (now) return std::move(*now);
        return fut.get();
    }

    void attach(const Doorbell& bell) {
        if (!st_) return;
        bool now = false;
        {
            std::lock_guard lock(st_->mu);
            st_->bell = bell.state();
            // A send or drop that came before the bell was attached rang nothing, so it is made up
            // for here. `sender_alive` is also false after the value was taken, so attaching then
            // rings too and the next poll gives `closed`.
            now = st_->value.has_value() || !st_->sender_alive;
        }
        if (now) bell.ring();
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace mrm::rt
