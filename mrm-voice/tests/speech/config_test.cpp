// Engine configuration from the settings.
#include <gtest/gtest.h>

#include "mrm/voice/speech/config.hpp"

namespace dg = mrm::voice::speech;
namespace st = mrm::types::settings;

namespace {
// Built from default settings; the tests below look for its key and base address in the finished
// configurations.
dg::DeepgramEndpoint endpoint() {
    return dg::DeepgramEndpoint::for_region(dg::Settings{}, mrm::net::SecretString("key"), std::nullopt);
}
}  // namespace

// Patience becomes the end-of-turn threshold, held between 0.6 and 0.9, and the timeout runs from
// 5000 to 7000 ms: 0.8 gives 6000, while 0.5 gives 0.6 and 5000. Push-to-talk or manual detection
// alone is enough to override both with 1.0 and 30000.
TEST(Config, TurnTuningFromSettings) {
    struct Case {
        st::InputMode mode;
        st::TurnDetection detection;
        float patience;
        float eot;
        std::uint32_t timeout;
        bool manual;
    } cases[] = {
        {st::InputMode::Handsfree, st::TurnDetection::Smart, 0.7f, 0.7f, 5000, false},
        {st::InputMode::Handsfree, st::TurnDetection::Smart, 0.9f, 0.9f, 7000, false},
        {st::InputMode::Handsfree, st::TurnDetection::Smart, 0.8f, 0.8f, 6000, false},
        {st::InputMode::Handsfree, st::TurnDetection::Smart, 0.5f, 0.6f, 5000, false},
        {st::InputMode::Handsfree, st::TurnDetection::Smart, 1.0f, 0.9f, 7000, false},
        {st::InputMode::Ptt, st::TurnDetection::Smart, 0.8f, 1.0f, 30000, true},
        {st::InputMode::Handsfree, st::TurnDetection::Manual, 0.8f, 1.0f, 30000, true},
    };
    const std::vector<std::string> terms = {"Kiro"};
    for (const auto& c : cases) {
        dg::Settings s;
        s.input.mode = c.mode;
        s.turn.detection = c.detection;
        s.turn.patience = c.patience;
        auto t = dg::turn_tuning_from_settings(s, terms);
        EXPECT_FLOAT_EQ(t.eot_threshold, c.eot) << c.patience;
        EXPECT_EQ(t.eot_timeout_ms, c.timeout) << c.patience;
        EXPECT_EQ(t.manual_turns, c.manual);
        // The tuning drops the eager threshold for manual turns, whereas the full configuration
        // checked below keeps 0.5 in either mode.
        EXPECT_EQ(t.eager_eot_threshold, c.manual ? std::nullopt : std::optional(0.5f));
        EXPECT_EQ(t.keyterms, terms);
        // The time is passed in rather than read from a clock, which lets the test compare
        // built_at exactly.
        auto cfg =
            dg::FluxSttConfig::from_settings(endpoint(), s, terms, dg::SteadyTime(std::chrono::hours(2)));
        EXPECT_EQ(cfg.eager_eot_threshold, 0.5f);  // always present
        EXPECT_EQ(cfg.manual_turns, c.manual);
    }
    dg::Settings off;
    off.deepgram.keyterms = false;
    off.deepgram.mip_opt_out = true;
    // Terms are still passed in here; the setting alone must empty the list.
    EXPECT_TRUE(dg::turn_tuning_from_settings(off, terms).keyterms.empty());
    auto cfg =
        dg::FluxSttConfig::from_settings(endpoint(), off, terms, dg::SteadyTime(std::chrono::hours(2)));
    EXPECT_EQ(cfg.ws_base, "wss://api.deepgram.com");
    EXPECT_EQ(cfg.api_key.expose(), "key");
    EXPECT_TRUE(cfg.mip_opt_out);
    EXPECT_EQ(cfg.built_at, dg::SteadyTime(std::chrono::hours(2)));
    EXPECT_EQ(cfg.timings.silence_fallback, std::chrono::milliseconds(1040));
    EXPECT_EQ(cfg.timings.requeue_keep, std::chrono::milliseconds(1500));
}

