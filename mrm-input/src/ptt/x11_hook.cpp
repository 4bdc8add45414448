// The hook thread on X11. One GLib main context owned by this thread is its message loop: the X
// connection, the handle's eventfd, the timers and logind's signals are its sources, so nothing
// here runs concurrently with anything else here.
//
// Observing: XInput2 raw events on the root window, for every key and button. Swallowing: passive
// grabs of the push-to-talk key (and, while recording, of the mouse buttons) in synchronous mode;
// the raw event of a press arrives before the grab's own event, so the machine has decided by the
// time the grab asks, and the press is either kept or given back to its window (ReplayKeyboard).
// While the grab is ours the server sends us no raw events of the keyboard; its core events come
// instead, one at a time (SyncKeyboard), and each is kept or given back. A chord is given back
// that way: the second key is replayed to the focused window, which sees it with the push-to-talk
// key in its modifier state. (Injecting strokes cannot do this: the server drops the press of a
// key that is already down.) A recording holds the whole keyboard.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "hook_thread.hpp"
#include "mrm/log/log.hpp"
#include "x11_keymap.hpp"

namespace mrm::input::ptt::detail {
namespace {

const log::Logger& lg() {
    static const log::Logger l("mrm_input::ptt::hook");
    return l;
}

// Boot time keeps counting through suspend, so a long sleep shows as a gap between watchdog ticks.
Tick now_tick() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // Whole milliseconds: 12 s and 345,678,901 ns give 12,345.
    return static_cast<Tick>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u);
}

// Xlib reports protocol errors through one process-wide handler. Ours records errors of the
// display this thread owns and hands every other display's errors to the handler it replaced.
thread_local Display* t_display = nullptr;
// Holds the code of the latest error on this thread's display until sync_ok() clears it.
thread_local int t_error = 0;
std::atomic<XErrorHandler> g_previous{nullptr};

// Must not call Xlib for the failing display; it notes the code, and sync_ok() reports it to
// whoever sent the requests.
int on_x_error(Display* d, XErrorEvent* e) {
    if (d == t_display) {
        t_error = e->error_code;
        return 0;
    }
    if (auto prev = g_previous.load()) return prev(d, e);
    return 0;
}

// Installed once per process. A second call of XSetErrorHandler would return on_x_error itself as
// the previous handler, and other displays' errors would then recurse without end.
void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous.store(XSetErrorHandler(on_x_error)); });
}

std::string error_text(int code) {
    return fmt::format("X error {}", code);
}

// Joins the X connection to the KeyMachine: events go in through on_key() and on_button(),
// decisions come out through carry_out(), and align_grabs() brings the server's grabs in line with
// the machine's new state. The object is created, run and destroyed on the hook thread, which its
// thread-local display pointer and GLib context depend on.
class X11Hook {
  public:
    explicit X11Hook(ThreadArgs&& a) : a_(std::move(a)) {}
    ~X11Hook() { teardown(); }

    // started is answered once on either path: true here after open() succeeds, false in fail(). A
    // second set_value() would throw.
    void run() {
        if (!open()) return;
        a_.started.set_value(true);
        g_main_loop_run(loop_);
        exit_steps();
    }

  private:
    // ---- start-up -------------------------------------------------------------------------
    void fail(std::string reason) {
        lg().error("PTT: push-to-talk is unavailable", log::kv("error", reason));
        // The status is written before the promise, because start() reads it as soon as the answer
        // arrives.
        a_.status->set({HookStatus::Kind::Failed, std::move(reason)});
        a_.started.set_value(false);
    }

