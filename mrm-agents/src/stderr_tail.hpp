#pragma once
// The newest part of an agent's standard error, kept for error reports.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace mrm::agents {

class StderrTail {
  public:
    static constexpr std::size_t kCapacity = 65536;
    explicit StderrTail(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    /// Appends, dropping the oldest bytes so that at most `capacity` remain.
    void push(std::string_view bytes);
    /// The kept bytes, oldest first, as UTF-8 with invalid sequences replaced by U+FFFD.
    std::string text() const;
    std::size_t capacity() const noexcept { return capacity_; }
    /// Set once the stream has ended (every process holding its write end is gone).
    void mark_ended() noexcept { ended_.store(true); }
    bool ended() const noexcept { return ended_.load(); }

  private:
    std::atomic<bool> ended_{false};
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<char> bytes_;
};

/// The last `n` code points of `text` (the whole text when shorter). Nothing marks the cut.
std::string keep_last_chars(std::string_view text, std::size_t n);

/// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace mrm::agents
