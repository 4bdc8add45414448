// The sample-rate converter per 10 ms of 48 kHz stereo capture (each channel to 16 kHz), beside a
// naive linear-interpolation resampler doing the same work.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include <mrm/voice/audio/resample.hpp>

namespace {

using mrm::voice::audio::RateConverter;

// Feeds the same two 10 ms tones, one per channel, to a pair of library converters and to a pair
// of simple interpolators, each going from 48 kHz to 16 kHz. Every channel has its own resampler,
// since the interpolator carries its read position and last sample from one block to the next. An
// item in the reported rate is one stereo frame.
constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

std::vector<float> tone(std::size_t n, double hz) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 48000.0));
    return v;
}

// Linear interpolation with a fractional read position carried across calls.
struct LinearResampler {
    double step;
    double pos = 0;
    float prev = 0;
    // Each output lies between in[i - 1] and in[i], with prev standing in for the sample before
    // the block. With step 3 and 480 inputs, pos visits 0, 3, up to 477, which gives 160 outputs;
    // pos then ends at 480 and wraps to 0. The input must not be empty, because its last sample is
    // kept.
    void process(const std::vector<float>& in, std::vector<float>& out) {
        while (pos < static_cast<double>(in.size())) {
            const auto i = static_cast<std::size_t>(pos);
            const double frac = pos - static_cast<double>(i);
            const float a = i == 0 ? prev : in[i - 1];
            out.push_back(static_cast<float>(a + (in[i] - a) * frac));
            pos += step;
        }
        pos -= static_cast<double>(in.size());
        prev = in.back();
    }
};

void BM_ConverterStereo48kTo16k(benchmark::State& state) {
    auto left = RateConverter::create(48000, 16000);
    auto right = RateConverter::create(48000, 16000);
    const auto l = tone(kFrames, 440), r = tone(kFrames, 660);
    std::vector<float> out_l, out_r;
    // A block yields about 480 / 3 = 160 samples, and clear() keeps the capacity, so the output
    // vectors need not grow inside the timed loop.
    out_l.reserve(1024);
    out_r.reserve(1024);
    for (auto _ : state) {
        out_l.clear();
        out_r.clear();
        left->process(l, out_l);
        right->process(r, out_r);
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(out_r.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ConverterStereo48kTo16k);

void BM_LinearStereo48kTo16k(benchmark::State& state) {
    LinearResampler left{3.0}, right{3.0};
    const auto l = tone(kFrames, 440), r = tone(kFrames, 660);
    std::vector<float> out_l, out_r;
    out_l.reserve(1024);
    out_r.reserve(1024);
    for (auto _ : state) {
        out_l.clear();
        out_r.clear();
        left.process(l, out_l);
        right.process(r, out_r);
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(out_r.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_LinearStereo48kTo16k);

}  // namespace

BENCHMARK_MAIN();
