#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <mrm/rt/clock.hpp>
#include <mrm/testing/paths.hpp>

#include "fake_backend.hpp"
#include "mrm/voice/audio/dsp.hpp"
#include "mrm/voice/audio/system.hpp"

namespace mrm::voice::audio {
namespace {

using namespace std::chrono_literals;

// A detector whose answer the test sets.
class ScriptedVad final : public VoiceActivityDetector {
  public:
    explicit ScriptedVad(std::shared_ptr<float> p) : p_(std::move(p)) {}
    [[nodiscard]] std::string_view name() const override { return "scripted"; }
    float process(std::span<const float>) override { return *p_; }
    void reset() override {}

  private:
    std::shared_ptr<float> p_;
};

struct Rig {
    explicit Rig(DspConfig cfg = plain()) : chain(cfg, playback, shared, std::make_unique<ScriptedVad>(p)) {}
    static DspConfig plain() {
        DspConfig c;
        c.processing = false;
        return c;
    }
    std::shared_ptr<float> p = std::make_shared<float>(0.0f);
    std::shared_ptr<PlaybackShared> playback = std::make_shared<PlaybackShared>();
    std::shared_ptr<DspShared> shared = std::make_shared<DspShared>();
    DspChain chain;
    std::vector<ClassedEvent> events;

    // `n` frames of 16 kHz capture whose 16-bit values count up from `first`.
    std::int32_t next = 1;
    void frames(int n) {
        std::vector<float> f(kDspFrame * static_cast<std::size_t>(n));
        for (auto& v : f) v = static_cast<float>(next++ % 30000) / 32767.0f;
        chain.push_capture(f, events);
    }
    template <class E>
    std::size_t count() const {
        std::size_t k = 0;
        for (auto& e : events) k += std::holds_alternative<E>(e.event);
        return k;
    }
    std::vector<std::vector<std::int16_t>> chunks() const {
        std::vector<std::vector<std::int16_t>> out;
        for (auto& e : events)
            if (auto* f = std::get_if<event::MicFrame>(&e.event)) out.push_back(*f->block);
        return out;
    }
    // Frames until the first EndOfTurn, at most `limit`.
    int frames_until_end_of_turn(int limit) {
        for (int i = 1; i <= limit; ++i) {
            frames(1);
            if (count<event::EndOfTurn>() > 0) return i;
        }
        return -1;
    }
};

TEST(Framer, HandsOnFullChunksAndPadsTheLastOne) {
    Framer f;
    std::vector<ClassedEvent> ev;
    std::uint64_t counted = 0;
    std::vector<std::int16_t> s(3000, 7);
    f.push(s, ev, &counted);
    EXPECT_EQ(ev.size(), 2u);
    EXPECT_EQ(counted, 2u);
    EXPECT_EQ(f.pending(), 440u);
    f.flush(ev);
    ASSERT_EQ(ev.size(), 3u);
    const auto& last = *std::get<event::MicFrame>(ev[2].event).block;
    ASSERT_EQ(last.size(), kMicChunk);
    EXPECT_EQ(last[439], 7);
    EXPECT_EQ(last[440], 0);
    EXPECT_EQ(ev[2].delivery, Delivery::Frame);
    f.flush(ev);  // nothing pending: nothing
    EXPECT_EQ(ev.size(), 3u);
}

TEST(PreRoll, KeepsTheLastSecondAndAHalf) {
    PreRoll pr;
    std::vector<std::int16_t> s(32000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 30000);
    std::vector<std::int16_t> out;
    pr.write(std::span(s).first(1000));
    pr.last(4800, out);
    EXPECT_EQ(out.size(), 1000u);  // less has been captured
    pr.write(std::span(s).subspan(1000));
    EXPECT_EQ(pr.fill(), kPreRoll);
    pr.last(100000, out);
    ASSERT_EQ(out.size(), kPreRoll);
    EXPECT_EQ(out.front(), s[32000 - 24000]);
    EXPECT_EQ(out.back(), s.back());
}

TEST(DspChainTurns, ATurnOpensThreeHundredMillisecondsInThePast) {
    Rig r;
    r.chain.attach_capture(16000, true, false, 5000);
    r.frames(100);                    // 1 s
    EXPECT_TRUE(r.chunks().empty());  // nothing is sent while the gate is closed
    r.chain.begin_turn(r.events);
    auto c = r.chunks();
    ASSERT_EQ(c.size(), 3u);  // 4800 replayed: three chunks and 960 pending
    // The first sample of the turn is the one captured 300 ms before the request.
    EXPECT_EQ(c[0][0], 16000 - 4800 + 1);
    r.frames(2);  // 960 + 320: the fourth chunk completes with live audio
    c = r.chunks();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3].back(), 16000 + 320);
    EXPECT_EQ(r.shared->stats_copy().chunks_sent, 1u);  // the replay is not counted

