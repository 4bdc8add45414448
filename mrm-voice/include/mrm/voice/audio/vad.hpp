#pragma once
// Voice-activity detectors: for every processed 10 ms frame of 16 kHz mono audio, how likely it is
// that someone speaks. Two answer behind one interface: the energy-spectral detector of our own
// (level above a running noise floor, band share, zero crossings, level spread) and an adapter
// over a published neural detector that works in 256-sample blocks. Both keep fixed-size state
// and never allocate per frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mrm::voice::audio {

class VoiceActivityDetector {
  public:
    virtual ~VoiceActivityDetector() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    // One frame of samples nominally -1..1 at 16 kHz (the chain passes 160); a probability 0..1.
    virtual float process(std::span<const float> frame) = 0;
    virtual void reset() = 0;
};

// A fixed ring of the last N values, oldest dropped first.
template <std::size_t N>
class FloatHistory {
  public:
    void push(float v) {
        values_[(start_ + size_) % N] = v;
        if (size_ < N)
            ++size_;
        else
            start_ = (start_ + 1) % N;
    }
    void clear() { start_ = size_ = 0; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] float operator[](std::size_t i) const { return values_[(start_ + i) % N]; }

  private:
    std::array<float, N> values_{};
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

// A second-order section in direct form I; its state persists across frames.
struct Biquad {
    float b0, b1, b2, a1, a2;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    float step(float x) {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void clear() { x1 = x2 = y1 = y2 = 0; }
};

class EnergySpectralVad final : public VoiceActivityDetector {
  public:
    // What the last frame was judged on; `raw` is the probability before smoothing.
    struct Cues {
        float level_db = 0;
        float floor_db = 0;
        float loudness = 0;
        float shape = 0;
        float zcr = 1;
        float spread = 1;
        float raw = 0;
    };

    static constexpr std::size_t kLevelFrames = 300;  // 3 s of levels for the noise floor
    static constexpr std::size_t kShortFrames = 50;   // 0.5 s for the level spread
    static constexpr std::size_t kSpreadMinFrames = 25;

    [[nodiscard]] std::string_view name() const override { return "energy-spectral"; }
    float process(std::span<const float> frame) override;
    void reset() override;

    [[nodiscard]] const Cues& last_cues() const { return cues_; }

  private:
    Cues cues_;
    FloatHistory<kLevelFrames> level_history_;
    FloatHistory<kShortFrames> short_history_;
    float floor_db_ = 0;
    // Butterworth sections for 16 kHz: 100 Hz high-pass, then about 4 kHz low-pass.
    Biquad high_pass_{0.97260994f, -1.94521987f, 0.97260994f, -1.94446981f, 0.94597f};
    Biquad low_pass_{0.27024132f, 0.54048264f, 0.27024132f, -0.09203216f, 0.17299749f};
    float probability_ = 0;
};

// What the external adapter drives: a detector that takes 256-sample blocks at 16 kHz.
class BlockDetector {
  public:
    static constexpr std::size_t kBlock = 256;
    virtual ~BlockDetector() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    virtual float process_block(std::span<const float, kBlock> block) = 0;
    virtual void reset() = 0;
};

// Cuts frames into 256-sample blocks for a BlockDetector; a frame's probability is that of the
// latest complete block (0 until the first one).
class ExternalVad final : public VoiceActivityDetector {
  public:
    explicit ExternalVad(std::unique_ptr<BlockDetector> detector);
    [[nodiscard]] std::string_view name() const override { return detector_->name(); }
    float process(std::span<const float> frame) override;
    void reset() override;

  private:
    std::array<float, BlockDetector::kBlock> pending_{};
    std::size_t pending_len_ = 0;
    std::unique_ptr<BlockDetector> detector_;
    float last_ = 0;
};

namespace vad {

inline constexpr std::string_view kModelFileName = "silero_vad_v5.onnx";

// The model file beside the running program.
std::filesystem::path default_model_path();

// Why the neural detector was asked for and the energy-spectral one built instead.
struct Fallback {
    std::filesystem::path model;  // the file that was looked for
    bool missing = false;         // absent, rather than present but unreadable
    std::string reason;
};

struct Built {
    std::unique_ptr<VoiceActivityDetector> detector;
    std::optional<Fallback> fallback;
};

// Kind 0: the energy-spectral detector. Any other kind: the neural detector over the model file
// (default_model_path() when `model` is empty); when the file is missing or unreadable this
// logs one warning and builds the energy-spectral detector instead, and says so in `fallback`.
Built build(std::uint8_t kind, const std::filesystem::path& model = {});
// build(), for callers that need only the detector.
std::unique_ptr<VoiceActivityDetector> create(std::uint8_t kind, const std::filesystem::path& model = {});

}  // namespace vad

}  // namespace mrm::voice::audio
