#pragma once
// Multi-producer, single-consumer channel, bounded or unbounded.
//
// Rules:
// - Senders are counted: copies share the channel; when the last one is gone the stream ends,
//   but only after every queued item has been received.
// - When the receiver is gone (or calls close()), senders see `closed` and get their value back.
// - try_send never waits (full / closed); async_send waits for room; blocking_send is for
//   threads outside the runtime only.
// - len() is the number of queued items, free() the room left (bounded) before try_send fails.
// - A receiver may attach a Doorbell; every queued item and the end of the stream ring it.
#include <atomic>
#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/rt/detail/completion.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/error.hpp"

namespace mrm::rt {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
using SendResult = std::expected<void, SendError<T>>;

namespace detail {

// Parks a thread until a waiter completes. Shared, because the completing side still touches
// the flag after the waiting side may have woken up and left.
template <class R>
class ThreadWait {
  public:
    std::move_only_function<void(R)> completion() {
        return [s = state_](R r) {
            s->result.emplace(std::move(r));
            s->done.store(true, std::memory_order_release);
            s->done.notify_one();
        };
    }
    R get() {
        state_->done.wait(false, std::memory_order_acquire);
        return std::move(*state_->result);
    }

  private:
    struct State {
        std::optional<R> result;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
struct ChannelState {
    using RecvWaiter = std::move_only_function<void(std::optional<T>)>;
    using SendWaiter = std::move_only_function<void(SendResult<T>)>;
    struct PendingSend {
        T value;
        SendWaiter done;
    };

    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    mutable std::mutex mu;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_closed = false;
    std::deque<RecvWaiter> recv_waiters;
    std::deque<PendingSend> send_waiters;
    std::shared_ptr<BellState> bell;

    bool closed_for_senders() const { return !receiver_alive || receiver_closed; }
    bool ended() const { return senders == 0 || receiver_closed; }  // no new items will come

    // Offers a value; on success either hands it to a waiting receiver or queues it.
    // `deliver` and `ring` are filled for the caller to run after unlocking.
    std::optional<SendErrorKind> offer_locked(T& value, RecvWaiter& deliver,
                                              std::shared_ptr<BellState>& ring) {
        if (closed_for_senders()) return SendErrorKind::closed;
        if (queue.size() >= capacity) return SendErrorKind::full;
        if (!recv_waiters.empty()) {
            deliver = std::move(recv_waiters.front());
            recv_waiters.pop_front();
            return std::nullopt;
        }
        queue.push_back(std::move(value));
        ring = bell;
        return std::nullopt;
    }

    SendResult<T> try_send(T value) {
        RecvWaiter deliver;
        std::shared_ptr<BellState> ring;
        std::optional<SendErrorKind> err;
        {
            std::lock_guard lock(mu);
            err = offer_locked(value, deliver, ring);
        }
        if (err) return std::unexpected(SendError<T>{*err, std::move(value)});
        if (deliver) deliver(std::optional<T>(std::move(value)));
        if (ring) detail::ring(*ring);
        return {};
    }

    void start_send(T value, SendWaiter done) {
        RecvWaiter deliver;
        std::shared_ptr<BellState> ring;
        std::optional<SendErrorKind> err;
        {
            std::lock_guard lock(mu);
            err = offer_locked(value, deliver, ring);
            if (err == SendErrorKind::full) {
                send_waiters.push_back(PendingSend{std::move(value), std::move(done)});
                return;
            }
        }
        if (err) {
            done(std::unexpected(SendError<T>{*err, std::move(value)}));
            return;
        }
        if (deliver) deliver(std::optional<T>(std::move(value)));
        if (ring) detail::ring(*ring);
        done(SendResult<T>{});
    }