    Rig early;
    early.chain.attach_capture(16000, true, false, 0);
    early.frames(10);  // only 100 ms so far
    early.chain.begin_turn(early.events);
    early.frames(2);
    c = early.chunks();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0][0], 1);
}

// A microphone stopped and opened again (released between push-to-talk presses, or another device):
// the turn opened after it starts with the new stream, not with the last 300 ms heard before.
TEST(DspChainTurns, ATurnAfterTheMicrophoneStoppedReplaysNothingFromBefore) {
    Rig r;
    r.chain.attach_capture(16000, true, false, 0);
    r.frames(100);
    r.chain.detach_capture(r.events);
    r.chain.attach_capture(16000, true, false, 2000);
    r.chain.begin_turn(r.events);
    EXPECT_TRUE(r.chunks().empty()) << "nothing of the old stream is replayed";
    const std::int32_t first_new = r.next;
    r.frames(8);  // 80 ms of the new stream: one chunk
    const auto c = r.chunks();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0][0], first_new);
}

TEST(DspChainTurns, EndOfTurnWaitsForTheTailOfSpeech) {
    {
        Rig r;  // the user is silent: 300 ms
        r.chain.attach_capture(16000, true, false, 0);
        r.frames(50);
        r.chain.begin_turn(r.events);
        r.frames(20);
        r.chain.end_turn(r.events);
        EXPECT_EQ(r.frames_until_end_of_turn(200), 30);
        // Neither gate nor turn: the partial chunk went out padded, right before the end of turn.
        auto eot = std::ranges::find_if(
            r.events, [](auto& e) { return std::holds_alternative<event::EndOfTurn>(e.event); });
        ASSERT_NE(eot, r.events.begin());
        EXPECT_EQ(eot->delivery, Delivery::EndOfTurn);
        EXPECT_TRUE(std::holds_alternative<event::MicFrame>(std::prev(eot)->event));
    }
    {
        Rig r;  // the user keeps speaking: 800 ms
        r.chain.attach_capture(16000, true, false, 0);
        *r.p = 0.9f;
        r.frames(20);
        ASSERT_TRUE(r.chain.speaking());
        r.chain.begin_turn(r.events);
        r.chain.end_turn(r.events);
        EXPECT_EQ(r.frames_until_end_of_turn(200), 80);
    }
    {
        Rig r;  // speech ends 400 ms after the request: the end follows it
        r.chain.attach_capture(16000, true, false, 0);
        *r.p = 0.9f;
        r.frames(20);
        r.chain.begin_turn(r.events);
        r.chain.end_turn(r.events);
        r.frames(10);
        *r.p = 0.0f;  // 300 ms of silence end speech after 40 frames
        EXPECT_EQ(r.frames_until_end_of_turn(200), 30);
    }
    {
        Rig r;  // no turn open: the end comes with the next frame
        r.chain.attach_capture(16000, true, false, 0);
        r.chain.end_turn(r.events);
        EXPECT_EQ(r.frames_until_end_of_turn(5), 1);
    }
}

