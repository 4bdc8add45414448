// Global shortcut texts: modifier names and one key joined by "+" ("Ctrl+Alt+Space").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::shell {

enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Shortcut {
    std::uint8_t mods = 0;     // Modifier bits
    std::uint32_t keysym = 0;  // the X key symbol of the key
    std::string key;           // the key's own name ("Space", "M", "F9")

    // "Control+Shift+Space": modifiers in the order Control, Alt, Shift, Super.
    [[nodiscard]] std::string text() const;
    // The same keys, whatever the spelling.
    friend bool operator==(Shortcut const& a, Shortcut const& b) noexcept {
        return a.mods == b.mods && a.keysym == b.keysym;
    }
};

// The accelerator syntax: modifiers (Control/Ctrl, Shift, Alt/Option, Super/Meta/Win/Cmd, and
// CommandOrControl as Control), then exactly one key; names are not case-sensitive.
std::optional<Shortcut> parse_accelerator(std::string_view text);

// A shortcut as the settings hold it: parts trimmed, empty parts dropped, aliases replaced
// ("win", "meta", "super" → Super; "ctrl", "control" → Control); a key alone, or nothing, is
// invalid.
std::optional<Shortcut> parse_shortcut(std::string_view text);

}  // namespace mrm::shell
