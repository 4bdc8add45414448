#pragma once
// The names of Kiro's turn-marker files, "PID-N.json", as murmel's session reader takes them. The
// companion's turn watch has a rule of its own, more lenient (mrm-cli's watch): it only needs to
// know that a turn runs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mrm::types {

struct TurnMarkerName {
    std::uint32_t pid = 0;  // the Kiro process the turn runs in
    std::int64_t n = 0;     // the turn's start time in milliseconds since 1970
    friend bool operator==(TurnMarkerName const&, TurnMarkerName const&) = default;
};

/// PID: unsigned 32-bit decimal with one optional "+"; N: signed 64-bit decimal; the name ends in
/// ".json" exactly (lower case). Anything else is not a turn marker.
std::optional<TurnMarkerName> parse_turn_marker_name(std::string_view name);

}  // namespace mrm::types
