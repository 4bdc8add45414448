#pragma once
// Earcons: twelve short signal tones, each one to three tone segments, rendered once per device
// rate into 16-bit samples so that playing one is only a copy into the earcon ring.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace mrm::voice::audio {

struct EarconSegment {
    float start_hz;
    float end_hz;  // the frequency glides linearly from start to end
    float duration_ms;
    float gain;  // 0: a pause of that length
};

inline constexpr std::size_t kEarconKinds = 12;
// Rendering never goes below this rate; lower devices play the 8 kHz samples as they are.
inline constexpr std::uint32_t kEarconMinRate = 8000;

// The segments of one kind (empty for a kind that does not exist).
std::span<const EarconSegment> earcon_segments(std::uint8_t kind) noexcept;

// Renders one kind at max(rate, 8000) Hz: raised-cosine ramps of up to 6 ms on every tone
// segment, a quarter-amplitude second harmonic, peak about a tenth of full scale.
std::vector<std::int16_t> synthesize_earcon(std::uint8_t kind, std::uint32_t rate);

// All kinds rendered for one device rate.
class EarconCache {
  public:
    EarconCache() = default;
    static EarconCache build(std::uint32_t rate);

    [[nodiscard]] std::uint32_t rate() const { return rate_; }
    // The samples of a kind; empty for a kind the cache does not hold.
    [[nodiscard]] std::span<const std::int16_t> find(std::uint8_t kind) const;

  private:
    std::uint32_t rate_ = 0;
    std::array<std::vector<std::int16_t>, kEarconKinds> kinds_{};
};

}  // namespace mrm::voice::audio
