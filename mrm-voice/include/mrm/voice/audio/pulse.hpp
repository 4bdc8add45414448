#pragma once
// The engine's sound system on Linux: a libpulse backend, which speaks to PulseAudio and to
// PipeWire's pulse server alike. Every stream and watcher runs on a threaded main loop of its
// own (capture "mrm-capture", output "mrm-render", watchers "mrm-pulse-watch" and
// "mrm-mic-in-use"), so a stalled server or a lost device touches only that stream.
//
// Streams are float32, mono for capture (the server downmixes) and the sink's own channels for
// output; they are never moved by the server ("don't move"), so an unplugged device ends its
// stream and is reported lost; they never carry the "phone" media role, which would make the
// server insert its own echo canceller in front of ours.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mrm/voice/audio/backend.hpp"

namespace mrm::voice::audio {

struct PulseOptions {
    // The server to use; none: the default one (PULSE_SERVER, else the user's session server).
    std::optional<std::string> server;
    std::string app_name = "Murmel";
    std::chrono::milliseconds connect_timeout{2000};  // per attempt
    std::chrono::milliseconds request_timeout{2000};  // one introspection request
    std::chrono::milliseconds capture_open_timeout{3000};
    std::chrono::milliseconds mic_poll{250};
};

std::shared_ptr<AudioBackend> make_pulse_backend(PulseOptions options = {});

// What a device's server properties say about it. The keys are those PulseAudio and PipeWire's
// pulse server both publish ("device.bus", "device.form_factor", the Bluetooth profile keys).
struct DeviceFacts {
    std::map<std::string, std::string, std::less<>> properties;
    std::string active_port;             // name of the active port, empty when none
    std::uint32_t active_port_type = 0;  // pa_device_port_type of that port (0: unknown)
};
struct DeviceTraits {
    bool bluetooth = false;
    bool bt_hands_free = false;  // the headset (HSP/HFP) profile, whose microphone is narrow-band
    bool headphones = false;     // playback cannot reach the microphone
    friend bool operator==(const DeviceTraits&, const DeviceTraits&) = default;
};
DeviceTraits read_device_traits(const DeviceFacts& facts);

}  // namespace mrm::voice::audio
