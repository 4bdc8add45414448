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
};

namespace dsp_msg {
struct CaptureSource {
    std::uint64_t at_ms = 0;  // ms since the engine started
    RingConsumer<float> consumer;
    std::uint32_t rate = 0;
    bool raw = false;
    bool device_aec = false;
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

// Shared with the engine's holder. The processing chain adds its statistics and status here.
struct DspShared {
    std::atomic<std::uint64_t> frames_dropped{0};  // MicFrames dropped because the frame queue was full
    std::atomic<float> level{0};                   // microphone level 0..1 of the last frame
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