// Auto switching matters only to the Auto mode: with it off, Auto settles on Deepgram, while
// OnDevice stays OnDevice either way. Recognition and synthesis must agree on every row.
TEST(Config, FailoverPreferenceAndMeter) {
    struct Case {
        st::EngineMode mode;
        bool auto_switch;
        st::EngineMode pref;
    } cases[] = {{st::EngineMode::Auto, true, st::EngineMode::Auto},
                 {st::EngineMode::Auto, false, st::EngineMode::Deepgram},
                 {st::EngineMode::OnDevice, true, st::EngineMode::OnDevice},
                 {st::EngineMode::OnDevice, false, st::EngineMode::OnDevice},
                 {st::EngineMode::Deepgram, true, st::EngineMode::Deepgram}};
    auto meter = std::make_shared<dg::UsageMeter>();
    auto busy = std::make_shared<std::atomic<bool>>(false);
    for (const auto& c : cases) {
        dg::Settings s;
        s.engine.mode = c.mode;
        s.engine.auto_switch = c.auto_switch;
        EXPECT_EQ(dg::SttFailoverConfig::from_settings(s, {}, busy, meter).preference, c.pref);
        EXPECT_EQ(dg::TtsFailoverConfig::from_settings(s, busy, meter).preference, c.pref);
    }
    dg::Settings s;
    // Compares shared pointers, so it checks that the very same meter is handed on, not an equal
    // copy.
    EXPECT_EQ(dg::SttFailoverConfig::from_settings(s, {}, busy, meter).usage_meter, meter);
    s.cost.meter = false;
    auto stt = dg::SttFailoverConfig::from_settings(s, {}, busy, meter);
    // Turning the meter off in the settings leaves the pointer null even though the caller
    // supplied one, so code using the configuration must check it before use.
    EXPECT_FALSE(stt.usage_meter);
    EXPECT_EQ(stt.busy_flag, busy);
    EXPECT_FALSE(dg::TtsFailoverConfig::from_settings(s, busy, meter).usage_meter);
    // The waits double from 30 s to 120 s and then end at 300 s.
    EXPECT_EQ(stt.policy.reprobe_ms, (std::vector<std::uint64_t>{30'000, 60'000, 120'000, 300'000}));
}

// One voice setting serves both engines. It is trimmed and goes to the engine whose prefix it
// carries, while the other engine gets its default, so " flux-other-en" sets the Flux voice and
// leaves Aura on aura-2-luna-en. The prefix is case-sensitive: "Aura-2-thalia-en" matches neither,
// and both defaults apply.
TEST(Config, SynthesisEnginesAndVoices) {
    struct Case {
        st::TtsEngineChoice engine;
        const char* voice;
        const char* flux;
        const char* aura;
    } cases[] = {
        {st::TtsEngineChoice::Aura2, "  aura-2-thalia-en ", "flux-kit-en", "aura-2-thalia-en"},
        {st::TtsEngineChoice::Aura2, "Aura-2-thalia-en", "flux-kit-en", "aura-2-luna-en"},
        {st::TtsEngineChoice::Flux, "aura-2-luna-en", "flux-kit-en", "aura-2-luna-en"},
        {st::TtsEngineChoice::Flux, " flux-other-en", "flux-other-en", "aura-2-luna-en"},
    };
    for (const auto& c : cases) {
        dg::Settings s;
        s.tts.engine = c.engine;
        s.tts.voice = c.voice;
        s.tts.speed = 1.2f;
        s.deepgram.mip_opt_out = true;
        auto cfg = dg::TtsEngineConfigs::from_settings(endpoint(), s, 44100, {});
        EXPECT_EQ(cfg.flux.voice, c.flux) << c.voice;
        EXPECT_EQ(cfg.aura.voice, c.aura) << c.voice;
        // The single-voice helper has to agree with the full configuration for the selected
        // engine.
        EXPECT_EQ(dg::tts_voice_for_engine(s), c.engine == st::TtsEngineChoice::Flux ? c.flux : c.aura);
        EXPECT_EQ(cfg.selected, c.engine);
        EXPECT_EQ(cfg.flux.sample_rate, 48000u);  // a 44.1 kHz device still gets 48 kHz
        EXPECT_EQ(cfg.aura.sample_rate, 48000u);
        EXPECT_FLOAT_EQ(cfg.aura.speed, 1.2f);
        EXPECT_TRUE(cfg.flux.mip_opt_out);
        EXPECT_EQ(cfg.offline_voice, "");
        // The clock was given no callback, and it must then read 0 rather than call an empty
        // function.
        EXPECT_EQ(cfg.flux.playback_clock.played_ms(), 0u);
        EXPECT_EQ(cfg.flux.timings.rotate_after, std::chrono::seconds(3300));
        EXPECT_EQ(cfg.aura.api_key.expose(), "key");
    }
    // The opposite case to the table: a device rate of 96000 is kept as it is, and a supplied
    // callback is what the playback clock reads.
    dg::Settings s;
    s.tts.offline_voice = "kokoro-af";
    auto cfg = dg::TtsEngineConfigs::from_settings(endpoint(), s, 96000,
                                                   {.played_ms = [] { return std::uint64_t{7}; }});
    EXPECT_EQ(cfg.offline_voice, "kokoro-af");
    EXPECT_EQ(cfg.flux.sample_rate, 96000u);
    EXPECT_EQ(cfg.aura.playback_clock.played_ms(), 7u);
}
