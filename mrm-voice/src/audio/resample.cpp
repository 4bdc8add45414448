/*
 * Converts a mono float stream from one sample rate to another with libsoxr. Input collects in a
 * pending buffer and goes through the converter in fixed chunks; flush() pushes the remainder
 * through, drains the filter and trims or pads the result to the length the rates call for.
 * Running totals of input and output make that length exact across calls. With equal rates no
 * converter is created and samples are copied straight through.
 */
#include "mrm/voice/audio/resample.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <soxr.h>

#include <mrm/log/log.hpp>

namespace mrm::voice::audio {

namespace {
const log::Logger resample_log("mrm_voice::audio::resample");
// Enough extra calls to drain the filter at the end of a stream.
constexpr int kDrainCalls = 16;
}  // namespace

struct RateConverter::Inner {
    soxr_t handle = nullptr;
};

// Frees the soxr handle before the struct that holds it; either may be null.
void RateConverter::InnerDelete::operator()(Inner* p) const noexcept {
    if (p && p->handle) soxr_delete(p->handle);
    delete p;
}

RateConverter::RateConverter(std::uint32_t in_rate, std::uint32_t out_rate)
    : in_rate_(in_rate), out_rate_(out_rate) {}
RateConverter::RateConverter(RateConverter&&) noexcept = default;
RateConverter& RateConverter::operator=(RateConverter&&) noexcept = default;
RateConverter::~RateConverter() = default;

// Rejects a zero rate, since the rates are used as divisors later.
std::expected<RateConverter, EngineError> RateConverter::create(std::uint32_t in_rate,
                                                                std::uint32_t out_rate) {
    if (in_rate == 0 || out_rate == 0)
        return std::unexpected(
            EngineError::device(fmt::format("invalid resample rates {} -> {}", in_rate, out_rate)));
    RateConverter rc(in_rate, out_rate);
    // Ten milliseconds when the rate divides evenly, 480 frames at 48000; otherwise, as at 11025,
    // a fixed 1024.
    rc.chunk_ = in_rate % 100 == 0 ? in_rate / 100 : 1024;
    // inner_ stays empty, which the other methods take as the sign to pass samples through.
    if (in_rate == out_rate) return rc;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);  // never its own threads
    soxr_t h = soxr_create(in_rate, out_rate, 1, &err, &io, &q, &rt);
    if (err || !h) {
        if (h) soxr_delete(h);
        return std::unexpected(EngineError::device(
            fmt::format("resampler {}->{}: {}", in_rate, out_rate, err ? err : "unknown error")));
    }
    rc.inner_.reset(new Inner{h});
    rc.pending_.reserve(std::max<std::size_t>(4096, rc.chunk_));
    // Room for one chunk's output plus a margin: 480 frames from 48000 to 16000 give 160 + 64 =
    // 224.
    const auto per_chunk =
        static_cast<std::size_t>(std::ceil(static_cast<double>(rc.chunk_) * out_rate / in_rate)) + 64;
    rc.out_chunk_.assign(per_chunk, 0.0f);
    return rc;
}

// Needs a non-null inner_. Appends to out and adds to out_total_, which flush() relies on.
void RateConverter::run_inner(const float* in, std::size_t n, std::vector<float>& out) {
    std::size_t used = 0;
    // The converter may hold input back until it has room; feed until it took all of it. An end of
    // input (in == nullptr) is one call.
    for (;;) {
        std::size_t idone = 0, odone = 0;
        const float* at = in ? in + used : nullptr;
        soxr_error_t err = soxr_process(inner_->handle, at, in ? n - used : 0, &idone, out_chunk_.data(),
                                        out_chunk_.size(), &odone);
        // An error drops the rest of this input but keeps what was already produced.
        if (err) {
            resample_log.warnf("resampler error: {}", err);
            return;
        }
        out.insert(out.end(), out_chunk_.begin(), out_chunk_.begin() + static_cast<std::ptrdiff_t>(odone));
        out_total_ += odone;
        used += idone;
        if (!in || used >= n) return;
        if (idone == 0 && odone == 0) return;  // no progress: never spin
    }
}

// Only whole chunks are converted: with a chunk of 480, 1000 frames send 960 and leave 40 for the
// next call or flush().
void RateConverter::process(std::span<const float> input, std::vector<float>& out) {
    if (!inner_) {
        out.insert(out.end(), input.begin(), input.end());
        return;
    }
    pending_.insert(pending_.end(), input.begin(), input.end());
    std::size_t at = 0;
    while (pending_.size() - at >= chunk_) {
        run_inner(pending_.data() + at, chunk_, out);
        in_total_ += chunk_;
        at += chunk_;
    }
    // Erased once after the loop, so the remainder is shifted a single time.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void RateConverter::flush(std::vector<float>& out) {
    if (!inner_) return;
    in_total_ += pending_.size();
    // The length of the whole stream, rounded up: 1000 frames from 48000 to 16000 give 334.
    const auto expected = static_cast<std::uint64_t>(std::ceil(
        static_cast<double>(in_total_) * static_cast<double>(out_rate_) / static_cast<double>(in_rate_)));
    const std::size_t start = out.size();
    const std::uint64_t before = out_total_;
    if (!pending_.empty()) run_inner(pending_.data(), pending_.size(), out);
    pending_.clear();
    // Stops at the expected length, or when a call yields nothing more.
    for (int i = 0; i < kDrainCalls && out_total_ < expected; ++i) {
        const std::uint64_t was = out_total_;
        run_inner(nullptr, 0, out);
        if (out_total_ == was) break;
    }
    // Balance the stream: the converter's own rounding may leave it a frame short or long.
    const std::uint64_t want_here = expected > before ? expected - before : 0;
    out.resize(start + static_cast<std::size_t>(want_here), 0.0f);
    // The totals and the filter start afresh, so the converter can take a new stream.
    reset();
}

void RateConverter::reset() {
    pending_.clear();
    in_total_ = 0;
    out_total_ = 0;
    // soxr_clear drops the signal held in the filter but keeps the configuration.
    if (inner_) soxr_clear(inner_->handle);
}

std::expected<std::vector<float>, EngineError> RateConverter::convert_all(std::span<const float> input,
                                                                          std::uint32_t in_rate,
                                                                          std::uint32_t out_rate) {
    auto rc = create(in_rate, out_rate);
    if (!rc) return std::unexpected(rc.error());
    std::vector<float> out;
    // create() has already rejected a zero in_rate, so the division is defined. The 16 extra
    // frames leave room for rounding.
    out.reserve(input.size() * out_rate / in_rate + 16);
    rc->process(input, out);
    rc->flush(out);
    return out;
}

}  // namespace mrm::voice::audio
