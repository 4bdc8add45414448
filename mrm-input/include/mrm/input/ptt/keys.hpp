// Push-to-talk keys: what the settings store (`input.pttKey`), the label people see, and what a key
// recording ends with. Keys are named by Windows virtual-key codes, the identity settings files and
// pages already carry; the X11 backend maps them to key symbols (see x11_keymap).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::input::ptt {

// Left and right buttons are never push-to-talk keys.
enum class MouseButton : std::uint8_t { Middle, X1, X2 };

class PttKey {
  public:
    static constexpr PttKey key(std::uint16_t vk) noexcept { return PttKey(false, vk, MouseButton::Middle); }
    static constexpr PttKey mouse(MouseButton b) noexcept {
        return PttKey(true, static_cast<std::uint16_t>(4 + static_cast<int>(b)), b);
    }

    bool is_mouse() const noexcept { return mouse_; }
    // The virtual-key code; 4, 5 and 6 stand for the middle, first and second extra button.
    std::uint16_t vk() const noexcept { return vk_; }
    MouseButton button() const noexcept { return button_; }

    std::string id() const;
    std::string label() const;
    // "Key(165)", "Mouse(X2)".
    std::string debug() const;
    // Reads an id as `id()` writes it, leniently (case, white space, leading zeros).
    static std::optional<PttKey> from_id(std::string_view text);

    friend constexpr bool operator==(const PttKey&, const PttKey&) = default;

  private:
    constexpr PttKey(bool mouse, std::uint16_t vk, MouseButton b) noexcept
        : mouse_(mouse), vk_(vk), button_(b) {}
    bool mouse_;
    std::uint16_t vk_;
    MouseButton button_;
};

inline constexpr PttKey kRightAlt = PttKey::key(0xA5);
inline constexpr PttKey kRightCtrl = PttKey::key(0xA3);

struct KeyRecordOutcome {
    enum class Kind : std::uint8_t { Captured, Cancelled, TimedOut, Unavailable };
    Kind kind = Kind::Unavailable;
    std::optional<PttKey> key;  // set for Captured

    static KeyRecordOutcome captured(PttKey k) { return {Kind::Captured, k}; }
    static KeyRecordOutcome cancelled() { return {Kind::Cancelled, std::nullopt}; }
    static KeyRecordOutcome timed_out() { return {Kind::TimedOut, std::nullopt}; }
    static KeyRecordOutcome unavailable() { return {Kind::Unavailable, std::nullopt}; }
    // "Captured(Key(65))", "Cancelled", "TimedOut", "Unavailable".
    std::string debug() const;
    friend bool operator==(const KeyRecordOutcome&, const KeyRecordOutcome&) = default;
};

// What a recorded key becomes for the page: its id, its label and its code.
struct RecordedKey {
    std::string name;
    std::string label;
    std::uint16_t vk = 0;
    bool operator==(const RecordedKey&) const = default;
};
RecordedKey recorded_key(PttKey k);

namespace keys {
// `input.pttKey`: none, empty or "auto" means automatic (none); an unknown id logs a warning and
// means automatic too. Never fails.
std::optional<PttKey> parse_ptt_setting(std::optional<std::string_view> value);
// Right Alt, except on layouts where Right Alt is AltGr: there Right Ctrl.
constexpr PttKey default_key(bool layout_has_altgr) noexcept {
    return layout_has_altgr ? kRightCtrl : kRightAlt;
}
}  // namespace keys

}  // namespace mrm::input::ptt
