/*
 * Declares the four factory functions that build the backend's parts: a capture handle, an output
 * stream, a device watch and a microphone-in-use watch; each takes its connection options by
 * reference and returns either the working object or an error.
 */
#pragma once
// The pieces of the libpulse backend, each on a loop of its own.
#include <expected>
#include <memory>
#include <string>

#include "mrm/voice/audio/backend.hpp"
#include "mrm/voice/audio/pulse.hpp"

namespace mrm::voice::audio::pulse {

std::expected<std::unique_ptr<CaptureHandle>, CaptureError> open_capture(const PulseOptions& o,
                                                                         CaptureRequest request);
std::expected<OutputStream, EngineError> open_output(const PulseOptions& o, OutputRequest request);
std::expected<std::unique_ptr<DeviceWatch>, EngineError> watch_devices(const PulseOptions& o,
                                                                       Mailbox<DeviceNotice> sink);
// Fails with plain text, where the other three return an error type.
std::expected<std::unique_ptr<MicInUseWatch>, std::string> watch_mic_in_use(const PulseOptions& o,
                                                                            Mailbox<AudioEvent> sink);

}  // namespace mrm::voice::audio::pulse
