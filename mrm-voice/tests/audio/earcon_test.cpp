#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "mrm/voice/audio/earcon.hpp"

namespace mrm::voice::audio {
namespace {

TEST(Earcons, SampleCounts) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t rate;
        std::size_t samples;
    } cases[] = {
        {3, 48000, 2160},                // 45 ms
        {5, 48000, 2880 + 1920 + 2880},  // tone, pause, tone
        {0, 48000, 3360 + 720 + 5280},   // 70, 15, 110 ms
        {6, 44100, 7938},                // 180 ms
        {9, 4000, 320},                  // rendered at 8 kHz below it
        {11, 16000, 1920},
    };
    for (auto c : cases) EXPECT_EQ(synthesize_earcon(c.kind, c.rate).size(), c.samples) << int(c.kind);
    EXPECT_TRUE(synthesize_earcon(12, 48000).empty());
}

TEST(Earcons, ShapeOfATone) {
    const auto s = synthesize_earcon(3, 48000);
    // Ramps of 288 samples (6 ms) at both ends: quiet edges, a tenth of full scale at most.
    EXPECT_LE(std::abs(s.front()), 2);
    EXPECT_LE(std::abs(s.back()), 120);
    auto peak = [&](std::size_t from, std::size_t to) {
        int m = 0;
        for (std::size_t i = from; i < to; ++i) m = std::max(m, std::abs(int(s[i])));
        return m;
    };
    EXPECT_LT(peak(0, 40), peak(288, 1872) / 4);
    EXPECT_LE(peak(0, s.size()), 3277);
    EXPECT_GT(peak(288, 1872), 0.7 * 0.1 * 32767 * 0.8);

    // Kind 5: the pause between its tones is exact silence.
    const auto five = synthesize_earcon(5, 48000);
    EXPECT_TRUE(std::all_of(five.begin() + 2880, five.begin() + 4800, [](std::int16_t v) { return v == 0; }));
    EXPECT_NE(five[2880 + 1920 + 1440], 0);
}

TEST(Earcons, CacheHoldsEveryKindOnce) {
    const auto cache = EarconCache::build(48000);
    EXPECT_EQ(cache.rate(), 48000u);
    for (std::uint8_t k = 0; k < kEarconKinds; ++k) {
        const auto got = cache.find(k);
        const auto fresh = synthesize_earcon(k, 48000);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), fresh.begin(), fresh.end())) << int(k);
    }
    EXPECT_TRUE(cache.find(12).empty());
    EXPECT_EQ(cache.find(3).data(), cache.find(3).data());  // the same samples, not a new render
}

}  // namespace
}  // namespace mrm::voice::audio
