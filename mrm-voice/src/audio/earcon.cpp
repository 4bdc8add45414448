/*
 * Builds short tones as mono 16-bit samples from a table of segments, each giving a start and end
 * frequency in Hz, a length in milliseconds and a gain. Synthesis looks up the segments of a kind
 * and appends them one after another to a single buffer, with zero-gain segments becoming plain
 * silence. The cache runs this once for each kind at one rate, so a later lookup only returns a
 * view of stored samples. A kind beyond the table gives an empty result.
 */
#include "mrm/voice/audio/earcon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace mrm::voice::audio {

namespace {

constexpr EarconSegment k0[] = {{523.3f, 523.3f, 70, 0.8f}, {0, 0, 15, 0}, {784, 784, 110, 1.0f}};
constexpr EarconSegment k1[] = {{784, 784, 70, 0.9f}, {0, 0, 15, 0}, {523.3f, 523.3f, 120, 0.8f}};
constexpr EarconSegment k2[] = {{660, 880, 90, 0.9f}};
constexpr EarconSegment k3[] = {{880, 880, 45, 0.7f}};
constexpr EarconSegment k4[] = {{698.5f, 698.5f, 60, 0.7f}, {0, 0, 10, 0}, {587.3f, 587.3f, 90, 0.6f}};
constexpr EarconSegment k5[] = {{880, 880, 60, 0.9f}, {0, 0, 40, 0}, {880, 880, 60, 0.9f}};
constexpr EarconSegment k6[] = {{311.1f, 293.7f, 180, 1.0f}};
constexpr EarconSegment k7[] = {{600, 400, 80, 0.8f}};
constexpr EarconSegment k8[] = {{400, 600, 80, 0.8f}};
constexpr EarconSegment k9[] = {{1000, 1000, 40, 0.6f}};
constexpr EarconSegment k10[] = {{750, 750, 40, 0.5f}};
constexpr EarconSegment k11[] = {{500, 350, 120, 0.8f}};

constexpr std::array<std::span<const EarconSegment>, kEarconKinds> kRecipes = {k0, k1, k2, k3, k4,  k5,
                                                                               k6, k7, k8, k9, k10, k11};

constexpr float kRampSeconds = 0.006f;
constexpr float kPeak = 0.1f * 32767.0f;

// f32 to an unsigned frame count, saturating (NaN and negatives give 0).
std::size_t frames_of(float v) {
    // Written as a negated test because every comparison with NaN is false, so NaN leaves here
    // too.
    if (!(v > 0)) return 0;
    // The limit rounds up to 2^32 as a float, so the test must include equality to keep the result
    // within 32 bits.
    if (v >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::size_t>(v);
}

}  // namespace

std::span<const EarconSegment> earcon_segments(std::uint8_t kind) noexcept {
    if (kind >= kEarconKinds) return {};
    return kRecipes[kind];
}

std::vector<std::int16_t> synthesize_earcon(std::uint8_t kind, std::uint32_t rate) {
    const std::uint32_t r = std::max(rate, kEarconMinRate);
    const float rf = static_cast<float>(r);
    const std::size_t ramp = frames_of(kRampSeconds * rf);
    std::vector<std::int16_t> out;
    for (const auto& seg : earcon_segments(kind)) {
        // The fraction is cut off: 70 ms at 48000 Hz gives 3360 frames.
        const std::size_t n = frames_of(seg.duration_ms / 1000.0f * rf);
        if (seg.gain == 0) {
            out.insert(out.end(), n, 0);
            continue;
        }
        // Half the segment at most, so that fade-in and fade-out cannot overlap; at least 1,
        // because the fades divide by it.
        const std::size_t m = std::max<std::size_t>(std::min(n / 2, ramp), 1);
        const float mf = static_cast<float>(m);
        float phase = 0;
        out.reserve(out.size() + n);
        for (std::size_t k = 0; k < n; ++k) {
            const float f =
                seg.start_hz + (seg.end_hz - seg.start_hz) * static_cast<float>(k) / static_cast<float>(n);
            // Phase is summed frame by frame, so a gliding frequency bends the wave without a
            // jump.
            phase += f * 2.0f * std::numbers::pi_v<float> / rf;
            float e = 1.0f;
            if (k < m)
                e = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(k) / mf);
            else if (k >= n - m)
                e = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(n - k) / mf);
            // The octave adds a quarter to the fundamental; dividing by 1.25 keeps the sum within
            // -1 to 1 before the gain applies.
            const float v = (std::sin(phase) + 0.25f * std::sin(2.0f * phase)) / 1.25f * e * seg.gain * kPeak;
            out.push_back(static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0f, 32767.0f)));
        }
    }
    return out;
}

EarconCache EarconCache::build(std::uint32_t rate) {
    EarconCache c;
    c.rate_ = rate;
    for (std::uint8_t k = 0; k < kEarconKinds; ++k) c.kinds_[k] = synthesize_earcon(k, rate);
    return c;
}

std::span<const std::int16_t> EarconCache::find(std::uint8_t kind) const {
    if (kind >= kEarconKinds) return {};
    return kinds_[kind];
}

}  // namespace mrm::voice::audio