    // Takes the front item; refills from a waiting sender.
    std::expected<T, RecvError> try_recv() {
        SendWaiter admitted;
        std::optional<T> out;
        {
            std::lock_guard lock(mu);
            if (queue.empty()) return std::unexpected(ended() ? RecvError::closed : RecvError::empty);
            out.emplace(std::move(queue.front()));
            queue.pop_front();
            if (!send_waiters.empty()) {
                queue.push_back(std::move(send_waiters.front().value));
                admitted = std::move(send_waiters.front().done);
                send_waiters.pop_front();
            }
        }
        if (admitted) admitted(SendResult<T>{});
        return std::move(*out);
    }

    void start_recv(RecvWaiter waiter) {
        for (;;) {
            auto got = try_recv();
            if (got) {
                waiter(std::optional<T>(std::move(*got)));
                return;
            }
            if (got.error() == RecvError::closed) {
                waiter(std::nullopt);
                return;
            }
            std::lock_guard lock(mu);
            // Re-check under the lock: an item or the end may have come in between.
            if (queue.empty() && !ended()) {
                recv_waiters.push_back(std::move(waiter));
                return;
            }
        }
    }

    void add_sender() {
        std::lock_guard lock(mu);
        ++senders;
    }
    // A new counted sender, unless the stream has already ended for want of senders.
    bool add_sender_if_alive() {
        std::lock_guard lock(mu);
        if (senders == 0 || closed_for_senders()) return false;
        ++senders;
        return true;
    }

    void drop_sender() {
        std::deque<RecvWaiter> wake;
        std::shared_ptr<BellState> ring;
        {
            std::lock_guard lock(mu);
            if (--senders != 0) return;
            // Waiters exist only while the queue is empty: the stream ends for them now.
            wake.swap(recv_waiters);
            ring = bell;
        }
        for (auto& w : wake) w(std::nullopt);
        if (ring) detail::ring(*ring);
    }

    void close_receiver(bool gone) {
        std::deque<PendingSend> refused;
        std::deque<T> dropped;
        std::deque<RecvWaiter> wake;
        {
            std::lock_guard lock(mu);
            receiver_closed = true;
            if (gone) {
                receiver_alive = false;
                dropped.swap(queue);
                bell.reset();
            }
            refused.swap(send_waiters);
            if (queue.empty()) wake.swap(recv_waiters);
        }
        // Everything runs (and is destroyed) outside the lock: a dropped item or waiter may own
        // handles of this very channel.
        // Built in place: GCC 12 takes the moves of a temporary error for reads of unset members.
        for (auto& p : refused)
            p.done(SendResult<T>(std::unexpect, SendErrorKind::closed, std::move(p.value)));
        if (!gone)
            for (auto& w : wake) w(std::nullopt);
    }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) st_->add_sender();
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // Gives up this sender's share; the last one ends the stream.
    void reset() {
        if (auto st = std::exchange(st_, nullptr)) st->drop_sender();
    }
    [[nodiscard]] bool valid() const { return st_ != nullptr; }

    SendResult<T> try_send(T value) const {
        if (!st_) return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        return st_->try_send(std::move(value));
    }

    // Waits for room; fails only when the receiver is gone or closed.
    boost::asio::awaitable<SendResult<T>> async_send(T value) const {
        if (!st_) co_return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        auto first = st_->try_send(std::move(value));
        if (first || first.error().kind == SendErrorKind::closed) co_return first;
        // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
        auto initiation = [state = st_, v = std::move(first.error().value)](auto handler) mutable {
            // A local owner: once the waiter is queued the task may resume elsewhere and free this lambda.
            auto st = state;
            st->start_send(std::move(v), detail::posting<SendResult<T>>(std::move(handler)));
        };
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(SendResult<T>)>(std::move(initiation),
                                                                            boost::asio::use_awaitable);
    }

    // For threads outside the runtime (never call it on a runtime thread).
    SendResult<T> blocking_send(T value) const {
        if (!st_) return std::unexpected(SendError<T>{SendErrorKind::closed, std::move(value)});
        auto first = st_->try_send(std::move(value));
        if (first || first.error().kind == SendErrorKind::closed) return first;
        detail::ThreadWait<SendResult<T>> wait;
        st_->start_send(std::move(first.error().value), wait.completion());
        return wait.get();
    }

