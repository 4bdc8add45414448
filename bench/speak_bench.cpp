// to_speakable on a developer sentence, a long reply and pathological texts.
// The baseline is the tidy step alone (one white-space pass) over the same
// bytes in the same run; the transform's reported complexity should stay
// linear (O(N)) for every shape, the pathological ones included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/speakable/speakable.hpp"

// Every allocation of the program is counted, so a case can report its own.
namespace {
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_bytes{0};
}  // namespace

// These replace the global pair, so malloc and free do match here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using mrm::conv::speakable::to_speakable_default;

// Allocations and bytes allocated per call of the case, per 10 KiB of input.
struct AllocCount {
    std::uint64_t allocs = g_allocs.load(), bytes = g_bytes.load();
    void report(benchmark::State& state, std::size_t input) const {
        const double calls = static_cast<double>(state.iterations());
        const double per10k = 10240.0 / static_cast<double>(input);
        state.counters["allocs_per_10KiB"] = static_cast<double>(g_allocs.load() - allocs) / calls * per10k;
        state.counters["KB_alloc_per_10KiB"] =
            static_cast<double>(g_bytes.load() - bytes) / calls * per10k / 1e3;
    }
};

constexpr const char* kSentence =
    "Fixed `getUserById` in src/api/users.ts (+12 \u22123): it returned 404 after ~250ms because "
    "MAX_RETRY_COUNT was 0; see https://github.com/acme/app/pull/42 and run npm test.";

std::string make_text(std::size_t bytes, int shape) {
    std::string out;
    while (out.size() < bytes) {
        switch (shape) {
            case 0:
                out += kSentence;
                out += "\n\n## Next\n- **Check** the logs.\n";
                break;  // a long reply
            case 1:
                out += "aB3_x/y.z-";
                break;  // no spaces at all
            case 2:
                out += "a.";
                break;  // "a.a.a..."
            default:
                out += out.empty() ? "*" : "a";
                break;  // unclosed "*aaaa..."
        }
    }
    out.resize(bytes);
    return out;
}

void BM_Baseline(benchmark::State& state) {
    const auto text = make_text(static_cast<std::size_t>(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(mrm::conv::speakable::tidy(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sentence(benchmark::State& state) {
    const std::string text = std::string(kSentence).substr(0, 200);
    (void)to_speakable_default(text);  // patterns compiled outside the timing
    const AllocCount count;
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    count.report(state, text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The sentence k times in one call: what a call costs beyond its bytes
// (t(1) - (t(2) - t(1))), the passes' automata and tables brought back
// into the caches once per pass.
void BM_SentenceRepeated(benchmark::State& state) {
    const std::string one = std::string(kSentence).substr(0, 200);
    std::string text;
    for (int i = 0; i < state.range(0); ++i) text += one + " ";
    (void)to_speakable_default(text);
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Speakable(benchmark::State& state) {
    const auto text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    (void)to_speakable_default("warm up");
    const AllocCount count;
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    count.report(state, text.size());
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sentences(benchmark::State& state) {
    const auto text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(mrm::conv::floor::sentences(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Baseline)->RangeMultiplier(2)->Range(8 << 10, 64 << 10)->Complexity(benchmark::oN);
BENCHMARK(BM_Sentence);
BENCHMARK(BM_SentenceRepeated)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64);
// Shape 0 at 50 KB is the long reply; shapes 1-3 are the pathological texts at up to 64 KB.
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 50 << 10}, {0}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {1}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {2}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {3}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Sentences)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {0}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Sentences)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {2}})
    ->Complexity(benchmark::oAuto);
BENCHMARK_MAIN();
