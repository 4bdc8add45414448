/*
 * Translates X11 keycodes, keysyms and pointer button numbers into Windows-style virtual-key codes
 * and MouseButton values, and back. Keymap::load asks the server for the active keyboard group,
 * resolves each keycode's keysyms in that group and stores the resulting codes in a table. Later
 * lookups in either direction read just that table, so a layout or group change shows up only
 * after another load.
 */
#include "x11_keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstring>

namespace mrm::input::ptt::x11 {
namespace {

struct Entry {
    unsigned long keysym;
    std::uint16_t vk;
};

// Letters and digits, keypad digits and function keys are ranges, handled below.
constexpr Entry kTable[] = {
    {XK_BackSpace, 0x08},    {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x09}, {XK_Return, 0x0D},
    {XK_KP_Enter, 0x0D},     {XK_Pause, 0x13},
    {XK_Caps_Lock, 0x14},    {XK_Escape, 0x1B},
    {XK_space, 0x20},        {XK_Prior, 0x21},
    {XK_Next, 0x22},         {XK_End, 0x23},
    {XK_Home, 0x24},         {XK_Left, 0x25},
    {XK_Up, 0x26},           {XK_Right, 0x27},
    {XK_Down, 0x28},         {XK_Print, 0x2C},
    {XK_Insert, 0x2D},       {XK_Delete, 0x2E},
    {XK_Super_L, 0x5B},      {XK_Super_R, 0x5C},
    {XK_Menu, 0x5D},         {XK_KP_Multiply, 0x6A},
    {XK_KP_Add, 0x6B},       {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E},   {XK_KP_Divide, 0x6F},
    {XK_Num_Lock, 0x90},     {XK_Scroll_Lock, 0x91},
    {XK_Shift_L, 0xA0},      {XK_Shift_R, 0xA1},
    {XK_Control_L, 0xA2},    {XK_Control_R, 0xA3},
    {XK_Alt_L, 0xA4},        {XK_Meta_L, 0xA4},
    {XK_Alt_R, 0xA5},        {XK_ISO_Level3_Shift, 0xA5},
    {XK_Mode_switch, 0xA5},  {XK_Meta_R, 0xA5},
    {XK_semicolon, 0xBA},    {XK_equal, 0xBB},
    {XK_comma, 0xBC},        {XK_minus, 0xBD},
    {XK_period, 0xBE},       {XK_slash, 0xBF},
    {XK_grave, 0xC0},        {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC},    {XK_bracketright, 0xDD},
    {XK_apostrophe, 0xDE},   {XK_less, 0xE2},
};

constexpr unsigned kRightAltKeycode = 108;  // the evdev code, when the key names say nothing

// Searches the server's key names for the right Alt position, which doesn't depend on the layout's
// keysyms. The fallback stands if the map or names can't be fetched or no key matches.
unsigned right_alt_keycode(Display* d) {
    XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
    if (!desc) return kRightAltKeycode;
    unsigned found = kRightAltKeycode;
    if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
        for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
            // XKB key names are fixed four-byte fields that need not end in a null, so the
            // comparison must be bounded.
            if (std::strncmp(desc->names->keys[kc].name, "RALT", XkbKeyNameLength) == 0) {
                found = static_cast<unsigned>(kc);
                break;
            }
        }
        XkbFreeNames(desc, XkbKeyNamesMask, True);
    }
    XkbFreeKeyboard(desc, 0, True);
    return found;
}

}  // namespace

std::optional<std::uint16_t> vk_for_keysym(unsigned long ks) noexcept {
    // Both letter cases give one code: XK_c and XK_C are each 2 past their range start, so both
    // become 0x43.
    if (ks >= XK_a && ks <= XK_z) return static_cast<std::uint16_t>(0x41 + (ks - XK_a));
    if (ks >= XK_A && ks <= XK_Z) return static_cast<std::uint16_t>(0x41 + (ks - XK_A));
    if (ks >= XK_0 && ks <= XK_9) return static_cast<std::uint16_t>(0x30 + (ks - XK_0));
    if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<std::uint16_t>(0x60 + (ks - XK_KP_0));
    if (ks >= XK_F1 && ks <= XK_F24) return static_cast<std::uint16_t>(0x70 + (ks - XK_F1));
    // Several keysyms may share a code, as Return and KP_Enter do with 0x0D, so a code can't be
    // turned back into one keysym.
    for (const auto& e : kTable)
        if (e.keysym == ks) return e.vk;
    return std::nullopt;
}

unsigned button_number(MouseButton b) noexcept {
    switch (b) {
        case MouseButton::Middle:
            return 2;
        case MouseButton::X1:
            return 8;
        case MouseButton::X2:
            return 9;
    }
    return 2;
}

// Other buttons give nullopt, including 1 and 3 and the scroll buttons 4 to 7.
std::optional<MouseButton> button_from_number(unsigned n) noexcept {
    switch (n) {
        case 2:
            return MouseButton::Middle;
        case 8:
            return MouseButton::X1;
        case 9:
            return MouseButton::X2;
        default:
            return std::nullopt;
    }
}

int current_group(Display* d) {
    XkbStateRec st{};
    // On failure, falls back to the first group.
    if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) return 0;
    return st.group;
}

Keymap Keymap::load(Display* d) {
    Keymap m;
    // Must be set before the loop, since every keysym lookup below uses it.
    m.group_ = current_group(d);
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    for (int kc = min_kc; kc <= max_kc && kc < 256; ++kc) {
        const auto code = static_cast<KeyCode>(kc);
        const KeySym base = XkbKeycodeToKeysym(d, code, m.group_, 0);
        const KeySym shifted = XkbKeycodeToKeysym(d, code, m.group_, 1);
        // Keypad digits sit on the second level (the first is the cursor function).
        std::optional<std::uint16_t> vk;
        // A key with KP_Home on level 0 and KP_7 on level 1 becomes 0x67, whatever the Num Lock
        // state.
        if (shifted >= XK_KP_0 && shifted <= XK_KP_9) vk = vk_for_keysym(shifted);
        if (!vk && base != NoSymbol) vk = vk_for_keysym(base);
        // Helps layouts with digits on the shifted level: on a French keyboard, ampersand has no
        // entry, but shifted XK_1 gives 0x31.
        if (!vk && shifted != NoSymbol) vk = vk_for_keysym(shifted);
        if (vk) m.vk_[static_cast<std::size_t>(kc)] = *vk;
    }
    const unsigned ralt = right_alt_keycode(d);
    const KeySym ralt_sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(ralt), m.group_, 0);
    m.altgr_ = ralt_sym == XK_ISO_Level3_Shift || ralt_sym == XK_Mode_switch;
    return m;
}

std::optional<std::uint16_t> Keymap::vk_of(unsigned keycode) const noexcept {
    // Zero marks a keycode without a translation.
    if (keycode >= vk_.size() || vk_[keycode] == 0) return std::nullopt;
    return vk_[keycode];
}

// Returns matches in ascending keycode order, possibly several, or an empty vector if no key has
// this code.
std::vector<unsigned> Keymap::keycodes_of(std::uint16_t vk) const {
    std::vector<unsigned> out;
    for (unsigned kc = 0; kc < vk_.size(); ++kc)
        if (vk_[kc] == vk) out.push_back(kc);
    return out;
}

}  // namespace mrm::input::ptt::x11
