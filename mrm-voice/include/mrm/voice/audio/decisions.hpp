#pragma once
// Speech decisions on the processing thread: the speech probability of every 10 ms frame becomes
// SpeechStarted and SpeechEnded, and speech over playback may pause it (barge-in). How far a
// probability is trusted during playback depends on the echo risk, condensed from the measured
// echo attenuation, half-duplex microphones and barge-ins the voice side released as false.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mrm/voice/audio/playback.hpp"
#include "mrm/voice/audio/processing.hpp"
#include "mrm/voice/audio/types.hpp"

namespace mrm::voice::audio {

enum class EchoRisk : std::uint8_t { Low = 0, Medium = 1, High = 2, Headphones = 3 };

// The start rule during playback, per level.
struct PlaybackThresholds {
    float threshold;
    std::uint32_t start_ms;
    bool may_pause;
};
PlaybackThresholds playback_thresholds(EchoRisk risk);

struct RiskInputs {
    std::uint8_t dsp_mode = 255;  // 0..3 forces the level; 255 = measured
    bool headphones = false;
    bool half_duplex = false;
    std::uint64_t playback_ms = 0;
    std::uint32_t barge_in_releases = 0;
    std::optional<float> attenuation_db;  // the echo-attenuation estimate, when there is one
};
EchoRisk echo_risk(const RiskInputs& in);

class SpeechDecider {
  public:
    explicit SpeechDecider(const DspConfig& config) : config_(config) {}

    // One frame: `p` its probability, `pos_ms` its start on the engine clock, `mode` the echo
    // risk now. May queue SpeechStarted/SpeechEnded and pause playback.
    void step(float p, std::uint64_t pos_ms, EchoRisk mode, PlaybackShared& playback, DspShared& shared,
              std::vector<ClassedEvent>& events);
    // The capture went away: speech off, both runs cleared. True when speech was on.
    bool force_off();

    void add_playback_ms(std::uint64_t ms) { playback_ms_ += ms; }
    void note_barge_in_release() { ++barge_in_releases_; }
    void set_headphones(bool on) { headphones_ = on; }

    [[nodiscard]] bool speaking() const { return speaking_; }
    [[nodiscard]] std::uint64_t playback_ms() const { return playback_ms_; }
    [[nodiscard]] std::uint32_t barge_in_releases() const { return barge_in_releases_; }
    [[nodiscard]] bool headphones() const { return headphones_; }

  private:
    DspConfig config_;
    bool speaking_ = false;
    std::uint32_t run_ms_ = 0;
    std::uint32_t silence_ms_ = 0;
    std::uint64_t run_start_ms_ = 0;
    float run_peak_ = 0;
    std::uint64_t playback_ms_ = 0;  // never reset
    std::uint32_t barge_in_releases_ = 0;
    bool headphones_ = false;
};

// Watches the native capture for stretches of exact digital silence: a microphone that goes
// silent while the assistant speaks, and never otherwise, is half-duplex.
class HalfDuplexProbe {
  public:
    static constexpr float kStretchMs = 200;

    void observe(std::span<const float> block, std::uint32_t rate, bool playback_active);
    [[nodiscard]] bool half_duplex() const {
        return runs_playback_ >= 2 && runs_playback_ >= 4 * runs_other_;
    }
    void reset() { *this = HalfDuplexProbe{}; }

  private:
    float zero_ms_playback_ = 0;
    float zero_ms_other_ = 0;
    std::uint32_t runs_playback_ = 0;
    std::uint32_t runs_other_ = 0;
    bool counted_playback_ = false;
    bool counted_other_ = false;
};

// Estimates how much the processing module attenuates echo: over one-second windows, the level
// of the input against the output on frames where playback is loud and nobody speaks. A window in
// which someone spoke, or the one after it, gives no estimate: the edges of a voice (its first
// frames before it counts as speech, its tail) pass the canceller whole and would read as echo
// left uncancelled.
class ErleTracker {
  public:
    static constexpr std::uint32_t kWindowFrames = 100;
    static constexpr std::uint32_t kMinEchoFrames = 50;

    // True when this frame closed a window with an estimate. `speaking`: the frame sounds like a voice.
    bool update(double mean_in, double mean_out, double far, bool speaking);
    void reset() { *this = ErleTracker{}; }

    [[nodiscard]] bool has_estimate() const { return has_estimate_; }
    [[nodiscard]] float estimate_db() const { return estimate_db_; }
    [[nodiscard]] std::uint32_t estimates() const { return estimates_; }
    [[nodiscard]] std::optional<float> estimate() const {
        return has_estimate_ ? std::optional<float>(estimate_db_) : std::nullopt;
    }

  private:
    bool noise_ready_ = false;
    float noise_floor_db_ = 0;
    bool has_estimate_ = false;
    float estimate_db_ = 0;
    double sum_in_ = 0;
    double sum_out_ = 0;
    std::uint32_t window_frames_ = 0;
    std::uint32_t echo_frames_ = 0;
    std::uint32_t estimates_ = 0;
    bool voiced_ = false;       // in the window under way
    bool voiced_last_ = false;  // in the window before it
};

// Decides when a status report becomes an event: the first one, a change of mode, of the
// half-duplex judgement or of whether any estimate exists, or a forced report.
class StatusChanges {
  public:
    bool should_send(const event::DspStatus& status, bool any_estimate, bool force);

  private:
    std::uint8_t last_half_duplex_ = 2;  // 2: nothing reported yet
    std::uint8_t last_mode_ = 0;
    bool last_had_estimate_ = false;
};

}  // namespace mrm::voice::audio
