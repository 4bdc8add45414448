#pragma once
// The processing thread's side of the engine: the messages the control thread sends it, the
// record it shares with the engine's holder, and the delivery step through which every event it
// produces reaches the supervisor. The chain itself (echo cancellation, detectors, decisions,
// framing) is a DspRunner: the engine starts it on the "mrm-dsp" thread with a DspContext.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <mrm/rt/channel.hpp>

#include "mrm/voice/audio/playback.hpp"
#include "mrm/voice/audio/ring.hpp"
#include "mrm/voice/audio/types.hpp"
#include "mrm/voice/audio/wake.hpp"

namespace mrm::voice::audio {

// The played audio, for the echo canceller.
struct RenderReference {
    RingConsumer<float> consumer;
    std::uint32_t rate = 0;
    bool headphones = false;
    std::uint32_t latency_ms = 0;  // from the device's stream to the speaker; 0 = not measured
};

namespace dsp_msg {
struct CaptureSource {
    std::uint64_t at_ms = 0;  // ms since the engine started
    RingConsumer<float> consumer;
    std::uint32_t rate = 0;
    bool raw = false;
    bool device_aec = false;
    std::uint32_t latency_ms = 0;  // from the microphone to the ring; 0 = not measured
};
struct CaptureDetached {};
// With a source it attaches the playback reference, without one it detaches it.
struct RenderSource {
    std::optional<RenderReference> source;
};
struct SetSendGate {
    bool open;
};
struct BeginTurn {};
struct EndTurn {};
struct BargeInReleased {};
struct SetWebviewPath {
    bool on;
};
struct WebviewPcm {
    std::vector<std::int16_t> samples;
};
struct Stop {};
}  // namespace dsp_msg
using DspMsg =
    std::variant<dsp_msg::CaptureSource, dsp_msg::CaptureDetached, dsp_msg::RenderSource,
                 dsp_msg::SetSendGate, dsp_msg::BeginTurn, dsp_msg::EndTurn, dsp_msg::BargeInReleased,
                 dsp_msg::SetWebviewPath, dsp_msg::WebviewPcm, dsp_msg::Stop>;

// Shared with the engine's holder. Each group has its own lock, held only while the processing
// thread writes it; readers take a copy under the same lock.
struct DspShared {
    struct Stats {
        std::uint64_t frames = 0;
        std::uint64_t speaking_frames = 0;  // frames processed while speech was on
        double energy_out_sum = 0;          // sum of the mean squares of processed frames
        std::uint64_t chunks_sent = 0;      // MicFrame chunks produced by frame processing
        double energy_in_sum = 0;           // the same before processing
        float rms_out_max = 0;
        float rms_out_min = 0;  // set from the first frame
        std::uint32_t speech_starts = 0;
        float rms_in_max = 0;
    };
    struct Status {
        float echo_attenuation_db = 0;  // 0 without an estimate
        std::uint32_t barge_in_releases = 0;
        std::uint8_t mode = 1;  // the current echo risk
        bool half_duplex = false;
        bool device_aec = false;
        bool raw = false;
    };

    std::mutex stats_mu;
    Stats stats;
    std::mutex status_mu;
    Status status;
    // The last 3 s of processed audio (absent until the chain is built).
    std::mutex recent_mu;
    std::optional<std::vector<std::int16_t>> recent;
    std::uint64_t recent_index = 0;
    std::uint64_t recent_fill = 0;

    std::atomic<std::uint64_t> frames_dropped{0};  // MicFrames dropped because the frame queue was full
    std::atomic<std::uint64_t> frames_timed{0};
    std::atomic<std::uint64_t> process_ns_total{0};
    std::atomic<std::uint64_t> process_ns_max{0};
    std::atomic<float> level{0};  // microphone level 0..1 of the last frame

    [[nodiscard]] Stats stats_copy() {
        std::lock_guard lock(stats_mu);
        return stats;
    }
    [[nodiscard]] Status status_copy() {
        std::lock_guard lock(status_mu);
        return status;
    }
};

inline constexpr std::size_t kFrameQueueCapacity = 64;
inline constexpr std::uint32_t kCaptureWakeCapacity = 4;

// How an event travels: frames are lossy under back-pressure; the end-of-turn marker is kept in
// order behind them and never lost; everything else goes to the event queue at once.
enum class Delivery : std::uint8_t { Frame = 0, EndOfTurn = 1, Other = 2 };

struct ClassedEvent {
    AudioEvent event;
    Delivery delivery;
};

class EventDelivery {
  public:
    EventDelivery(rt::Sender<AudioEvent> frames, rt::Sender<AudioEvent> events,
                  std::shared_ptr<DspShared> shared);
    // Hands on the events of one wake-up in the order they arose, then clears the list.
    void deliver(std::vector<ClassedEvent>& batch);
    // Retries the end-of-turn backlog (also done by deliver).
    void retry_backlog();
    [[nodiscard]] std::size_t backlog() const { return backlog_.size(); }

  private:
    rt::Sender<AudioEvent> frames_;
    rt::Sender<AudioEvent> events_;
    std::shared_ptr<DspShared> shared_;
    std::deque<AudioEvent> backlog_;
};

// Everything the processing thread is given.
struct DspContext {
    DspConfig config;
    std::shared_ptr<PlaybackShared> playback;
    std::shared_ptr<DspShared> shared;
    rt::Receiver<DspMsg> messages;             // ends with Stop, or closes when the control thread is gone
    std::shared_ptr<WakeTokens> capture_wake;  // the capture thread's tokens
    std::shared_ptr<Wakeup> wake;              // rung by every message and every capture token
    EventDelivery delivery;
};

using DspRunner = std::move_only_function<void(DspContext)>;

}  // namespace mrm::voice::audio