    // Order matters. The keymap is needed to choose the key, the key to build machine_, and
    // machine_ before anything that handles events or sets grabs. Whatever has been opened when
    // this returns false is released by the destructor.
    bool open() {
        tid_ = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        std::string name;
        // A display in the configuration comes before DISPLAY; an empty name counts as none.
        if (a_.config.display)
            name = *a_.config.display;
        else if (const char* env = std::getenv("DISPLAY"))
            name = env;
        if (name.empty()) {
            const char* wl = std::getenv("WAYLAND_DISPLAY");
            fail(wl && *wl ? "no X11 display: push-to-talk is not supported on a Wayland session without X11"
                           : "no X11 display (DISPLAY is not set)");
            return false;
        }
        install_error_handler();
        d_ = XOpenDisplay(name.c_str());
        if (!d_) {
            fail(fmt::format("cannot open the X display {}", name));
            return false;
        }
        t_display = d_;
        // Without this, Xlib ends the whole process when the connection breaks. With it,
        // on_io_error() runs and only this thread's loop stops.
        XSetIOErrorExitHandler(d_, &X11Hook::on_io_error, this);
        int ev = 0, err = 0;
        int major = 2, minor = 2;
        // XInput2 events travel as generic events: without that extension there are none.
        if (!XQueryExtension(d_, "XInputExtension", &xi_opcode_, &ev, &err) ||
            XIQueryVersion(d_, &major, &minor) != Success || major < 2 ||
            !XQueryExtension(d_, "Generic Event Extension", &ev, &ev, &err)) {
            fail("XInput2 is not available on this X server");
            return false;
        }
        root_ = DefaultRootWindow(d_);
        // Held keys then repeat as presses alone, as the machine expects.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(d_, True, &detectable);
        keymap_ = x11::Keymap::load(d_);
        // A configured key wins over the layout; follow_layout() later leaves such a key alone
        // too.
        effective_ = a_.config.key.value_or(keys::default_key(keymap_.right_alt_is_altgr()));
        machine_.emplace(effective_, a_.config.toggle, a_.config.timings);
        find_xtest_devices();

        const Tick start = now_tick();
        last_watchdog_ = last_reinstall_ = start;

        ctx_ = g_main_context_new();
        // GDBus delivers signals to the context that is the thread's default at the time of
        // subscribing, so this has to come before watch_session_lock().
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        add_fd(ConnectionNumber(d_), &X11Hook::on_x_ready);
        add_fd(a_.wake->get(), &X11Hook::on_wake);

        install_keyboard();
        start_timer(watchdog_, a_.config.intervals.watchdog_ms, &X11Hook::on_watchdog);
        start_timer(fullscreen_timer_, a_.config.intervals.fullscreen_ms, &X11Hook::on_fullscreen_timer);
        check_fullscreen();
        watch_session_lock();
        lg().info("PTT hook thread running", log::kv("key", effective_.label()), log::kv("tid", tid_));
        // The round trips above may already have read events into Xlib's queue, and the socket
        // would not become readable for those.
        pump();
        return true;
    }

    // Called from inside whichever Xlib call noticed the loss, so it just sets a flag and stops
    // the loop. pump(), align_grabs() and release_grabs() check dead_ and leave the connection
    // alone.
    static void on_io_error(Display*, void* self) {
        auto* h = static_cast<X11Hook*>(self);
        h->dead_ = true;
        if (h->loop_) g_main_loop_quit(h->loop_);
    }

    // The X server names its devices for XTest input with "XTEST". Raw events carry the source
    // device's id, and handle() marks those from a device in this set as injected.
    void find_xtest_devices() {
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
        for (int i = 0; i < n; ++i) {
            const std::string_view nm = info[i].name ? info[i].name : "";
            if (nm.find("XTEST") != std::string_view::npos) xtest_devices_.insert(info[i].deviceid);
        }
        if (info) XIFreeDeviceInfo(info);
    }

    // ---- sources ---------------------------------------------------------------------------
    using Handler = void (X11Hook::*)();
    // Handed to GLib as callback data on the heap; the destroy function given with it deletes it
    // when the source goes away.
    struct Source {
        X11Hook* self;
        Handler fn;
    };

