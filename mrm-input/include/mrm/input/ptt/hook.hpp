// The push-to-talk hook: one thread ("ptt-hook") that watches every key and the middle and extra
// mouse buttons system-wide, runs them through the key machine, swallows the push-to-talk key,
// replays chords, records a key on request, and keeps working across sleep, session locks,
// full-screen programs and layout changes.
//
// X11 only: XInput2 raw events observe, passive grabs (synchronous, so each event is either kept
// or replayed to its window) swallow and give chords back. Without an X display (a Wayland-only
// session) or without XInput2 the hook reports itself Failed with the reason, and recordings
// answer Unavailable.
//
// Xlib reports protocol errors through one process-wide handler: the hook's own handler keeps the
// errors of its display and passes every other display's to the handler installed before it, so
// start the hook after the toolkit has opened its display.
//
// `start` never fails: whatever goes wrong is in `status()` and the log. Dropping the handle stops
// the thread and waits for it; the handle's eventfd wakes the thread wherever it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mrm/input/ptt/key_machine.hpp"
#include "mrm/input/ptt/keys.hpp"
#include "mrm/rt/channel.hpp"

namespace mrm::input::ptt {

struct HookIntervals {
    Tick poll_ms = 100;          // key machine poll while push-to-talk or a recording is active
    Tick watchdog_ms = 5000;     // retries, modifier refresh, layout check
    Tick resume_gap_ms = 15000;  // watchdog ticks this far apart: the computer slept
    Tick fullscreen_ms = 2000;   // full-screen check
    Tick start_wait_ms = 3000;   // how long `start` waits for the thread
};

struct HookConfig {
    std::optional<PttKey> key;  // none: automatic (by layout)
    bool toggle = false;
    KeyTimings timings;
    HookIntervals intervals;
    std::optional<std::string> display;  // none: $DISPLAY
    // D-Bus address where logind is asked about session locks; none: the system bus.
    std::optional<std::string> login_bus;
};

struct HookStatus {
    enum class Kind : std::uint8_t { Active, Disabled, Failed, Inactive };
    Kind kind = Kind::Inactive;
    std::string reason;  // Failed only
    bool operator==(const HookStatus&) const = default;
};

// "1", "on", "yes" or "true", trimmed, any case.
bool hooks_disabled_by(std::optional<std::string_view> murmel_no_hooks);

class PttHook {
  public:
    PttHook(PttHook&&) noexcept;
    PttHook& operator=(PttHook&&) noexcept;
    ~PttHook();

    HookStatus status() const;
    // Down, Up, Cancelled in the order the machine emitted them; 64 waiting is full and a further
    // event is dropped. Closes after the thread has ended (never while the hooks are disabled).
    rt::Receiver<PttEvent>& events();
    // Exactly one outcome arrives on the returned one-slot channel.
    rt::Receiver<KeyRecordOutcome> record_key();
    // Stops and joins the thread (what dropping the handle does).
    void stop();

    struct Impl;

  private:
    explicit PttHook(std::unique_ptr<Impl> impl);
    friend PttHook start(HookConfig config);
    std::unique_ptr<Impl> impl_;
};

PttHook start(HookConfig config);

}  // namespace mrm::input::ptt
