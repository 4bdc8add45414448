#pragma once
// Latest-value channel: one sender, any number of receivers. Every send replaces the value and
// raises the version; receivers wait for a version newer than the one they have seen.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/rt/detail/completion.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/error.hpp"

namespace mrm::rt {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::make_shared<const T>(std::move(initial))) {}
    mutable std::mutex mu;
    std::shared_ptr<const T> value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    struct Waiter {
        std::uint64_t seen;
        std::move_only_function<void(bool)> done;  // true: changed, false: sender gone
    };
    std::vector<Waiter> waiters;
    std::vector<std::weak_ptr<BellState>> bells;

    // Under the lock: takes the waiters and bells to wake.
    void wake_locked(std::vector<Waiter>& out, std::vector<std::shared_ptr<BellState>>& ring) {
        out.swap(waiters);
        std::erase_if(bells, [&](const std::weak_ptr<BellState>& w) {
            auto b = w.lock();
            if (!b) return true;
            ring.push_back(std::move(b));
            return false;
        });
    }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~WatchSender() { drop(); }

    // Replaces the value (even with no receiver) and wakes every waiter.
    void send(T value) {
        if (!st_) return;
        auto fresh = std::make_shared<const T>(std::move(value));
        std::vector<typename detail::WatchState<T>::Waiter> wake;
        std::vector<std::shared_ptr<detail::BellState>> ring;
        {
            std::lock_guard lock(st_->mu);
            std::swap(st_->value, fresh);
            ++st_->version;
            st_->wake_locked(wake, ring);
        }
        for (auto& w : wake) w.done(true);
        for (auto& b : ring) detail::ring(*b);
    }

    [[nodiscard]] std::shared_ptr<const T> borrow() const {
        std::lock_guard lock(st_->mu);
        return st_->value;
    }
    [[nodiscard]] std::uint64_t version() const {
        std::lock_guard lock(st_->mu);
        return st_->version;
    }
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(st_->mu);
        return st_->receivers;
    }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;
    [[nodiscard]] bool valid() const { return st_ != nullptr; }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
    void drop() {
        auto st = std::exchange(st_, nullptr);
        if (!st) return;
        std::vector<typename detail::WatchState<T>::Waiter> wake;
        std::vector<std::shared_ptr<detail::BellState>> ring;
        {
            std::lock_guard lock(st->mu);
            st->sender_alive = false;
            st->wake_locked(wake, ring);
        }
        for (auto& w : wake) w.done(false);
        for (auto& b : ring) detail::ring(*b);
    }
    std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { join(); }
    WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(st_, o.st_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (st_) {
            std::lock_guard lock(st_->mu);
            --st_->receivers;
        }
    }

    // The current value; does not mark it seen.
    [[nodiscard]] std::shared_ptr<const T> borrow() const {
        std::lock_guard lock(st_->mu);
        return st_->value;
    }
    // The current value, marked seen.
    std::shared_ptr<const T> borrow_and_update() {
        std::lock_guard lock(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(st_->mu);
        return st_->version != seen_;
    }
    [[nodiscard]] std::uint64_t version() const {
        std::lock_guard lock(st_->mu);
        return st_->version;
    }
    [[nodiscard]] bool sender_alive() const {
        std::lock_guard lock(st_->mu);
        return st_->sender_alive;
    }
    void mark_seen() {
        std::lock_guard lock(st_->mu);
        seen_ = st_->version;
    }

    // Waits for a value newer than the last seen one and marks it seen; `closed` when the
    // sender is gone and nothing newer came.
    boost::asio::awaitable<std::expected<void, RecvError>> changed() {
        if (!st_) co_return std::unexpected(RecvError::closed);
        // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
        auto initiation = [state = st_, seen = seen_](auto handler) {
            auto st = state;  // a local owner: the lambda may be freed once the waiter is published
            auto done = detail::posting<bool>(std::move(handler));
            bool now_result = false;
            {
                std::lock_guard lock(st->mu);
                if (st->version == seen && st->sender_alive) {
                    st->waiters.push_back({seen, std::move(done)});
                    return;
                }
                now_result = st->version != seen;
            }
            done(now_result);
        };
        const bool ok =
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
                std::move(initiation), boost::asio::use_awaitable);
        std::lock_guard lock(st_->mu);
        if (st_->version != seen_) {
            seen_ = st_->version;
            co_return std::expected<void, RecvError>{};
        }
        (void)ok;
        co_return std::unexpected(RecvError::closed);
    }

    // Rings `bell` on every send and when the sender goes; rings at once if unseen.
    void attach(const Doorbell& bell) {
        if (!st_) return;
        bool now = false;
        {
            std::lock_guard lock(st_->mu);
            st_->bells.push_back(bell.state());
            now = st_->version != seen_ || !st_->sender_alive;
        }
        if (now) bell.ring();
    }

  private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
        : st_(std::move(st)), seen_(seen) {
        join();
    }
    void join() {
        if (!st_) return;
        std::lock_guard lock(st_->mu);
        ++st_->receivers;
    }
    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t v;
    {
        std::lock_guard lock(st_->mu);
        v = st_->version;
    }
    return WatchReceiver<T>(st_, v);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace mrm::rt
