#pragma once
// The audio engine's handle. start() runs the control thread "mrm-audio" (capture, playback,
// devices, watchers) and the processing thread "mrm-dsp"; the supervisor sends commands that
// never block and takes events: the event queue first, then the frame queue (both ring a doorbell
// it attaches). The engine shuts down when the last holder of its handle lets go.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>

#include "mrm/voice/audio/backend.hpp"
#include "mrm/voice/audio/error.hpp"
#include "mrm/voice/audio/playback.hpp"
#include "mrm/voice/audio/processing.hpp"
#include "mrm/voice/audio/types.hpp"

namespace mrm::voice::audio {

// Every duration of the engine, so tests can shorten them.
struct AudioTimings {
    // The control loop's longest sleep with nothing to play, and while audio is queued or playing
    // (the player refills the speech ring from the loop).
    std::chrono::milliseconds idle_wait{50};
    std::chrono::milliseconds busy_wait{5};
    // Nothing played or queued for this long (steady time): the output stream rests until the next
    // sound.
    std::chrono::milliseconds output_rest_after{2000};
    std::chrono::milliseconds capture_retry_after_start{5000};    // a capture that did not open
    std::chrono::milliseconds capture_retry_after_failure{1000};  // a capture that failed running
    std::chrono::milliseconds render_retry_after_start{2000};     // an output that did not open
    std::chrono::milliseconds render_retry_after_failure{1000};   // a stream that failed running
};

inline constexpr std::uint32_t kFallbackOutputRate = 48000;
inline constexpr std::uint32_t kEarconRingSeconds = 2;

struct EngineParts {
    std::shared_ptr<AudioBackend> backend;
    rt::Clock* clock = nullptr;  // outlives the engine
    DspRunner dsp;               // the processing chain's thread body
    AudioTimings timings{};
};

namespace detail {
struct EngineCore;
}

// A copyable holder of the engine: sends commands and reads the shared records. The engine
// lives while any holder (or the AudioSystem) does.
class AudioHandle {
  public:
    // Never blocks; Closed once the control thread has ended.
    std::expected<void, EngineError> send(AudioCommand command) const;
    [[nodiscard]] AudioStatus status() const;
    [[nodiscard]] const std::shared_ptr<PlaybackShared>& playback() const;
    [[nodiscard]] const std::shared_ptr<DspShared>& dsp() const;
    [[nodiscard]] const std::shared_ptr<CaptureStats>& capture_stats() const;
    // Milliseconds since the engine started, on its clock.
    [[nodiscard]] std::uint64_t engine_ms() const;

  private:
    friend class AudioSystem;
    explicit AudioHandle(std::shared_ptr<detail::EngineCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::EngineCore> core_;
};

class AudioSystem {
  public:
    // "spawn dsp: …" or "spawn audio control: …" when a thread cannot be started.
    static std::expected<AudioSystem, EngineError> start(AudioConfig config, EngineParts parts);

    std::expected<void, EngineError> send(AudioCommand command) const {
        return handle_.send(std::move(command));
    }
    [[nodiscard]] AudioStatus status() const { return handle_.status(); }
    // One event without waiting: the event queue first, then the frame queue.
    std::optional<AudioEvent> try_next_event();
    // Every event and frame queued from now on (and any already queued) rings `bell`.
    void attach(const rt::Doorbell& bell);
    [[nodiscard]] const AudioHandle& handle() const { return handle_; }

  private:
    AudioSystem(AudioHandle h, rt::Receiver<AudioEvent> events, rt::Receiver<AudioEvent> frames)
        : handle_(std::move(h)), events_(std::move(events)), frames_(std::move(frames)) {}
    AudioHandle handle_;
    rt::Receiver<AudioEvent> events_;
    rt::Receiver<AudioEvent> frames_;
};

}  // namespace mrm::voice::audio
