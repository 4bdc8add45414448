#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mrm/voice/audio/decisions.hpp"

namespace mrm::voice::audio {
namespace {

// Drives a decider frame by frame and writes what it did as a readable timeline.
struct Timeline {
    explicit Timeline(DspConfig cfg = {}) : config(cfg), decider(cfg) {}
    DspConfig config;
    SpeechDecider decider;
    PlaybackShared playback;
    DspShared shared;
    std::uint64_t pos = 1000;
    std::vector<std::string> log;

    Timeline& frames(int n, float p, EchoRisk mode = EchoRisk::Medium) {
        for (int i = 0; i < n; ++i) {
            std::vector<ClassedEvent> events;
            decider.step(p, pos, mode, playback, shared, events);
            for (auto& e : events) {
                EXPECT_EQ(e.delivery, Delivery::Other);
                if (auto* s = std::get_if<event::SpeechStarted>(&e.event))
                    log.push_back(fmt::format("{} started at {} peak {:.2f}", pos, s->at_ms, s->peak));
                else if (auto* s = std::get_if<event::SpeechEnded>(&e.event))
                    log.push_back(fmt::format("{} ended at {}", pos, s->at_ms));
            }
            pos += 10;
        }
        return *this;
    }
    void play() { playback.store_state(PlaybackState::Playing); }
};

using Lines = std::vector<std::string>;

TEST(SpeechDecisions, StartNeedsTheFullRunOutsidePlayback) {
    Timeline t;
    t.frames(9, 0.5f).frames(1, 0.4f);
    EXPECT_TRUE(t.log.empty());
    t.frames(3, 0.5f).frames(1, 0.9f).frames(6, 0.5f);
    // Ten frames from 1100: the start is the first of them, the peak the largest among them.
    EXPECT_EQ(t.log, (Lines{"1190 started at 1100 peak 0.90"}));
    EXPECT_EQ(t.shared.stats_copy().speech_starts, 1u);
    EXPECT_TRUE(t.decider.speaking());
}

TEST(SpeechDecisions, EndNeedsThreeHundredMillisecondsBelowTheEndThreshold) {
    Timeline t;
    t.frames(10, 0.6f);
    t.frames(20, 0.29f).frames(1, 0.31f);  // 0.31 is above 0.5 - 0.2: the silence starts over
    t.frames(29, 0.29f);
    EXPECT_TRUE(t.decider.speaking());
    t.frames(1, 0.29f);
    EXPECT_EQ(t.log, (Lines{"1090 started at 1000 peak 0.60", "1600 ended at 1310"}));
    EXPECT_FALSE(t.decider.speaking());
    // A new start needs a new full run.
    t.frames(9, 0.6f);
    EXPECT_EQ(t.log.size(), 2u);
}

TEST(SpeechDecisions, PlaybackThresholdsFollowTheEchoRisk) {
    struct Case {
        EchoRisk mode;
        float p;
        int frames_to_start;  // 0: never starts
        bool pauses;
    };
    const Case cases[] = {
        {EchoRisk::Low, 0.70f, 12, true},        {EchoRisk::Low, 0.69f, 0, false},
        {EchoRisk::Medium, 0.85f, 25, true},     {EchoRisk::Medium, 0.80f, 0, false},
        {EchoRisk::High, 0.90f, 25, false},  // reported, but playback goes on
        {EchoRisk::Headphones, 0.50f, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mode {} p {}", static_cast<int>(c.mode), c.p));
        Timeline t;
        t.play();
        t.frames(c.frames_to_start ? c.frames_to_start - 1 : 40, c.p, c.mode);
        if (c.frames_to_start == 0) {
            EXPECT_TRUE(t.log.empty());
            continue;
        }
        EXPECT_TRUE(t.log.empty());
        t.frames(1, c.p, c.mode);
        ASSERT_EQ(t.log.size(), 1u);
        EXPECT_EQ(t.playback.load_state(), c.pauses ? PlaybackState::Pausing : PlaybackState::Playing);
        EXPECT_EQ(t.playback.barge_in_paused.load(), c.pauses);
    }
}

TEST(SpeechDecisions, BargeInPausesOnlyWhatIsPlayingAndOnlyWhenAllowed) {
    {
        DspConfig cfg;
        cfg.barge_in_pause = false;
        Timeline t(cfg);
        t.play();
        t.frames(12, 0.9f, EchoRisk::Low);
        EXPECT_EQ(t.log.size(), 1u);
        EXPECT_EQ(t.playback.load_state(), PlaybackState::Playing);
    }
    {
        // Cutting counts as playback for the thresholds, but only Playing is paused.
        Timeline t;
        t.playback.store_state(PlaybackState::Cutting);
        t.frames(12, 0.9f, EchoRisk::Low);
        EXPECT_EQ(t.log.size(), 1u);
        EXPECT_EQ(t.playback.load_state(), PlaybackState::Cutting);
        EXPECT_FALSE(t.playback.barge_in_paused.load());
    }
    {
        // Paused is not playback: the configured thresholds apply.
        Timeline t;
        t.playback.store_state(PlaybackState::Paused);
        t.frames(10, 0.5f, EchoRisk::High);
        EXPECT_EQ(t.log.size(), 1u);
    }
}

TEST(SpeechDecisions, CaptureLossForcesSpeechOff) {
    Timeline t;
    t.frames(10, 0.9f);
    EXPECT_TRUE(t.decider.force_off());
    EXPECT_FALSE(t.decider.force_off());
    t.frames(9, 0.9f);
    EXPECT_EQ(t.log.size(), 1u);  // the run starts over
}

TEST(EchoRisk, Levels) {
    struct Case {
        std::string what;
        RiskInputs in;
        EchoRisk want;
    };
    const Case cases[] = {
        {"no estimate yet", {}, EchoRisk::Medium},
        {"forced headphones", {.dsp_mode = 3, .attenuation_db = 40.0f}, EchoRisk::Headphones},
        {"forced low over half duplex",
         {.dsp_mode = 0, .half_duplex = true, .attenuation_db = std::nullopt},
         EchoRisk::Low},
        {"headphones",
         {.headphones = true, .half_duplex = true, .attenuation_db = std::nullopt},
         EchoRisk::Headphones},
        {"half duplex", {.half_duplex = true, .attenuation_db = 40.0f}, EchoRisk::High},
        {"good cancellation", {.attenuation_db = 25.0f}, EchoRisk::Low},
        {"middling cancellation", {.attenuation_db = 24.9f}, EchoRisk::Medium},
        {"poor cancellation", {.attenuation_db = 9.9f}, EchoRisk::High},
        {"two releases after 45 s",
         {.playback_ms = 45000, .barge_in_releases = 2, .attenuation_db = 30.0f},
         EchoRisk::Medium},
        {"one release after 90 s",
         {.playback_ms = 90000, .barge_in_releases = 1, .attenuation_db = 30.0f},
         EchoRisk::Low},
        {"many releases before 30 s",
         {.playback_ms = 29999, .barge_in_releases = 9, .attenuation_db = 30.0f},
         EchoRisk::Low},
        {"frequent releases, no estimate",
         {.playback_ms = 60000, .barge_in_releases = 2, .attenuation_db = std::nullopt},
         EchoRisk::High},
    };
    for (const auto& c : cases) EXPECT_EQ(echo_risk(c.in), c.want) << c.what;
}

TEST(HalfDuplexProbe, SilentOnlyDuringPlaybackMakesTheDeviceHalfDuplex) {
    const std::vector<float> zeros(4800, 0.0f);  // 100 ms at 48 kHz
    std::vector<float> sound(480, 0.0f);
    sound[3] = 1e-6f;
    HalfDuplexProbe probe;
    auto stretch = [&](int blocks, bool playing) {
        for (int i = 0; i < blocks; ++i) probe.observe(zeros, 48000, playing);
        probe.observe(sound, 48000, playing);
    };
    stretch(3, true);  // 300 ms: counted once
    EXPECT_FALSE(probe.half_duplex());
    stretch(1, true);  // 100 ms: too short
    EXPECT_FALSE(probe.half_duplex());
    stretch(2, true);
    EXPECT_TRUE(probe.half_duplex());

    // Silence outside playback too: a muted microphone, not a half-duplex one.
    stretch(2, false);
    EXPECT_FALSE(probe.half_duplex());  // 2 < 4 × 1
    for (int i = 0; i < 6; ++i) stretch(2, true);
    EXPECT_TRUE(probe.half_duplex());  // 8 >= 4 × 1

    // A NaN is not silence.
    probe.reset();
    std::vector<float> nan_block(4800, 0.0f);
    nan_block[100] = std::numeric_limits<float>::quiet_NaN();
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 3; ++i) probe.observe(nan_block, 48000, true);
    EXPECT_FALSE(probe.half_duplex());
}

TEST(ErleTracker, WindowsOfEchoFramesGiveTheAttenuation) {
    ErleTracker erle;
    const double quiet = 1e-8;  // -80 dB: nothing plays
    // A second of room noise at -70 dB sets the floor.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(erle.update(1e-7, 1e-7, quiet, false));
    EXPECT_FALSE(erle.has_estimate());
    // Echo at -30 dB in, -55 dB out: 25 dB.
    bool produced = false;
    for (int i = 0; i < 100; ++i) produced = erle.update(1e-3, std::pow(10.0, -5.5), 1e-2, false);
    EXPECT_TRUE(produced);
    ASSERT_TRUE(erle.has_estimate());
    EXPECT_NEAR(erle.estimate_db(), 25.0f, 1e-3f);
    // The next window of 45 dB moves the estimate a fifth of the way.
    for (int i = 0; i < 100; ++i) erle.update(1e-3, std::pow(10.0, -7.5), 1e-2, false);
    EXPECT_NEAR(erle.estimate_db(), 29.0f, 1e-3f);
    EXPECT_EQ(erle.estimates(), 2u);

    // Fewer than 50 echo frames (speech over the echo, or quiet playback): no new estimate.
    for (int i = 0; i < 100; ++i) erle.update(1e-3, 1e-3, 1e-2, i >= 40);
    for (int i = 0; i < 100; ++i)
        erle.update(1e-3, 1e-3, i < 60 ? 1e-5 : 1e-2, false);  // -50 dB far: no echo
    EXPECT_EQ(erle.estimates(), 2u);
    EXPECT_NEAR(erle.estimate_db(), 29.0f, 1e-3f);
}

// The user talks over the echo: the first frames of the voice, before it counts as speech, and its
// tail pass the canceller whole (in = out). A window that holds a voice, and the one after it, give
// no estimate, so barge-ins never wear the estimate down until the echo risk turns high.
TEST(ErleTracker, TheEdgesOfAVoiceAreNeverTakenForEchoLeftUncancelled) {
    ErleTracker erle;
    for (int i = 0; i < 100; ++i) erle.update(1e-3, std::pow(10.0, -6.0), 1e-2, false);  // 30 dB
    ASSERT_NEAR(erle.estimate_db(), 30.0f, 1e-3f);
    for (int round = 0; round < 10; ++round) {
        // 88 frames of echo, then a voice: 4 frames of onset not yet speech, then speech.
        for (int i = 0; i < 100; ++i)
            erle.update(i < 88 ? 1e-3 : 1e-2, i < 88 ? std::pow(10.0, -6.0) : 1e-2, 1e-2, i >= 92);
        // Its tail in the next window: the voice fades, unattenuated, nobody "speaks" any more.
        for (int i = 0; i < 100; ++i)
            erle.update(i < 6 ? 1e-2 : 1e-3, i < 6 ? 1e-2 : std::pow(10.0, -6.0), 1e-2, i < 2);
        // Two windows of echo alone: the first follows a voice and waits, the second counts.
        for (int i = 0; i < 200; ++i) erle.update(1e-3, std::pow(10.0, -6.0), 1e-2, false);
    }
    EXPECT_NEAR(erle.estimate_db(), 30.0f, 1e-3f) << "only the windows of echo alone count";
    EXPECT_EQ(erle.estimates(), 11u);
}

TEST(ErleTracker, EchoWithinThreeDecibelsOfTheRoomCountsAsThirty) {
    ErleTracker erle;
    for (int i = 0; i < 100; ++i) erle.update(1e-4, 1e-4, 1e-9, false);      // -40 dB room
    for (int i = 0; i < 100; ++i) erle.update(1.5e-4, 1.4e-4, 1e-2, false);  // -38.2 dB in, nothing removed
    ASSERT_TRUE(erle.has_estimate());
    EXPECT_EQ(erle.estimate_db(), 30.0f);
    erle.reset();
    EXPECT_FALSE(erle.has_estimate());
    EXPECT_EQ(erle.estimates(), 0u);
}

TEST(StatusChanges, FirstForcedAndChangedReportsAreSent) {
    StatusChanges sc;
    event::DspStatus s{.mode = 1};
    EXPECT_TRUE(sc.should_send(s, false, false));  // nothing reported yet
    EXPECT_FALSE(sc.should_send(s, false, false));
    EXPECT_TRUE(sc.should_send(s, false, true));  // forced
    s.echo_attenuation_db = 12;
    EXPECT_TRUE(sc.should_send(s, true, false));  // the first estimate
    s.echo_attenuation_db = 14;
    EXPECT_FALSE(sc.should_send(s, true, false));  // the value alone is no change
    s.mode = 0;
    EXPECT_TRUE(sc.should_send(s, true, false));
    s.half_duplex = true;
    EXPECT_TRUE(sc.should_send(s, true, false));
    s.barge_in_releases = 3;
    EXPECT_FALSE(sc.should_send(s, true, false));
}

}  // namespace
}  // namespace mrm::voice::audio
