// The push-to-talk key machine: for every key and middle/extra button event the hook sees, and for
// a 100 ms poll, it decides whether the event reaches applications or is swallowed, which
// push-to-talk event to emit, whether a chord must be replayed and whether a key recording ends.
// Pure: events and ticks in, a decision out; the hook thread carries decisions out.
//
// Times are 32-bit millisecond ticks; every difference is an unsigned 32-bit subtraction, so the
// machine survives the tick's wrap-around.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "mrm/input/ptt/keys.hpp"
#include "mrm/types/ptt.hpp"

namespace mrm::input::ptt {

using types::PttEvent;
using Tick = std::uint32_t;

// Events the hook injects itself carry this in their extra information and pass untouched.
inline constexpr std::uint64_t kReplayMarker = 0x4D52'4D50'5454'5250ull;

struct KeyTimings {
    Tick tap_ms = 150;           // a shorter press is a tap: nothing is sent (or, in toggle mode, it latches)
    Tick max_hold_ms = 120'000;  // a held or latched key gives up after two minutes
    Tick repeat_gap_ms = 750;    // auto-repeats stopping this long means the release was lost
    Tick record_timeout_ms = 10'000;  // a recording with nothing pressed ends
    bool operator==(const KeyTimings&) const = default;
};

// The key code, the hardware code (the X11 keycode here) and the extended flag of one press.
struct KeyStroke {
    std::uint16_t vk = 0;
    std::uint32_t scan = 0;
    bool extended = false;
    bool operator==(const KeyStroke&) const = default;
};

struct KeyboardEvent {
    std::uint16_t vk = 0;
    std::uint32_t scan = 0;
    bool extended = false;
    bool down = true;
    bool injected = false;
    std::uint64_t extra = 0;
    Tick time = 0;
};

struct MouseEvent {
    MouseButton button = MouseButton::Middle;
    bool down = true;
    bool injected = false;
    std::uint64_t extra = 0;
    Tick time = 0;
};

// Two key-downs to inject: the swallowed push-to-talk key, then the key that made the chord.
struct ChordReplay {
    KeyStroke first;
    KeyStroke second;
    bool operator==(const ChordReplay&) const = default;
};

struct HookDecision {
    std::optional<KeyRecordOutcome> outcome;
    std::optional<ChordReplay> replay;
    std::optional<PttEvent> event;
    bool swallow = false;
    bool operator==(const HookDecision&) const = default;
};

namespace state {
struct Idle {
    bool operator==(const Idle&) const = default;
};
// Push-to-talk is on because the key is down.
struct Held {
    Tick pressed_at = 0;  // the press that turned push-to-talk on
    Tick tap_from = 0;    // the latest press, from which a tap is measured
    Tick last_repeat_at = 0;
    KeyStroke press;
    bool repeat_seen = false;
    bool second_press = false;  // this hold began latched
    bool seen_down = false;     // the poll has read the key as down
    bool operator==(const Held&) const = default;
};
// Toggle mode: push-to-talk stays on after a tap.
struct Latched {
    Tick pressed_at = 0;
    bool operator==(const Latched&) const = default;
};
// The key went down in a chord, with other modifiers held, or while paused: applications get it.
struct PassThrough {
    Tick since = 0;
    bool repeat_seen = false;
    bool operator==(const PassThrough&) const = default;
};
// Push-to-talk was cancelled with the key still down: it is swallowed until released.
struct WaitRelease {
    Tick since = 0;
    Tick last_repeat_at = 0;
    bool repeat_seen = false;
    bool operator==(const WaitRelease&) const = default;
};
}  // namespace state

using KeyState =
    std::variant<state::Idle, state::Held, state::Latched, state::PassThrough, state::WaitRelease>;

// Modifier bits: Left/Right Shift, Left/Right Ctrl, Left/Right Alt, Left/Right Windows.
std::optional<std::uint8_t> modifier_bit(std::uint16_t vk) noexcept;

class KeyMachine {
  public:
    KeyMachine(PttKey key, bool toggle, KeyTimings timings) : key_(key), toggle_(toggle), t_(timings) {}

    HookDecision on_keyboard(const KeyboardEvent& e);
    HookDecision on_mouse(const MouseEvent& e);
    // `key_down`: what the system's key state says of the key right now. Never swallows or replays.
    HookDecision poll(Tick now, bool key_down);

    // Session lock or unlock, a resume gap, thread exit. Leaves a recording alone.
    std::optional<PttEvent> reset();
    // A full-screen program starts or ends.
    std::optional<PttEvent> set_paused(bool paused, Tick now);
    // A running recording restarts.
    std::optional<PttEvent> start_recording(Tick now);
    std::optional<PttEvent> set_key(PttKey key, bool toggle, KeyTimings timings);
    void set_modifiers(std::uint8_t mask) noexcept { modifiers_ = mask; }

    const KeyState& state() const noexcept { return state_; }
    bool idle() const noexcept { return std::holds_alternative<state::Idle>(state_); }
    bool recording() const noexcept { return recording_; }
    bool paused() const noexcept { return paused_; }
    std::uint8_t modifiers() const noexcept { return modifiers_; }
    PttKey key() const noexcept { return key_; }
    bool toggle() const noexcept { return toggle_; }
    // Something still to swallow until its release: the key a recording captured.
    bool release_pending() const noexcept { return release_to_swallow_.has_value(); }

  private:
    HookDecision key_rules(bool down, Tick time, KeyStroke stroke, bool keyboard);
    std::optional<PttEvent> cancel_active(Tick now);

    PttKey key_;
    bool toggle_;
    KeyTimings t_;
    bool recording_ = false;
    Tick recording_since_ = 0;
    std::optional<PttKey> release_to_swallow_;
    KeyState state_ = state::Idle{};
    std::uint8_t modifiers_ = 0;
    bool paused_ = false;
    bool lctrl_swallowed_ = false;
};

}  // namespace mrm::input::ptt
