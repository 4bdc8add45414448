#pragma once
// The audio processing module: echo cancellation against the played audio, a high-pass filter
// and noise suppression at the second of four levels; gain control stays off. 16 kHz mono,
// 10 ms frames, for both the capture stream and the reverse (playback) stream. The module's own
// headers stay inside its source file.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace mrm::voice::audio {

class EchoProcessor {
  public:
    static constexpr std::size_t kFrame = 160;
    static constexpr int kRate = 16000;

    // A module configured as above; `noise_suppression` or `echo_cancellation` off leaves the other
    // parts on.
    static std::expected<EchoProcessor, std::string> create(bool noise_suppression,
                                                            bool echo_cancellation = true);

    EchoProcessor(EchoProcessor&&) noexcept;
    EchoProcessor& operator=(EchoProcessor&&) noexcept;
    ~EchoProcessor();

    // One frame of what is being played, for the echo canceller. False when the module refused it.
    bool analyze_render(std::span<const float, kFrame> frame);
    // One frame of the microphone. `delay_ms` is the time from a sample's reverse analysis to its
    // return through the microphone; the module needs it before every frame (it drops the frame
    // otherwise) and, with its delay-agnostic mode on, uses it as a starting point. False when
    // the module refused the frame: `out` then holds the input unchanged.
    bool process_capture(std::span<const float, kFrame> in, std::span<float, kFrame> out, int delay_ms);

  private:
    struct Impl;
    explicit EchoProcessor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mrm::voice::audio
