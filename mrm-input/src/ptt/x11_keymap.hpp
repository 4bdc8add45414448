// Virtual-key codes <-> X11 key symbols: the one table by which stored key identities meet X11
// keycodes. Keycodes are looked up through the symbols of the current keyboard group, so letter
// keys follow the layout as their codes do elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mrm/input/ptt/keys.hpp"

typedef struct _XDisplay Display;

namespace mrm::input::ptt::x11 {

// The code of a key symbol, none for symbols no code stands for.
std::optional<std::uint16_t> vk_for_keysym(unsigned long keysym) noexcept;
// X11 pointer buttons of the three push-to-talk mouse buttons: 2, 8, 9.
unsigned button_number(MouseButton b) noexcept;
std::optional<MouseButton> button_from_number(unsigned n) noexcept;

class Keymap {
  public:
    // Reads the keycodes of the current group. Empty when XKB cannot be read.
    static Keymap load(Display* d);

    std::optional<std::uint16_t> vk_of(unsigned keycode) const noexcept;
    std::vector<unsigned> keycodes_of(std::uint16_t vk) const;
    // The physical Right Alt key types AltGr (Level 3 shift or Mode_switch) in this group.
    bool right_alt_is_altgr() const noexcept { return altgr_; }
    int group() const noexcept { return group_; }

  private:
    std::array<std::uint16_t, 256> vk_{};  // 0: no code
    bool altgr_ = false;
    int group_ = 0;
};

// The current XKB group (the layout in use), or 0.
int current_group(Display* d);

}  // namespace mrm::input::ptt::x11
