/*
 * Turns the loosely named properties of a sound device into three yes/no traits: Bluetooth,
 * Bluetooth in a hands-free profile, and headphones. Values are lowercased before they are
 * compared, so the servers' differing capitalisation does not matter. It keeps no state and asks
 * the server nothing; the answer depends on the given facts alone.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "mrm/voice/audio/pulse.hpp"

namespace mrm::voice::audio {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A missing key gives an empty view, the same as an empty value. The view points into f's own map,
// so it must not outlive f.
std::string_view prop(const DeviceFacts& f, std::string_view key) {
    auto it = f.properties.find(key);
    return it == f.properties.end() ? std::string_view() : std::string_view(it->second);
}

// Port types of libpulse's pa_device_port_type.
constexpr std::uint32_t kPortHeadphones = 3;
constexpr std::uint32_t kPortHeadset = 6;
constexpr std::uint32_t kPortHandset = 7;
constexpr std::uint32_t kPortEarpiece = 8;

}  // namespace

DeviceTraits read_device_traits(const DeviceFacts& f) {
    DeviceTraits t;
    const std::string bus = lower(prop(f, "device.bus"));
    const std::string api = lower(prop(f, "device.api"));
    t.bluetooth = bus == "bluetooth" || api == "bluez5" || api == "bluez" ||
                  !prop(f, "bluetooth.protocol").empty() || !prop(f, "api.bluez5.profile").empty() ||
                  !prop(f, "api.bluez5.address").empty();
    if (t.bluetooth) {
        // PulseAudio names the profile in "bluetooth.protocol" (headset_head_unit,
        // handsfree_head_unit, a2dp_sink), PipeWire in "api.bluez5.profile" (headset-head-unit,
        // a2dp-sink); both keep the card profile in "device.profile.name".
        static constexpr std::array<std::string_view, 5> hands_free{"head_unit", "head-unit", "hsp", "hfp",
                                                                    "handsfree"};
        // A match in one key is enough: "headset-head-unit" contains "head-unit" and sets the
        // flag, while "a2dp-sink" contains none of the words.
        for (std::string_view key : {"bluetooth.protocol", "api.bluez5.profile", "device.profile.name"}) {
            const std::string v = lower(prop(f, key));
            if (std::ranges::any_of(hands_free, [&](std::string_view w) { return v.contains(w); }))
                t.bt_hands_free = true;
        }
    }
    const std::string form = lower(prop(f, "device.form_factor"));
    const std::string port = lower(f.active_port);
    // One sign is enough, as devices rarely carry them all. Handset and earpiece ports count as
    // headphones too.
    t.headphones = form == "headphone" || form == "headset" || f.active_port_type == kPortHeadphones ||
                   f.active_port_type == kPortHeadset || f.active_port_type == kPortHandset ||
                   f.active_port_type == kPortEarpiece || port.contains("headphone") ||
                   port.contains("headset");
    return t;
}

}  // namespace mrm::voice::audio