    // Our own reference to the source stays in sources_ until teardown(). For the X connection the
    // handler is empty: the pump() that follows each handler does the reading.
    void add_fd(int fd, Handler fn) {
        GSource* src = g_unix_fd_source_new(fd, G_IO_IN);
        auto* s = new Source{this, fn};
        g_source_set_callback(src, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer p) -> gboolean {
                                  auto* s = static_cast<Source*>(p);
                                  (s->self->*s->fn)();
                                  s->self->pump();
                                  return G_SOURCE_CONTINUE;
                              }),
                              s, [](gpointer p) { delete static_cast<Source*>(p); });
        g_source_attach(src, ctx_);
        sources_.push_back(src);
    }

    struct Timer {
        GSource* src = nullptr;
    };

    // Does nothing if the timer already runs, so update_poll() can be called after each event
    // without pushing the next tick further away.
    void start_timer(Timer& t, Tick ms, Handler fn) {
        if (t.src) return;
        t.src = g_timeout_source_new(ms);
        auto* s = new Source{this, fn};
        g_source_set_callback(
            t.src,
            +[](gpointer p) -> gboolean {
                // The handler may stop its own timer, as on_poll() can through update_poll(). GLib
                // holds the callback data during a dispatch, so s is still valid for pump(), and
                // returning G_SOURCE_CONTINUE does not revive a destroyed source.
                auto* s = static_cast<Source*>(p);
                (s->self->*s->fn)();
                s->self->pump();
                return G_SOURCE_CONTINUE;
            },
            s, [](gpointer p) { delete static_cast<Source*>(p); });
        g_source_attach(t.src, ctx_);
    }

    // Clears the pointer, so exit_steps() and teardown() can both call it and start_timer() can
    // start the timer anew.
    static void stop_timer(Timer& t) {
        if (!t.src) return;
        g_source_destroy(t.src);
        g_source_unref(t.src);
        t.src = nullptr;
    }

    // ---- X events ---------------------------------------------------------------------------
    void on_x_ready() {}

    // Handles everything Xlib has read or can read now; called after every source runs, since any
    // Xlib call may have queued events without the socket becoming readable again.
    void pump() {
        // dead_ is checked before each XPending(), since a handler may have lost the connection.
        // XPending() also flushes the requests the handlers have queued.
        while (!dead_ && d_ && XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            handle(ev);
        }
        if (dead_ && loop_) g_main_loop_quit(loop_);
    }

    void handle(XEvent& ev) {
        // XGetEventData() allocates the raw event's data, which the XFreeEventData() below must
        // release; raw may not be used after that.
        if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ && XGetEventData(d_, &ev.xcookie)) {
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            // sourceid is the device that made the stroke; the events themselves are selected on
            // the master devices.
            const bool injected = xtest_devices_.contains(raw->sourceid);
            switch (ev.xcookie.evtype) {
                case XI_RawKeyPress:
                    on_key(static_cast<unsigned>(raw->detail), true, injected);
                    break;
                case XI_RawKeyRelease:
                    on_key(static_cast<unsigned>(raw->detail), false, injected);
                    break;
                case XI_RawButtonPress:
                    on_button(static_cast<unsigned>(raw->detail), true, injected);
                    break;
                case XI_RawButtonRelease:
                    on_button(static_cast<unsigned>(raw->detail), false, injected);
                    break;
                default:
                    break;
            }
            XFreeEventData(d_, &ev.xcookie);
            return;
        }
        // Core key and button events reach us only through our grabs; while one is active the server
        // sends us no raw events of that device, so these carry the machine's input instead.
        switch (ev.type) {
            case KeyPress: {
                const unsigned kc = ev.xkey.keycode;
                // Does not call on_key(): the raw event has already been through the machine, and
                // a second pass would look like a repeat. swallow_key_ holds the answer it gave.
                if (!kbd_grab_active_ && !recording_grab_ &&
                    std::ranges::find(grabbed_keys_, kc) != grabbed_keys_.end()) {
                    // The press that activated the grab: its raw event came first and was decided.
                    const bool keep = swallow_key_[kc & 0xFF];
                    // SyncKeyboard lets the keyboard run up to its next event and keeps the grab;
                    // ReplayKeyboard ends the grab and hands the press to the focused window. One
                    // of the two must be sent, or the keyboard stays frozen for every program.
                    XAllowEvents(d_, keep ? SyncKeyboard : ReplayKeyboard, ev.xkey.time);
                    kbd_grab_active_ = keep;
                    grab_key_ = kc;
                } else if (kbd_grab_active_) {
                    // For a chord the machine answers with swallow and a replay. The replay test
                    // makes that "give back": hold the key, press C, and C goes to the window
                    // while the grab ends.
                    const HookDecision d = on_key(kc, true, false);
                    give_or_keep(d.swallow && !d.replay, ev.xkey.time);
                } else if (recording_grab_) {
                    // A recording's grab is asynchronous, so nothing is frozen and no
                    // XAllowEvents() is needed.
                    on_key(kc, true, false);
                }
                break;
            }
            case KeyRelease:
                // Releases need an answer as well, because under SyncKeyboard the keyboard freezes
                // again at each event we are sent.
                if (kbd_grab_active_) {
                    const HookDecision d = on_key(ev.xkey.keycode, false, false);
                    // The key's own release ends the grab by itself.
                    if (ev.xkey.keycode == grab_key_)
                        kbd_grab_active_ = false;
                    else
                        give_or_keep(d.swallow, ev.xkey.time);
                } else if (recording_grab_) {
                    on_key(ev.xkey.keycode, false, false);
                }
                break;
            case ButtonPress: {
                const unsigned b = ev.xbutton.button;
                // As for keys, the raw press has been decided and swallow_button_ holds the
                // result. AsyncPointer thaws the pointer for good, so later button events under
                // this grab need no answer, unlike those of the keyboard.
                if (!ptr_grab_active_ && std::ranges::find(grabbed_buttons_, b) != grabbed_buttons_.end()) {
                    const bool keep = b < swallow_button_.size() && swallow_button_[b];
                    XAllowEvents(d_, keep ? AsyncPointer : ReplayPointer, ev.xbutton.time);
                    ptr_grab_active_ = keep;
                    grab_button_ = b;
                } else if (ptr_grab_active_) {
                    on_button(b, true, false);
                }
                break;
            }
            case ButtonRelease:
                if (ptr_grab_active_) {
                    on_button(ev.xbutton.button, false, false);
                    if (ev.xbutton.button == grab_button_) ptr_grab_active_ = false;
                }
                break;
            case MappingNotify:
                // Xlib's cached mapping has to be refreshed first, or the keymap might be loaded
                // from old data.
                XRefreshKeyboardMapping(&ev.xmapping);
                keymap_ = x11::Keymap::load(d_);
                layout_changed_ = true;
                // Changing the key during a hold would cancel it. layout_changed_ stays set in
                // that case, and the watchdog follows the layout once the machine is free.
                if (machine_->idle() && !machine_->recording()) follow_layout();
                // Needed even when the key stays the same, because it may now sit on other
                // keycodes.
                align_grabs();
                break;
            default:
                break;
        }
    }

    // Takes both raw and core events. It carries out events and outcomes itself, but leaves the
    // frozen keyboard to the caller, who needs the returned decision for XAllowEvents().
    HookDecision on_key(unsigned keycode, bool down, bool injected) {
        const Tick now = now_tick();
        KeyboardEvent e;
        e.vk = keymap_.vk_of(keycode).value_or(0xFF);  // a key no code stands for still makes a chord
        // X keycodes end at 255, so the scan code 0x21D (541) that marks the Ctrl ahead of AltGr
        // does not occur here and the machine's rules for it stay idle.
        e.scan = keycode;
        e.down = down;
        e.injected = injected;
        e.time = now;
        const HookDecision d = machine_->on_keyboard(e);
        // Stored for the core KeyPress of the same stroke, which arrives later and asks whether to
        // keep it. A chord's second key is stored as "give back".
        if (down) swallow_key_[keycode & 0xFF] = d.swallow && !d.replay;
        carry_out(d);
        return d;
    }

    HookDecision on_button(unsigned number, bool down, bool injected) {
        const auto button = x11::button_from_number(number);
        // The wheel and other buttons that cannot be push-to-talk keys get an empty decision,
        // which lets them pass.
        if (!button) return {};
        const Tick now = now_tick();
        MouseEvent e;
        e.button = *button;
        e.down = down;
        e.injected = injected;
        e.time = now;
        const HookDecision d = machine_->on_mouse(e);
        if (down && number < swallow_button_.size()) swallow_button_[number] = d.swallow;
        carry_out(d);
        return d;
    }

    // Run after each decision. The timer and the grabs come last, since both are worked out from
    // the state the machine has reached; the end of a recording, for example, lets go of the extra
    // grabs here.
    void carry_out(const HookDecision& d) {
        if (d.event) send(*d.event);
        if (d.outcome) finish_recording(*d.outcome);
        update_poll();
        align_grabs();
    }

    void send(std::optional<PttEvent> ev) {
        if (ev) (void)a_.events.try_send(*ev);  // full or gone: dropped, as documented
    }

    // The keyboard is frozen on the event just reported: keep it (and wait for the next one) or let
    // go of the grab and hand the event to its window.
    void give_or_keep(bool keep, Time time) {
        XAllowEvents(d_, keep ? SyncKeyboard : ReplayKeyboard, time);
        if (!keep) kbd_grab_active_ = false;
    }

    // ---- grabs: what the machine needs swallowed ------------------------------------------------
    bool sync_ok() {
        // Requests are sent without waiting for a reply, so their errors turn up later. XSync()
        // waits until the server has handled them all, and an error from any of them lands in
        // t_error. Passing False keeps queued events for pump().
        t_error = 0;
        XSync(d_, False);
        return t_error == 0;
    }

    // The keyboard "hook": raw events selected and the push-to-talk key grabbed.
    void install_keyboard() {
        XIEventMask mask;
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XISetMask(bits.data(), XI_RawButtonPress);
        XISetMask(bits.data(), XI_RawButtonRelease);
        // Raw events are delivered to root windows only. Selecting on the master devices reports
        // each stroke once, not again for the device behind it.
        mask.deviceid = XIAllMasterDevices;
        mask.mask_len = static_cast<int>(bits.size());
        mask.mask = bits.data();
        XISelectEvents(d_, root_, &mask, 1);
        if (!sync_ok()) {
            set_keyboard_failed(fmt::format("keyboard hook: {}", error_text(t_error)));
            return;
        }
        // Forgetting the old grabs makes align_grabs() ask for them anew. keyboard_ok_ has to be
        // true before that call, which otherwise returns at once; a failed key grab sets it back
        // to false.
        grabbed_keys_.clear();
        grabbed_buttons_.clear();
        keyboard_ok_ = true;
        align_grabs();
    }

    // While keyboard_ok_ is false, align_grabs() does nothing, recordings are answered with
    // Unavailable and the watchdog retries the installation at each tick.
    void set_keyboard_failed(std::string reason) {
        lg().error("PTT: cannot watch the keyboard", log::kv("error", reason));
        keyboard_ok_ = false;
        a_.status->set({HookStatus::Kind::Failed, std::move(reason)});
    }

    // Compares what the machine needs with what is held and sends only the difference, so it can
    // be called after each event. Any change to effective_, the keymap or the recording state must
    // be followed by a call.
    void align_grabs() {
        if (!keyboard_ok_ || dead_) return;
        // The key itself.
        std::vector<unsigned> want_keys;
        if (!effective_.is_mouse()) want_keys = keymap_.keycodes_of(effective_.vk());
        bool key_grab_failed = false;
        // For a mouse button want_keys is empty, which also drops the grabs of a previous keyboard
        // key.
        if (want_keys != grabbed_keys_) {
            for (unsigned kc : grabbed_keys_) XUngrabKey(d_, static_cast<int>(kc), AnyModifier, root_);
            for (unsigned kc : want_keys)
                XGrabKey(d_, static_cast<int>(kc), AnyModifier, root_, False, GrabModeAsync, GrabModeSync);
            grabbed_keys_ = want_keys;
            key_grab_failed = !sync_ok();
            if (key_grab_failed) {
                // With several keycodes for one key, some grabs may have succeeded; they are
                // undone so the key works normally for other programs. The sync_ok() after it
                // collects errors so they are not blamed on later requests.
                for (unsigned kc : grabbed_keys_) XUngrabKey(d_, static_cast<int>(kc), AnyModifier, root_);
                grabbed_keys_.clear();
                sync_ok();
                set_keyboard_failed(
                    fmt::format("keyboard hook: {} is grabbed by another program", effective_.label()));
                return;
            }
        }
        // The buttons: the key's own, and every push-to-talk button while a recording runs.
        std::vector<unsigned> want_buttons;
        if (effective_.is_mouse()) want_buttons.push_back(x11::button_number(effective_.button()));
        // After a recording ends, the buttons stay grabbed until the captured one is released, so
        // its release does not reach a window on its own.
        if (machine_->recording() || machine_->release_pending()) {
            for (auto b : {MouseButton::Middle, MouseButton::X1, MouseButton::X2}) {
                const unsigned n = x11::button_number(b);
                if (std::ranges::find(want_buttons, n) == want_buttons.end()) want_buttons.push_back(n);
            }
        }
        // Sorted, so that the comparison with grabbed_buttons_ depends on the set of buttons and
        // not on the order they were added.
        std::ranges::sort(want_buttons);
        if (want_buttons != grabbed_buttons_) {
            for (unsigned b : grabbed_buttons_) XUngrabButton(d_, b, AnyModifier, root_);
            for (unsigned b : want_buttons)
                XGrabButton(d_, b, AnyModifier, root_, False, ButtonPressMask | ButtonReleaseMask,
                            GrabModeSync, GrabModeAsync, None, None);
            grabbed_buttons_ = want_buttons;
            // Unlike a failed key grab, this is only logged: raw events still report the buttons,
            // and keyboard_ok_ is unchanged.
            if (!sync_ok())
                lg().error("PTT: cannot grab the mouse buttons", log::kv("error", error_text(t_error)));
        }
        // A recording holds the whole keyboard until the captured key is released.
        const bool want_keyboard = machine_->recording() || machine_->release_pending();
        if (want_keyboard && !recording_grab_) {
            // If another program holds the keyboard, recording_grab_ stays false and each later
            // call tries again while the recording runs; raw events can still deliver the key.
            recording_grab_ =
                XGrabKeyboard(d_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
            if (recording_grab_) kbd_grab_active_ = false;  // the whole keyboard is ours now, thawed
            if (!recording_grab_) lg().warn("PTT: keyboard busy; the recorded key also reaches the window");
        } else if (!want_keyboard && recording_grab_) {
            XUngrabKeyboard(d_, CurrentTime);
            recording_grab_ = kbd_grab_active_ = false;
        }
        // Reaching this point means that events are selected and the key is grabbed, so an earlier
        // Failed is replaced after a successful retry.
        if (a_.status->get().kind != HookStatus::Kind::Active) a_.status->set({HookStatus::Kind::Active, {}});
        // Ungrab requests wait in Xlib's buffer; without the flush other programs could be kept
        // from the keyboard until the next Xlib call that sends.
        XFlush(d_);
    }

    // Gives back passive grabs and any active one, so the keyboard is not left frozen. With a dead
    // connection there is nothing to undo, since the server drops a client's grabs when it goes.
    void release_grabs() {
        if (!d_ || dead_) return;
        for (unsigned kc : grabbed_keys_) XUngrabKey(d_, static_cast<int>(kc), AnyModifier, root_);
        for (unsigned b : grabbed_buttons_) XUngrabButton(d_, b, AnyModifier, root_);
        grabbed_keys_.clear();
        grabbed_buttons_.clear();
        if (recording_grab_ || kbd_grab_active_) XUngrabKeyboard(d_, CurrentTime);
        if (ptr_grab_active_) XUngrabPointer(d_, CurrentTime);
        recording_grab_ = kbd_grab_active_ = ptr_grab_active_ = false;
        sync_ok();
    }

    // The release must come first: install_keyboard() clears the lists that say what has to be
    // ungrabbed.
    void reinstall(std::string_view why) {
        lg().info("PTT: re-installing hooks", log::kv("why", why));
        release_grabs();
        install_keyboard();
        last_reinstall_ = now_tick();
        ++reinstalls_;
    }

    // ---- poll, watchdog, full screen, session --------------------------------------------------
    void update_poll() {
        // Polling runs only while a timeout or a lost release is possible, so an idle hook does
        // not query the server at the poll interval.
        const bool want = !machine_->idle() || machine_->recording();
        if (want)
            start_timer(poll_, a_.config.intervals.poll_ms, &X11Hook::on_poll);
        else
            stop_timer(poll_);
    }

    // Asks the server instead of trusting seen events, which is how poll() finds a lost release. A
    // failed pointer query counts as "up".
    bool key_is_down() {
        if (effective_.is_mouse()) {
            int dev = 0;
            if (!XIGetClientPointer(d_, None, &dev)) return false;
            Window r, c;
            double rx, ry, wx, wy;
            XIButtonState buttons{};
            XIModifierState mods{};
            XIGroupState group{};
            if (!XIQueryPointer(d_, dev, root_, &r, &c, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
                return false;
            const unsigned n = x11::button_number(effective_.button());
            // One bit per button number: number 9 is byte 1, bit 1. The length is checked because
            // the server chooses the size of the mask, which Xlib allocates and we must free.
            const bool down =
                n / 8 < static_cast<unsigned>(buttons.mask_len) && (buttons.mask[n / 8] & (1u << (n % 8)));
            XFree(buttons.mask);
            return down;
        }
        return any_down(keymap_.keycodes_of(effective_.vk()));
    }

    bool any_down(const std::vector<unsigned>& codes) {
        // XQueryKeymap() fills 32 bytes, one bit per keycode: keycode 108 is byte 13, bit 4.
        char keys[32] = {};
        XQueryKeymap(d_, keys);
        for (unsigned kc : codes)
            if (kc < 256 && (static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8)))) return true;
        return false;
    }

    void on_poll() { carry_out(machine_->poll(now_tick(), key_is_down())); }

    void on_watchdog() {
        const Tick now = now_tick();
        // Taken before the reset below, so a tick that interrupts a hold leaves the layout check
        // to the next one.
        const bool busy = machine_->recording() || !machine_->idle();
        // The tick clock runs on during suspend while the timer does not, so a large gap means
        // that the machine slept. Releases may have been missed meanwhile, so the state is dropped
        // and the grabs are set again.
        if (static_cast<Tick>(now - last_watchdog_) > a_.config.intervals.resume_gap_ms) {
            send(machine_->reset());
            update_poll();
            reinstall("resume gap");
        } else if (!keyboard_ok_) {
            install_keyboard();
        }
        last_watchdog_ = now;
        // Corrects modifiers whose press or release was not seen; a bit left over would make
        // key_rules() pass each press of a push-to-talk key through.
        if (machine_->idle()) refresh_modifiers();
        // Switching between layout groups does not send MappingNotify, so the group is compared
        // here at each tick.
        if (!busy && (layout_changed_ || x11::current_group(d_) != keymap_.group())) {
            keymap_ = x11::Keymap::load(d_);
            follow_layout();
            align_grabs();
        }
    }

    // The automatic key follows the layout (Right Ctrl where Right Alt is AltGr); only while
    // push-to-talk and recordings are idle.
    void follow_layout() {
        // Cleared before the early returns, since a fixed key or an unchanged default also settles
        // the change. The callers run align_grabs() afterwards.
        layout_changed_ = false;
        if (a_.config.key) return;
        const PttKey key = keys::default_key(keymap_.right_alt_is_altgr());
        if (key == effective_) return;
        lg().info("PTT: keyboard layout changed, new default key", log::kv("key", key.label()));
        effective_ = key;
        send(machine_->set_key(key, a_.config.toggle, a_.config.timings));
        update_poll();
    }

    void refresh_modifiers() {
        char keys[32] = {};
        XQueryKeymap(d_, keys);
        std::uint8_t mask = 0;
        // modifier_bit() has a value for each of these eight codes, so the dereference below is
        // valid. Left Shift and Right Ctrl held together give 0x01 | 0x08 = 0x09.
        for (std::uint16_t vk : {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C}) {
            for (unsigned kc : keymap_.keycodes_of(vk)) {
                if (kc < 256 && (static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8)))) {
                    mask = static_cast<std::uint8_t>(mask | (1u << *modifier_bit(vk)));
                }
            }
        }
        machine_->set_modifiers(mask);
    }

    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    // EWMH: the active window asks to be full screen.
    bool active_is_fullscreen() {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        t_error = 0;
        if (XGetWindowProperty(d_, root_, atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                               &n, &after, &data) != Success ||
            !data || n < 1 || format != 32) {
            if (data) XFree(data);
            return false;
        }
        // Xlib returns format 32 data as an array of longs, also where a long has 64 bits, so it
        // is read as Window and Atom rather than as 32-bit integers.
        const Window active = *reinterpret_cast<Window*>(data);
        XFree(data);
        if (active == None) return false;
        data = nullptr;
        bool full = false;
        const Atom fs = atom("_NET_WM_STATE_FULLSCREEN");
        if (XGetWindowProperty(d_, active, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format, &n,
                               &after, &data) == Success &&
            data && format == 32) {
            const auto* atoms = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < n; ++i) full = full || atoms[i] == fs;
        }
        if (data) XFree(data);
        return sync_ok() && full;  // a window gone meanwhile is not full screen
    }

    void on_fullscreen_timer() { check_fullscreen(); }

    // Acts on a change only. Entering full screen cancels a running dictation through
    // set_paused(); leaving it lets the next press count again.
    void check_fullscreen() {
        const bool full = active_is_fullscreen();
        if (full == fullscreen_) return;
        lg().info("PTT: fullscreen pause", log::kv("pause", full));
        fullscreen_ = full;
        send(machine_->set_paused(full, now_tick()));
        update_poll();
    }

    // logind announces Lock and Unlock on our session's object.
    void watch_session_lock() {
        // The calls here block, and open() reports "started" only after they return, so their time
        // counts against start_wait_ms. Failure is not fatal: push-to-talk runs on without lock
        // notifications.
        GError* err = nullptr;
        if (a_.config.login_bus) {
            // An explicit address needs both flags: one to authenticate as a client, the other
            // because the peer is a message bus that expects its greeting first.
            bus_ = g_dbus_connection_new_for_address_sync(
                a_.config.login_bus->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
        } else {
            bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
        }
        std::string path;
        if (bus_) {
            const char* sid = std::getenv("XDG_SESSION_ID");
            // Without a session id in the environment, logind is asked for the session this
            // process belongs to. The call takes over the floating args, so they are not freed
            // here.
            GVariant* args = (sid && *sid) ? g_variant_new("(s)", sid)
                                           : g_variant_new("(u)", static_cast<guint32>(::getpid()));
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                (sid && *sid) ? "GetSession" : "GetSessionByPID", args, G_VARIANT_TYPE("(o)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
            if (reply) {
                const char* p = nullptr;
                // "&o" lends a pointer into reply, so the path has to be copied before the unref.
                g_variant_get(reply, "(&o)", &p);
                path = p ? p : "";
                g_variant_unref(reply);
            }
        }
        if (path.empty()) {
            lg().warn("PTT: no session lock notifications",
                      log::kv("error", std::string_view(err ? err->message : "no session")));
            if (err) g_error_free(err);
            return;
        }
        for (const char* member : {"Lock", "Unlock"}) {
            subs_.push_back(g_dbus_connection_signal_subscribe(
                bus_, "org.freedesktop.login1", "org.freedesktop.login1.Session", member, path.c_str(),
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                    GVariant*, gpointer self) {
                    // This callback does not pass through add_fd() or start_timer(), so it has to
                    // call pump() itself.
                    auto* h = static_cast<X11Hook*>(self);
                    h->on_session_change(std::string_view(signal) == "Unlock");
                    h->pump();
                },
                this, nullptr));
        }
    }

    // Both signals drop the state, because releases made around the lock screen may not reach us;
    // an unlock also sets the grabs again.
    void on_session_change(bool unlocked) {
        send(machine_->reset());
        update_poll();
        if (unlocked) reinstall("session unlock");
    }

    // ---- commands and recordings -------------------------------------------------------------
    void on_wake() {
        // One read sets the eventfd back to zero, however often it was rung. Reading before
        // emptying the queue means that a command added later rings again and is not overlooked.
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(a_.wake->get(), &n, sizeof n);
        while (auto cmd = a_.commands.try_recv()) {
            if (cmd->kind == Command::Kind::Stop) {
                g_main_loop_quit(loop_);
                return;
            }
            if (!keyboard_ok_) {
                (void)cmd->reply.try_send(KeyRecordOutcome::unavailable());
                continue;
            }
            // A new request replaces a running recording; the earlier caller gets Cancelled and is
            // not left waiting.
            if (reply_) (void)reply_->try_send(KeyRecordOutcome::cancelled());
            reply_ = std::move(cmd->reply);
            // Starting a recording ends an active dictation, whose Cancelled goes out first.
            // align_grabs() then takes the whole keyboard.
            send(machine_->start_recording(now_tick()));
            update_poll();
            align_grabs();
        }
    }

    // Answers once: reply_ is emptied, so neither exit_steps() nor a later request answers the
    // same caller again.
    void finish_recording(const KeyRecordOutcome& o) {
        if (reply_) {
            (void)reply_->try_send(o);
            reply_.reset();
        }
        lg().debug("PTT key recorder finished", log::kv("r", o.debug()));
    }

    // ---- the end -----------------------------------------------------------------------------
    void exit_steps() {
        // The last Cancelled has to be sent before a_.events is reset below, and the grabs
        // released before teardown() closes the connection.
        send(machine_->reset());
        if (reply_) {
            (void)reply_->try_send(KeyRecordOutcome::cancelled());
            reply_.reset();
        }
        stop_timer(poll_);
        stop_timer(watchdog_);
        stop_timer(fullscreen_timer_);
        release_grabs();
        teardown();
        a_.events.reset();  // the receiver sees the end after the last event
        a_.status->set({HookStatus::Kind::Inactive, {}});
        lg().info("PTT hook thread stopped");
    }

    // Runs from exit_steps() and again from the destructor, or after an open() that stopped
    // halfway, so each step checks for null and clears what it releases.
    void teardown() {
        // Subscriptions hold a plain pointer to this object and must end before it does; they also
        // need bus_, so its reference is dropped afterwards.
        for (guint id : subs_) g_dbus_connection_signal_unsubscribe(bus_, id);
        subs_.clear();
        if (bus_) g_object_unref(bus_);
        bus_ = nullptr;
        stop_timer(poll_);
        stop_timer(watchdog_);
        stop_timer(fullscreen_timer_);
        for (GSource* s : sources_) {
            g_source_destroy(s);
            g_source_unref(s);
        }
        sources_.clear();
        if (loop_) g_main_loop_unref(loop_);
        loop_ = nullptr;
        if (ctx_) {
            // Runs what is still queued on the context, such as clean-up left by the
            // unsubscribing, before the context is popped on the thread that pushed it.
            while (g_main_context_iteration(ctx_, FALSE)) {
            }
            g_main_context_pop_thread_default(ctx_);
            g_main_context_unref(ctx_);
        }
        ctx_ = nullptr;
        if (d_) XCloseDisplay(d_);
        d_ = nullptr;
        t_display = nullptr;
    }

    ThreadArgs a_;
    Display* d_ = nullptr;
    bool dead_ = false;
    int xi_opcode_ = 0;
    Window root_ = 0;
    std::uint32_t tid_ = 0;
    x11::Keymap keymap_;
    PttKey effective_ = kRightAlt;
    // Empty until open() has loaded the keymap, because the automatic key depends on the layout.
    std::optional<KeyMachine> machine_;
    std::set<int> xtest_devices_;
    std::vector<unsigned> grabbed_keys_;
    std::vector<unsigned> grabbed_buttons_;
    // The machine's answer to the latest press of each keycode, kept between the raw event and the
    // core event of the same press.
    std::array<bool, 256> swallow_key_{};
    std::array<bool, 16> swallow_button_{};
    bool recording_grab_ = false;   // a recording holds the keyboard
    bool kbd_grab_active_ = false;  // a press of the key activated our grab and we kept it
    // The keycode that activated the grab; its release ends the grab, and it means something only
    // while kbd_grab_active_ is set.
    unsigned grab_key_ = 0;
    bool ptr_grab_active_ = false;
    unsigned grab_button_ = 0;
    bool keyboard_ok_ = false;
    bool fullscreen_ = false;
    bool layout_changed_ = false;  // the keymap changed while push-to-talk was busy
    Tick last_watchdog_ = 0;
    Tick last_reinstall_ = 0;
    unsigned reinstalls_ = 0;
    // Set while a recording has a caller waiting for its outcome.
    std::optional<rt::Sender<KeyRecordOutcome>> reply_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<GSource*> sources_;
    Timer poll_, watchdog_, fullscreen_timer_;
    GDBusConnection* bus_ = nullptr;
    std::vector<guint> subs_;
};

}  // namespace

void run_x11_hook(ThreadArgs args) {
    X11Hook hook(std::move(args));
    hook.run();
}

}  // namespace mrm::input::ptt::detail
