// Where the floating widget goes: pure functions of its rectangle, its mode and the work area of
// its monitor, all in physical pixels. The shell measures and moves; these decide.
#pragma once

#include <mrm/types/ui/state.hpp>

#include <cstdint>
#include <optional>

namespace mrm::shell::geo {

inline constexpr double kMargin = 8;  // logical gap kept to the work area's edges
inline constexpr double kSnap = 24;   // logical distance within which a drag snaps onto a margin

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    friend bool operator==(Rect const&, Rect const&) = default;
};

// A monitor's work area (without panels) and its scale factor.
struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    double scale = 1.0;
};

// Which edge of an axis: left/top is Start, right/bottom is End.
enum class Side : std::uint8_t { Start, End };

// The remembered place: docked edges win over the fractions of the free span.
struct Anchor {
    double fx = 1.0;
    double fy = 1.0;
    std::optional<Side> x = Side::End;
    std::optional<Side> y = Side::End;
    friend bool operator==(Anchor const&, Anchor const&) = default;
};

// round(v × scale), halves away from zero, clamped to 32 bits; not-a-number gives 0.
std::int32_t scaled(double v, double scale) noexcept;
// The mode's physical size at the scale.
Rect mode_size(types::ui::WidgetMode mode, double scale) noexcept;

// Where a widget of the mode starts: the anchor's place inside the margins (fractions clamped
// to [0, 1]), then kept inside the work area.
Rect initial_rect(Anchor const& anchor, types::ui::WidgetMode mode, WorkArea const& area) noexcept;
// The rectangle after a mode change: the corner nearest to the work area's corner stays put.
Rect mode_change_rect(Rect current, types::ui::WidgetMode mode, WorkArea const& area) noexcept;

// The rectangle kept inside the work area (its size unchanged).
Rect clamp(Rect r, WorkArea const& area) noexcept;
// Onto a margin line when within the snap distance of it (or past it); left and top win.
Rect snap(Rect r, WorkArea const& area) noexcept;

struct Settled {
    Rect rect;
    types::ui::WidgetMode mode;
    friend bool operator==(Settled const&, Settled const&) = default;
};
// After the user moved the widget: more than a third of its width off the work area to the left
// or right docks it into mini at the nearest corner; otherwise clamp, snap, clamp.
Settled settle(Rect current, types::ui::WidgetMode mode, WorkArea const& area) noexcept;

// The anchor a rectangle stands for: docked to an edge it touches (within the margin), else
// the fractions of the free span (0.5 when there is none).
Anchor anchor_of(Rect r, WorkArea const& area) noexcept;

}  // namespace mrm::shell::geo
