// The output callback per 10 ms of 48 kHz stereo output with an utterance playing and an earcon
// mixed in, beside the bare copy out of the speech ring; and the callback's allocations,
// counted by the global allocator (the run fails if there is one).
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include <mrm/voice/audio/earcon.hpp>
#include <mrm/voice/audio/player.hpp>
#include <mrm/voice/audio/render.hpp>

namespace {
// Replaces the program's global allocator with one that counts while a flag is up, then raises
// that flag only around the output callback. Both benchmarks share a rig of player, feed cell and
// rings, and top it up every 50 calls with the timer paused. Refilling allocates, so it has to
// stay outside the counted stretch as well as the timed one.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here; asking for one byte
    // avoids a false bad_alloc.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced too, so that memory from malloc goes back through free
// whichever form the compiler calls.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace mrm::voice::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 480;  // 10 ms

struct Rig {
    // The member initializers run before this body, so shared and earcon are ready here. The cell
    // and the player must both exist before refill() uses them, and the utterance begins before
    // its samples are pushed.
    Rig() {
        auto [sp_tx, sp_rx] = make_ring<std::int16_t>(kRate * 4);
        auto [ec_tx, ec_rx] = make_ring<std::int16_t>(kRate * 2);
        auto [ref_tx, ref_rx] = make_ring<float>(kRate / 2);
        cell = std::make_shared<FeedCell>(shared, std::move(sp_rx), std::move(ec_rx), kRate);
        cell->feed.reference = std::move(ref_tx);
        reference = std::move(ref_rx);
        player = std::make_unique<Player>(shared, std::move(sp_tx), std::move(ec_tx), kRate);
        shared->output_running = true;
        player->begin_utterance(UttId{1}, kRate);
        refill();
    }
    void refill() {
        // 50 calls take 50 x 480 = 24000 samples, half of kRate. Topping up below one second
        // therefore leaves enough for the next 50 calls.
        if (cell->feed.speech.available() < kRate) {
            std::vector<std::int16_t> pcm(kRate, 6000);
            player->push_pcm(UttId{1}, pcm);
        }
        if (player->earcon_ring().free() > 4000) player->earcon_ring().push(earcon.find(3));
        // Nothing else here reads the reference ring, so it is emptied by hand.
        reference.discard_all();
        std::vector<AudioEvent> ev;
        player->tick(*cell, ev);
    }
    std::shared_ptr<PlaybackShared> shared = std::make_shared<PlaybackShared>();
    std::shared_ptr<FeedCell> cell;
    std::unique_ptr<Player> player;
    RingConsumer<float> reference;
    EarconCache earcon = EarconCache::build(kRate);
};

void BM_RenderCallback(benchmark::State& state) {
    Rig rig;
    std::vector<float> buf(kFrames * 2);
    std::uint64_t allocs = 0, calls = 0;
    for (auto _ : state) {
        g_counting = true;
        output_f32(*rig.cell, buf, 2);
        g_counting = false;
        benchmark::DoNotOptimize(buf.data());
        if (++calls % 50 == 0) {
            state.PauseTiming();
            // exchange(0) reads and resets in one step, so no allocation is counted twice; the
            // same call after the loop collects the last, incomplete batch of 50.
            allocs += g_allocs.exchange(0);
            rig.refill();
            state.ResumeTiming();
        }
    }
    allocs += g_allocs.exchange(0);
    state.counters["allocs"] = static_cast<double>(allocs);
    if (allocs != 0) state.SkipWithError("the output callback allocated");
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_RenderCallback);

// Baseline: taking the same samples out of the ring and scaling them, nothing else.
void BM_BareRingCopy(benchmark::State& state) {
    Rig rig;
    std::vector<std::int16_t> raw(kFrames);
    std::vector<float> buf(kFrames * 2);
    std::uint64_t calls = 0;
    for (auto _ : state) {
        rig.cell->feed.speech.pop(std::span<std::int16_t>(raw));
        // Each mono sample goes to both channels; dividing by 32768 maps the 16-bit range into -1
        // to 1, so 6000 becomes about 0.183.
        for (std::size_t i = 0; i < kFrames; ++i) buf[2 * i] = buf[2 * i + 1] = raw[i] / 32768.0f;
        benchmark::DoNotOptimize(buf.data());
        if (++calls % 50 == 0) {
            state.PauseTiming();
            rig.refill();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareRingCopy);

}  // namespace

BENCHMARK_MAIN();
