// The voice supervisor's cost per tick, beside a baseline in the same run. Each tick of
// the full-queue case drains a full frame queue (64 microphone frames of 80 ms) into recognition
// under an open send gate; the baseline hands the same 64 frames to the same recognizer straight
// from the benchmark's thread, so the difference is what the supervisor adds: waking on its
// tick, taking the events one by one, the gate, the counters. The idle case is a tick with
// nothing to move (the wake-up alone).
#include <mrm/desktop/voice/supervisor.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/voice/audio/processing.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace mv = mrm::desktop::voice;
namespace au = mrm::voice::audio;
namespace dg = mrm::voice::speech;
namespace rt = mrm::rt;

// Taken from the audio code's own capacity, so the benchmark follows if that changes.
constexpr std::size_t kFullQueue = au::kFrameQueueCapacity;

// What the rig and the engines have in common. mu guards pending, which the benchmark thread fills
// and the supervisor's loop empties; samples is atomic and needs no lock.
struct Shared {
    std::mutex mu;
    std::deque<au::AudioEvent> pending;
    std::atomic<std::uint64_t> samples{0};
};

class BenchAudio final : public mv::AudioEngine {
  public:
    explicit BenchAudio(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    mv::EngineResult send(au::AudioCommand) override { return {}; }
    // Hands out one event per call and takes the lock each time; an empty result tells the caller
    // that the queue is drained. The baseline calls this same method, so the locking is paid on
    // both sides.
    std::optional<au::AudioEvent> try_next_event() override {
        std::lock_guard l(s_->mu);
        if (s_->pending.empty()) return std::nullopt;
        auto e = std::move(s_->pending.front());
        s_->pending.pop_front();
        return e;
    }
    // Never rings: the benchmark's frames are drained by the tick it times.
    void attach(rt::Doorbell const&) override {}
    [[nodiscard]] std::uint32_t output_rate() const override { return 48000; }
    [[nodiscard]] mv::AudioLevels levels() const override { return {}; }
    [[nodiscard]] dg::PlaybackClock playback_clock() const override { return {}; }

  private:
    std::shared_ptr<Shared> s_;
};

// Copies each frame, as the recognizer's handle does.
class BenchRecognition final : public mv::Recognition {
  public:
    explicit BenchRecognition(std::shared_ptr<Shared> s) : s_(std::move(s)) {
        // Nothing is sent on these channels: the sender halves are only stored, for as long as the
        // engine lives. The receivers sit in optionals so that they can be filled in here and
        // moved out later.
        auto [etx, erx] = rt::channel<mrm::conv::engine::SttEvent>(1);
        auto [ntx, nrx] = rt::channel<mv::EngineNotice>(1);
        etx_ = etx;
        ntx_ = ntx;
        events_.emplace(std::move(erx));
        notices_.emplace(std::move(nrx));
    }
    mv::EngineResult send_audio(std::span<const std::int16_t> samples) override {
        // assign() reuses the capacity, so after the first frame of 1280 samples this is a plain
        // copy without allocation. DoNotOptimize below keeps the compiler from dropping it.
        copy_.assign(samples.begin(), samples.end());
        benchmark::DoNotOptimize(copy_.data());
        s_->samples.fetch_add(samples.size(), std::memory_order_relaxed);
        return {};
    }
    mv::EngineResult force_end_turn() override { return {}; }
    mv::EngineResult configure(mv::TurnTuning) override { return {}; }
    mv::EngineResult set_api_key(mrm::net::SecretString) override { return {}; }
    // Moves the receiver out, so it may be taken only once; the same holds for take_notices().
    rt::Receiver<mrm::conv::engine::SttEvent> take_events() override { return std::move(*events_); }
    rt::Receiver<mv::EngineNotice> take_notices() override { return std::move(*notices_); }
    void stop() override {}

