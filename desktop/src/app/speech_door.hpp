// The test build's door to a fake speech service on loopback. Every call that would go to
// Deepgram goes there instead: the streaming clients, the key test and the region probe. A base
// that is not a loopback endpoint keeps the program from starting, so no test reaches out.
#pragma once

#include <mrm/types/settings/settings.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mrm::desktop::app {

// The region probe's rows: a region and the address asked for it.
using ProbeTargets = std::vector<std::pair<types::settings::DeepgramRegion, std::string>>;

struct SpeechDoor {
    std::string ws_base;    // the streaming clients: "ws://127.0.0.1:<port>"
    std::string http_base;  // the key test and the region probe: "http://127.0.0.1:<port>"
    // The region probe's four rows, every one on the fake service.
    [[nodiscard]] ProbeTargets probe_targets() const;
};

// `base` as the test names it ("ws://" or "wss://" with a loopback address and a port); the error
// says why it is refused.
std::expected<SpeechDoor, std::string> speech_door(std::string_view base);

}  // namespace mrm::desktop::app
