/*
 * Translates push-to-talk keys between virtual-key codes, the ids kept in settings and the labels
 * shown to people. Two tables hold the keys with names of their own; letters, digits, function
 * keys, the number pad and the VK_ form are computed. id() and from_id() must be changed together,
 * because ids already saved have to keep their meaning. parse_ptt_setting() sits on top and turns
 * whatever the setting holds into a key or into the automatic choice.
 */
#include "mrm/input/ptt/keys.hpp"

#include <fmt/format.h>
#include <array>

#include "ascii.hpp"
#include "mrm/log/log.hpp"

namespace mrm::input::ptt {
namespace {

// Both views point at string literals, so entries and the pointers named() returns stay valid for
// the whole run.
struct Named {
    std::string_view id;
    std::string_view label;
    PttKey key;
};

constexpr std::array<Named, 3> kMouse{{
    {"Mouse3", "Middle mouse button", PttKey::mouse(MouseButton::Middle)},
    {"Mouse4", "Mouse 4 (Back)", PttKey::mouse(MouseButton::X1)},
    {"Mouse5", "Mouse 5 (Forward)", PttKey::mouse(MouseButton::X2)},
}};

constexpr std::array<Named, 24> kKeys{{
    {"RightAlt", "Right Alt", PttKey::key(0xA5)},
    {"RightCtrl", "Right Ctrl", PttKey::key(0xA3)},
    {"RightShift", "Right Shift", PttKey::key(0xA1)},
    {"LeftAlt", "Left Alt", PttKey::key(0xA4)},
    {"LeftCtrl", "Left Ctrl", PttKey::key(0xA2)},
    {"LeftShift", "Left Shift", PttKey::key(0xA0)},
    {"LeftWin", "Left Windows", PttKey::key(0x5B)},
    {"RightWin", "Right Windows", PttKey::key(0x5C)},
    {"Menu", "Menu", PttKey::key(0x5D)},
    {"Pause", "Pause", PttKey::key(0x13)},
    {"ScrollLock", "Scroll Lock", PttKey::key(0x91)},
    {"CapsLock", "Caps Lock", PttKey::key(0x14)},
    {"NumLock", "Num Lock", PttKey::key(0x90)},
    {"Insert", "Insert", PttKey::key(0x2D)},
    {"Delete", "Delete", PttKey::key(0x2E)},
    {"Home", "Home", PttKey::key(0x24)},
    {"End", "End", PttKey::key(0x23)},
    {"PageUp", "Page Up", PttKey::key(0x21)},
    {"PageDown", "Page Down", PttKey::key(0x22)},
    {"Space", "Space", PttKey::key(0x20)},
    {"Tab", "Tab", PttKey::key(0x09)},
    {"Enter", "Enter", PttKey::key(0x0D)},
    {"Backspace", "Backspace", PttKey::key(0x08)},
    {"Esc", "Esc", PttKey::key(0x1B)},
}};

// Compares whole PttKey values, kind included: the middle button and a keyboard key with code 4
// are different, and only the button has a name here. Null means the caller must compute one.
const Named* named(PttKey k) {
    for (const auto& n : kMouse)
        if (n.key == k) return &n;
    for (const auto& n : kKeys)
        if (n.key == k) return &n;
    return nullptr;
}

using ascii::iequals;
using ascii::trim;
using ascii::upper;

// An unsigned number with an optional leading "+"; none on anything else or on overflow.
std::optional<std::uint32_t> number(std::string_view s, unsigned base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    // Digits above 9 are accepted in upper case only, which from_id() ensures by folding its text
    // first.
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        n = n * base + d;
        // Checked after each digit, so n stays below 2^32 before the next multiplication and the
        // 64-bit value cannot overflow, however long the text is.
        if (n > 0xFFFF'FFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

const log::Logger& keys_log() {
    static const log::Logger l("mrm_input::ptt::keys");
    return l;
}

}  // namespace

std::string PttKey::id() const {
    if (const Named* n = named(*this)) return std::string(n->id);
    const unsigned c = vk_;
    // For digits and letters the virtual-key code is the ASCII code, so 0x41 becomes "A".
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0x30 && c <= 0x39)) return std::string(1, static_cast<char>(c));
    // 0x70 - 0x6F = 1 gives "F1", and 0x87 gives "F24".
    if (c >= 0x70 && c <= 0x87) return fmt::format("F{}", c - 0x6F);
    if (c >= 0x60 && c <= 0x69) return fmt::format("Numpad{}", c - 0x60);
    // Whatever has no other name keeps its code in hex, at least two digits: 7 becomes "VK_07".
    return fmt::format("VK_{:02X}", c);
}

std::string PttKey::label() const {
    if (const Named* n = named(*this)) return std::string(n->label);
    if (!mouse_ && vk_ >= 0x60 && vk_ <= 0x69) return fmt::format("Numpad {}", vk_ - 0x60);
    return id();
}

std::string PttKey::debug() const {
    if (!mouse_) return fmt::format("Key({})", vk_);
    switch (button_) {
        case MouseButton::Middle:
            return "Mouse(Middle)";
        case MouseButton::X1:
            return "Mouse(X1)";
        case MouseButton::X2:
            return "Mouse(X2)";
    }
    return "Mouse(?)";
}

// Tries the tables, then a single character, then the F, NUMPAD and VK_ forms. Each form returns
// by itself, so text with a known prefix and a bad number is rejected rather than tried further.
std::optional<PttKey> PttKey::from_id(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    // The table ids are all shorter than 16 characters. Longer text may still be a number with
    // many leading zeros, so it goes on to the computed forms.
    if (t.size() < 16) {
        for (const auto& n : kMouse)
            if (iequals(t, n.id)) return n.key;
        for (const auto& n : kKeys)
            if (iequals(t, n.id)) return n.key;
    }
    std::string u(t);
    for (char& c : u) c = upper(c);
    const std::string_view s = u;
    // Comes before the function keys, so that "F" alone is the letter.
    if (s.size() == 1) {
        const char c = s[0];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
            return PttKey::key(static_cast<std::uint16_t>(c));
        return std::nullopt;
    }
    if (s.front() == 'F') {
        const auto n = number(s.substr(1), 10);
        // "F013" is 13, and 0x6F + 13 = 0x7C, the code of F13.
        if (n && *n >= 1 && *n <= 24) return PttKey::key(static_cast<std::uint16_t>(0x6F + *n));
        return std::nullopt;
    }
    if (s.starts_with("NUMPAD")) {
        const auto n = number(s.substr(6), 10);
        if (n && *n < 10) return PttKey::key(static_cast<std::uint16_t>(0x60 + *n));
        return std::nullopt;
    }
    if (s.starts_with("VK_")) {
        const auto n = number(s.substr(3), 16);
        // Codes 1 and 2, the left and right buttons, are refused here, as are 0 and 255.
        if (!n || *n < 3 || *n > 254) return std::nullopt;
        // Codes 4 to 6 become buttons: "VK_05" gives 5 - 4 = 1, which is X1, and id() then writes
        // it as "Mouse4".
        if (*n >= 4 && *n <= 6) return PttKey::mouse(static_cast<MouseButton>(*n - 4));
        return PttKey::key(static_cast<std::uint16_t>(*n));
    }
    return std::nullopt;
}

std::string KeyRecordOutcome::debug() const {
    switch (kind) {
        case Kind::Captured:
            return fmt::format("Captured({})", key ? key->debug() : "?");
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::TimedOut:
            return "TimedOut";
        case Kind::Unavailable:
            return "Unavailable";
    }
    return "?";
}

RecordedKey recorded_key(PttKey k) {
    return {k.id(), k.label(), k.vk()};
}

namespace keys {
// Automatic and unknown both come back as none. The hook thread then picks the default key for the
// layout.
std::optional<PttKey> parse_ptt_setting(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    const std::string_view t = trim(*value);
    if (t.empty() || iequals(t, "auto")) return std::nullopt;
    if (auto k = PttKey::from_id(t)) return k;
    keys_log().warn("unknown input.pttKey id; using the automatic default", log::kv("key", t));
    return std::nullopt;
}
}  // namespace keys

}  // namespace mrm::input::ptt
