// Identifier values shared by the connectors, the engine and the front end.
#pragma once

#include <mrm/json/attrs.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mrm::types::ids {

// The agent family's own id of one pending permission request; written and
// read as its bare string, compared by text exactly.
struct PermKey {
    std::string text{};

    PermKey() = default;
    explicit PermKey(std::string t) : text(std::move(t)) {}
    std::string_view view() const noexcept { return text; }
    friend auto operator<=>(PermKey const&, PermKey const&) = default;
};
MRM_RECORD(PermKey, (text), .module = "mrm_types::ids",
           .doc =
               " Identifies a pending permission request (ACP JSON-RPC request id, OpenCode permission id,\n"
               " Kiro `pending_interaction` id). Equal to `PermissionRequest::request_id`.",
           .tagging = ::mrm::json::Tagging::Transparent, .shape = ::mrm::json::Shape::Tuple)

// The number of an utterance of the speech queue.
struct UttId {
    std::uint32_t value = 0;

    friend auto operator<=>(UttId const&, UttId const&) = default;
};
MRM_RECORD(UttId, (value), .module = "mrm_types::ids", .shape = ::mrm::json::Shape::Tuple)

// Longest text form: "u" and ten digits.
inline constexpr std::size_t kUttTextMax = 11;

// Appends the text form "u<decimal>" (no sign, no leading zeros).
void append_utt_text(std::string& out, UttId id);
// The text form in a fresh string: UttId{42} gives "u42".
std::string utt_text(UttId id);

}  // namespace mrm::types::ids

template <>
struct std::hash<mrm::types::ids::PermKey> {
    std::size_t operator()(mrm::types::ids::PermKey const& k) const noexcept {
        return std::hash<std::string_view>{}(k.text);
    }
};

template <>
struct std::hash<mrm::types::ids::UttId> {
    std::size_t operator()(mrm::types::ids::UttId id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value);
    }
};
