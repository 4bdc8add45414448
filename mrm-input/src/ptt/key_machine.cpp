/*
 * Decides for each key and button event whether it is kept from the windows and whether
 * push-to-talk starts, ends or is cancelled. on_keyboard() and on_mouse() first deal with replayed
 * input, releases owed after a recording and a running recording, then pass the push-to-talk key
 * itself to key_rules(), which moves state_ between Idle, Held, Latched, PassThrough and
 * WaitRelease. The caller supplies the time, carries out the returned decision and calls poll()
 * regularly while the machine is busy, since timeouts and lost releases are noticed there.
 */
#include "mrm/input/ptt/key_machine.hpp"

namespace mrm::input::ptt {
namespace {

constexpr std::uint16_t kEscape = 0x1B;
constexpr std::uint16_t kLeftCtrl = 0xA2;
// The Left Ctrl that Windows sends ahead of AltGr.
constexpr std::uint32_t kAltGrCtrlScan = 0x21D;

// Held and Latched are the states in which a Down has been sent with no Up or Cancelled yet, so
// leaving them early owes the listener a Cancelled.
bool is_active(const KeyState& s) {
    return std::holds_alternative<state::Held>(s) || std::holds_alternative<state::Latched>(s);
}

HookDecision pass() {
    return {};
}
HookDecision swallow(std::optional<PttEvent> ev = std::nullopt) {
    HookDecision d;
    d.swallow = true;
    d.event = ev;
    return d;
}

}  // namespace

// Gives each modifier its own bit in modifiers_, left and right apart: Right Alt is bit 5, mask
// 0x20.
std::optional<std::uint8_t> modifier_bit(std::uint16_t vk) noexcept {
    switch (vk) {
        case 0xA0:
            return 0;
        case 0xA1:
            return 1;
        case 0xA2:
            return 2;
        case 0xA3:
            return 3;
        case 0xA4:
            return 4;
        case 0xA5:
            return 5;
        case 0x5B:
            return 6;
        case 0x5C:
            return 7;
        default:
            return std::nullopt;
    }
}

HookDecision KeyMachine::on_keyboard(const KeyboardEvent& e) {
    if (e.injected && e.extra == kReplayMarker) return pass();
    // This Ctrl is kept out of modifiers_. Counted, it would set mask 0x04 just before Right Alt
    // arrives, and key_rules() would take the press for a combination and let it pass.
    const bool synthetic = e.vk == kLeftCtrl && e.scan == kAltGrCtrlScan;
    if (!synthetic) {
        if (auto bit = modifier_bit(e.vk)) {
            const auto m = static_cast<std::uint8_t>(1u << *bit);
            modifiers_ = e.down ? static_cast<std::uint8_t>(modifiers_ | m)
                                : static_cast<std::uint8_t>(modifiers_ & ~m);
        }
    }
    // The recorded key is still down when its recording ends. Its repeats and its release are
    // swallowed here, so they neither reach a window nor start push-to-talk when the recorded key
    // is also the current one.
    if (release_to_swallow_ && *release_to_swallow_ == PttKey::key(e.vk)) {
        if (!e.down) release_to_swallow_.reset();
        return swallow();
    }
    if (recording_ && e.down) {
        // Let by without ending the recording, so that pressing AltGr records Right Alt and not
        // Left Ctrl.
        if (synthetic) return pass();
        recording_ = false;
        release_to_swallow_ = PttKey::key(e.vk);
        HookDecision d = swallow();
        d.outcome =
            e.vk == kEscape ? KeyRecordOutcome::cancelled() : KeyRecordOutcome::captured(PttKey::key(e.vk));
        return d;
    }
    if (synthetic && key_ == kRightAlt) {
        if (!e.down) {
            // The release follows what was done with the press; otherwise a window would see half
            // a stroke, or a Ctrl that stays down.
            if (!lctrl_swallowed_) return pass();
            lctrl_swallowed_ = false;
            return swallow();
        }
        if (std::holds_alternative<state::Idle>(state_)) {
            // The same test key_rules() will make for the Right Alt press that follows: Ctrl is
            // swallowed just when that press is going to start a hold.
            const auto others = static_cast<std::uint8_t>(modifiers_ & ~(1u << 5));
            lctrl_swallowed_ = !paused_ && others == 0;
        } else {
            lctrl_swallowed_ = !std::holds_alternative<state::PassThrough>(state_);
        }
        return lctrl_swallowed_ ? swallow() : pass();
    }
    const KeyStroke stroke{e.vk, e.scan, e.extended};
    if (key_.is_mouse()) {
        // A key pressed while the button is held means a combination. The key passes, and
        // WaitRelease keeps swallowing the button until it is let go.
        if (e.down && std::holds_alternative<state::Held>(state_)) {
            state_ = state::WaitRelease{e.time, e.time, false};
            HookDecision d;
            d.event = PttEvent::Cancelled;
            return d;
        }
        return pass();
    }
    if (e.vk == key_.vk()) return key_rules(e.down, e.time, stroke, true);
    if (e.down) {
        // Another key during a hold is a chord: dictation is cancelled, and both strokes go into
        // the replay so the window can still get the combination. PassThrough then lets the
        // push-to-talk key's own release by. In Latched, other keys just pass, so typing does not
        // end a toggled dictation.
        if (auto* held = std::get_if<state::Held>(&state_)) {
            const ChordReplay replay{held->press, stroke};
            state_ = state::PassThrough{e.time, held->repeat_seen};
            HookDecision d = swallow(PttEvent::Cancelled);
            d.replay = replay;
            return d;
        }
    }
    return pass();
}

HookDecision KeyMachine::on_mouse(const MouseEvent& e) {
    if (e.injected && e.extra == kReplayMarker) return pass();
    const PttKey button = PttKey::mouse(e.button);
    if (release_to_swallow_ && *release_to_swallow_ == button) {
        if (!e.down) release_to_swallow_.reset();
        return swallow();
    }
    if (recording_ && e.down) {
        recording_ = false;
        release_to_swallow_ = button;
        HookDecision d = swallow();
        d.outcome = KeyRecordOutcome::captured(button);
        return d;
    }
    if (key_ != button) return pass();
    if (e.down && std::holds_alternative<state::Held>(state_)) {
        // A second press while held: the release was lost.
        state_ = state::WaitRelease{e.time, e.time, false};
        return swallow(PttEvent::Cancelled);
    }
    return key_rules(e.down, e.time, KeyStroke{button.vk(), 0, false}, false);
}

// The rules for the push-to-talk key or button itself, shared by both kinds of input. Without
// toggle, a release within tap_ms cancels and a later one sends Up. With toggle, a tap latches and
// the release of the next press sends Up; a long first hold also ends with Up.
HookDecision KeyMachine::key_rules(bool down, Tick time, KeyStroke stroke, bool keyboard) {
    if (std::holds_alternative<state::Idle>(state_)) {
        if (!down) return pass();
        std::uint8_t others = modifiers_;
        // on_keyboard() has already set the key's own bit. With Right Alt pressed while Left Shift
        // is down, modifiers_ is 0x21; taking out 0x20 leaves 0x01, so the press passes through.
        if (keyboard) {
            if (auto bit = modifier_bit(stroke.vk))
                others = static_cast<std::uint8_t>(others & ~(1u << *bit));
        }
        if (paused_ || (keyboard && others != 0)) {
            state_ = state::PassThrough{time, false};
            return pass();
        }
        state_ = state::Held{time, time, time, stroke, false, false, false};
        return swallow(PttEvent::Down);
    }
    if (auto* h = std::get_if<state::Held>(&state_)) {
        if (down) {
            h->last_repeat_at = time;
            h->repeat_seen = true;
            return swallow();
        }
        const bool tap = static_cast<Tick>(time - h->tap_from) < t_.tap_ms;
        if (!toggle_) {
            state_ = state::Idle{};
            return swallow(tap ? PttEvent::Cancelled : PttEvent::Up);
        }
        // With tap_ms at 300, say, a release after 120 ms latches and one after 300 ms sends Up.
        // second_press makes even a short second press end the dictation.
        if (!tap || h->second_press) {
            state_ = state::Idle{};
            return swallow(PttEvent::Up);
        }
        state_ = state::Latched{h->pressed_at};
        return swallow();
    }
    if (auto* l = std::get_if<state::Latched>(&state_)) {
        if (!down) return pass();
        // pressed_at is carried over from the first press, so max_hold_ms limits the whole
        // dictation, while the tap time starts afresh.
        state_ = state::Held{l->pressed_at, time, time, stroke, false, true, false};
        return swallow();
    }
    if (auto* p = std::get_if<state::PassThrough>(&state_)) {
        if (down) {
            p->since = time;
            p->repeat_seen = true;
        } else {
            state_ = state::Idle{};
        }
        return pass();
    }
    auto& w = std::get<state::WaitRelease>(state_);
    if (down) {
        w.last_repeat_at = time;
        w.repeat_seen = true;
    } else {
        state_ = state::Idle{};
    }
    return swallow();
}

// Ends what no event will end: a recording nobody answers, a hold or latch that lasts too long,
// and a key whose release was never reported. key_down is the key's state as the caller has just
// read it.
HookDecision KeyMachine::poll(Tick now, bool key_down) {
    HookDecision d;
    if (recording_ && static_cast<Tick>(now - recording_since_) >= t_.record_timeout_ms) {
        recording_ = false;
        d.outcome = KeyRecordOutcome::timed_out();
    }
    if (auto* h = std::get_if<state::Held>(&state_)) {
        if (static_cast<Tick>(now - h->pressed_at) >= t_.max_hold_ms) {
            // The key may still be down, so WaitRelease goes on swallowing it; going to Idle would
            // let the next repeat start a new hold.
            state_ = state::WaitRelease{now, h->last_repeat_at, h->repeat_seen};
            d.event = PttEvent::Cancelled;
        } else if (h->repeat_seen && static_cast<Tick>(now - h->last_repeat_at) > t_.repeat_gap_ms) {
            state_ = state::Idle{};
            d.event = PttEvent::Cancelled;
        } else if (key_down) {
            // An "up" reading counts only after the key has once been read as down, so a reading
            // that lags behind the press does not cancel it.
            h->seen_down = true;
        } else if (h->seen_down) {
            state_ = state::Idle{};
            d.event = PttEvent::Cancelled;
        }
    } else if (auto* l = std::get_if<state::Latched>(&state_)) {
        if (static_cast<Tick>(now - l->pressed_at) >= t_.max_hold_ms) {
            state_ = state::Idle{};
            d.event = PttEvent::Cancelled;
        }
    } else if (auto* p = std::get_if<state::PassThrough>(&state_)) {
        if (!key_down || (p->repeat_seen && static_cast<Tick>(now - p->since) > t_.repeat_gap_ms))
            state_ = state::Idle{};
    } else if (auto* w = std::get_if<state::WaitRelease>(&state_)) {
        // key_down is not used here. The wait ends when the repeats stop or, for a key that never
        // repeated, after another max_hold_ms.
        if ((w->repeat_seen && static_cast<Tick>(now - w->last_repeat_at) > t_.repeat_gap_ms) ||
            static_cast<Tick>(now - w->since) >= t_.max_hold_ms)
            state_ = state::Idle{};
    }
    return d;
}

// Forgets keys and modifiers, for moments when releases may have been missed. The key, the pause
// and a running recording stay as they are; the caller has to send the returned Cancelled.
std::optional<PttEvent> KeyMachine::reset() {
    const bool active = is_active(state_);
    state_ = state::Idle{};
    lctrl_swallowed_ = false;
    modifiers_ = 0;
    release_to_swallow_.reset();
    return active ? std::optional(PttEvent::Cancelled) : std::nullopt;
}

// A held key still has repeats and a release to swallow, hence WaitRelease; a latched key is
// already up, so Idle will do.
std::optional<PttEvent> KeyMachine::cancel_active(Tick now) {
    if (auto* h = std::get_if<state::Held>(&state_)) {
        state_ = state::WaitRelease{now, h->last_repeat_at, h->repeat_seen};
        return PttEvent::Cancelled;
    }
    if (std::holds_alternative<state::Latched>(state_)) {
        state_ = state::Idle{};
        return PttEvent::Cancelled;
    }
    return std::nullopt;
}

std::optional<PttEvent> KeyMachine::set_paused(bool paused, Tick now) {
    // Only the change to paused cancels; repeating the call does nothing, and ending a pause gives
    // no event.
    const bool begins = paused && !paused_;
    paused_ = paused;
    return begins ? cancel_active(now) : std::nullopt;
}

std::optional<PttEvent> KeyMachine::start_recording(Tick now) {
    auto ev = cancel_active(now);
    recording_ = true;
    recording_since_ = now;
    return ev;
}

std::optional<PttEvent> KeyMachine::set_key(PttKey key, bool toggle, KeyTimings timings) {
    std::optional<PttEvent> ev;
    // Changed timings alone do not disturb a running hold; they apply from its next check.
    if (key != key_ || toggle != toggle_) {
        if (is_active(state_)) ev = PttEvent::Cancelled;
        state_ = state::Idle{};
        key_ = key;
        toggle_ = toggle;
    }
    t_ = timings;
    return ev;
}

}  // namespace mrm::input::ptt
