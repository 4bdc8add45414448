/*
 * Turns the user's settings into the configurations of the speech-to-text and text-to-speech
 * engines and of the failover layers above them. Turn detection values come from one function,
 * used by both the failover and the Flux recognizer configuration, and the engine mode for both
 * failover sides comes from another, so the two cannot drift apart. The Flux and Aura voices are
 * filled in together whichever engine is selected, with a stored voice used where its prefix fits
 * the engine.
 */
#include "mrm/voice/speech/config.hpp"

#include <algorithm>
#include <cmath>

#include <mrm/json/value.hpp>

namespace mrm::voice::speech {

using types::settings::TurnDetection;

// Automatic turn ends need both hands-free input and smart detection. Any other combination gives
// manual turns, with the threshold at 1.0 and a 30 second timeout.
TurnTuning turn_tuning_from_settings(const Settings& s, std::span<const std::string> keyterms) {
    TurnTuning t;
    if (s.input.mode == types::settings::InputMode::Handsfree && s.turn.detection == TurnDetection::Smart) {
        // Patience is held between 0.6 and 0.9, so 0.3 becomes 0.6. A NaN also becomes 0.6,
        // because std::max keeps its first argument when the comparison is false.
        t.eot_threshold = std::min(0.9f, std::max(0.6f, s.turn.patience));
        // Thresholds above 0.7 stretch the timeout from 5000 ms towards 7000 ms. A threshold of
        // 0.8 gives 0.1 / 0.2 * 2000 = 1000, so 6000 ms in total; 0.7 and below stay at 5000.
        // Rounding absorbs the float error of the division.
        const float extra = std::max(t.eot_threshold - 0.7f, 0.0f) / 0.2f * 2000.0f;
        t.eot_timeout_ms = 5000 + static_cast<std::uint32_t>(std::round(extra));
        t.eager_eot_threshold = 0.5f;
        t.manual_turns = false;
    } else {
        t.eot_threshold = 1.0f;
        t.eot_timeout_ms = 30000;
        t.manual_turns = true;
    }
    if (s.deepgram.keyterms) t.keyterms.assign(keyterms.begin(), keyterms.end());
    return t;
}

// Auto with switching turned off means the cloud engine alone, so it is reported as Deepgram. The
// other modes pass through unchanged.
EngineMode failover_preference(const Settings& s) noexcept {
    if (s.engine.mode == EngineMode::Auto && !s.engine.auto_switch) return EngineMode::Deepgram;
    return s.engine.mode;
}

SttFailoverConfig SttFailoverConfig::from_settings(const Settings& s, std::span<const std::string> keyterms,
                                                   BusyFlag busy, std::shared_ptr<UsageMeter> meter) {
    SttFailoverConfig c;
    c.turn = turn_tuning_from_settings(s, keyterms);
    c.busy_flag = std::move(busy);
    // With metering off the pointer stays null, which the speech-to-text failover task checks
    // before it counts.
    if (s.cost.meter) c.usage_meter = std::move(meter);
    c.preference = failover_preference(s);
    return c;
}

TtsFailoverConfig TtsFailoverConfig::from_settings(const Settings& s, BusyFlag busy,
                                                   std::shared_ptr<UsageMeter> meter) {
    TtsFailoverConfig c;
    c.busy_flag = std::move(busy);
    if (s.cost.meter) c.usage_meter = std::move(meter);
    c.preference = failover_preference(s);
    return c;
}

FluxSttConfig FluxSttConfig::from_settings(const DeepgramEndpoint& ep, const Settings& s,
                                           std::span<const std::string> keyterms, SteadyTime now) {
    const TurnTuning t = turn_tuning_from_settings(s, keyterms);
    FluxSttConfig c;
    c.ws_base = ep.ws_base();
    c.http_base = ep.http_base();
    c.api_key = ep.api_key();
    c.keyterms = t.keyterms;
    // A tuning without an eager threshold gets 0.5, the same value the smart branch sets, so this
    // field holds a number either way.
    c.eager_eot_threshold = t.eager_eot_threshold.value_or(0.5f);
    c.eot_threshold = t.eot_threshold;
    c.eot_timeout_ms = t.eot_timeout_ms;
    c.mip_opt_out = s.deepgram.mip_opt_out;
    c.built_at = now;
    c.manual_turns = t.manual_turns;
    return c;
}

// The values are positional and must follow the field order of TurnTuning. The eager threshold is
// filled in here even if the tuning this configuration was built from had none.
TurnTuning FluxSttConfig::tuning() const {
    return TurnTuning{keyterms, eager_eot_threshold, eot_threshold, eot_timeout_ms, manual_turns};
}

// A voice whose prefix does not belong to the selected engine is replaced by that engine's
// default, so a leftover "aura-" voice is not sent to Flux after the user switches. Engines other
// than Aura2 are treated as Flux here.
std::string tts_voice_for_engine(const Settings& s) {
    const std::string_view v = json::trim_white_space(s.tts.voice);
    if (s.tts.engine == TtsEngineChoice::Aura2)
        return v.starts_with("aura-") ? std::string(v) : std::string(kAuraDefaultVoice);
    return v.starts_with("flux-") ? std::string(v) : std::string(kFluxDefaultVoice);
}

FluxTtsConfig FluxTtsConfig::from_settings(const DeepgramEndpoint& ep, const Settings& s,
                                           std::uint32_t sample_rate, PlaybackClock clock) {
    FluxTtsConfig c;
    c.ws_base = ep.ws_base();
    c.http_base = ep.http_base();
    c.api_key = ep.api_key();
    // When another engine is selected the stored voice was chosen for that one, so Flux falls back
    // to its default instead of reading it.
    c.voice =
        s.tts.engine == TtsEngineChoice::Flux ? tts_voice_for_engine(s) : std::string(kFluxDefaultVoice);
    c.sample_rate = sample_rate;
    c.speed = s.tts.speed;
    c.mip_opt_out = s.deepgram.mip_opt_out;
    c.playback_clock = std::move(clock);
    return c;
}

AuraConfig AuraConfig::from_settings(const DeepgramEndpoint& ep, const Settings& s, std::uint32_t sample_rate,
                                     PlaybackClock clock) {
    AuraConfig c;
    c.ws_base = ep.ws_base();
    c.http_base = ep.http_base();
    c.api_key = ep.api_key();
    c.voice =
        s.tts.engine == TtsEngineChoice::Aura2 ? tts_voice_for_engine(s) : std::string(kAuraDefaultVoice);
    c.sample_rate = sample_rate;
    c.speed = s.tts.speed;
    c.mip_opt_out = s.deepgram.mip_opt_out;
    c.playback_clock = std::move(clock);
    return c;
}

TtsEngineConfigs TtsEngineConfigs::from_settings(const DeepgramEndpoint& ep, const Settings& s,
                                                 std::uint32_t output_rate, PlaybackClock clock) {
    // Both engines get the same rate, raised to kMinOutputRate when the output device runs lower.
    const std::uint32_t rate = std::max(output_rate, kMinOutputRate);
    TtsEngineConfigs c;
    c.flux = FluxTtsConfig::from_settings(ep, s, rate, clock);
    c.aura = AuraConfig::from_settings(ep, s, rate, clock);
    c.offline_voice = s.tts.offline_voice.value_or("");
    c.selected = s.tts.engine;
    return c;
}

}  // namespace mrm::voice::speech
