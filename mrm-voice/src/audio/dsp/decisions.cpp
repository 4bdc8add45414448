/*
 * Turns measurements of single frames and blocks into decisions: whether someone is speaking, how
 * likely echo is to pass for speech, and whether a status change is worth an event. The
 * half-duplex probe and the attenuation tracker supply inputs to echo_risk, and the resulting risk
 * sets how strict SpeechDecider is while playback is audible. The classes keep plain state without
 * locks, so each object must be used by one thread at a time. Durations are counted in calls, with
 * SpeechDecider taking each step as 10 ms.
 */
#include "mrm/voice/audio/decisions.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <mrm/log/log.hpp>

namespace mrm::voice::audio {

namespace {
// Built on first use, so it does not depend on the order in which globals are initialized.
const log::Logger& lg() {
    static const log::Logger l("mrm_voice::audio");
    return l;
}
}  // namespace

PlaybackThresholds playback_thresholds(EchoRisk risk) {
    switch (risk) {
        case EchoRisk::Low:
            return {0.70f, 120, true};
        case EchoRisk::Medium:
            return {0.85f, 250, true};
        case EchoRisk::High:
            return {0.85f, 250, false};
        case EchoRisk::Headphones:
            return {0.50f, 100, true};
    }
    // Reached only by a value outside the enumeration, which gets the same strict settings as
    // High.
    return {0.85f, 250, false};
}

// The first match wins: a fixed mode, then headphones, then half duplex, then the measurements. A
// dsp_mode of 255 means automatic, and values from 4 to 254 count as 3.
EchoRisk echo_risk(const RiskInputs& in) {
    if (in.dsp_mode != 255) return static_cast<EchoRisk>(std::min<std::uint8_t>(in.dsp_mode, 3));
    if (in.headphones) return EchoRisk::Headphones;
    if (in.half_duplex) return EchoRisk::High;
    // More than one released barge-in per minute of playback, once half a minute was heard.
    const double minutes = static_cast<double>(in.playback_ms) / 60000.0;
    // The half-minute minimum also keeps the division away from zero. Three releases in 120000 ms
    // are 1.5 per minute, so frequent; even a good 28 dB then gives Medium instead of Low.
    const bool frequent = minutes >= 0.5 && static_cast<double>(in.barge_in_releases) / minutes > 1.0;
    if (in.attenuation_db && *in.attenuation_db >= 25.0f) return frequent ? EchoRisk::Medium : EchoRisk::Low;
    if (in.attenuation_db && *in.attenuation_db < 10.0f) return EchoRisk::High;
    // Reached with no estimate yet, or one from 10 up to 25 dB.
    return frequent ? EchoRisk::High : EchoRisk::Medium;
}

// Call once per 10 ms frame, in order. Starting needs an unbroken run at or above the threshold,
// ending an unbroken stretch below a lower one. The threshold is chosen again for each frame, so
// playback starting midway applies at once.
void SpeechDecider::step(float p, std::uint64_t pos_ms, EchoRisk mode, PlaybackShared& playback,
                         DspShared& shared, std::vector<ClassedEvent>& events) {
    const bool playing = playback.audible();
    const PlaybackThresholds during = playback_thresholds(mode);
    const float thr = playing ? during.threshold : config_.speech_threshold;
    const std::uint32_t start = playing ? during.start_ms : config_.speech_start_ms;

    if (speaking_) {
        // Lower than the start threshold so that a wavering probability does not end speech: 0.85
        // to start means below 0.65 to end, and the limit never drops under 0.2.
        const float end_thr = std::max(thr - 0.2f, 0.2f);
        if (p < end_thr) {
            silence_ms_ += 10;
            // With 500 ms of silence reached at position 5000, the end is dated 5000 + 10 - 500 =
            // 4510, the start of the first silent frame.
            if (silence_ms_ >= config_.speech_end_ms) {
                // The end is placed at the first silent frame.
                const std::uint64_t at = pos_ms + 10 >= silence_ms_ ? pos_ms + 10 - silence_ms_ : 0;
                speaking_ = false;
                run_ms_ = 0;
                silence_ms_ = 0;
                events.push_back({event::SpeechEnded{at}, Delivery::Other});
            }
        } else {
            silence_ms_ = 0;
        }
        return;
    }

    if (p < thr) {
        run_ms_ = 0;
        return;
    }
    // The start is remembered here so that SpeechStarted carries the time of the first voiced
    // frame, not of the later one that confirmed it.
    if (run_ms_ == 0) {
        run_start_ms_ = pos_ms;
        run_peak_ = 0;
    }
    run_ms_ += 10;
    run_peak_ = std::max(run_peak_, p);
    // With a start time of 120 ms, the twelfth frame in a row gets past this line.
    if (run_ms_ < start) return;

    speaking_ = true;
    silence_ms_ = 0;
    bool paused = false;
    if (playing && mode != EchoRisk::High && config_.barge_in_pause) {
        // Only a change from Playing counts, so playback in another state is left alone and the
        // flag marks a pause made here.
        paused = playback.swap_state(PlaybackState::Playing, PlaybackState::Pausing);
        if (paused) playback.barge_in_paused.store(true, std::memory_order_release);
    }
    // A timing mark (the end-to-end run measures barge-in from it), and why sound alone did not
    // pause: a high echo risk, or pausing on sound switched off.
    if (playing)
        lg().debug("voice onset during playback", log::kv("paused", paused),
                   log::kv("echo_risk", static_cast<int>(mode)),
                   log::kv("barge_in_pause", config_.barge_in_pause), log::kv("probability", run_peak_));
    {
        std::lock_guard lock(shared.stats_mu);
        ++shared.stats.speech_starts;
    }
    events.push_back({event::SpeechStarted{run_start_ms_, run_peak_}, Delivery::Other});
}

// Also drops a run not yet long enough to be speech. The result tells the caller whether a
// SpeechEnded is owed.
bool SpeechDecider::force_off() {
    const bool was = speaking_;
    speaking_ = false;
    run_ms_ = 0;
    silence_ms_ = 0;
    run_peak_ = 0;
    return was;
}

void HalfDuplexProbe::observe(std::span<const float> block, std::uint32_t rate, bool playback_active) {
    // A NaN compares unequal to 0, so it counts as sound.
    const bool silent = !block.empty() && std::ranges::all_of(block, [](float v) { return v == 0.0f; });
    // An empty block lands here as well and breaks a stretch of zeros just as sound does.
    if (!silent) {
        zero_ms_playback_ = zero_ms_other_ = 0;
        counted_playback_ = counted_other_ = false;
        return;
    }
    // 480 samples at 48000 make 10 ms. A rate of 0 is raised to 1 to avoid dividing by zero.
    const float d = static_cast<float>(block.size()) * 1000.0f / static_cast<float>(std::max(rate, 1u));
    if (playback_active) {
        zero_ms_other_ = 0;
        counted_other_ = false;
        zero_ms_playback_ += d;
        // The flag lets a stretch count once, however long it lasts; sound or a change of playback
        // state clears it.
        if (zero_ms_playback_ >= kStretchMs && !counted_playback_) {
            ++runs_playback_;
            counted_playback_ = true;
        }
    } else {
        zero_ms_playback_ = 0;
        counted_playback_ = false;
        zero_ms_other_ += d;
        if (zero_ms_other_ >= kStretchMs && !counted_other_) {
            ++runs_other_;
            counted_other_ = true;
        }
    }
}

namespace {

// Power to decibels: 0.01 gives -20. The lower limit of 1e-12 turns zero into -120 instead of
// minus infinity.
float level_db(double x) {
    return static_cast<float>(10.0 * std::log10(std::max(x, 1e-12)));
}

}  // namespace

// Gathers echo frames over a window of kWindowFrames calls and returns true only when the window
// yields a new estimate. Reference levels from -60 to -40 dB use up window time but add no echo,
// being too faint to measure.
bool ErleTracker::update(double mean_in, double mean_out, double far, bool speaking) {
    const float far_db = level_db(far);
    voiced_ = voiced_ || speaking;
    if (far_db < -60.0f) {
        // Nothing plays: the room's own level, unless someone speaks.
        if (!speaking) {
            const float l = level_db(mean_in);
            if (!noise_ready_) {
                noise_floor_db_ = l;
                noise_ready_ = true;
            } else {
                // Follows the room slowly: a floor of -60 dB and a frame at -50 give -59.8.
                noise_floor_db_ = 0.98f * noise_floor_db_ + 0.02f * l;
            }
        }
        ++window_frames_;
    } else {
        ++window_frames_;
        if (!speaking && far_db > -40.0f) {
            sum_in_ += mean_in;
            sum_out_ += mean_out;
            ++echo_frames_;
        }
    }
    if (window_frames_ < kWindowFrames) return false;

    bool produced = false;
    // Speech spoils the window it falls in and the one after, as a voice would be mistaken for
    // echo left uncancelled.
    if (echo_frames_ >= kMinEchoFrames && !voiced_ && !voiced_last_) {
        const float in_db = level_db(sum_in_ / echo_frames_);
        const float out_db = level_db(sum_out_ / echo_frames_);
        // An echo that never rose 3 dB above the room noise is taken as well cancelled.
        const float value =
            noise_ready_ && in_db < noise_floor_db_ + 3.0f ? 30.0f : std::clamp(in_db - out_db, 0.0f, 60.0f);
        // The first value is taken whole, later ones move the estimate by a fifth: from 10 dB, a
        // window with -20 dB in and -40 dB out gives 20, and the estimate becomes 12.
        estimate_db_ = has_estimate_ ? estimate_db_ + 0.2f * (value - estimate_db_) : value;
        has_estimate_ = true;
        ++estimates_;
        produced = true;
    }
    sum_in_ = sum_out_ = 0;
    window_frames_ = echo_frames_ = 0;
    voiced_last_ = std::exchange(voiced_, false);
    return produced;
}

// The value 2 marks that nothing was sent yet, so the first call always sends. A change in
// attenuation or release count alone does not; it travels with the next event that is sent.
bool StatusChanges::should_send(const event::DspStatus& status, bool any_estimate, bool force) {
    const bool changed = last_half_duplex_ == 2 || status.mode != last_mode_ ||
                         static_cast<std::uint8_t>(status.half_duplex) != last_half_duplex_ ||
                         any_estimate != last_had_estimate_;
    if (!changed && !force) return false;
    last_half_duplex_ = status.half_duplex ? 1 : 0;
    last_mode_ = status.mode;
    last_had_estimate_ = any_estimate;
    return true;
}

}  // namespace mrm::voice::audio
