#pragma once
// Pieces every cloud engine handle shares: receivers handed out once, and the result of a queued
// command (`Closed` when the engine's task is gone, `QueueFull` when there is no room, or the
// failure that ended the engine).
#include <expected>
#include <mutex>
#include <optional>

#include <mrm/rt/channel.hpp>
#include <mrm/voice/audio/error.hpp>

namespace mrm::voice::speech {

using EngineResult = std::expected<void, audio::EngineError>;

// The held receiver the first time; afterwards one of a fresh channel whose sender is already
// gone, so the caller's first receive reports the end of the stream.
template <class T>
rt::Receiver<T> take_once(std::optional<rt::Receiver<T>>& held) {
    if (held) {
        rt::Receiver<T> r = std::move(*held);
        held.reset();
        return r;
    }
    auto [tx, rx] = rt::channel<T>(1);
    return std::move(rx);
}

}  // namespace mrm::voice::speech

namespace mrm::voice::speech {

// The failure that ended an engine's work for good, shared by its task (which sets it once) and
// its handle (which answers it from then on instead of taking commands it would throw away).
class EngineFailureCell {
  public:
    void set(audio::EngineError e) {
        std::lock_guard lk(mu_);
        if (!error_) error_ = std::move(e);
    }
    [[nodiscard]] std::optional<audio::EngineError> get() const {
        std::lock_guard lk(mu_);
        return error_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<audio::EngineError> error_;
};

}  // namespace mrm::voice::speech
