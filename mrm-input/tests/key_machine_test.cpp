/*
 * Feeds a KeyMachine keyboard, mouse, poll and control inputs with hand-written times, so that
 * limits can be tested to the millisecond without waiting. Plain sequences are written as tables
 * of steps, which run() plays in order on a fresh machine, comparing the swallow flag and the
 * event after each one. The later tests call the machine directly, because they also look at
 * replays, recording outcomes, modifiers and idleness. The machine carries its state from call to
 * call, so a step's expected answer depends on those before it.
 */
#include "mrm/input/ptt/key_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mrm::input::ptt {
namespace {

using E = std::optional<PttEvent>;
constexpr auto Down = PttEvent::Down;
constexpr auto Up = PttEvent::Up;
constexpr auto Cxl = PttEvent::Cancelled;
// RAlt is the code under which kRightAlt arrives: the Recording test presses it and gets kRightAlt
// back.
constexpr std::uint16_t RAlt = 0xA5, LShift = 0xA0, LCtrl = 0xA2, KeyE = 0x45, Esc = 0x1B;

// One input and what the machine must answer: `swallow` and the event (poll steps never swallow).
struct Step {
    // The first four kinds and Poll yield a whole decision; the others yield only an event, so
    // their swallow flag stays at its default.
    enum Kind { KeyDown, KeyUp, BtnDown, BtnUp, Poll, Reset, PauseOn, PauseOff, Record } kind;
    unsigned code = 0;  // key code, or the button for BtnDown/BtnUp
    Tick t = 0;
    bool swallow = false;
    // Empty is an expectation too: the step fails if the machine emits anything.
    E ev;
    bool key_down = false;  // what a poll reads
};
Step kd(unsigned vk, Tick t, bool sw, E ev = {}) {
    return {Step::KeyDown, vk, t, sw, ev};
}
Step ku(unsigned vk, Tick t, bool sw, E ev = {}) {
    return {Step::KeyUp, vk, t, sw, ev};
}
Step bd(MouseButton b, Tick t, bool sw, E ev = {}) {
    return {Step::BtnDown, static_cast<unsigned>(b), t, sw, ev};
}
Step bu(MouseButton b, Tick t, bool sw, E ev = {}) {
    return {Step::BtnUp, static_cast<unsigned>(b), t, sw, ev};
}
Step poll(Tick t, bool down, E ev = {}) {
    return {Step::Poll, 0, t, false, ev, down};
}
// For control calls, which carry no key or button and have nothing to swallow.
Step op(Step::Kind k, Tick t, E ev = {}) {
    return {k, 0, t, false, ev};
}

struct Scenario {
    std::string name;
    PttKey key;
    bool toggle;
    std::vector<Step> steps;
};

// The limits the tables rely on (150 ms, 750 ms, two minutes) come from the default KeyTimings, so
// changing a default means changing the tables. Mismatches don't stop the run: after a first
// failed step, later ones may fail only because the state has already diverged.
void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    KeyMachine m(s.key, s.toggle, KeyTimings{});
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& st = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        HookDecision d;
        switch (st.kind) {
            case Step::KeyDown:
            case Step::KeyUp:
                // Scan code, injected flag and extra are fixed here, so replayed strokes and the
                // Ctrl of AltGr can't be expressed in a table; they have tests of their own below.
                d = m.on_keyboard({.vk = static_cast<std::uint16_t>(st.code),
                                   .scan = 0,
                                   .extended = false,
                                   .down = st.kind == Step::KeyDown,
                                   .injected = false,
                                   .extra = 0,
                                   .time = st.t});
                break;
            case Step::BtnDown:
            case Step::BtnUp:
                d = m.on_mouse({.button = static_cast<MouseButton>(st.code),
                                .down = st.kind == Step::BtnDown,
                                .injected = false,
                                .extra = 0,
                                .time = st.t});
                break;
            case Step::Poll:
                d = m.poll(st.t, st.key_down);
                break;
            case Step::Reset:
                d.event = m.reset();
                break;
            case Step::PauseOn:
                d.event = m.set_paused(true, st.t);
                break;
            case Step::PauseOff:
                d.event = m.set_paused(false, st.t);
                break;
            case Step::Record:
                d.event = m.start_recording(st.t);
                break;
        }
        // Only these two fields are compared. A replay or a recording outcome in the decision
        // would go unnoticed here.
        EXPECT_EQ(d.swallow, st.swallow);
        EXPECT_EQ(d.event, st.ev);
    }
}

