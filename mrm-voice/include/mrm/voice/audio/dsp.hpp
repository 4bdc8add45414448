#pragma once
// The processing chain of the "mrm-dsp" thread: microphone audio converted to 16 kHz, cut into
// 10 ms frames, cleaned by the processing module against the played audio, judged by the
// voice-activity detector and the speech decisions, kept 1.5 s back for a turn that starts in
// the past, and handed on in 80 ms chunks while audio is meant for the speech service.
// Everything it needs is allocated when it is built; a frame allocates nothing but the chunks
// it hands on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mrm/voice/audio/decisions.hpp"
#include "mrm/voice/audio/echo_processor.hpp"
#include "mrm/voice/audio/playback.hpp"
#include "mrm/voice/audio/processing.hpp"
#include "mrm/voice/audio/resample.hpp"
#include "mrm/voice/audio/types.hpp"
#include "mrm/voice/audio/vad.hpp"

namespace mrm::voice::audio {

inline constexpr std::size_t kDspFrame = 160;   // 10 ms at 16 kHz
inline constexpr std::size_t kMicChunk = 1280;  // 80 ms: one MicFrame
inline constexpr std::size_t kPreRoll = 24000;  // 1.5 s kept
inline constexpr std::size_t kReplayed = 4800;  // 300 ms replayed when a turn opens
inline constexpr std::size_t kRecent = 48000;   // 3 s shared with the engine's holder
inline constexpr std::uint32_t kDspRate = 16000;

// Collects 16-bit samples and hands on every full chunk as a MicFrame.
class Framer {
  public:
    Framer() { buf_.reserve(kMicChunk); }
    // `counter`, when given, counts the chunks handed on.
    void push(std::span<const std::int16_t> samples, std::vector<ClassedEvent>& events,
              std::uint64_t* counter = nullptr);
    // Pads a partial chunk with zeros and hands it on; nothing when empty.
    void flush(std::vector<ClassedEvent>& events, std::uint64_t* counter = nullptr);
    void clear() { buf_.clear(); }
    [[nodiscard]] std::size_t pending() const { return buf_.size(); }

  private:
    void emit(std::vector<ClassedEvent>& events, std::uint64_t* counter);
    std::vector<std::int16_t> buf_;
};

// The last 1.5 s of processed audio.
class PreRoll {
  public:
    PreRoll() : ring_(kPreRoll, 0) {}
    void write(std::span<const std::int16_t> samples);
    // The most recent min(n, fill) samples, oldest first, into `out` (replaced).
    void last(std::size_t n, std::vector<std::int16_t>& out) const;
    [[nodiscard]] std::size_t fill() const { return fill_; }
    void clear() { index_ = fill_ = 0; }

  private:
    std::vector<std::int16_t> ring_;
    std::size_t index_ = 0;
    std::size_t fill_ = 0;
};

class DspChain {
  public:
    static constexpr std::uint32_t kNominalLatencyMs = 20;  // per direction, when not measured
    static constexpr std::size_t kRenderEnergyFrames = 16;

    // `vad` null: built by vad::build from the configuration's kind and model.
    DspChain(const DspConfig& config, std::shared_ptr<PlaybackShared> playback,
             std::shared_ptr<DspShared> shared, std::unique_ptr<VoiceActivityDetector> vad = nullptr);

    void attach_capture(std::uint32_t rate, bool raw, bool device_aec, std::uint64_t at_ms,
                        std::uint32_t latency_ms = 0);
    // Speech that was on ends here, at the current position.
    void detach_capture(std::vector<ClassedEvent>& events);
    void attach_render(std::uint32_t rate, bool headphones, std::uint32_t latency_ms = 0);
    void detach_render();

