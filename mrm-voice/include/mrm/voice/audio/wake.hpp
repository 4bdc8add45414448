#pragma once
// How the engine's own threads sleep and wake. A thread owns one Wakeup and waits on it with a
// time limit; every queue that thread reads rings it after each message (Mailbox), so one wait
// covers all of its sources. Ringing is lock-free (a futex-backed semaphore), so the capture
// thread may ring from its device loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <utility>

#include <mrm/rt/channel.hpp>

namespace mrm::voice::audio {

class Wakeup {
  public:
    // Wakes the waiter, or lets its next wait return at once.
    void ring() {
        if (!pending_.exchange(true, std::memory_order_acq_rel)) sem_.release();
    }
    // Returns after a ring or after `limit`. The caller polls its sources afterwards: a ring that
    // came while it was busy is never lost.
    template <class Rep, class Period>
    void wait_for(std::chrono::duration<Rep, Period> limit) {
        (void)sem_.try_acquire_for(limit);
        pending_.store(false, std::memory_order_release);
    }

  private:
    std::counting_semaphore<> sem_{0};
    std::atomic<bool> pending_{false};
};

// The sending end of a queue read by a thread that waits on a Wakeup.
template <class T>
class Mailbox {
  public:
    Mailbox() = default;
    Mailbox(rt::Sender<T> tx, std::shared_ptr<Wakeup> wake) : tx_(std::move(tx)), wake_(std::move(wake)) {}

    // Never waits: full or closed hands the value back.
    rt::SendResult<T> try_send(T value) const {
        auto r = tx_.try_send(std::move(value));
        if (r && wake_) wake_->ring();
        return r;
    }
    [[nodiscard]] bool valid() const { return tx_.valid(); }
    [[nodiscard]] bool is_closed() const { return tx_.is_closed(); }
    void reset() {
        tx_.reset();
        if (wake_) wake_->ring();  // the reader may be waiting for the end of the stream
        wake_.reset();
    }

  private:
    rt::Sender<T> tx_;
    std::shared_ptr<Wakeup> wake_;
};

template <class T>
std::pair<Mailbox<T>, rt::Receiver<T>> mailbox(std::size_t capacity, std::shared_ptr<Wakeup> wake) {
    auto [tx, rx] = capacity == rt::kUnbounded ? rt::unbounded_channel<T>() : rt::channel<T>(capacity);
    return {Mailbox<T>(std::move(tx), std::move(wake)), std::move(rx)};
}

// Empty wake-up tokens from the capture thread to the processing thread, at most `capacity`
// outstanding; a token that does not fit is dropped (the reader drains everything anyway).
class WakeTokens {
  public:
    WakeTokens(std::uint32_t capacity, std::shared_ptr<Wakeup> wake)
        : capacity_(capacity), wake_(std::move(wake)) {}
    // False when full.
    bool try_send() {
        auto n = count_.load(std::memory_order_relaxed);
        do {
            if (n >= capacity_) return false;
        } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        wake_->ring();
        return true;
    }
    // Takes one token; false when none is there.
    bool try_take() {
        auto n = count_.load(std::memory_order_relaxed);
        do {
            if (n == 0) return false;
        } while (!count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
        return true;
    }

  private:
    const std::uint32_t capacity_;
    std::atomic<std::uint32_t> count_{0};
    std::shared_ptr<Wakeup> wake_;
};

}  // namespace mrm::voice::audio
