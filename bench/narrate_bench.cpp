// summarize_test_output over test-runner output of growing size up to 1 MB.
// The baseline is a plain line scan of the same bytes in the same run; the
// summary's fitted complexity should stay O(N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "mrm/conv/narrate/test_summary.hpp"

namespace {

std::string make_output(std::size_t bytes, int shape) {
    std::string out;
    std::size_t i = 0;
    while (out.size() < bytes) {
        switch (shape) {
            case 0:  // cargo: many test lines, a result line now and then
                out += "test parser::tests::case_" + std::to_string(i) + " ... ok\n";
                if (i % 500 == 499) out += "test result: ok. 500 passed; 0 failed; 0 ignored\n";
                break;
            case 1:  // pytest-like progress with no summary form, the worst case for the fallbacks
                out += "tests/test_mod.py::test_" + std::to_string(i) + " PASSED  [ 42%]\n";
                break;
            default:  // jest-like
                out += "  \xe2\x9c\x93 renders item " + std::to_string(i) + " (3 ms)\n";
                if (i % 400 == 399) out += "Tests:       1 failed, 399 passed, 400 total\n";
                break;
        }
        ++i;
    }
    out.resize(bytes);
    return out;
}

void BM_LineScan(benchmark::State& state) {
    const auto text = make_output(static_cast<std::size_t>(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Summarize(benchmark::State& state) {
    const auto text = make_output(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    (void)mrm::conv::templates::summarize_test_output("x");  // compile the patterns outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(mrm::conv::templates::summarize_test_output(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_LineScan)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_Summarize)
    ->ArgsProduct({{16 << 10, 64 << 10, 256 << 10, 1 << 20}, {0}})
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Summarize)
    ->ArgsProduct({{16 << 10, 64 << 10, 256 << 10, 1 << 20}, {1}})
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Summarize)
    ->ArgsProduct({{16 << 10, 64 << 10, 256 << 10, 1 << 20}, {2}})
    ->Complexity(benchmark::oN);
BENCHMARK_MAIN();
