// to_speakable on a developer sentence, a long reply and pathological texts.
// The baseline is the tidy step alone (one white-space pass) over the same
// bytes in the same run; the transform's reported complexity should stay
// linear (O(N)) for every shape, the pathological ones included.
#include <benchmark/benchmark.h>

#include <string>

#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/speakable/speakable.hpp"

namespace {

using mrm::conv::speakable::to_speakable_default;

constexpr const char* kSentence =
    "Fixed `getUserById` in src/api/users.ts (+12 \u22123): it returned 404 after ~250ms because "
    "MAX_RETRY_COUNT was 0; see https://github.com/acme/app/pull/42 and run npm test.";

std::string make_text(std::size_t bytes, int shape) {
  std::string out;
  while (out.size() < bytes) {
    switch (shape) {
      case 0: out += kSentence; out += "\n\n## Next\n- **Check** the logs.\n"; break;  // a long reply
      case 1: out += "aB3_x/y.z-"; break;                                              // no spaces at all
      case 2: out += "a."; break;                                                      // "a.a.a..."
      default: out += out.empty() ? "*" : "a"; break;                                  // unclosed "*aaaa..."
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
  for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Speakable(benchmark::State& state) {
  const auto text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  (void)to_speakable_default("warm up");
  for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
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
// Shape 0 at 50 KB is the long reply; shapes 1-3 are the pathological texts at up to 64 KB.
BENCHMARK(BM_Speakable)->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 50 << 10}, {0}})->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {1}})->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {2}})->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {3}})->Complexity(benchmark::oAuto);
BENCHMARK(BM_Sentences)->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {0}})->Complexity(benchmark::oAuto);
BENCHMARK(BM_Sentences)->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {2}})->Complexity(benchmark::oAuto);
BENCHMARK_MAIN();
