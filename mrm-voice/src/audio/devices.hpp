#pragma once
// Device choices that need no sound server: ids, the device list, the microphone pick and the
// selection state that follows a chosen device through loss and return.
//
// Ids are the backend's: "input:<source name>" or "output:<sink name>", so the direction of
// any id can be read back from it. Ids from the user may carry the prefix "wasapi:" (settings
// written by earlier versions); every comparison removes one such prefix first, exactly as
// spelled (a capitalised prefix is part of the id).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/voice/audio/types.hpp"

namespace mrm::voice::audio {

inline constexpr std::string_view kUserIdPrefix = "wasapi:";
inline constexpr std::string_view kInputIdPrefix = "input:";
inline constexpr std::string_view kOutputIdPrefix = "output:";

inline constexpr std::string_view kReasonUnplugged = "device unplugged";
inline constexpr std::string_view kReasonReconnected = "device reconnected";
inline constexpr std::string_view kReasonMicNotFound = "selected microphone not found";
inline constexpr std::string_view kReasonSpeakerUnavailable = "selected speaker unavailable: ";

// The id without one leading "wasapi:".
std::string_view strip_user_prefix(std::string_view id) noexcept;
std::optional<std::string> strip_user_prefix(const std::optional<std::string>& id);

// The backend's id of a server device name.
std::string endpoint_id(AudioDirection d, std::string_view server_name);
// The direction an id names, or none for an id of neither form.
std::optional<AudioDirection> flow_of_endpoint_id(std::string_view id) noexcept;

// The list shown to the user: monitors left out; inputs first, then the default of each
// direction, then by name lower-cased (full Unicode), byte order; stable otherwise.
std::vector<DeviceEntry> device_entries(std::span<const EndpointInfo> endpoints,
                                        const std::optional<std::string>& default_input,
                                        const std::optional<std::string>& default_output);

// Which microphone to open: the chosen one when it is there (even a hands-free headset);
// else, when the default is a Bluetooth hands-free microphone, the first microphone that is
// not Bluetooth; else none (the server's default). Monitors are never microphones.
std::optional<std::string> pick_microphone(std::span<const EndpointInfo> endpoints,
                                           const std::optional<std::string>& chosen,
                                           const std::optional<std::string>& default_input);

// One direction's choice: `selected` is the user's (none = follow the default), `current` the
// device in use, `lost` marks a chosen device that is gone or failed; the default serves until
// it returns or another choice is made.
struct SelectionState {
    std::optional<std::string> selected;
    std::optional<std::string> current;
    AudioDirection direction = AudioDirection::Input;
    bool lost = false;

    SelectionState() = default;
    SelectionState(AudioDirection d, const std::optional<std::string>& id);
};

// Stores a new choice and clears `lost`; returns the stored selection.
std::optional<std::string> replace_selection(SelectionState& s, const std::optional<std::string>& id);
// The device in use went away: a Switched event to the default ("device unplugged").
std::optional<DeviceEvent> device_lost(SelectionState& s, std::string_view lost_id,
                                       const std::optional<std::string>& default_id);
// A device came back: a Switched event when it is the lost choice ("device reconnected").
std::optional<DeviceEvent> device_returned(SelectionState& s, std::string_view id);

}  // namespace mrm::voice::audio
