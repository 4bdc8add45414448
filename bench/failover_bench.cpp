// The synthesis failover's cost per audio chunk: from an engine's event to the supervisor's
// receiver through the failover task (a line in flight, so its record is kept up to date), beside
// the same chunk forwarded by a bare task between two channels in the same run.
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mrm/rt/channel.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/voice/speech/failover/tts.hpp"

namespace dg = mrm::voice::speech;
namespace rt = mrm::rt;

namespace {

// Sends one audio chunk at a time and waits for it at the far end, once through the failover task
// and once through a coroutine that only forwards between two channels. A stub provider starts a
// stub engine and hands the engine's sender back to the benchmark, which then plays the engine's
// part itself. With a single chunk in flight, the figures show the cost of one passage, not the
// throughput under load.
constexpr std::size_t kChunk = 960;  // 20 ms at 48 kHz

// An engine that does nothing but hand out its event channel.
struct BenchEngine final : dg::tts::TtsEngine {
    rt::Sender<dg::tts::TtsEvent> tx;
    // Held as optional so that take_once can hand the receiver over to the caller of
    // take_events().
    std::optional<rt::Receiver<dg::tts::TtsEvent>> rx;
    std::optional<rt::Receiver<dg::ServiceNotice>> status;
    rt::Sender<dg::ServiceNotice> status_tx;
    BenchEngine() {
        auto [t, r] = rt::channel<dg::tts::TtsEvent>(dg::tts::kEventCapacity);
        auto [st, sr] = rt::channel<dg::ServiceNotice>(64);
        tx = std::move(t);
        rx = std::move(r);
        status_tx = std::move(st);
        status = std::move(sr);
    }
    dg::EngineId id() const override { return dg::EngineId::FluxTts; }
    dg::EngineResult begin(dg::tts::Utt, std::string_view, float) override { return {}; }
    dg::EngineResult push_text(dg::tts::Utt, std::string_view) override { return {}; }
    dg::EngineResult end(dg::tts::Utt) override { return {}; }
    dg::EngineResult cancel(dg::tts::Utt) override { return {}; }
    void close() override {}
    rt::Receiver<dg::tts::TtsEvent> take_events() override { return dg::take_once(rx); }
    rt::Receiver<dg::ServiceNotice> take_notices() override { return dg::take_once(status); }
    dg::EngineResult prewarm() override { return {}; }
    dg::EngineResult stop_all() override { return {}; }
};

struct BenchProvider final : dg::failover::TtsProvider {
    // Points at a sender owned by the benchmark function, which declares it before the failover
    // handle so that it is destroyed after it.
    rt::Sender<dg::tts::TtsEvent>* out;
    explicit BenchProvider(rt::Sender<dg::tts::TtsEvent>* o) : out(o) {}
    std::unique_ptr<dg::tts::TtsEngine> start() override {
        auto e = std::make_unique<BenchEngine>();
        *out = e->tx;
        return e;
    }
    dg::ProbeTask probe(dg::ProbeHold) override {
        // The lambda captures nothing, so the coroutine does not depend on the closure, which is
        // gone once this statement ends.
        return []() -> dg::ProbeTask { co_return dg::ProbeResult{}; }();
    }
    void set_api_key(mrm::net::SecretString) override {}
    void set_endpoint(const dg::DeepgramEndpoint&) override {}
};

// The 1 is the utterance number, the same one the benchmark begins. Each call allocates a vector
// of 960 samples, a cost both benchmarks pay alike.
dg::tts::TtsEvent chunk() {
    return dg::tts::tts_event::Audio{1, 48000, std::vector<std::int16_t>(kChunk, 3)};
}

void BM_AudioThroughTheFailover(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    rt::Sender<dg::tts::TtsEvent> engine_tx;
    auto h = dg::failover::TtsFailover::spawn(std::make_unique<BenchProvider>(&engine_tx), {},
                                              dg::failover::FailoverSite::of(runtime));
    // The receiver is taken before the utterance begins, so the benchmark holds it before any
    // chunk is sent.
    auto events = h->take_events();
    (void)h->begin_utterance(1, "", 1.0f);
    while (!engine_tx.valid()) std::this_thread::yield();
    for (auto _ : state) {
        (void)engine_tx.try_send(chunk());
        benchmark::DoNotOptimize(events.blocking_recv());
    }
}
BENCHMARK(BM_AudioThroughTheFailover);

// Both channel ends are taken by value and so live in the coroutine frame, independent of the
// caller's variables. The loop ends when async_recv yields nothing or a send fails.
rt::Task<void> forward(rt::Receiver<dg::tts::TtsEvent> in, rt::Sender<dg::tts::TtsEvent> out) {
    while (auto e = co_await in.async_recv()) {
        auto sent = co_await out.async_send(std::move(*e));
        if (!sent) co_return;
    }
}

void BM_AudioThroughABareTask(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    // Both channels get the same capacity as the stub engine's event channel, so the two runs
    // differ in the task between the ends and not in the size of that queue.
    auto [in_tx, in_rx] = rt::channel<dg::tts::TtsEvent>(dg::tts::kEventCapacity);
    auto [out_tx, out_rx] = rt::channel<dg::tts::TtsEvent>(dg::tts::kEventCapacity);
    rt::spawn(runtime.make_strand(), forward(std::move(in_rx), std::move(out_tx)));
    for (auto _ : state) {
        (void)in_tx.try_send(chunk());
        // Waiting here before the next send keeps at most one chunk under way, as in the failover
        // run.
        benchmark::DoNotOptimize(out_rx.blocking_recv());
    }
}
BENCHMARK(BM_AudioThroughABareTask);

}  // namespace

BENCHMARK_MAIN();