  private:
    std::shared_ptr<Shared> s_;
    std::vector<std::int16_t> copy_;
    rt::Sender<mrm::conv::engine::SttEvent> etx_;
    rt::Sender<mv::EngineNotice> ntx_;
    std::optional<rt::Receiver<mrm::conv::engine::SttEvent>> events_;
    std::optional<rt::Receiver<mv::EngineNotice>> notices_;
};

// Returns a default result for every request and produces no events, so speech output adds next to
// nothing to a tick.
class BenchSynthesis final : public mv::Synthesis {
  public:
    BenchSynthesis() {
        auto [etx, erx] = rt::channel<mv::SynthEvent>(1);
        auto [ntx, nrx] = rt::channel<mv::EngineNotice>(1);
        etx_ = etx;
        ntx_ = ntx;
        events_.emplace(std::move(erx));
        notices_.emplace(std::move(nrx));
    }
    mv::EngineResult begin_utterance(std::uint32_t, std::string_view, float) override { return {}; }
    mv::EngineResult push_text(std::uint32_t, std::string_view) override { return {}; }
    mv::EngineResult end_utterance(std::uint32_t) override { return {}; }
    mv::EngineResult cancel(std::uint32_t) override { return {}; }
    mv::EngineResult set_api_key(mrm::net::SecretString) override { return {}; }
    mv::EngineResult set_engine(mrm::types::settings::TtsEngineChoice) override { return {}; }
    rt::Receiver<mv::SynthEvent> take_events() override { return std::move(*events_); }
    rt::Receiver<mv::EngineNotice> take_notices() override { return std::move(*notices_); }
    void stop() override {}

  private:
    rt::Sender<mv::SynthEvent> etx_;
    rt::Sender<mv::EngineNotice> ntx_;
    std::optional<rt::Receiver<mv::SynthEvent>> events_;
    std::optional<rt::Receiver<mv::EngineNotice>> notices_;
};

au::MicBlock block() {
    // 1280 samples over 80 ms is 16 per millisecond, that is 16 kHz. The block is shared and
    // const, so queueing it copies a pointer and not the samples.
    return std::make_shared<const std::vector<std::int16_t>>(1280, 100);
}

// A running supervisor with voice on and the gate open, on a manual clock.
struct Rig {
    // Declared before sup, as is the clock, so both are destroyed after it; the supervisor is
    // given plain pointers to them.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    rt::ManualClock clock;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::optional<mv::Started> sup;
    au::MicBlock frame = block();

