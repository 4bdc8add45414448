/*
 * Turns engine and capture errors into one line of text and builds two device listings on the
 * backend's list_endpoints. The listings differ in how they treat a failed query: one hides it
 * behind an empty snapshot, the other hands the error to its caller.
 */
#include "mrm/voice/audio/error.hpp"

#include "audio/devices.hpp"
#include "mrm/voice/audio/backend.hpp"

namespace mrm::voice::audio {

std::string EngineError::display() const {
    switch (kind) {
        case Kind::Closed:
            return "engine closed";
        case Kind::QueueFull:
            return "queue full";
        case Kind::UnknownUtterance:
            return "unknown utterance";
        case Kind::Service:
            return std::string(conv::engine::failure_kind_name(failure)) + ": " + text;
        case Kind::Device:
            return "audio device error: " + text;
        case Kind::Other:
            return text;
    }
    // Reached only by a value outside the cases above; leaving out a default label lets the
    // compiler warn about a new enumerator.
    return text;
}

std::string CaptureError::display() const {
    switch (kind) {
        case Kind::Busy:
            return "microphone busy (exclusive mode): " + text;
        case Kind::AccessDenied:
            return "microphone access denied: " + text;
        case Kind::NotFound:
            return "microphone not found: " + text;
        case Kind::Failed:
            return "capture failed: " + text;
    }
    return text;
}

// A caller cannot tell a failed query from a system without endpoints; list_devices keeps the two
// apart.
EndpointSnapshot AudioBackend::scan_endpoints() {
    auto snap = list_endpoints();
    if (!snap) return {};
    return std::move(*snap);
}

std::expected<std::vector<DeviceEntry>, EngineError> list_devices(AudioBackend& backend) {
    auto snap = backend.list_endpoints();
    if (!snap) return std::unexpected(snap.error());
    return device_entries(snap->endpoints, snap->default_input, snap->default_output);
}

}  // namespace mrm::voice::audio
