#pragma once
// Single-producer, single-consumer ring of fixed capacity, split into its two ends. Each end keeps
// a cached copy of the other end's position and refreshes it only when its own view says full
// (producer) or empty (consumer), so the common path touches no shared cache line. Nothing here
// allocates after construction, locks or waits: both ends are safe on a real-time thread.
// Dropping one end closes the ring for the other (`peer_closed`).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace mrm::voice::audio {

namespace detail {
template <class T>
struct RingState {
    explicit RingState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(new T[capacity]()) {}
    const std::size_t capacity;
    std::unique_ptr<T[]> slots;
    // Monotonic counts of samples written and read; 64 bits never wrap in practice.
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> read{0};
    std::atomic<bool> producer_alive{true};
    std::atomic<bool> consumer_alive{true};
};
}  // namespace detail

template <class T>
class RingProducer;
template <class T>
class RingConsumer;
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity);

template <class T>
class RingProducer {
  public:
    RingProducer() = default;
    RingProducer(RingProducer&& o) noexcept { *this = std::move(o); }
    RingProducer& operator=(RingProducer&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
            pos_ = o.pos_;
            cached_read_ = o.cached_read_;
        }
        return *this;
    }
    ~RingProducer() { reset(); }

    void reset() {
        if (st_) st_->producer_alive.store(false, std::memory_order_release);
        st_.reset();
    }
    [[nodiscard]] bool valid() const { return st_ != nullptr; }
    [[nodiscard]] std::size_t capacity() const { return st_ ? st_->capacity : 0; }

    // Room for this many samples now.
    std::size_t free() {
        if (!st_) return 0;
        std::size_t room = st_->capacity - static_cast<std::size_t>(pos_ - cached_read_);
        if (room == 0) {
            cached_read_ = st_->read.load(std::memory_order_acquire);
            room = st_->capacity - static_cast<std::size_t>(pos_ - cached_read_);
        }
        return room;
    }

    // Writes as many samples as fit, in order; returns how many were taken.
    std::size_t push(std::span<const T> in) {
        if (!st_ || in.empty()) return 0;
        std::size_t room = st_->capacity - static_cast<std::size_t>(pos_ - cached_read_);
        if (room < in.size()) {
            cached_read_ = st_->read.load(std::memory_order_acquire);
            room = st_->capacity - static_cast<std::size_t>(pos_ - cached_read_);
        }
        const std::size_t n = std::min(room, in.size());
        const std::size_t at = static_cast<std::size_t>(pos_ % st_->capacity);
        const std::size_t first = std::min(n, st_->capacity - at);
        std::copy_n(in.data(), first, st_->slots.get() + at);
        std::copy_n(in.data() + first, n - first, st_->slots.get());
        pos_ += n;
        st_->written.store(pos_, std::memory_order_release);
        return n;
    }

    [[nodiscard]] bool peer_closed() const {
        return !st_ || !st_->consumer_alive.load(std::memory_order_acquire);
    }

  private:
    friend std::pair<RingProducer<T>, RingConsumer<T>> make_ring<T>(std::size_t);
    explicit RingProducer(std::shared_ptr<detail::RingState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::RingState<T>> st_;
    std::uint64_t pos_ = 0;
    std::uint64_t cached_read_ = 0;
};

template <class T>
class RingConsumer {
  public:
    RingConsumer() = default;
    RingConsumer(RingConsumer&& o) noexcept { *this = std::move(o); }
    RingConsumer& operator=(RingConsumer&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
            pos_ = o.pos_;
            cached_written_ = o.cached_written_;
        }
        return *this;
    }
    ~RingConsumer() { reset(); }

    void reset() {
        if (st_) st_->consumer_alive.store(false, std::memory_order_release);
        st_.reset();
    }
    [[nodiscard]] bool valid() const { return st_ != nullptr; }

    // Samples buffered as this end last saw them (no refresh).
    [[nodiscard]] std::size_t cached_available() const {
        return static_cast<std::size_t>(cached_written_ - pos_);
    }
    // Refreshes the producer's position, then reports what is buffered.
    std::size_t available() {
        if (!st_) return 0;
        cached_written_ = st_->written.load(std::memory_order_acquire);
        return cached_available();
    }

    // One sample, refreshing the producer's position only when the cached view is empty.
    bool pop(T& out) {
        if (!st_) return false;
        if (cached_written_ == pos_ && available() == 0) return false;
        out = st_->slots[static_cast<std::size_t>(pos_ % st_->capacity)];
        ++pos_;
        st_->read.store(pos_, std::memory_order_release);
        return true;
    }

    // As many samples as are there, up to out.size(); returns how many.
    std::size_t pop(std::span<T> out) {
        if (!st_ || out.empty()) return 0;
        if (cached_available() < out.size()) available();
        const std::size_t n = std::min(cached_available(), out.size());
        const std::size_t at = static_cast<std::size_t>(pos_ % st_->capacity);
        const std::size_t first = std::min(n, st_->capacity - at);
        std::copy_n(st_->slots.get() + at, first, out.data());
        std::copy_n(st_->slots.get(), n - first, out.data() + first);
        pos_ += n;
        st_->read.store(pos_, std::memory_order_release);
        return n;
    }

    // Drops everything buffered now; returns how many samples went.
    std::size_t discard_all() {
        if (!st_) return 0;
        const std::size_t n = available();
        pos_ += n;
        st_->read.store(pos_, std::memory_order_release);
        return n;
    }

    [[nodiscard]] bool peer_closed() const {
        return !st_ || !st_->producer_alive.load(std::memory_order_acquire);
    }

  private:
    friend std::pair<RingProducer<T>, RingConsumer<T>> make_ring<T>(std::size_t);
    explicit RingConsumer(std::shared_ptr<detail::RingState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::RingState<T>> st_;
    std::uint64_t pos_ = 0;
    std::uint64_t cached_written_ = 0;
};

// A ring of `capacity` samples (0 is taken as 1).
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity) {
    auto st = std::make_shared<detail::RingState<T>>(capacity);
    return {RingProducer<T>(st), RingConsumer<T>(st)};
}

}  // namespace mrm::voice::audio