// Times are in milliseconds and count from the press: 1000 to 1149 is 149, a tap, and 1000 to 1150
// is 150, already a hold. In toggle mode the first tap's release emits nothing and leaves the
// latch on; the second press is silent as well, and Up comes with its release, however long it was
// held.
TEST(KeyMachine, HoldToggleAndTimeouts) {
    // After the repeat at 500, a poll at 1250 is exactly 750 ms later and still fine; at 1251 the
    // hold is cancelled, and a release coming after that passes. A poll reading the key as up
    // cancels only once an earlier poll has read it as down, hence up, down, up with the cancel at
    // 300. For the wrap, 0x100 minus 0xFFFFFF00 is 0x200 in 32 bits, so the hold lasts 512 ms and
    // ends with Up.
    const Scenario cases[] = {
        {"hold: a tap under 150 ms sends nothing",
         kRightAlt,
         false,
         {kd(RAlt, 1000, true, Down), ku(RAlt, 1149, true, Cxl)}},
        {"hold: 150 ms is a hold", kRightAlt, false, {kd(RAlt, 1000, true, Down), ku(RAlt, 1150, true, Up)}},
        {"hold: repeats are swallowed",
         kRightAlt,
         false,
         {kd(RAlt, 0, true, Down), kd(RAlt, 500, true), kd(RAlt, 530, true), ku(RAlt, 900, true, Up),
          ku(RAlt, 950, false)}},
        {"toggle: tap latches, second tap ends",
         kRightAlt,
         true,
         {kd(RAlt, 0, true, Down), ku(RAlt, 50, true), kd(RAlt, 3000, true), ku(RAlt, 3050, true, Up)}},
        {"toggle: a long second press ends at its release",
         kRightAlt,
         true,
         {kd(RAlt, 0, true, Down), ku(RAlt, 50, true), kd(RAlt, 3000, true), ku(RAlt, 5000, true, Up)}},
        {"toggle: a long first press is a hold",
         kRightAlt,
         true,
         {kd(RAlt, 0, true, Down), ku(RAlt, 900, true, Up)}},
        {"toggle: a latch gives up after two minutes",
         kRightAlt,
         true,
         {kd(RAlt, 0, true, Down), ku(RAlt, 50, true), poll(119'999, false), poll(120'000, false, Cxl)}},
        {"two minutes held: cancelled, the release still swallowed",
         kRightAlt,
         false,
         {kd(RAlt, 0, true, Down), poll(100, true), poll(120'000, true, Cxl), poll(120'100, true),
          ku(RAlt, 130'000, true)}},
        {"repeats stopping 750 ms without a release: lost release",
         kRightAlt,
         false,
         {kd(RAlt, 0, true, Down), kd(RAlt, 500, true), poll(1250, true), poll(1251, true, Cxl),
          ku(RAlt, 2000, false)}},
        {"a release the poll saw but the hook did not",
         kRightAlt,
         false,
         {kd(RAlt, 0, true, Down), poll(100, false), poll(200, true), poll(300, false, Cxl)}},
        {"the tick wraps around",
         kRightAlt,
         false,
         {kd(RAlt, 0xFFFF'FF00u, true, Down), ku(RAlt, 0x0000'0100u, true, Up)}},
    };
    for (const auto& s : cases) run(s);
}

TEST(KeyMachine, ChordsModifiersAndMouseKeys) {
    // A release shares the fate of its press: swallowed if the press was, even when the hold was
    // cancelled in between, and passed otherwise. That way the window gets neither a release
    // without a press nor a press without a release. After a double press of X1 one release is
    // swallowed, and the next one, at 500, passes.
    const Scenario cases[] = {
        {"held Shift: the key passes",
         kRightAlt,
         false,
         {kd(LShift, 0, false), kd(RAlt, 10, false), ku(RAlt, 500, false), ku(LShift, 600, false),
          kd(RAlt, 1000, true, Down)}},
        {"a mouse key ignores held Shift",
         PttKey::mouse(MouseButton::Middle),
         false,
         {kd(LShift, 0, false), bd(MouseButton::Middle, 10, true, Down),
          bu(MouseButton::Middle, 500, true, Up)}},
        {"second press of a held mouse key: lost release",
         PttKey::mouse(MouseButton::X1),
         false,
         {bd(MouseButton::X1, 0, true, Down), bd(MouseButton::X1, 300, true, Cxl),
          bu(MouseButton::X1, 400, true), bu(MouseButton::X1, 500, false)}},
        {"a key typed during a mouse hold cancels and reaches the window",
         PttKey::mouse(MouseButton::X2),
         false,
         {bd(MouseButton::X2, 0, true, Down), kd(KeyE, 100, false, Cxl), ku(KeyE, 150, false),
          bu(MouseButton::X2, 300, true)}},
        {"other buttons and keys pass",
         PttKey::mouse(MouseButton::X2),
         false,
         {bd(MouseButton::Middle, 0, false), bu(MouseButton::Middle, 10, false), kd(KeyE, 20, false)}},
        {"pause: the key passes, emits nothing",
         kRightAlt,
         false,
         {op(Step::PauseOn, 0), kd(RAlt, 10, false), ku(RAlt, 500, false), op(Step::PauseOff, 600),
          kd(RAlt, 700, true, Down)}},
        {"a pause that begins cancels a hold, the release is swallowed",
         kRightAlt,
         false,
         {kd(RAlt, 0, true, Down), op(Step::PauseOn, 100, Cxl), ku(RAlt, 200, true)}},
        {"reset cancels",
         kRightAlt,
         true,
         {kd(RAlt, 0, true, Down), ku(RAlt, 50, true), op(Step::Reset, 60, Cxl), op(Step::Reset, 70)}},
        {"a recording that starts cancels",
         kRightAlt,
         false,
         {kd(RAlt, 0, true, Down), op(Step::Record, 10, Cxl)}},
    };
    for (const auto& s : cases) run(s);
}

// Right Alt was swallowed at 0, so the window knows nothing of it when E arrives at 300. E is
// therefore swallowed too, and both are handed back as a replay.
TEST(KeyMachine, ChordIsReplayed) {
    KeyMachine m(kRightAlt, false, KeyTimings{});
    const auto d1 = m.on_keyboard({.vk = RAlt, .scan = 108, .extended = true, .down = true, .time = 0});
    EXPECT_EQ(d1.event, Down);
    const auto d2 = m.on_keyboard({.vk = KeyE, .scan = 26, .down = true, .time = 300});
    EXPECT_TRUE(d2.swallow);
    EXPECT_EQ(d2.event, Cxl);
    // The order matters: Right Alt has to go down before E for the window to see Alt+E. Each
    // stroke keeps the scan code and extended flag it was pressed with.
    EXPECT_EQ(d2.replay, (ChordReplay{{RAlt, 108, true}, {KeyE, 26, false}}));
    // The replayed strokes pass untouched; the real releases reach the window.
    for (std::uint16_t vk : {RAlt, KeyE})
        EXPECT_EQ(
            m.on_keyboard({.vk = vk, .down = true, .injected = true, .extra = kReplayMarker, .time = 301}),
            HookDecision{});
    // The replay has already shown the window both presses, so swallowing these releases would
    // leave the keys stuck down there.
    EXPECT_EQ(m.on_keyboard({.vk = KeyE, .down = false, .time = 400}), HookDecision{});
    EXPECT_EQ(m.on_keyboard({.vk = RAlt, .down = false, .time = 450}), HookDecision{});
    EXPECT_TRUE(m.idle());
    // Injected without our marker counts as typed.
    EXPECT_EQ(m.on_keyboard({.vk = RAlt, .down = true, .injected = true, .extra = 7, .time = 900}).event,
              Down);
}

TEST(KeyMachine, AltGrControlGoesWithRightAlt) {
    // On AltGr layouts Windows sends a left Ctrl along with Right Alt, and scan code 0x21D tells
    // it from a Ctrl the user pressed.
    const auto lctrl = [](bool down, Tick t) {
        return KeyboardEvent{.vk = LCtrl, .scan = 0x21D, .down = down, .time = t};
    };
    KeyMachine m(kRightAlt, false, KeyTimings{});
    EXPECT_TRUE(m.on_keyboard(lctrl(true, 0)).swallow);
    EXPECT_EQ(m.on_keyboard({.vk = RAlt, .down = true, .time = 0}).event, Down);
    EXPECT_TRUE(m.on_keyboard(lctrl(false, 500)).swallow);
    EXPECT_EQ(m.on_keyboard({.vk = RAlt, .down = false, .time = 500}).event, Up);
    EXPECT_EQ(m.modifiers(), 0);  // the synthetic Ctrl never counts as held
    // With another modifier held it passes, and so does the key.
    (void)m.on_keyboard({.vk = LShift, .down = true, .time = 900});
    EXPECT_FALSE(m.on_keyboard(lctrl(true, 1000)).swallow);
    EXPECT_FALSE(m.on_keyboard({.vk = RAlt, .down = true, .time = 1000}).swallow);
    // Its press passed, so its release must pass too, or the window would keep Ctrl held.
    EXPECT_FALSE(m.on_keyboard(lctrl(false, 1100)).swallow);
}

TEST(KeyMachine, Recording) {
    KeyMachine m(kRightAlt, false, KeyTimings{});
    EXPECT_EQ(m.start_recording(0), std::nullopt);
    // A release alone captures nothing; the synthetic Ctrl of AltGr is not captured.
    EXPECT_EQ(m.on_keyboard({.vk = KeyE, .down = false, .time = 10}), HookDecision{});
    EXPECT_FALSE(m.on_keyboard({.vk = LCtrl, .scan = 0x21D, .down = true, .time = 20}).swallow);
    auto d = m.on_keyboard({.vk = RAlt, .scan = 108, .extended = true, .down = true, .time = 20});
    EXPECT_TRUE(d.swallow);
    EXPECT_EQ(d.outcome, KeyRecordOutcome::captured(kRightAlt));
    // The captured press doesn't also start push-to-talk, although it is the configured key.
    EXPECT_EQ(d.event, std::nullopt);
    EXPECT_TRUE(m.on_keyboard({.vk = RAlt, .down = true, .time = 500}).swallow);   // its repeat
    EXPECT_TRUE(m.on_keyboard({.vk = RAlt, .down = false, .time = 600}).swallow);  // its release
    EXPECT_FALSE(m.release_pending());
    EXPECT_EQ(m.on_keyboard({.vk = RAlt, .down = true, .time = 700}).event, Down);  // push-to-talk again

    KeyMachine esc(kRightAlt, false, KeyTimings{});
    (void)esc.start_recording(0);
    // Escape ends the recording instead of being captured, and its press and release are both kept
    // from the window.
    d = esc.on_keyboard({.vk = Esc, .down = true, .time = 5});
    EXPECT_TRUE(d.swallow);
    EXPECT_EQ(d.outcome, KeyRecordOutcome::cancelled());
    EXPECT_TRUE(esc.on_keyboard({.vk = Esc, .down = false, .time = 50}).swallow);

    KeyMachine btn(kRightAlt, false, KeyTimings{});
    (void)btn.start_recording(0);
    d = btn.on_mouse({.button = MouseButton::X2, .down = true, .time = 5});
    EXPECT_EQ(d.outcome, KeyRecordOutcome::captured(PttKey::mouse(MouseButton::X2)));
    EXPECT_TRUE(btn.on_mouse({.button = MouseButton::X2, .down = false, .time = 6}).swallow);

    KeyMachine slow(kRightAlt, false, KeyTimings{});
    (void)slow.start_recording(100);
    // The ten seconds count from the start at 100: 10'099 is 9'999 ms in, 10'100 is the full
    // 10'000.
    EXPECT_EQ(slow.poll(10'099, false).outcome, std::nullopt);
    EXPECT_EQ(slow.poll(10'100, false).outcome, KeyRecordOutcome::timed_out());
    EXPECT_FALSE(slow.recording());
}

TEST(KeyMachine, NewKeyCancelsOnlyWhenItChanges) {
    KeyMachine m(kRightAlt, false, KeyTimings{});
    (void)m.on_keyboard({.vk = RAlt, .down = true, .time = 0});
    // Same key, new tap limit: the hold goes on, so changing timings doesn't cut off someone who
    // is talking.
    EXPECT_EQ(m.set_key(kRightAlt, false, KeyTimings{.tap_ms = 10}), std::nullopt);
    EXPECT_FALSE(m.idle());
    EXPECT_EQ(m.set_key(kRightCtrl, false, KeyTimings{}), Cxl);
    // The old key's release hasn't come, yet the machine is idle at once and doesn't wait for it.
    EXPECT_TRUE(m.idle());
    EXPECT_EQ(m.key(), kRightCtrl);
}

}  // namespace
}  // namespace mrm::input::ptt
