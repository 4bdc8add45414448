#pragma once
// Mono float sample-rate conversion for streams that arrive in pieces of any length. Input is
// worked in whole chunks (10 ms at rates that are a multiple of 100 Hz, else 1024 frames) so the
// inner converter's work per call stays small and regular; `flush` ends a stream so that its
// total output is exactly ceil(input × out_rate / in_rate) frames. The inner converter is
// soxr, whose output is already aligned with its input (its filter delay never reaches us).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "mrm/voice/audio/error.hpp"

namespace mrm::voice::audio {

class RateConverter {
  public:
    // Fails with "invalid resample rates {in} -> {out}" for a zero rate and
    // "resampler {in}->{out}: {error}" when the inner converter cannot be built.
    static std::expected<RateConverter, EngineError> create(std::uint32_t in_rate, std::uint32_t out_rate);
    // A whole buffer at once (create, process, flush).
    static std::expected<std::vector<float>, EngineError> convert_all(std::span<const float> input,
                                                                      std::uint32_t in_rate,
                                                                      std::uint32_t out_rate);

    RateConverter(RateConverter&&) noexcept;
    RateConverter& operator=(RateConverter&&) noexcept;
    ~RateConverter();

    // Appends the output of every whole chunk now available; keeps the rest pending.
    void process(std::span<const float> input, std::vector<float>& out);
    // Converts what is pending, drains the converter so the stream's output count matches its
    // input, then resets for a new stream.
    void flush(std::vector<float>& out);
    // Forgets pending input and the converter's history.
    void reset();

    [[nodiscard]] std::uint32_t in_rate() const { return in_rate_; }
    [[nodiscard]] std::uint32_t out_rate() const { return out_rate_; }
    [[nodiscard]] std::size_t chunk_frames() const { return chunk_; }
    [[nodiscard]] bool pass_through() const { return inner_ == nullptr; }
    [[nodiscard]] std::size_t pending_frames() const { return pending_.size(); }

  private:
    struct Inner;
    struct InnerDelete {
        void operator()(Inner* p) const noexcept;
    };
    RateConverter(std::uint32_t in_rate, std::uint32_t out_rate);
    // One inner call over `n` frames (nullptr: end of input); appends what it produced.
    void run_inner(const float* in, std::size_t n, std::vector<float>& out);

    std::unique_ptr<Inner, InnerDelete> inner_;
    std::vector<float> pending_;
    std::vector<float> out_chunk_;
    std::size_t chunk_ = 0;
    std::uint64_t in_total_ = 0;   // frames taken since the stream began
    std::uint64_t out_total_ = 0;  // frames handed out since the stream began
    std::uint32_t in_rate_ = 0;
    std::uint32_t out_rate_ = 0;
};

}  // namespace mrm::voice::audio