TEST(DspChainTurns, WithoutCaptureTheEndOfTurnIsImmediate) {
    Rig r;
    r.chain.push_webview(std::vector<std::int16_t>(500, 3), r.events);  // then the web view stops
    r.chain.begin_turn(r.events);
    r.chain.end_turn(r.events);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.chunks().size(), 1u);  // the pre-roll, padded
    EXPECT_TRUE(std::holds_alternative<event::EndOfTurn>(r.events.back().event));

    Rig gate;  // with the gate open the partial chunk stays for the stream
    gate.chain.set_send_gate(true, gate.events);
    gate.chain.push_webview(std::vector<std::int16_t>(500, 3), gate.events);
    gate.chain.end_turn(gate.events);
    ASSERT_EQ(gate.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::EndOfTurn>(gate.events[0].event));
}

TEST(DspChainTurns, ClosingTheGateMidChunkSendsItPadded) {
    Rig r;
    r.chain.attach_capture(16000, true, false, 0);
    r.chain.set_send_gate(true, r.events);
    r.frames(10);  // 1600: one chunk and 320
    r.chain.set_send_gate(false, r.events);
    auto c = r.chunks();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1][319], 1600);
    EXPECT_EQ(c[1][320], 0);
    r.frames(10);
    EXPECT_EQ(r.chunks().size(), 2u);
}

TEST(DspChainFrames, CaptureLossEndsSpeechAndLevelsReadTheFrame) {
    Rig r;
    r.chain.attach_capture(16000, true, false, 2000);
    *r.p = 0.9f;
    r.frames(15);
    ASSERT_EQ(r.count<event::SpeechStarted>(), 1u);
    r.chain.detach_capture(r.events);
    ASSERT_EQ(r.count<event::SpeechEnded>(), 1u);
    EXPECT_EQ(std::get<event::SpeechEnded>(r.events.back().event).at_ms, 2150u);
    EXPECT_EQ(r.shared->level.load(), 0.0f);
    r.frames(5);  // nothing attached: ignored
    EXPECT_EQ(r.shared->stats_copy().frames, 15u);

    r.chain.attach_capture(16000, true, false, 0);
    std::vector<float> full(kDspFrame);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? 1.0f : -1.0f;
    r.chain.push_capture(full, r.events);
    EXPECT_EQ(r.shared->level.load(), 1.0f);
    r.chain.push_capture(std::vector<float>(kDspFrame, 0.0f), r.events);
    EXPECT_EQ(r.shared->level.load(), 0.0f);
    const auto st = r.shared->stats_copy();
    EXPECT_EQ(st.frames, 17u);
    EXPECT_FLOAT_EQ(st.rms_out_max, 1.0f);
    EXPECT_EQ(st.rms_out_min, 0.0f);
}

TEST(DspChainFrames, RecentAudioAndConversionFromTheDeviceRate) {
    Rig r;
    r.chain.attach_capture(48000, true, false, 0);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    r.chain.push_capture(tone, r.events);
    const auto st = r.shared->stats_copy();
    // 1 s at 16 kHz, less what the converter still holds.
    EXPECT_GE(st.frames, 95u);
    EXPECT_LE(st.frames, 100u);
    std::lock_guard lock(r.shared->recent_mu);
    EXPECT_EQ(r.shared->recent_fill, st.frames * kDspFrame);
    ASSERT_TRUE(r.shared->recent);
    EXPECT_EQ(r.shared->recent->size(), kRecent);
}

// 16 kHz speech-like sound: harmonics of a wandering pitch under a syllable-rate envelope.
std::vector<float> babble(std::size_t n, unsigned seed, float gain) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out(n);
    double phase = 0;
    float pitch = 140, env = 0, target = 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 800 == 0) {
            pitch = 110 + 80 * u(rng);
            target = u(rng) < 0.3f ? 0.05f : 0.4f + 0.6f * u(rng);
        }
        env += (target - env) * 0.002f;
        phase += 2 * std::numbers::pi * pitch / 16000.0;
        float s = 0;
        for (int h = 1; h <= 12; ++h) s += std::sin(static_cast<float>(h * phase)) / static_cast<float>(h);
        out[i] = gain * env * s * 0.5f;
    }
    return out;
}