    void push_capture(std::span<const float> samples, std::vector<ClassedEvent>& events);
    void push_render_reference(std::span<const float> samples);
    // Samples the web view recorded: never through the processing module.
    void push_webview(std::span<const std::int16_t> samples, std::vector<ClassedEvent>& events);
    // Processes every complete frame waiting in the input.
    void process_frames(std::vector<ClassedEvent>& events);

    void set_send_gate(bool open, std::vector<ClassedEvent>& events);
    void set_webview(bool on) { webview_ = on; }
    void begin_turn(std::vector<ClassedEvent>& events);
    void end_turn(std::vector<ClassedEvent>& events);
    void barge_in_released(std::vector<ClassedEvent>& events);
    void report_status(std::vector<ClassedEvent>& events, bool force);

    [[nodiscard]] EchoRisk echo_risk() const;
    [[nodiscard]] bool capture_attached() const { return capture_conv_.has_value(); }
    [[nodiscard]] bool render_attached() const { return render_conv_.has_value(); }
    [[nodiscard]] bool has_processor() const { return apm_.has_value(); }
    [[nodiscard]] bool speaking() const { return decider_.speaking(); }
    [[nodiscard]] const ErleTracker& erle() const { return erle_; }
    [[nodiscard]] const VoiceActivityDetector& detector() const { return *vad_; }
    // Set when the configured detector could not be built and the energy-spectral one runs.
    [[nodiscard]] const std::optional<vad::Fallback>& detector_fallback() const { return vad_fallback_; }
    // Frames of silence given to the canceller for an output that rested.
    [[nodiscard]] std::uint64_t rested_render_frames() const { return rested_render_frames_; }
    // The position of the next frame on the engine clock.
    [[nodiscard]] std::uint64_t now_ms() const { return base_ms_ + samples_done_ / 16; }

  private:
    void process_one(std::span<const float, kDspFrame> frame, std::vector<ClassedEvent>& events);
    void rebuild_processor();
    [[nodiscard]] float far_energy() const;

    DspConfig config_;
    std::shared_ptr<PlaybackShared> playback_;
    std::shared_ptr<DspShared> shared_;

    std::optional<RateConverter> capture_conv_;
    std::uint32_t capture_rate_ = 0;
    bool raw_ = false;
    bool device_aec_ = false;
    std::uint32_t capture_latency_ms_ = 0;
    std::uint64_t base_ms_ = 0;
    std::uint64_t samples_done_ = 0;

    std::optional<RateConverter> render_conv_;
    std::uint32_t render_rate_ = 0;
    std::uint32_t render_latency_ms_ = 0;

    std::vector<float> input_;
    std::vector<float> render_input_;
    std::vector<float> scratch_;

    std::optional<EchoProcessor> apm_;
    std::unique_ptr<VoiceActivityDetector> vad_;
    std::optional<vad::Fallback> vad_fallback_;

    std::array<float, kRenderEnergyFrames> render_energy_{};
    std::size_t render_energy_index_ = 0;
    std::uint64_t rested_render_frames_ = 0;

    std::array<float, kDspFrame> processed_{};
    std::array<std::int16_t, kDspFrame> pcm_{};
    std::vector<std::int16_t> replay_;
    PreRoll preroll_;
    Framer framer_;

    bool send_gate_ = false;
    bool turn_open_ = false;
    bool end_pending_ = false;
    std::uint64_t end_not_before_ms_ = 0;
    std::uint64_t end_deadline_ms_ = 0;
    bool webview_ = false;

    SpeechDecider decider_;
    HalfDuplexProbe half_duplex_;
    ErleTracker erle_;
    StatusChanges status_changes_;
    std::uint32_t frames_since_report_ = 0;
};

namespace dsp {

// The body of the processing thread: runs until Stop or a closed message queue. `vad`, when
// given, replaces the configured detector (tests).
void run(DspContext ctx, std::unique_ptr<VoiceActivityDetector> vad = nullptr);
// The processing chain as the engine starts it.
DspRunner runner();

}  // namespace dsp

}  // namespace mrm::voice::audio
