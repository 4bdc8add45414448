/*
 * Computes where the floating widget goes: first placement from an anchor, resizing on a mode
 * change, clamping, snapping to edges, and the result of a drag. The functions are pure and take
 * the monitor's work area, which Box widens to 64 bits so that sums of edges and sizes cannot
 * overflow before to_i32 saturates them. anchor_of turns a place into sides and fractions that
 * initial_rect can turn back into a place.
 */
#include <mrm/shell/geo.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace mrm::shell::geo {
namespace {

using i64 = std::int64_t;

std::int32_t to_i32(i64 v) noexcept {
    return static_cast<std::int32_t>(std::clamp<i64>(v, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
}

struct Box {  // the work area in 64-bit with its margin and snap distance
    i64 mx, my, mw, mh, r, b, m, snap;
    explicit Box(WorkArea const& a)
        : mx(a.x),
          my(a.y),
          mw(a.w),
          mh(a.h),
          r(mx + mw),
          b(my + mh),
          m(scaled(kMargin, a.scale)),
          snap(scaled(kSnap, a.scale)) {}
};

// The lower bound wins when the bounds cross: for a widget 500 wide in an area from 0 to 400, hi
// is -100 and the result is 0, so the left or top edge stays in view.
i64 clamp_axis(i64 v, i64 lo, i64 hi) noexcept {
    return std::max(lo, std::min(v, hi));
}

// With lo 10, hi 700 and dist 16, a value of 26 becomes 10, 27 stays, and 684 or 900 becomes 700.
// Values outside the range go to the nearer bound whatever their distance.
i64 snap_axis(i64 v, i64 lo, i64 hi, i64 dist) noexcept {
    if (v < lo || std::llabs(v - lo) <= dist) return lo;
    if (v >= hi || std::llabs(v - hi) <= dist) return hi;
    return v;
}

// Whether the rectangle stands in the right and lower halves (ties count as left and top).
std::pair<bool, bool> corner(Rect c, Box const& k) noexcept {
    // Compares centres: in an area from 0 to 1000, a widget 200 wide at x 400 has its centre at
    // 500, which is not greater than 500 and so counts as left.
    bool right = i64{c.x} + i64{c.w} / 2 > k.mx + k.mw / 2;
    bool bottom = i64{c.y} + i64{c.h} / 2 > k.my + k.mh / 2;
    return {right, bottom};
}

Rect clamp_in(i64 x, i64 y, i64 w, i64 h, Box const& k) noexcept {
    return Rect{to_i32(clamp_axis(x, k.mx, k.r - w)), to_i32(clamp_axis(y, k.my, k.b - h)),
                static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// The share of the free travel between the margins: with origin 0, margin 10, span 1000 and size
// 180 the travel is 800, so position 410 gives 0.5. No travel gives the middle, which also avoids
// dividing by zero.
double fraction(i64 pos, i64 origin, i64 m, i64 span, i64 size) noexcept {
    i64 div = span - 2 * m - size;
    if (div <= 0) return 0.5;
    return std::clamp(static_cast<double>(pos - origin - m) / static_cast<double>(div), 0.0, 1.0);
}

}  // namespace

// Saturates before the cast, since converting a double outside the target's range is undefined.
// 2.5 at scale 1 gives 3 and -2.5 gives -3.
std::int32_t scaled(double v, double scale) noexcept {
    double p = v * scale;
    if (std::isnan(p)) return 0;
    p = std::round(p);  // halves away from zero
    if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (p <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(p);
}

Rect mode_size(types::ui::WidgetMode mode, double scale) noexcept {
    auto s = types::ui::widget_size(mode);
    auto w = std::max(0, scaled(s.width, scale));
    auto h = std::max(0, scaled(s.height, scale));
    return Rect{0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Rect initial_rect(Anchor const& a, types::ui::WidgetMode mode, WorkArea const& area) noexcept {
    Box k(area);
    Rect s = mode_size(mode, area.scale);
    i64 W = s.w, H = s.h;
    // A side takes precedence over the stored fraction, so a widget docked at an edge stays docked
    // when the area or its size changes. A NaN fraction counts as 0.
    auto frac = [](std::optional<Side> side, double f) {
        if (side == Side::Start) return 0.0;
        if (side == Side::End) return 1.0;
        return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
    };
    double ex = frac(a.x, a.fx), ey = frac(a.y, a.fy);
    i64 avail_w = std::max<i64>(0, k.mw - 2 * k.m - W);
    i64 avail_h = std::max<i64>(0, k.mh - 2 * k.m - H);
    i64 x = k.mx + k.m + static_cast<i64>(std::round(ex * static_cast<double>(avail_w)));
    i64 y = k.my + k.m + static_cast<i64>(std::round(ey * static_cast<double>(avail_h)));
    return clamp_in(x, y, W, H, k);
}

Rect mode_change_rect(Rect c, types::ui::WidgetMode mode, WorkArea const& area) noexcept {
    Box k(area);
    Rect s = mode_size(mode, area.scale);
    auto [right, bottom] = corner(c, k);
    i64 x = c.x, y = c.y;
    // Keeps the edge nearest the screen's side in place: at x 900 and width 80 the right edge is
    // 980, and a new width of 300 gives x 680.
    if (right) x = x + i64{c.w} - i64{s.w};
    if (bottom) y = y + i64{c.h} - i64{s.h};
    return clamp_in(x, y, s.w, s.h, k);
}

Rect clamp(Rect r, WorkArea const& area) noexcept {
    Box k(area);
    return clamp_in(r.x, r.y, r.w, r.h, k);
}

Rect snap(Rect r, WorkArea const& area) noexcept {
    Box k(area);
    i64 x = snap_axis(r.x, k.mx + k.m, k.r - i64{r.w} - k.m, k.snap);
    i64 y = snap_axis(r.y, k.my + k.m, k.b - i64{r.h} - k.m, k.snap);
    return Rect{to_i32(x), to_i32(y), r.w, r.h};
}

Settled settle(Rect c, types::ui::WidgetMode mode, WorkArea const& area) noexcept {
    Box k(area);
    // A widget 300 wide tolerates 100 pixels beyond a side edge; at 101 it shrinks to Mini in the
    // nearer corner. Only the horizontal sides count.
    i64 third = i64{c.w} / 3;
    bool off_left = k.mx - i64{c.x} > third;
    bool off_right = i64{c.x} + i64{c.w} - k.r > third;
    if ((off_left || off_right) && mode != types::ui::WidgetMode::Mini) {
        i64 M = mode_size(types::ui::WidgetMode::Mini, area.scale).w;
        auto [right, bottom] = corner(c, k);
        i64 x = right ? i64{c.x} + i64{c.w} - M : i64{c.x};
        i64 y = bottom ? i64{c.y} + i64{c.h} - M : i64{c.y};
        Rect r = clamp_in(x, y, M, M, k);
        // The last clamp is needed because snapping works with margins: in an area too small for
        // them, the snapped place could lie outside.
        return Settled{clamp(snap(r, area), area), types::ui::WidgetMode::Mini};
    }
    Rect r = clamp(c, area);
    return Settled{clamp(snap(r, area), area), mode};
}

Anchor anchor_of(Rect r, WorkArea const& area) noexcept {
    Box k(area);
    Anchor a;
    i64 x = r.x, y = r.y, w = r.w, h = r.h;
    a.x = x <= k.mx + k.m      ? std::optional(Side::Start)
          : x + w >= k.r - k.m ? std::optional(Side::End)
                               : std::nullopt;
    a.y = y <= k.my + k.m      ? std::optional(Side::Start)
          : y + h >= k.b - k.m ? std::optional(Side::End)
                               : std::nullopt;
    a.fx = fraction(x, k.mx, k.m, k.mw, w);
    a.fy = fraction(y, k.my, k.m, k.mh, h);
    return a;
}

}  // namespace mrm::shell::geo