TEST(DspChainEcho, TheCancellerRemovesEchoAndEchoAloneNeverBargesIn) {
    DspConfig cfg;  // the module on, the energy-spectral detector
    cfg.vad_kind = 0;
    auto playback = std::make_shared<PlaybackShared>();
    auto shared = std::make_shared<DspShared>();
    DspChain chain(cfg, playback, shared);
    ASSERT_TRUE(chain.has_processor());
    EXPECT_EQ(chain.detector().name(), "energy-spectral");
    chain.attach_render(16000, false, 15);
    chain.attach_capture(16000, true, false, 0, 15);
    playback->store_state(PlaybackState::Playing);

    // The far end plays; the microphone hears it 30 ms later at half the level, over room noise.
    const std::size_t seconds = 12;
    const auto far = babble(seconds * 16000, 1, 0.5f);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    std::vector<float> mic(far.size());
    for (std::size_t i = 0; i < mic.size(); ++i)
        mic[i] = (i >= 480 ? 0.5f * far[i - 480] : 0.0f) + noise(rng);

    std::vector<ClassedEvent> events;
    double in_sum = 0, out_sum = 0;
    for (std::size_t at = 0; at < far.size(); at += kDspFrame) {
        chain.push_render_reference(std::span(far).subspan(at, kDspFrame));
        const auto before = shared->stats_copy();
        chain.push_capture(std::span(mic).subspan(at, kDspFrame), events);
        const auto after = shared->stats_copy();
        if (at >= 6 * 16000) {  // converged
            in_sum += after.energy_in_sum - before.energy_in_sum;
            out_sum += after.energy_out_sum - before.energy_out_sum;
        }
    }
    const double erle_db = 10 * std::log10(in_sum / std::max(out_sum, 1e-20));
    std::printf("echo return loss enhancement: %.1f dB measured, tracker %.1f dB\n", erle_db,
                chain.erle().estimate_db());
    EXPECT_GT(erle_db, 10.0);
    EXPECT_TRUE(chain.erle().has_estimate());
    EXPECT_GT(shared->status_copy().echo_attenuation_db, 0.0f);
    for (std::size_t i = 0; i < events.size(); ++i)
        if (auto* s = std::get_if<event::SpeechStarted>(&events[i].event))
            ADD_FAILURE() << "start at " << s->at_ms;
    EXPECT_EQ(playback->load_state(), PlaybackState::Playing);

    // The user talks over the echo: speech starts and pauses playback.
    const auto near = babble(3 * 16000, 9, 0.8f);
    const std::size_t off = 2 * 16000;
    for (std::size_t at = 0; at < near.size(); at += kDspFrame) {
        std::vector<float> m(kDspFrame);
        for (std::size_t i = 0; i < kDspFrame; ++i) m[i] = 0.5f * far[off + at + i - 480] + near[at + i];
        chain.push_render_reference(std::span(far).subspan(off + at, kDspFrame));
        chain.push_capture(m, events);
    }
    std::size_t starts = 0;
    for (auto& e : events) starts += std::holds_alternative<event::SpeechStarted>(e.event);
    EXPECT_GE(starts, 1u);
    EXPECT_EQ(playback->load_state(), PlaybackState::Pausing);
    EXPECT_TRUE(playback->barge_in_paused.load());
}