    [[nodiscard]] std::size_t len() const {
        if (!st_) return 0;
        std::lock_guard lock(st_->mu);
        return st_->queue.size();
    }
    [[nodiscard]] std::size_t free() const {
        if (!st_) return 0;
        std::lock_guard lock(st_->mu);
        if (st_->closed_for_senders()) return 0;
        return st_->capacity - st_->queue.size();
    }
    [[nodiscard]] std::size_t capacity() const { return st_ ? st_->capacity : 0; }
    [[nodiscard]] bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return st_->closed_for_senders();
    }
    // Both handles feed the same channel.
    [[nodiscard]] bool same_channel(const Sender& o) const { return st_ && st_ == o.st_; }

  private:
    friend class WeakSender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Drops the receiver: queued items are discarded, senders see `closed`.
    void reset() {
        if (auto st = std::exchange(st_, nullptr)) st->close_receiver(true);
    }
    [[nodiscard]] bool valid() const { return st_ != nullptr; }

    // Refuses new items but keeps the queued ones receivable.
    void close() {
        if (st_) st_->close_receiver(false);
    }

    std::expected<T, RecvError> try_recv() {
        if (!st_) return std::unexpected(RecvError::closed);
        return st_->try_recv();
    }

    // The next item, or nothing once the stream has ended (after every queued item).
    boost::asio::awaitable<std::optional<T>> async_recv() {
        if (!st_) co_return std::nullopt;
        if (auto got = st_->try_recv())
            co_return std::optional<T>(std::move(*got));
        else if (got.error() == RecvError::closed)
            co_return std::nullopt;
        // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
        auto initiation = [state = st_](auto handler) {
            auto st = state;  // a local owner, as in async_send
            st->start_recv(detail::posting<std::optional<T>>(std::move(handler)));
        };
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::optional<T>)>(std::move(initiation),
                                                                               boost::asio::use_awaitable);
    }

    // For threads outside the runtime (never call it on a runtime thread).
    std::optional<T> blocking_recv() {
        if (!st_) return std::nullopt;
        if (auto got = st_->try_recv())
            return std::optional<T>(std::move(*got));
        else if (got.error() == RecvError::closed)
            return std::nullopt;
        detail::ThreadWait<std::optional<T>> wait;
        st_->start_recv(wait.completion());
        return wait.get();
    }

    // Rings `bell` for every queued item and at the end of the stream; rings at once if
    // something is already pending.
    void attach(const Doorbell& bell) {
        if (!st_) return;
        bool now = false;
        {
            std::lock_guard lock(st_->mu);
            st_->bell = bell.state();
            now = !st_->queue.empty() || st_->ended();
        }
        if (now) bell.ring();
    }

    [[nodiscard]] std::size_t len() const {
        if (!st_) return 0;
        std::lock_guard lock(st_->mu);
        return st_->queue.size();
    }
    [[nodiscard]] std::size_t capacity() const { return st_ ? st_->capacity : 0; }
    // Sends parked until there is room: how many senders a full channel holds back.
    [[nodiscard]] std::size_t waiting_senders() const {
        if (!st_) return 0;
        std::lock_guard lock(st_->mu);
        return st_->send_waiters.size();
    }
    // True once no further item can arrive (queued items may remain).
    [[nodiscard]] bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mu);
        return st_->ended();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

// A sender that does not count: it never keeps the stream open, but can be turned into a counted
// one while another counted sender still exists.
template <class T>
class WeakSender {
  public:
    WeakSender() = default;
    explicit WeakSender(const Sender<T>& strong) : st_(strong.st_) {}
    // A counted sender, or nothing once the last counted one is gone or the receiver has closed.
    [[nodiscard]] std::optional<Sender<T>> upgrade() const {
        if (!st_ || !st_->add_sender_if_alive()) return std::nullopt;
        return Sender<T>(st_);
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto st = std::make_shared<detail::ChannelState<T>>(kUnbounded);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace mrm::rt
