// The tray icon, drawn at run time: the round face (grey while nothing is connected) with a
// coloured badge for the status. 32 × 32 RGBA, rows top to bottom.
#pragma once

#include <array>
#include <cstdint>

namespace mrm::shell::tray {

inline constexpr int kIconSize = 32;
using Icon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// Looks: 0 not connected, 1 listening, 2 speaking, 3 working, 4 needs you, 5 quiet; any other
// value draws the connected face without a badge.
Icon paint_icon(std::uint8_t look) noexcept;
// The six looks, painted once per process (thread-safe).
Icon const& cached_icon(std::uint8_t look) noexcept;

// The same pixels as the tray protocol carries them: ARGB32 in network byte order (alpha, red,
// green, blue per pixel), rows top to bottom.
Icon to_argb32(Icon const& rgba) noexcept;

}  // namespace mrm::shell::tray