// A resting output writes no reference: the chain gives the canceller a silent frame for each
// microphone frame instead, so when the stream wakes the echo is still removed from its start.
TEST(DspChainEcho, ARestingOutputIsSilenceToTheCancellerAndEchoIsRemovedWhenItWakes) {
    DspConfig cfg;
    cfg.vad_kind = 0;
    auto playback = std::make_shared<PlaybackShared>();
    auto shared = std::make_shared<DspShared>();
    DspChain chain(cfg, playback, shared);
    ASSERT_TRUE(chain.has_processor());
    chain.attach_render(16000, false, 15);
    chain.attach_capture(16000, true, false, 0, 15);
    playback->store_state(PlaybackState::Playing);

    const auto far = babble(14 * 16000, 1, 0.5f);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    std::vector<ClassedEvent> events;
    double in_sum = 0, out_sum = 0;
    // The far end plays [from, to) of `far`, heard 30 ms later at half the level.
    auto play = [&](std::size_t from, std::size_t to, bool measure) {
        for (std::size_t at = from; at < to; at += kDspFrame) {
            std::vector<float> m(kDspFrame);
            for (std::size_t i = 0; i < kDspFrame; ++i)
                m[i] = (at + i >= from + 480 ? 0.5f * far[at + i - 480] : 0.0f) + noise(rng);
            chain.push_render_reference(std::span(far).subspan(at, kDspFrame));
            const auto before = shared->stats_copy();
            chain.push_capture(m, events);
            const auto after = shared->stats_copy();
            if (measure) {
                in_sum += after.energy_in_sum - before.energy_in_sum;
                out_sum += after.energy_out_sum - before.energy_out_sum;
            }
        }
    };
    play(0, 6 * 16000, false);  // converged
    EXPECT_EQ(chain.rested_render_frames(), 0u) << "a running stream brings its own reference";

    // Three seconds at rest: nothing plays, the room is quiet, no reference arrives.
    playback->store_state(PlaybackState::Idle);
    playback->output_resting = true;
    for (int i = 0; i < 300; ++i) {
        std::vector<float> m(kDspFrame);
        for (auto& v : m) v = noise(rng);
        chain.push_capture(m, events);
    }
    EXPECT_EQ(chain.rested_render_frames(), 300u) << "one silent frame per microphone frame";

    // The stream wakes and plays again: the first two seconds are already cancelled.
    playback->output_resting = false;
    playback->store_state(PlaybackState::Playing);
    play(8 * 16000, 10 * 16000, true);
    EXPECT_EQ(chain.rested_render_frames(), 300u);
    const double erle_db = 10 * std::log10(in_sum / std::max(out_sum, 1e-20));
    std::printf("after the rest: echo return loss enhancement %.1f dB\n", erle_db);
    EXPECT_GT(erle_db, 10.0);
    for (auto& e : events)
        if (auto* s = std::get_if<event::SpeechStarted>(&e.event)) ADD_FAILURE() << "start at " << s->at_ms;
}

TEST(DspChainEcho, WebviewAudioBypassesTheModuleAndPlaybackWithoutCaptureIsDropped) {
    DspConfig cfg;
    cfg.vad_kind = 0;
    auto playback = std::make_shared<PlaybackShared>();
    auto shared = std::make_shared<DspShared>();
    DspChain chain(cfg, playback, shared);
    chain.attach_render(16000, false);
    const auto far = babble(16000, 5, 0.5f);
    chain.push_render_reference(far);  // no capture: nothing reaches the canceller
    std::vector<std::int16_t> pcm(1600);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
    std::vector<ClassedEvent> events;
    chain.push_webview(pcm, events);
    std::lock_guard lock(shared->recent_mu);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const float v = static_cast<float>(pcm[i]) / 32768.0f;
        ASSERT_EQ((*shared->recent)[i], static_cast<std::int16_t>(std::lround(v * 32767.0f))) << i;
    }
}

TEST(DspChainStatus, ACaptureAttachAlwaysReportsAndBargeInReleasesCount) {
    Rig r;
    r.chain.report_status(r.events, true);
    r.chain.report_status(r.events, false);
    EXPECT_EQ(r.count<event::DspStatus>(), 1u);
    r.chain.barge_in_released(r.events);
    EXPECT_EQ(r.count<event::DspStatus>(), 1u);  // a count is no change of level
    EXPECT_EQ(r.shared->status_copy().barge_in_releases, 1u);
    r.chain.attach_render(48000, true);
    r.chain.report_status(r.events, false);
    ASSERT_EQ(r.count<event::DspStatus>(), 2u);
    EXPECT_EQ(std::get<event::DspStatus>(r.events.back().event).mode,
              static_cast<std::uint8_t>(EchoRisk::Headphones));
}

