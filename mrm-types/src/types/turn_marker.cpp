/*
 * Splits a name such as 12-7.json into an unsigned 32-bit and a signed 64-bit number. The first
 * dash separates them and a second one is a sign, so 12--7.json gives 12 and -7. A name that does
 * not fit gives nullopt.
 */
#include <mrm/types/turn_marker.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace mrm::types {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> magnitude(std::string_view s) {
    // Refuses empty text and signs, so a doubled sign such as +-5 fails; from_chars then catches
    // overflow.
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<TurnMarkerName> parse_turn_marker_name(std::string_view name) {
    if (name.size() <= 5 || !name.ends_with(".json")) return std::nullopt;
    name.remove_suffix(5);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid_text = name.substr(0, dash);
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    auto pid = magnitude(pid_text);
    if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::string_view n_text = name.substr(dash + 1);
    bool neg = false;
    if (n_text.starts_with('+') || n_text.starts_with('-')) {
        neg = n_text[0] == '-';
        n_text.remove_prefix(1);
    }
    auto mag = magnitude(n_text);
    if (!mag) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::int64_t n = 0;
    if (!neg) {
        if (*mag > kMax) return std::nullopt;
        n = static_cast<std::int64_t>(*mag);
    } else {
        if (*mag > kMax + 1) return std::nullopt;
        // The lowest int64_t has a magnitude of 9223372036854775808, one more than the type can
        // hold as a positive number, so it cannot be cast and then negated.
        n = *mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*mag);
    }
    return TurnMarkerName{static_cast<std::uint32_t>(*pid), n};
}

}  // namespace mrm::types
