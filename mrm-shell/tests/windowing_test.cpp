// The widget's geometry, the tray icon's pixels and bus form, the double-click rule and the
// shortcut texts: pure functions, by table.
#include <mrm/shell/geo.hpp>
#include <mrm/shell/shortcut.hpp>
#include "tray/icon.hpp"

#include "tray/clicks.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <array>
#include <cmath>

namespace mrm::shell {
namespace {

using geo::Anchor;
using geo::Rect;
using geo::Side;
using geo::WorkArea;
using types::ui::WidgetMode;

// 1920 × 1040 work area (a 40-pixel panel below), at scale 1 and 2.
constexpr WorkArea kArea{0, 0, 1920, 1040, 1.0};
// Twice kArea in width, height and scale, so a docked layout here is the kArea one doubled: the
// default pill's corner 1572, 970 becomes 3144, 1940.
constexpr WorkArea kHiDpi{0, 0, 3840, 2080, 2.0};
// A second monitor to the right, its work area starting below a top panel.
constexpr WorkArea kRightMonitor{1920, 32, 1280, 992, 1.0};

// A side, when set, decides its axis alone and the fraction is ignored; otherwise the fraction
// runs over the free span, which is the area less the widget and a margin at both ends. For the
// quarter case that is 1920 - 340 - 16 = 1564, and 8 + 0.25 * 1564 = 399; down the other axis 8 +
// 0.5 * 962 = 489.
TEST(WidgetGeometry, InitialPlacement) {
    struct Case {
        char const* what;
        Anchor anchor;
        WidgetMode mode;
        WorkArea area;
        Rect want;
    };
    // The expected sizes also pin the size of each mode at scale 1: Pill 340 x 62, Card 360 x 420,
    // Mini 72 x 72. Changing one of them shifts the numbers in the other geometry tests too.
    Case const cases[] = {
        {"first run: bottom-right, 8 px inside", Anchor{}, WidgetMode::Pill, kArea, {1572, 970, 340, 62}},
        {"docked top-left", {0.7, 0.7, Side::Start, Side::Start}, WidgetMode::Card, kArea, {8, 8, 360, 420}},
        {"free at a quarter: fx counts, edge absent",
         {0.25, 0.5, std::nullopt, std::nullopt},
         WidgetMode::Pill,
         kArea,
         {399, 489, 340, 62}},
        {"edge right: fx ignored",
         {0.25, 1.0, Side::End, Side::End},
         WidgetMode::Pill,
         kArea,
         {1572, 970, 340, 62}},
        {"fractions out of range are clamped",
         {5.0, -3.0, std::nullopt, std::nullopt},
         WidgetMode::Mini,
         kArea,
         {1840, 8, 72, 72}},
        {"not-a-number fraction reads as 0",
         {std::nan(""), 1.0, std::nullopt, std::nullopt},
         WidgetMode::Mini,
         kArea,
         {8, 960, 72, 72}},
        {"scale 2: sizes and margin doubled",
         Anchor{},
         WidgetMode::Pill,
         kHiDpi,
         {3840 - 16 - 680, 2080 - 16 - 124, 680, 124}},
        {"a monitor with its own origin",
         Anchor{},
         WidgetMode::Mini,
         kRightMonitor,
         {1920 + 1280 - 80, 32 + 992 - 80, 72, 72}},
        {"a work area smaller than the widget stays at its origin",
         Anchor{},
         WidgetMode::Card,
         {0, 0, 200, 200, 1.0},
         {0, 0, 360, 420}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // label tells which row failed.
    for (auto const& c : cases) EXPECT_EQ(geo::initial_rect(c.anchor, c.mode, c.area), c.want) << c.what;
}

// On each axis the edge with the smaller gap to the work area is held while the size changes. The
// docked pill's right edge is 1572 + 340 = 1912, so the card starts at 1912 - 360 = 1552; its
// bottom edge 1032 gives 1032 - 420 = 612.
TEST(WidgetGeometry, ModeChangeKeepsTheNearestCorner) {
    struct Case {
        char const* what;
        Rect current;
        WidgetMode mode;
        Rect want;
    };
    // In the tie row both horizontal gaps are 790 and both vertical ones 489. In the last row the
    // held bottom edge, 1062, would put the card at 642, and clamping lifts it to 1040 - 420 =
    // 620: the limit is the area's edge, not the 8-pixel margin line.
    Case const cases[] = {
        {"bottom-right pill to card: right and bottom edges stay",
         {1572, 970, 340, 62},
         WidgetMode::Card,
         {1552, 612, 360, 420}},
        {"top-left pill to card: left and top stay", {8, 8, 340, 62}, WidgetMode::Card, {8, 8, 360, 420}},
        {"top-right card to mini: right edge, top stays",
         {1552, 8, 360, 420},
         WidgetMode::Mini,
         {1840, 8, 72, 72}},
        {"bottom-left mini to pill", {8, 960, 72, 72}, WidgetMode::Pill, {8, 970, 340, 62}},
        {"a tie counts as left and top", {790, 489, 340, 62}, WidgetMode::Card, {790, 489, 360, 420}},
        {"no snapping, but clamped inside", {1700, 900, 72, 72}, WidgetMode::Card, {1412, 552, 360, 420}},
        {"pushed back in from below", {100, 1000, 340, 62}, WidgetMode::Card, {100, 620, 360, 420}},
    };
    for (auto const& c : cases) EXPECT_EQ(geo::mode_change_rect(c.current, c.mode, kArea), c.want) << c.what;
}

// A new monitor scale re-applies the mode: the size follows the scale, the nearest corner stays.
TEST(WidgetGeometry, ScaleChangeReappliesTheModeKeepingTheCorner) {
    struct Case {
        char const* what;
        Rect current;
        WidgetMode mode;
        WorkArea area;  // after the change
        Rect want;
    };
    // The held corner keeps its pixel position even though the margin itself scales: in the first
    // row the right edge stays at 1912, 8 pixels inside, and does not move to the 16-pixel margin
    // of scale 2. In the logical row the old right edge 1126 lies outside the 960-wide area, so x
    // ends at 960 - 340 = 620.
    Case const cases[] = {
        {"1 to 2: the docked pill doubles, its bottom-right corner stays",
         {1572, 970, 340, 62},
         WidgetMode::Pill,
         {0, 0, 1920, 1040, 2.0},
         {1232, 908, 680, 124}},
        {"2 to 1: it halves towards its corner",
         {3144, 1940, 680, 124},
         WidgetMode::Pill,
         {0, 0, 3840, 2080, 1.0},
         {3484, 2002, 340, 62}},
        {"top-left card: its top-left corner stays",
         {8, 8, 360, 420},
         WidgetMode::Card,
         kHiDpi,
         {8, 8, 720, 840}},
        {"the logical view (GTK's): the work area halves, the size stays, pushed back inside",
         {786, 485, 340, 62},
         WidgetMode::Pill,
         {0, 0, 960, 520, 1.0},
         {620, 458, 340, 62}},
    };
    for (auto const& c : cases) EXPECT_EQ(geo::mode_change_rect(c.current, c.mode, c.area), c.want) << c.what;
}

// The result carries the mode as well as the rectangle, because settling can turn a pill into a
// mini. The inputs are positions that may lie partly or wholly outside the work area.
TEST(WidgetGeometry, SettleDocksSnapsAndClamps) {
    struct Case {
        char const* what;
        Rect current;
        WidgetMode mode;
        geo::Settled want;
    };
    // The first row is 120 pixels off, more than 340 / 3 = 113.3, so it docks. Its bottom gap,
    // 478, is smaller than its top gap, 500, so the bottom edge 562 is held and the mini's y is
    // 562 - 72 = 490. The row that stays a pill is 113 pixels off. Clamping has to come before
    // snapping: a pill at y 1100 is out of reach of the bottom line at 970 until it is clamped to
    // 978.
    Case const cases[] = {
        {"pill more than a third off the left: mini at the corner, snapped",
         {-120, 500, 340, 62},
         WidgetMode::Pill,
         {{8, 490, 72, 72}, WidgetMode::Mini}},
        {"pill more than a third off the right, lower half",
         {1700, 700, 340, 62},
         WidgetMode::Pill,
         {{1840, 690, 72, 72}, WidgetMode::Mini}},
        {"exactly a third off stays a pill, clamped and snapped",
         {-113, 500, 340, 62},
         WidgetMode::Pill,
         {{8, 500, 340, 62}, WidgetMode::Pill}},
        {"mini off screen only snaps back",
         {-60, 300, 72, 72},
         WidgetMode::Mini,
         {{8, 300, 72, 72}, WidgetMode::Mini}},
        {"within 24 px of the right margin line: snapped onto it",
         {1560, 400, 340, 62},
         WidgetMode::Pill,
         {{1572, 400, 340, 62}, WidgetMode::Pill}},
        {"within 24 px of the top margin line",
         {600, 30, 340, 62},
         WidgetMode::Pill,
         {{600, 8, 340, 62}, WidgetMode::Pill}},
        {"25 px away: left where it was",
         {600, 33, 340, 62},
         WidgetMode::Pill,
         {{600, 33, 340, 62}, WidgetMode::Pill}},
        {"below the work area: clamped, then onto the bottom line",
         {400, 1100, 340, 62},
         WidgetMode::Pill,
         {{400, 970, 340, 62}, WidgetMode::Pill}},
        {"card in the middle stays",
         {700, 300, 360, 420},
         WidgetMode::Card,
         {{700, 300, 360, 420}, WidgetMode::Card}},
    };
    for (auto const& c : cases) EXPECT_EQ(geo::settle(c.current, c.mode, kArea), c.want) << c.what;
}

TEST(WidgetGeometry, SnapAndClampAlone) {
    // Both lines in reach (a work area barely wider than the widget): left and top win.
    WorkArea narrow{0, 0, 380, 100, 1.0};
    // The lines are at x 8 and 380 - 8 - 340 = 32, and at y 8 and 100 - 8 - 62 = 30. From y 20 the
    // bottom line is nearer, 10 pixels against 12, yet the top one is taken: the order of the
    // checks decides, not the distance.
    EXPECT_EQ(geo::snap({20, 20, 340, 62}, narrow), (Rect{8, 8, 340, 62}));
    // Clamping alone knows no margin: the limits are 0 and 1040 - 62 = 978, and on the second
    // monitor 1920 + 1280 - 72 = 3128.
    EXPECT_EQ(geo::clamp({-50, 2000, 340, 62}, kArea), (Rect{0, 978, 340, 62}));
    EXPECT_EQ(geo::clamp({5000, -5, 72, 72}, kRightMonitor), (Rect{3128, 32, 72, 72}));
}

TEST(WidgetGeometry, AnchorOfARectangle) {
    struct Case {
        char const* what;
        Rect r;
        Anchor want;
    };
    // This is the inverse of the placement formula: (399 - 8) / 1564 = 0.25 and (489 - 8) / 962 =
    // 0.5. A side is set only where the rectangle is docked, and a free one leaves it empty.
    Case const cases[] = {
        {"bottom-right docked", {1572, 970, 340, 62}, {1.0, 1.0, Side::End, Side::End}},
        {"top-left docked", {8, 8, 340, 62}, {0.0, 0.0, Side::Start, Side::Start}},
        {"free: the fractions of the free span",
         {399, 489, 340, 62},
         {0.25, 0.5, std::nullopt, std::nullopt}},
    };
    for (auto const& c : cases) EXPECT_EQ(geo::anchor_of(c.r, kArea), c.want) << c.what;
    // No free span at all: one half.
    auto a = geo::anchor_of({0, 0, 340, 62}, {0, 0, 350, 60, 1.0});
    // The spans are negative here, 350 - 340 - 16 = -6 and 60 - 62 - 16 = -18, so dividing by them
    // would give a meaningless fraction.
    EXPECT_EQ(a.fx, 0.5);
    EXPECT_EQ(a.fy, 0.5);
    // The anchor of a placed rectangle puts it back at the same place.
    Rect free{399, 489, 340, 62};
    // An anchor holds no size, so the mode and area passed back in must be the ones the rectangle
    // was made with.
    EXPECT_EQ(geo::initial_rect(geo::anchor_of(free, kArea), WidgetMode::Pill, kArea), free);
}

TEST(WidgetGeometry, ScalingRoundsHalvesAwayAndClamps) {
    EXPECT_EQ(geo::scaled(8, 1.25), 10);
    EXPECT_EQ(geo::scaled(62, 1.5), 93);
    // Halves go away from zero, so -2.5 gives -3 and not -2. The next two inputs have no int value
    // of their own: too large a product stops at the int maximum, and not-a-number gives 0.
    EXPECT_EQ(geo::scaled(-2.5, 1.0), -3);
    EXPECT_EQ(geo::scaled(1e12, 1.0), 2147483647);
    EXPECT_EQ(geo::scaled(std::nan(""), 1.0), 0);
}

// The channels are int rather than bytes so that a failure prints them as numbers and not as
// characters.
struct Pixel {
    int r, g, b, a;
    friend bool operator==(Pixel const&, Pixel const&) = default;
};
Pixel at(tray::Icon const& icon, int x, int y) {
    // Pixels are stored row by row, four bytes each in the order r, g, b, a: (14, 15) starts at
    // (15 * 32 + 14) * 4 = 1976. Nothing checks x and y, so callers must keep them from 0 to 31.
    auto const* p = &icon[static_cast<std::size_t>((y * tray::kIconSize + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
}
// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it
// must stay in Pixel's namespace.
void PrintTo(Pixel const& p, std::ostream* os) {
    *os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

TEST(TrayIcon, PixelsOfTheLooks) {
    auto idle = tray::paint_icon(0);
    EXPECT_EQ(at(idle, 14, 15), (Pixel{154, 156, 168, 255}));
    // The point 25, 25 lies in the badge: look 0 leaves it fully transparent, while looks 1 and 5
    // fill it with their own opaque colours.
    EXPECT_EQ(at(idle, 25, 25), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(at(idle, 10, 13), (Pixel{30, 28, 51, 255}));
    auto listening = tray::paint_icon(1);
    EXPECT_EQ(at(listening, 25, 25), (Pixel{74, 222, 128, 255}));
    EXPECT_EQ(at(listening, 14, 15), (Pixel{139, 147, 255, 255}));
    EXPECT_EQ(at(tray::paint_icon(5), 25, 25), (Pixel{237, 70, 45, 255}));
    // Corners no disc reaches stay transparent; an unknown look has no badge.
    for (std::uint8_t look = 0; look < 7; ++look) {
        EXPECT_EQ(at(tray::paint_icon(look), 0, 0).a, 0);
        EXPECT_EQ(at(tray::paint_icon(look), 31, 0).a, 0);
    }
    EXPECT_EQ(at(tray::paint_icon(9), 25, 25).a, 0);
    // The cache must return the same bytes as a fresh painting.
    EXPECT_EQ(tray::cached_icon(1), listening);
}

TEST(TrayIcon, ArgbForTheBusIsAlphaFirst) {
    auto rgba = tray::paint_icon(1);
    auto argb = tray::to_argb32(rgba);
    std::pair<int, int> const points[] = {{14, 15}, {25, 25}, {0, 0}, {13, 2}};
    for (auto [x, y] : points) {
        auto p = at(rgba, x, y);
        auto const* q = &argb[static_cast<std::size_t>((y * tray::kIconSize + x) * 4)];
        // Only the byte order may differ: the alpha moves from last to first and the colours keep
        // their values.
        EXPECT_EQ((Pixel{q[1], q[2], q[3], q[0]}), p) << x << "," << y;
    }
    auto const* badge = &argb[(25 * 32 + 25) * 4];
    // Written out as literal bytes, this fixes the order independently of the comparison in the
    // loop above.
    EXPECT_EQ((std::array<int, 4>{badge[0], badge[1], badge[2], badge[3]}),
              (std::array<int, 4>{255, 74, 222, 128}));
}

TEST(TrayIcon, TwoClicksWithinTheDoubleClickTimeAreADoubleClick) {
    using namespace std::chrono_literals;
    // One counter serves all the steps, so each result depends on the clicks before it and the
    // order of the table matters.
    tray::ClickCounter clicks;
    auto t0 = tray::ClickCounter::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        bool twice;
    };
    // The gaps against the 400 ms limit: 200 comes only 100 ms after a click but that one
    // completed a pair; 700 is 500 ms after 200; 1100 is exactly 400 ms after 700; 1150 lies 50 ms
    // before 1200.
    Step const steps[] = {
        {0ms, false},    {100ms, true},    // a double click
        {200ms, false},                    // the click after it starts afresh
        {700ms, false},                    // too late: a click of its own
        {1100ms, true},                    // exactly the double-click time counts
        {1200ms, false}, {1150ms, false},  // the clock went back: afresh
    };
    for (auto const& s : steps) EXPECT_EQ(clicks.click(t0 + s.at, 400ms), s.twice) << s.at.count();
}

TEST(TrayIcon, RimCoverageIsInSixteenths) {
    // A rim pixel of the outline alone: its alpha is a multiple of 255/16, rounded.
    auto icon = tray::paint_icon(0);
    // Counts the rim pixels seen, so the test cannot pass on an icon that has none.
    int partial = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            int a = at(icon, x, y).a;
            if (a == 0 || a == 255) continue;
            ++partial;
            bool sixteenth = false;
            // The rounding must match the painter's: n = 1 gives 15.94, so 16, and n = 8 gives
            // 127.5, so 128.
            for (int n = 1; n < 16; ++n) sixteenth |= a == static_cast<int>(std::round(n / 16.0f * 255.0f));
            EXPECT_TRUE(sixteenth) << x << "," << y << " alpha " << a;
        }
    EXPECT_GT(partial, 0);
}

TEST(Shortcuts, ParseTable) {
    struct Case {
        char const* text;
        char const* want;  // null: invalid
    };
    // Accepted texts come back in one canonical form, whatever the order, case or aliases. Empty
    // parts between plus signs are skipped, but a modifier and a key must remain, so F9 alone and
    // ctrl+shift both fail. The no-break space is a separate literal because a hex escape takes in
    // all hex digits after it, and the A of Alt is one.
    Case const cases[] = {
        {"ctrl + shift + space", "Control+Shift+Space"},
        {"Control+Shift+Space", "Control+Shift+Space"},
        {"win+F9", "Super+F9"},
        {"Meta+f9", "Super+F9"},
        {"Ctrl+Alt+Space", "Control+Alt+Space"},
        {"Ctrl+Shift+M", "Control+Shift+M"},
        {"shift+ctrl+m", "Control+Shift+M"},
        {"\xc2\xa0"
         "Alt\t+ KeyK ",
         "Alt+K"},
        {"ctrl++shift+space", "Control+Shift+Space"},
        {"F9", nullptr},
        {"", nullptr},
        {"+++", nullptr},
        {"ctrl+", nullptr},
        {"ctrl+shift", nullptr},
        {"ctrl+nosuchkey", nullptr},
        {"hyper+a", nullptr},
        {"ctrl+F25", nullptr},
    };
    for (auto const& c : cases) {
        auto s = parse_shortcut(c.text);
        if (!c.want) {
            // The message is evaluated only when the check fails, which is when s holds a value,
            // so s-> is not reached on an empty result.
            EXPECT_FALSE(s) << c.text << " read as " << s->text();
            continue;
        }
        // ASSERT leaves the test here, which keeps the dereference below from an empty result; the
        // rows after it are then not run.
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->text(), c.want) << c.text;
    }
    // Both texts are also rows of the table, so they are known to parse by the time they are
    // dereferenced.
    EXPECT_EQ(*parse_shortcut("ctrl + shift + space"), *parse_shortcut("Control+Shift+Space"));
    auto f9 = parse_shortcut("win+F9");
    // Equality rather than a bit test: no modifier other than kSuper may be set.
    EXPECT_EQ(f9->mods, kSuper);
    EXPECT_EQ(f9->keysym, static_cast<std::uint32_t>(XK_F9));
}

}  // namespace
}  // namespace mrm::shell
