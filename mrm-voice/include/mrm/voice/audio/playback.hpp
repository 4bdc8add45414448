#pragma once
// The playback record shared by the player (control thread), the output callback (the device's
// thread), the processing thread and the engine's holder. Every field is an atomic of its own;
// the state byte changes only by store or compare-and-swap from the value its rule expects, and
// the drained/cut generations are stored before the swap that publishes Idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace mrm::voice::audio {

enum class PlaybackState : std::uint8_t { Idle = 0, Playing = 1, Pausing = 2, Paused = 3, Cutting = 4 };

struct PlaybackShared {
    std::atomic<std::uint64_t> frames_total{0};      // device frames taken since the last rebase
    std::atomic<std::uint64_t> frames_utterance{0};  // of the current utterance, since start or rebase
    std::atomic<std::uint64_t> clock_base_ms{0};
    std::atomic<std::uint64_t> utterance_base_ms{0};
    std::atomic<float> level{0};  // output RMS held with decay
    std::atomic<std::uint32_t> device_rate{0};
    std::atomic<std::uint32_t> generation{0};  // of the current utterance; never 0 once one started
    std::atomic<std::uint32_t> finished_generation{0};
    std::atomic<std::uint32_t> cut_generation{0};
    std::atomic<std::uint32_t> underruns{0};
    std::atomic<std::uint8_t> state{0};
    std::atomic<bool> input_complete{false};
    std::atomic<bool> barge_in_paused{false};
    std::atomic<bool> output_running{false};
    // The output stream rests (nothing to play for a while; its callbacks do not run): the echo
    // canceller is given the silence it would have played.
    std::atomic<bool> output_resting{false};
    // The output device's measured latency (microseconds from our callback to the speaker), kept
    // fresh by the output stream.
    std::atomic<std::uint32_t> output_latency_us{0};

    // Any byte above Cutting reads as Idle.
    [[nodiscard]] PlaybackState load_state() const {
        const auto v = state.load(std::memory_order_acquire);
        return v > static_cast<std::uint8_t>(PlaybackState::Cutting) ? PlaybackState::Idle
                                                                     : static_cast<PlaybackState>(v);
    }
    void store_state(PlaybackState s) {
        state.store(static_cast<std::uint8_t>(s), std::memory_order_release);
    }
    bool swap_state(PlaybackState from, PlaybackState to) {
        auto expect = static_cast<std::uint8_t>(from);
        return state.compare_exchange_strong(expect, static_cast<std::uint8_t>(to),
                                             std::memory_order_acq_rel);
    }

    // Milliseconds of speech handed to the device since the engine started, continuous across
    // device-rate changes.
    [[nodiscard]] std::uint64_t clock_ms() const {
        const std::uint64_t rate = std::max<std::uint32_t>(device_rate.load(std::memory_order_acquire), 1);
        return clock_base_ms.load(std::memory_order_acquire) +
               frames_total.load(std::memory_order_acquire) * 1000 / rate;
    }
    // Milliseconds of the current utterance handed to the device.
    [[nodiscard]] std::uint32_t utterance_played_ms() const {
        const std::uint64_t rate = std::max<std::uint32_t>(device_rate.load(std::memory_order_acquire), 1);
        const std::uint64_t ms = utterance_base_ms.load(std::memory_order_acquire) +
                                 frames_utterance.load(std::memory_order_acquire) * 1000 / rate;
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    }
    // The assistant is audible (or fading) in these states.
    [[nodiscard]] bool audible() const {
        const auto s = load_state();
        return s == PlaybackState::Playing || s == PlaybackState::Pausing || s == PlaybackState::Cutting;
    }
};

// Rate limit for a repeated warning: true (and `now` stored) when the slot is empty or at least
// two whole seconds have passed since the stored instant; an earlier `now` changes nothing.
template <class TimePoint>
bool instant_advance(std::optional<TimePoint>& slot, TimePoint now) {
    if (slot &&
        (now <= *slot || std::chrono::floor<std::chrono::seconds>(now - *slot) < std::chrono::seconds(2)))
        return false;
    slot = now;
    return true;
}

}  // namespace mrm::voice::audio
