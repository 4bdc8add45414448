#include "mrm/voice/audio/echo_processor.hpp"

#include <algorithm>
#include <utility>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace mrm::voice::audio {

struct EchoProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream{kRate, 1, false};
};

EchoProcessor::EchoProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoProcessor::EchoProcessor(EchoProcessor&&) noexcept = default;
EchoProcessor& EchoProcessor::operator=(EchoProcessor&&) noexcept = default;
EchoProcessor::~EchoProcessor() = default;

std::expected<EchoProcessor, std::string> EchoProcessor::create(bool noise_suppression,
                                                                bool echo_cancellation) {
    webrtc::Config config;
    // Capture and playback clocks are not tied together here, so the canceller estimates the
    // delay itself; the experimental gain control would otherwise come on by default.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return std::unexpected(std::string("the audio processing module cannot be created"));

    webrtc::ProcessingConfig streams{{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                      webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
    if (int err = apm->Initialize(streams); err != webrtc::AudioProcessing::kNoError)
        return std::unexpected("audio processing: initialize failed (" + std::to_string(err) + ")");
    int err = apm->echo_cancellation()->Enable(echo_cancellation);
    if (err == 0) err = apm->high_pass_filter()->Enable(true);
    if (err == 0) err = apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    if (err == 0) err = apm->noise_suppression()->Enable(noise_suppression);
    if (err == 0) err = apm->gain_control()->Enable(false);
    if (err == 0) err = apm->level_estimator()->Enable(false);
    if (err == 0) err = apm->voice_detection()->Enable(false);
    if (err != 0)
        return std::unexpected("audio processing: configuration refused (" + std::to_string(err) + ")");

    auto impl = std::make_unique<Impl>();
    impl->apm = std::move(apm);
    return EchoProcessor(std::move(impl));
}

bool EchoProcessor::analyze_render(std::span<const float, kFrame> frame) {
    const float* src[1] = {frame.data()};
    // The reverse output is not used; the module writes it in place of a copy we never read.
    float scratch[kFrame];
    float* dst[1] = {scratch};
    return impl_->apm->ProcessReverseStream(src, impl_->stream, impl_->stream, dst) ==
           webrtc::AudioProcessing::kNoError;
}

bool EchoProcessor::process_capture(std::span<const float, kFrame> in, std::span<float, kFrame> out,
                                    int delay_ms) {
    // A delay out of the module's range is clamped by it and reported as a warning, not an error.
    (void)impl_->apm->set_stream_delay_ms(std::clamp(delay_ms, 0, 500));
    const float* src[1] = {in.data()};
    float* dst[1] = {out.data()};
    const int err = impl_->apm->ProcessStream(src, impl_->stream, impl_->stream, dst);
    if (err == webrtc::AudioProcessing::kNoError ||
        err == webrtc::AudioProcessing::kBadStreamParameterWarning)
        return true;
    std::copy(in.begin(), in.end(), out.begin());
    return false;
}

}  // namespace mrm::voice::audio
