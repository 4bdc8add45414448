/*
 * Turns a loopback base into the websocket and HTTP bases of one speech endpoint, or passes on the
 * message why it was refused; the probe rows then pair four regions with the same HTTP address.
 */
#include "app/speech_door.hpp"

#include <mrm/net/secret.hpp>
#include <mrm/voice/speech/endpoint.hpp>

namespace mrm::desktop::app {

ProbeTargets SpeechDoor::probe_targets() const {
    using types::settings::DeepgramRegion;
    ProbeTargets out;
    for (auto r : {DeepgramRegion::Us, DeepgramRegion::Eu, DeepgramRegion::In, DeepgramRegion::Au})
        out.emplace_back(r, http_base + "/v1/projects");
    return out;
}

std::expected<SpeechDoor, std::string> speech_door(std::string_view base) {
    auto ep = mrm::voice::speech::DeepgramEndpoint::for_loopback(base, net::SecretString());
    if (!ep) return std::unexpected(ep.error().message);
    return SpeechDoor{ep->ws_base(), ep->http_base()};
}

}  // namespace mrm::desktop::app
