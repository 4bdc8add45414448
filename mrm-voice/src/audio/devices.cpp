/*
 * Turns endpoint lists and device ids into a sorted device list, a microphone pick and switch
 * events. Ids that may come from the user lose their prefix before they are compared or stored, so
 * the rest can use plain equality. The selection functions change only the SelectionState passed
 * in and hand back an event for the caller to act on. They read the current device but do not
 * update it.
 */
#include "audio/devices.hpp"

#include <algorithm>

#include <mrm/types/unicode.hpp>

namespace mrm::voice::audio {

std::string_view strip_user_prefix(std::string_view id) noexcept {
    // Only one prefix goes: "wasapi:wasapi:input:x" becomes "wasapi:input:x", which then names no
    // direction.
    if (id.starts_with(kUserIdPrefix)) id.remove_prefix(kUserIdPrefix.size());
    return id;
}

std::optional<std::string> strip_user_prefix(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return std::string(strip_user_prefix(std::string_view(*id)));
}

std::string endpoint_id(AudioDirection d, std::string_view server_name) {
    std::string out(d == AudioDirection::Input ? kInputIdPrefix : kOutputIdPrefix);
    out.append(server_name);
    return out;
}

std::optional<AudioDirection> flow_of_endpoint_id(std::string_view id) noexcept {
    id = strip_user_prefix(id);
    // The size test rejects a bare "input:" with no name after it, while "wasapi:input:mic" gives
    // Input.
    if (id.size() > kInputIdPrefix.size() && id.starts_with(kInputIdPrefix)) return AudioDirection::Input;
    if (id.size() > kOutputIdPrefix.size() && id.starts_with(kOutputIdPrefix)) return AudioDirection::Output;
    return std::nullopt;
}

namespace {

bool same_id(const std::optional<std::string>& maybe, std::string_view id) {
    return maybe && strip_user_prefix(std::string_view(*maybe)) == id;
}

bool is_microphone(const EndpointInfo& e) {
    return e.direction == AudioDirection::Input && !e.monitor;
}

}  // namespace

std::vector<DeviceEntry> device_entries(std::span<const EndpointInfo> endpoints,
                                        const std::optional<std::string>& default_input,
                                        const std::optional<std::string>& default_output) {
    struct Keyed {
        DeviceEntry entry;
        std::string key;
    };
    std::vector<Keyed> rows;
    rows.reserve(endpoints.size());
    for (const auto& e : endpoints) {
        if (e.monitor) continue;
        const auto& def = e.direction == AudioDirection::Input ? default_input : default_output;
        DeviceEntry d{e.id, e.name.empty() ? e.id : e.name, e.direction, same_id(def, e.id), e.bt_hands_free};
        // The key is made once per row, not in each comparison, and before d is moved from.
        std::string key = types::unicode::to_lower(d.name);
        rows.push_back({std::move(d), std::move(key)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.direction != b.entry.direction) return a.entry.direction < b.entry.direction;
        // The flags differ here, so returning the left one puts the default first.
        if (a.entry.is_default != b.entry.is_default) return a.entry.is_default;
        return a.key < b.key;
    });
    std::vector<DeviceEntry> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.entry));
    return out;
}

std::optional<std::string> pick_microphone(std::span<const EndpointInfo> endpoints,
                                           const std::optional<std::string>& chosen,
                                           const std::optional<std::string>& default_input) {
    if (chosen) {
        // A view into the caller's string, valid for the whole call. If no microphone matches,
        // control falls through to the default's check.
        const auto want = strip_user_prefix(std::string_view(*chosen));
        for (const auto& e : endpoints)
            if (is_microphone(e) && e.id == want) return e.id;
    }
    if (default_input) {
        const auto def = strip_user_prefix(std::string_view(*default_input));
        const auto it = std::ranges::find_if(
            endpoints, [&](const EndpointInfo& e) { return is_microphone(e) && e.id == def; });
        // A default that is not listed, or is not hands-free, needs no override and ends in none.
        if (it != endpoints.end() && it->bt_hands_free) {
            for (const auto& e : endpoints)
                if (is_microphone(e) && !e.bluetooth) return e.id;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

SelectionState::SelectionState(AudioDirection d, const std::optional<std::string>& id)
    : selected(strip_user_prefix(id)), direction(d) {}

std::optional<std::string> replace_selection(SelectionState& s, const std::optional<std::string>& id) {
    // Stored without the prefix, so device_lost and device_returned need to strip only the
    // incoming id.
    s.selected = strip_user_prefix(id);
    s.lost = false;
    return s.selected;
}

std::optional<DeviceEvent> device_lost(SelectionState& s, std::string_view lost_id,
                                       const std::optional<std::string>& default_id) {
    lost_id = strip_user_prefix(lost_id);
    // Only the device in use counts: losing a chosen device that is not current gives no event and
    // leaves lost as it was.
    if (!s.current || *s.current != lost_id) return std::nullopt;
    if (s.selected && *s.selected == lost_id) s.lost = true;
    auto to = strip_user_prefix(default_id);
    // With no default known, the event carries an empty string as its target.
    return DeviceEvent(device_event::Switched{s.direction, std::string(lost_id), to.value_or(std::string()),
                                              std::string(kReasonUnplugged)});
}

std::optional<DeviceEvent> device_returned(SelectionState& s, std::string_view id) {
    id = strip_user_prefix(id);
    // Needs an earlier loss of this same choice. Clearing the flag below means a second report of
    // the same return gives no event.
    if (!s.lost || !s.selected || *s.selected != id) return std::nullopt;
    s.lost = false;
    return DeviceEvent(
        device_event::Switched{s.direction, s.current, std::string(id), std::string(kReasonReconnected)});
}

}  // namespace mrm::voice::audio
