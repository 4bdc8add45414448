#pragma once
// The published neural voice-activity detector (Silero VAD, 16 kHz), run by our own forward pass
// over its model file: a short-time transform as a strided convolution, four convolution layers,
// an LSTM cell whose state carries across windows, and a one-unit decoder. The model reads
// 512-sample windows behind a 64-sample context (the end of the previous window), so the
// adapter's 256-sample blocks are paired: the first of a pair is held, the second completes a
// window, and both answer with the probability of the latest complete window.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/voice/audio/vad.hpp"

namespace mrm::voice::audio::silero {

inline constexpr std::size_t kWindow = 512;
inline constexpr std::size_t kContext = 64;
inline constexpr std::size_t kInput = kWindow + kContext;
inline constexpr std::size_t kHidden = 128;

class Model final : public BlockDetector {
  public:
    // From the model file's bytes; the text says what is wrong with them. The transform is taken
    // by a fast Fourier transform when its basis is the windowed Fourier transform (the published
    // model's is) and `fast_transform` allows it; otherwise as a product with the basis.
    static std::expected<std::unique_ptr<Model>, std::string> from_bytes(std::span<const std::uint8_t> bytes,
                                                                         bool fast_transform = true);
    static std::expected<std::unique_ptr<Model>, std::string> from_file(const std::filesystem::path& path,
                                                                        bool fast_transform = true);
    // Whether this model takes the fast transform.
    [[nodiscard]] bool fast_transform() const;

    ~Model() override;

    [[nodiscard]] std::string_view name() const override { return "silero-vad"; }
    float process_block(std::span<const float, kBlock> block) override;
    void reset() override;

    // One forward pass over `input` (context then window), updating the state.
    float run(std::span<const float, kInput> input);

  private:
    struct Weights;
    explicit Model(std::unique_ptr<Weights> w);

    std::unique_ptr<Weights> w_;
    // State across windows.
    std::array<float, kHidden> h_{};
    std::array<float, kHidden> c_{};
    std::array<float, kInput> input_{};  // the context at the front
    bool half_ = false;                  // the first block of a pair is waiting
    float last_ = 0;
    // Scratch of the pass, sized once.
    std::vector<float> padded_, spectrum_, col_, a_, b_, gates_;
};

std::expected<std::unique_ptr<BlockDetector>, std::string> load(const std::filesystem::path& model);

}  // namespace mrm::voice::audio::silero