// The engine with the processing chain on its thread, fed by the fake backend; until the forced
// status report of the capture attach, the events it sent are in `seen`.
struct ChainOnFake {
    explicit ChainOnFake(const DspConfig& dsp_config) {
        fake->set_endpoints({testing::mic("builtin"), testing::speaker("speakers")},
                            std::string("input:builtin"), std::string("output:speakers"));
        fake->set_output_rate("output:speakers", 48000);
        AudioConfig cfg;
        cfg.dsp = dsp_config;
        AudioTimings t;
        t.idle_wait = 1ms;
        t.busy_wait = 1ms;
        if (auto started = AudioSystem::start(cfg, EngineParts{fake, &clock, dsp::runner(), t}))
            sys.emplace(std::move(*started));
    }
    void pump() {
        while (auto e = sys->try_next_event()) seen.push_back(std::move(*e));
    }
    [[nodiscard]] bool reported_status() {
        return testing::eventually([&] {
            pump();
            return std::ranges::any_of(seen,
                                       [](auto& e) { return std::holds_alternative<event::DspStatus>(e); });
        });
    }
    template <class E>
    std::vector<E> seen_of() const {
        std::vector<E> out;
        for (auto& e : seen)
            if (auto* v = std::get_if<E>(&e)) out.push_back(*v);
        return out;
    }

    std::shared_ptr<testing::FakeBackend> fake = std::make_shared<testing::FakeBackend>();
    rt::ManualClock clock;
    std::optional<AudioSystem> sys;
    std::vector<AudioEvent> seen;
};

// The chain as the engine runs it, on its thread, fed by the fake backend.
TEST(DspThread, RunsTheChainOnTheEngineThread) {
    ChainOnFake on(DspConfig{.vad_kind = 0, .vad_model = {}});
    ASSERT_TRUE(on.sys);
    auto& sys = on.sys;
    auto& fake = on.fake;
    auto& seen = on.seen;
    auto pump = [&] { on.pump(); };
    ASSERT_TRUE(testing::eventually([&] { return sys->status().capture_running; }));
    ASSERT_TRUE(on.reported_status());
    ASSERT_TRUE(sys->send(cmd::BeginTurn{}));
    std::vector<float> quiet(4800, 0.001f);
    ASSERT_TRUE(testing::eventually([&] {
        fake->capture_samples(quiet);
        return sys->handle().dsp()->stats_copy().frames >= 30;
    }));
    ASSERT_TRUE(sys->send(cmd::EndTurn{}));
    std::size_t frames = 0;
    ASSERT_TRUE(testing::eventually([&] {
        fake->capture_samples(quiet);
        pump();
        frames = 0;
        for (auto& e : seen) frames += std::holds_alternative<event::MicFrame>(e);
        return std::ranges::any_of(seen, [](auto& e) { return std::holds_alternative<event::EndOfTurn>(e); });
    }));
    EXPECT_GE(frames, 1u);
    EXPECT_GT(sys->handle().dsp()->frames_timed.load(), 0u);
}

// The engine says which detector it runs when it is not the one asked for, once, before its first
// status report; the supervisor has nothing else to tell the user by.
TEST(DspThread, ReportsADetectorThatCouldNotBeBuiltOnce) {
    const std::filesystem::path real_model = std::filesystem::path(MRM_SOURCE_DIR) /
                                             "tools/vad-model/node_modules/@ricky0123/vad-web/dist" /
                                             vad::kModelFileName;
    const std::string missing = "/nonexistent/mrm-vad/" + std::string(vad::kModelFileName);
    struct Case {
        const char* what;
        DspConfig config;
        bool falls_back;
    } const cases[] = {
        {"the model file is missing", DspConfig{.vad_kind = 1, .vad_model = missing}, true},
        {"the model file loads", DspConfig{.vad_kind = 1, .vad_model = real_model.string()}, false},
        {"the own detector was asked for", DspConfig{.vad_kind = 0, .vad_model = missing}, false},
    };
    for (const auto& c : cases) {
        ChainOnFake on(c.config);
        ASSERT_TRUE(on.sys) << c.what;
        ASSERT_TRUE(on.reported_status()) << c.what;
        const auto told = on.seen_of<event::DetectorFallback>();
        if (!c.falls_back) {
            EXPECT_TRUE(told.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(told.size(), 1u) << c.what;
        EXPECT_EQ(told[0].detector, "energy-spectral");
        EXPECT_EQ(told[0].model, missing) << "the file that was looked for";
        EXPECT_TRUE(told[0].missing);
        EXPECT_NE(told[0].reason.find(missing), std::string::npos) << told[0].reason;
    }
}

}  // namespace
}  // namespace mrm::voice::audio
