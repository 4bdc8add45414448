/*
 * Table-driven checks of how PttKey values are read from text, written back as ids, labels and
 * debug texts, recorded, and matched to X11 key symbols and button numbers. The tests share no
 * state, so they can run in any order. An empty optional stands for "no key" throughout, and one
 * test sends the codes 0 to 255 through id() and from_id() to prove that the two agree.
 */
#include "mrm/input/ptt/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ptt/x11_keymap.hpp"

#include <X11/keysym.h>

namespace mrm::input::ptt {
namespace {

using K = std::optional<PttKey>;
constexpr PttKey key(std::uint16_t vk) {
    return PttKey::key(vk);
}
constexpr PttKey mouse(MouseButton b) {
    return PttKey::mouse(b);
}

// Case and surrounding spaces do not matter, and a number may carry a plus sign or leading zeros.
// Function keys count up from 0x70, so F5 is 0x70 + 4 = 0x74 and F24 is 0x70 + 23 = 0x87. A number
// out of range, such as F25 or Numpad10, gives no key instead of a neighbouring one.
TEST(PttKeys, ReadsIdsLeniently) {
    const struct {
        const char* text;
        K want;
    } cases[] = {
        {" rightalt ", kRightAlt},
        {"RIGHTCTRL", kRightCtrl},
        {"mouse4", mouse(MouseButton::X1)},
        {"Mouse5", mouse(MouseButton::X2)},
        {"esc", key(0x1B)},
        {"f13", key(0x7C)},
        {"F+5", key(0x74)},
        {"F01", key(0x70)},
        {"F24", key(0x87)},
        {"F0", std::nullopt},
        {"F25", std::nullopt},
        {"F+", std::nullopt},
        {"F-", std::nullopt},
        {"Fx", std::nullopt},
        {"numpad7", key(0x67)},
        {"Numpad07", key(0x67)},
        {"Numpad10", std::nullopt},
        {"Numpad", std::nullopt},
        {"vk_ba", key(0xBA)},
        {"VK_04", mouse(MouseButton::Middle)},
        {"VK_06", mouse(MouseButton::X2)},
        {"VK_+0C", key(0x0C)},
        {"VK_02", std::nullopt},
        {"VK_FF", std::nullopt},
        {"VK_1G", std::nullopt},
        {"VK_", std::nullopt},
        {"VK_FFFFFFFFFFFF", std::nullopt},
        {"a", key(0x41)},
        {"7", key(0x37)},
        {"é", std::nullopt},
        {"?", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Bogus", std::nullopt},
    };
    // The quotes in the failure message make the empty and blank rows visible.
    for (const auto& c : cases) EXPECT_EQ(PttKey::from_id(c.text), c.want) << '"' << c.text << '"';
}

// A code without a name of its own falls back to VK_ and two hex digits, zero-padded: 12 becomes
// VK_0C. The debug text prints the same code in decimal.
TEST(PttKeys, IdsAndLabels) {
    const struct {
        PttKey k;
        const char* id;
        const char* label;
        const char* debug;
    } cases[] = {
        {kRightAlt, "RightAlt", "Right Alt", "Key(165)"},
        {key(0xBA), "VK_BA", "VK_BA", "Key(186)"},
        {key(0x0C), "VK_0C", "VK_0C", "Key(12)"},
        {key(0x65), "Numpad5", "Numpad 5", "Key(101)"},
        {key(0x7C), "F13", "F13", "Key(124)"},
        {key(0x41), "A", "A", "Key(65)"},
        {mouse(MouseButton::Middle), "Mouse3", "Middle mouse button", "Mouse(Middle)"},
        {mouse(MouseButton::X2), "Mouse5", "Mouse 5 (Forward)", "Mouse(X2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.k.id(), c.id);
        EXPECT_EQ(c.k.label(), c.label);
        EXPECT_EQ(c.k.debug(), c.debug);
    }
}

TEST(PttKeys, EveryCodeReadsBackFromItsId) {
    for (unsigned vk = 0; vk <= 255; ++vk) {
        const PttKey k = key(static_cast<std::uint16_t>(vk));
        const K back = PttKey::from_id(k.id());
        // Codes 0 to 2 and 255 must not read back as a key, while 3 does. Codes 4 to 6 come back
        // as mouse buttons through the cast, so 6 - 4 = 2 has to be the value of X2; reordering
        // MouseButton would break this.
        if (vk < 3 || vk == 255)
            EXPECT_EQ(back, std::nullopt) << vk;
        else if (vk >= 4 && vk <= 6)
            EXPECT_EQ(back, mouse(static_cast<MouseButton>(vk - 4))) << vk;
        else
            EXPECT_EQ(back, k) << vk;
    }
}

// Unset, blank, "Auto" and unknown texts give the same empty result, so a caller cannot tell a
// misspelt key from the automatic choice.
TEST(PttKeys, SettingFallsBackToAutomatic) {
    const struct {
        std::optional<std::string_view> value;
        K want;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},      {"   ", std::nullopt},
        {"Auto", std::nullopt},       {"Bogus", std::nullopt}, {" Mouse5 ", mouse(MouseButton::X2)},
        {"LeftCtrl", key(0xA2)},
    };
    for (const auto& c : cases) EXPECT_EQ(keys::parse_ptt_setting(c.value), c.want);
    EXPECT_EQ(keys::default_key(false), kRightAlt);
    EXPECT_EQ(keys::default_key(true), kRightCtrl);
}

TEST(PttKeys, RecordedKeyAndOutcomeForms) {
    // A mouse button is recorded with the code its VK_ form uses: X2 gives 6, as VK_06 does.
    EXPECT_EQ(recorded_key(mouse(MouseButton::X2)), (RecordedKey{"Mouse5", "Mouse 5 (Forward)", 6}));
    EXPECT_EQ(recorded_key(key(0x41)), (RecordedKey{"A", "A", 0x41}));
    EXPECT_EQ(KeyRecordOutcome::captured(key(65)).debug(), "Captured(Key(65))");
    EXPECT_EQ(KeyRecordOutcome::captured(mouse(MouseButton::X2)).debug(), "Captured(Mouse(X2))");
    EXPECT_EQ(KeyRecordOutcome::timed_out().debug(), "TimedOut");
}

// Layouts with an AltGr key report it as ISO_Level3_Shift, so that symbol has to meet the same
// code as Alt_R.
TEST(PttKeys, KeySymbolsMeetCodes) {
    const struct {
        unsigned long sym;
        std::optional<std::uint16_t> vk;
    } cases[] = {
        {XK_Alt_R, 0xA5},     {XK_ISO_Level3_Shift, 0xA5},
        {XK_Control_R, 0xA3}, {XK_a, 0x41},
        {XK_Z, 0x5A},         {XK_5, 0x35},
        {XK_KP_5, 0x65},      {XK_F13, 0x7C},
        {XK_Escape, 0x1B},    {XK_semicolon, 0xBA},
        {XK_Super_L, 0x5B},   {XK_eacute, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(x11::vk_for_keysym(c.sym), c.vk) << c.sym;
    // X11 numbers the two side buttons 8 and 9, since 4 to 7 are used for scrolling.
    EXPECT_EQ(x11::button_number(MouseButton::X2), 9u);
    EXPECT_EQ(x11::button_from_number(8), MouseButton::X1);
    EXPECT_EQ(x11::button_from_number(1), std::nullopt);
}

}  // namespace
}  // namespace mrm::input::ptt
