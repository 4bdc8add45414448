// risk::assess over command lines of growing length. The baseline is a plain
// byte scan of the same text in the same run; the reported complexity of the
// assessment is fitted to O(N): a small RMS says it stays linear up to and
// beyond a 4 KB line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "mrm/conv/risk/risk.hpp"

namespace {

using mrm::conv::PermissionRequest;

std::string make_line(std::size_t bytes, int shape) {
    std::string out;
    while (out.size() < bytes) {
        switch (shape) {
            case 0:
                out += "git commit -m \"fix the parser for long inputs and keep going\" ";
                break;  // one long command
            case 1:
                out += "cd src && rm -v old.txt ; ";
                break;  // many segments
            case 2:
                out += "echo $(cat 'a b' \"c\" `d`) | ";
                break;  // quotes, substitutions
            default:
                out += "x";
                break;
        }
    }
    out.resize(bytes);
    return out;
}

PermissionRequest request_for(std::string command) {
    PermissionRequest r;
    r.request_id = "k";
    r.title = "Run";
    r.cwd = "/home/me/project";
    r.command = std::move(command);
    return r;
}

void BM_Baseline(benchmark::State& state) {
    const auto line = make_line(static_cast<std::size_t>(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(std::count(line.begin(), line.end(), ' '));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Assess(benchmark::State& state) {
    const auto req =
        request_for(make_line(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1))));
    (void)mrm::conv::risk::assess(req, nullptr);  // compile the rules outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(mrm::conv::risk::assess(req, nullptr));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Baseline)->RangeMultiplier(2)->Range(512, 16 << 10)->Complexity(benchmark::oN);
BENCHMARK(BM_Assess)->ArgsProduct({{512, 1024, 2048, 4096, 8192, 16384}, {0}})->Complexity(benchmark::oN);
BENCHMARK(BM_Assess)->ArgsProduct({{512, 1024, 2048, 4096, 8192, 16384}, {1}})->Complexity(benchmark::oN);
BENCHMARK(BM_Assess)->ArgsProduct({{512, 1024, 2048, 4096, 8192, 16384}, {2}})->Complexity(benchmark::oN);
BENCHMARK_MAIN();
