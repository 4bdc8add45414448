/*
 * Turns audio frames into a speech probability with one of two detectors, and picks which one to
 * use. EnergySpectralVad weighs each frame's level against a tracked noise floor and a few signal
 * cues, while ExternalVad regroups frames into fixed blocks for a BlockDetector. Both carry state
 * from call to call, so one stream's frames must arrive in order and reset() belongs between
 * streams. vad::build falls back to the energy detector when the model cannot be loaded.
 */
#include "mrm/voice/audio/vad.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include <mrm/log/log.hpp>

#include "mrm/voice/audio/silero.hpp"

namespace mrm::voice::audio {

namespace {

const log::Logger vad_log("mrm_voice::audio");

}  // namespace

float EnergySpectralVad::process(std::span<const float> frame) {
    const std::size_t n = frame.size();
    // An empty frame repeats the last result and leaves the histories alone; going on would divide
    // by zero.
    if (n == 0) return probability_;
    float energy = 0;
    float band = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = frame[i];
        energy += x * x;
        const float y = low_pass_.step(high_pass_.step(x));
        band += y * y;
        if (i > 0 && (frame[i - 1] < 0) != (x < 0)) ++crossings;
    }
    const float nf = static_cast<float>(n);
    // The small constant keeps the logarithm finite: digital silence gives -120 dB.
    const float level = 10.0f * std::log10(energy / nf + 1e-12f);

    // Pushed before the search, so entry 0 exists even on the first frame.
    level_history_.push(level);
    float lowest = level_history_[0];
    for (std::size_t i = 1; i < level_history_.size(); ++i) lowest = std::min(lowest, level_history_[i]);
    // A lowest level of -60 gives a floor of -58.5; one of -90 is held at -75.
    floor_db_ = std::max(lowest + 1.5f, -75.0f);

    short_history_.push(level);
    float spread = 1;
    if (short_history_.size() >= kSpreadMinFrames) {
        const std::size_t m = short_history_.size();
        float mean = 0;
        for (std::size_t i = 0; i < m; ++i) mean += short_history_[i];
        mean /= static_cast<float>(m);
        float var = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const float d = short_history_[i] - mean;
            var += d * d;
        }
        const float sigma = std::sqrt(var / static_cast<float>(m));
        // A deviation of 3.5 dB or less gives 0, 5.25 gives 0.5, and 7 or more gives 1. A steady
        // sound thus brings `raw` to 0 however loud it is.
        spread = std::clamp((sigma - 3.5f) / 3.5f, 0.0f, 1.0f);
    }

    Cues c;
    c.level_db = level;
    c.floor_db = floor_db_;
    c.spread = spread;
    // Is 0.5 at 9 dB above the floor and about 0.73 at 11.5 dB.
    c.loudness = 1.0f / (1.0f + std::exp(-(level - floor_db_ - 9.0f) / 2.5f));
    // The filters carry energy over from earlier frames, so the ratio can pass 1 and is capped.
    c.shape = energy > 0 ? std::clamp((std::min(band / energy, 1.0f) - 0.3f) / 0.4f, 0.0f, 1.0f) : 0.0f;
    c.zcr = static_cast<float>(crossings) / nf > 0.35f ? 0.55f : 1.0f;
    c.raw = level < -62.0f ? 0.0f : c.loudness * (0.35f + 0.65f * c.shape) * c.zcr * c.spread;
    cues_ = c;

    // Fast attack, slower release.
    probability_ += (c.raw - probability_) * (c.raw > probability_ ? 0.7f : 0.35f);
    return probability_;
}

void EnergySpectralVad::reset() {
    level_history_.clear();
    short_history_.clear();
    high_pass_.clear();
    low_pass_.clear();
    floor_db_ = 0;
    probability_ = 0;
    cues_ = {};
}

ExternalVad::ExternalVad(std::unique_ptr<BlockDetector> detector) : detector_(std::move(detector)) {}

// Frames may have any length. A short one can return the previous block's result, and a long one
// may run several blocks and return the last.
float ExternalVad::process(std::span<const float> frame) {
    while (!frame.empty()) {
        const std::size_t take = std::min(frame.size(), BlockDetector::kBlock - pending_len_);
        std::copy_n(frame.data(), take, pending_.data() + pending_len_);
        pending_len_ += take;
        frame = frame.subspan(take);
        if (pending_len_ == BlockDetector::kBlock) {
            last_ = detector_->process_block(std::span<const float, BlockDetector::kBlock>(pending_));
            pending_len_ = 0;
        }
    }
    return last_;
}

void ExternalVad::reset() {
    detector_->reset();
    pending_len_ = 0;
    last_ = 0;
}

namespace vad {

std::filesystem::path default_model_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without the executable's path, the bare file name is resolved against the working directory.
    if (ec) return std::filesystem::path(kModelFileName);
    return exe.parent_path() / kModelFileName;
}

Built build(std::uint8_t kind, const std::filesystem::path& model) {
    if (kind == 0) return {std::make_unique<EnergySpectralVad>(), std::nullopt};
    const std::filesystem::path path = model.empty() ? default_model_path() : model;
    auto detector = silero::load(path);
    if (!detector) {
        std::error_code ec;
        // True only when the lookup itself succeeded and found nothing; a lookup error, such as
        // denied access, is not reported as missing.
        const bool missing = !std::filesystem::exists(path, ec) && !ec;
        vad_log.warn("audio: voice-activity model unavailable (" + detector.error() +
                         "); using the energy-spectral detector",
                     log::kv("model", path.string()), log::kv("fatal", false));
        return {std::make_unique<EnergySpectralVad>(), Fallback{path, missing, std::move(detector.error())}};
    }
    return {std::make_unique<ExternalVad>(std::move(*detector)), std::nullopt};
}

std::unique_ptr<VoiceActivityDetector> create(std::uint8_t kind, const std::filesystem::path& model) {
    return build(kind, model).detector;
}

}  // namespace vad

}  // namespace mrm::voice::audio