    // Starts the supervisor with the bench engines, switches the microphone and listening on, and
    // returns only when the loop is asleep, so the first timed tick starts from a settled state.
    Rig() {
        auto [stx, srx] = rt::watch<mv::Settings>(mv::Settings{});
        settings_tx.emplace(std::move(stx));
        mv::VoiceConfig c;
        c.runtime = &runtime;
        c.clock = &clock;
        c.settings = srx;
        c.key = []() -> rt::Task<mv::KeyRead> { co_return mrm::platform::secrets::SecretText("k"); };
        c.parts.audio =
            [s = shared](
                au::AudioConfig) -> std::expected<std::unique_ptr<mv::AudioEngine>, au::EngineError> {
            return std::make_unique<BenchAudio>(s);
        };
        c.parts.speech.recognition =
            [s = shared](mv::SpeechSetup const&) -> std::unique_ptr<mv::Recognition> {
            return std::make_unique<BenchRecognition>(s);
        };
        c.parts.speech.synthesis = [](mv::SpeechSetup const&) -> std::unique_ptr<mv::Synthesis> {
            return std::make_unique<BenchSynthesis>();
        };
        c.parts.endpoint =
            [](mv::Settings const&,
               mrm::net::SecretString key) -> std::expected<dg::DeepgramEndpoint, std::string> {
            return std::move(*dg::DeepgramEndpoint::for_loopback("ws://127.0.0.1:9", std::move(key)));
        };
        sup.emplace(mv::start(std::move(c)));
        events.emplace(sup->port->take_events());
        command(mrm::conv::engine::act::SetMicActive{true});
        command(mrm::conv::engine::act::SetListening{true});
        while (!sup->stats->running) std::this_thread::yield();
        // Without this the first tick could also include the handling of the two commands above.
        settle();
    }
    // The loop uses the runtime, the clock and the shared queue, so it must have ended before any
    // member is destroyed.
    ~Rig() {
        (void)sup->handle.try_send(mv::msg::Shutdown{});
        while (!sup->stats->ended) std::this_thread::yield();
    }
    void command(mv::VoiceCmd c) { (void)sup->handle.try_send(mv::msg::Command{std::move(c)}); }
    // Waits until the loop sleeps on its tick.
    void settle() {
        while (clock.pending() == 0 || sup->handle.sender().len() != 0) std::this_thread::yield();
    }
    // Meant for when the loop sleeps: the bench audio never rings, so the frames stay queued until
    // tick() advances the clock. All n events point at the same block.
    void fill(std::size_t n) {
        std::lock_guard l(shared->mu);
        for (std::size_t i = 0; i < n; ++i) shared->pending.push_back(au::event::MicFrame{frame});
    }
    // One tick of the loop, waited for.
    void tick() {
        // Read before the clock moves, or a quick tick could be missed and the wait below would
        // never end. That wait also needs a pending timer, which shows that the loop has gone back
        // to sleep and that the next advance will wake it.
        const auto before = sup->stats->ticks.load();
        // Exactly one default interval; the configuration above leaves the timings alone, so this
        // makes one sleep fall due.
        clock.advance(mv::Timings{}.tick);
        while (sup->stats->ticks.load() == before || clock.pending() == 0) std::this_thread::yield();
    }
    // The sending half of the settings watch, kept so that it lives as long as the rig.
    std::optional<rt::WatchSender<mv::Settings>> settings_tx;
    std::optional<rt::Receiver<mv::VoiceEvent>> events;
};

void BM_Baseline_FramesHandedDirectly(benchmark::State& st) {
    auto shared = std::make_shared<Shared>();
    BenchRecognition stt(shared);
    BenchAudio audio(shared);
    auto frame = block();
    for (auto _ : st) {
        {
            // The inner scope releases the lock before the drain. try_next_event() takes the same
            // mutex, which is not recursive, so holding it would deadlock.
            std::lock_guard l(shared->mu);
            for (std::size_t i = 0; i < kFullQueue; ++i)
                shared->pending.push_back(au::event::MicFrame{frame});
        }
        // Runs until the queue is empty: 64 frames of 1280 samples, so 81920 samples are copied
        // per iteration.
        while (auto e = audio.try_next_event())
            if (auto* f = std::get_if<au::event::MicFrame>(&*e)) (void)stt.send_audio(*f->block);
    }
    st.counters["frames/tick"] = kFullQueue;
}
BENCHMARK(BM_Baseline_FramesHandedDirectly)->Unit(benchmark::kMicrosecond);

void BM_SupervisorTick_FullFrameQueue(benchmark::State& st) {
    // Built before the loop, so starting and stopping the supervisor are not timed.
    Rig rig;
    for (auto _ : st) {
        // Filling is inside the timing here just as in the baseline, so it cancels out when the
        // two are compared.
        rig.fill(kFullQueue);
        rig.tick();
    }
    st.counters["frames/tick"] = kFullQueue;
    // A total over the whole run, not per tick. If the gate let every frame through, it comes to
    // 64 times the iterations, which shows that the ticks did real work.
    st.counters["frames_sent"] = static_cast<double>(rig.sup->stats->frames_sent.load());
}
BENCHMARK(BM_SupervisorTick_FullFrameQueue)->Unit(benchmark::kMicrosecond);

void BM_SupervisorTick_Idle(benchmark::State& st) {
    Rig rig;
    // Nothing is queued, so the first try_next_event() of a tick already comes back empty. The
    // figure still includes advancing the clock and waiting for the loop to sleep again.
    for (auto _ : st) rig.tick();
}
BENCHMARK(BM_SupervisorTick_Idle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
