/*
 * Feeds RateConverter with generated samples and checks how many come out and how close they are
 * to the ideal signal. Input is gathered into fixed chunks by process, and flush brings out what
 * is still pending and ends the stream, so counts are exact only after a flush. The sine test goes
 * through convert_all, which takes a whole signal in one call.
 */
#include <cmath>
#include <numbers>
#include <numeric>

#include <gtest/gtest.h>

#include "mrm/voice/audio/resample.hpp"

namespace mrm::voice::audio {
namespace {

// Gives n samples of a sine that starts at phase zero. Sample i depends only on i / rate, so the
// same tone made at two rates gives an input and the ideal output for it.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, double amp = 0.5) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

TEST(RateConverter, RefusesZeroRates) {
    auto a = RateConverter::create(0, 16000);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().display(), "audio device error: invalid resample rates 0 -> 16000");
    EXPECT_FALSE(RateConverter::create(48000, 0));
}

TEST(RateConverter, ChunkSizes) {
    // A chunk is 10 ms of input where that is a whole number of frames: 240 at 24 kHz, 441 at 44.1
    // kHz. At 22.05 kHz it would be 220.5, and the chunk is 1024 instead.
    struct Case {
        std::uint32_t in, out;
        std::size_t chunk;
    } cases[] = {{24000, 48000, 240}, {22050, 48000, 1024}, {48000, 16000, 480}, {44100, 16000, 441}};
    for (auto c : cases) {
        auto rc = RateConverter::create(c.in, c.out);
        ASSERT_TRUE(rc);
        EXPECT_EQ(rc->chunk_frames(), c.chunk) << c.in;
        // Less than a chunk gives nothing yet.
        std::vector<float> out;
        std::vector<float> in(c.chunk - 1, 0.25f);
        rc->process(in, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(rc->pending_frames(), c.chunk - 1);
    }
}

TEST(RateConverter, EqualRatesPassThrough) {
    auto rc = RateConverter::create(48000, 48000);
    ASSERT_TRUE(rc);
    EXPECT_TRUE(rc->pass_through());
    std::vector<float> in = {0.1f, -0.2f, 0.3f}, out;
    rc->process(in, out);
    rc->flush(out);
    EXPECT_EQ(out, in);
}

// Streams in uneven pieces; after flush the output count is ceil(in × out / in_rate).
TEST(RateConverter, FlushBalancesCounts) {
    struct Case {
        std::uint32_t in, out;
        std::size_t total;
    } cases[] = {{48000, 16000, 48000}, {44100, 16000, 44100 + 37}, {16000, 48000, 16001},
                 {16000, 44100, 7999},  {24000, 48000, 1},          {22050, 48000, 10000}};
    // Sizes below, at and above a chunk, so that pieces end inside chunks as well as on their
    // borders.
    const std::size_t pieces[] = {1, 7, 480, 333, 1024, 5};
    for (auto c : cases) {
        auto rc = RateConverter::create(c.in, c.out);
        ASSERT_TRUE(rc);
        const auto input = sine(440, c.in, c.total);
        std::vector<float> out;
        std::size_t at = 0, k = 0;
        while (at < input.size()) {
            const std::size_t n = std::min(pieces[k++ % std::size(pieces)], input.size() - at);
            rc->process(std::span<const float>(input).subspan(at, n), out);
            at += n;
        }
        rc->flush(out);
        // For 7999 samples from 16000 to 44100 this is 22047.24, rounded up to 22048.
        const auto want = static_cast<std::size_t>(std::ceil(static_cast<double>(c.total) * c.out / c.in));
        EXPECT_EQ(out.size(), want) << c.in << "->" << c.out;
        // A flushed converter starts a fresh stream.
        std::vector<float> again;
        rc->process(std::span<const float>(input).first(std::min<std::size_t>(100, input.size())), again);
        rc->flush(again);
        EXPECT_EQ(again.size(),
                  static_cast<std::size_t>(std::ceil(std::min<double>(100, c.total) * c.out / c.in)));
    }
}

// A 1 kHz sine comes out as the same sine at the new rate, in time with the input: within
// -60 dB of the ideal signal away from the stream's two ends.
TEST(RateConverter, SineStaysTrue) {
    struct Case {
        std::uint32_t in, out;
    } cases[] = {{48000, 16000}, {44100, 16000}, {16000, 48000}, {16000, 44100}, {24000, 48000}};
    for (auto c : cases) {
        const std::size_t n = c.in;  // one second
        auto out = RateConverter::convert_all(sine(1000, c.in, n), c.in, c.out);
        ASSERT_TRUE(out);
        const auto ideal = sine(1000, c.out, out->size());
        double err = 0, sig = 0;
        const std::size_t edge = c.out / 50;  // 20 ms
        for (std::size_t i = edge; i + edge < out->size(); ++i) {
            // Compared at the same index, so a delay counts as error too: one sample late at 16
            // kHz would already give about 0.2 against the limit of 0.0005.
            err = std::max(err, std::fabs(double((*out)[i]) - ideal[i]));
            sig += double(ideal[i]) * ideal[i];
        }
        EXPECT_LT(err, 0.5 * 1e-3) << c.in << "->" << c.out;  // amplitude 0.5: -60 dB
        // Fails if the loop compared nothing, where err would stay 0 and pass.
        EXPECT_GT(sig, 0);
    }
}

}  // namespace
}  // namespace mrm::voice::audio
