// The windows' pure parts: a widget.json, however damaged, places the widget inside the work area;
// the tray menu names the configured keys.
#include "app/windows.hpp"
#include "app/widget_placement.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mrm::desktop::app {
namespace {

namespace geo = shell::geo;
// Every expected rectangle below is worked out from this area. A corner position keeps 8 pixels of
// margin, so the 340 by 62 default sits at x = 1920 - 340 - 8 = 1572 and y = 1040 - 62 - 8 = 970.
constexpr geo::WorkArea kArea{0, 0, 1920, 1040, 1.0};

// Follows a file's text to the rectangle it opens at: parse, fall back to a default placement on
// error, turn that into an anchor, then fit it to kArea. The size comes from the mode, the
// position from the anchor.
geo::Rect place(std::string const& text) {
    auto p = placement_from_text(text);
    WidgetPlacement used = p ? *p : WidgetPlacement{};  // as the loader does: defaults on any fault
    return geo::initial_rect(anchor_of(used), used.mode, kArea);
}

// An edge, when present, wins over its fraction. With both edges null, fx 0.25 falls a quarter of
// the way between the margins: 8 + 0.25 * (1572 - 8) = 399. Values outside 0 to 1 stop at a
// margin, so the card with fy 1e300 gets y = 1040 - 420 - 8 = 612. A single bad member discards
// the good ones beside it too.
TEST(WidgetFile, EveryFileOpensTheWidgetInsideTheWorkArea) {
    struct Case {
        char const* what;
        char const* text;
        geo::Rect want;
    };
    Case const cases[] = {
        {"no members: the default corner", "{}", {1572, 970, 340, 62}},
        {"off-screen fractions are clamped",
         R"({"fx": 5, "fy": -3, "edgeX": null, "edgeY": null, "mode": "mini"})",
         {1840, 8, 72, 72}},
        {"huge and negative fractions of a card",
         R"({"fx": -1e300, "fy": 1e300, "edgeX": null, "edgeY": null, "mode": "card"})",
         {8, 612, 360, 420}},
        {"an absent edgeX is right", R"({"fx": 0.25, "edgeY": null, "fy": 0})", {1572, 8, 340, 62}},
        {"a null edgeX uses fx", R"({"fx": 0.25, "edgeX": null, "edgeY": null, "fy": 0})", {399, 8, 340, 62}},
        {"an unknown mode: the whole file is the default",
         R"({"fx": 0, "edgeX": null, "mode": "huge"})",
         {1572, 970, 340, 62}},
        {"a wrong type: the default", R"({"fx": "left"})", {1572, 970, 340, 62}},
        {"text after the object: the default", R"({"fx": 0, "edgeX": null} x)", {1572, 970, 340, 62}},
        {"not JSON at all: the default", "\x01\x02garbage", {1572, 970, 340, 62}},
    };
    for (auto const& c : cases) EXPECT_EQ(place(c.text), c.want) << c.what;
}

TEST(WidgetFile, AnchorRoundTripsThroughThePlacement) {
    WidgetPlacement p;
    // The two axes differ on purpose of coverage: x has no edge and must keep its fraction, while
    // y is held at the start side, which is stored as Top.
    apply_anchor(p, geo::Anchor{0.25, 0.5, std::nullopt, geo::Side::Start});
    EXPECT_EQ(p.edge_x, std::nullopt);
    EXPECT_EQ(p.edge_y, Edge::Top);
    auto back = placement_from_text(placement_text(p));
    // Has to be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(anchor_of(*back), (geo::Anchor{0.25, 0.5, std::nullopt, geo::Side::Start}));
}

TEST(TrayMenu, NamesTheConfiguredKeys) {
    EXPECT_EQ(ptt_menu_label(std::string("F9")), "Push-to-talk (hold F9)");
    // No key and the stored word "auto" must read the same, both naming Right Alt.
    EXPECT_EQ(ptt_menu_label(std::nullopt), "Push-to-talk (hold Right Alt)");
    EXPECT_EQ(ptt_menu_label(std::string("auto")), "Push-to-talk (hold Right Alt)");
    // The session says the key as the tray and Settings name it.
    EXPECT_EQ(ptt_key_label("RightCtrl"), "Right Ctrl");
    EXPECT_EQ(ptt_key_label("Mouse4"), "Mouse 4 (Back)");
    EXPECT_EQ(ptt_key_label(std::nullopt), "Right Alt");

    types::settings::ShortcutSettings keys;
    keys.mute_mic = "ctrl+alt+m";
    // The space after \xb7 also ends the hex escape; written directly before "build", the b would
    // be taken as another hex digit.
    auto menu = tray_menu(ptt_menu_label(std::string("F9")), keys, "Version 0.1.7 \xc2\xb7 build abc1234");
    std::string ids;
    // Flattens the menu into one string, with "-" for a separator, so order and grouping are
    // checked together. The indexes used below count separators: menu[4] is mute and menu[10] is
    // disconnect.
    for (auto const& it : menu) ids += (it.kind == shell::TrayItem::Kind::Separator ? "-" : it.id) + " ";
    EXPECT_EQ(ids, "hdr - mode_hf mode_ptt mute - widget open settings - disconnect quit - build-info ");
    EXPECT_EQ(menu[0].label, "murmel \xc2\xb7 not connected");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[3].label, "Push-to-talk (hold F9)");
    EXPECT_TRUE(menu[2].checked);
    EXPECT_EQ(menu[4].accel, "ctrl+alt+m");
    // The test sets only mute_mic, so this shortcut is a default, whereas the mute one is shown
    // exactly as configured.
    EXPECT_EQ(menu[6].accel, "Ctrl+Alt+Space");
    EXPECT_FALSE(menu[10].enabled);
    EXPECT_EQ(menu[13].label, "Version 0.1.7 \xc2\xb7 build abc1234");
    EXPECT_FALSE(menu[13].enabled);
}

}  // namespace
}  // namespace mrm::desktop::app
