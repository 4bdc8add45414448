// The hook thread against a real X server (Xvfb from scripts/services): key and button presses are
// injected through XTest, as a user's would arrive, and a focused window of our own shows what
// applications receive.
#include "mrm/input/ptt/hook.hpp"

// GoogleTest before Xlib: Xlib's macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace mrm::input::ptt {
namespace {

using namespace std::chrono_literals;

template <class T>
std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (auto v = rx.try_recv())
            return std::move(*v);
        else if (v.error() == rt::RecvError::closed)
            return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Waits until the receiver reports the end of the stream.
template <class T>
bool ends(rt::Receiver<T>& rx) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        auto v = rx.try_recv();
        if (!v && v.error() == rt::RecvError::closed) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A user at the keyboard, and a focused application window that records its key presses.
class Desk {
  public:
    Desk() {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(d_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask);
        XMapWindow(d_, win_);
        XSync(d_, False);
        XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
        XSync(d_, False);
        // The server's own keyboard stands for the user's: the hook's replays come from the XTest
        // device, as they would beside a real keyboard.
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
        for (int i = 0; i < n; ++i) {
            const std::string_view name = info[i].name;
            if (info[i].use == XISlaveKeyboard && name.find("XTEST") == std::string_view::npos)
                keyboard_ = XOpenDevice(d_, static_cast<XID>(info[i].deviceid));
            if (keyboard_) break;
        }
        XIFreeDeviceInfo(info);
    }
    ~Desk() {
        if (keyboard_) XCloseDevice(d_, keyboard_);
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    unsigned last_state() const { return last_state_; }  // modifiers of the last press received
    Display* display() const { return d_; }
    Window window() const { return win_; }
    unsigned code(KeySym s) const { return XKeysymToKeycode(d_, s); }

    void key(KeySym s, bool down) {
        if (keyboard_)
            XTestFakeDeviceKeyEvent(d_, keyboard_, code(s), down ? True : False, nullptr, 0, CurrentTime);
        else
            XTestFakeKeyEvent(d_, code(s), down ? True : False, CurrentTime);
        XSync(d_, False);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(d_, b, down ? True : False, CurrentTime);
        XSync(d_, False);
    }
    // Key presses the window received so far (keycodes), after a round trip through the hook's
    // server; `settle` is a marker key pressed last so everything before it has been delivered.
    std::vector<unsigned> presses_until_marker() {
        key(XK_F12, true);
        key(XK_F12, false);
        std::vector<unsigned> got;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            while (XPending(d_)) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type != KeyPress) continue;
                if (ev.xkey.keycode == code(XK_F12)) return got;
                got.push_back(ev.xkey.keycode);
                last_state_ = ev.xkey.state;
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "the marker key never arrived";
        return got;
    }

  private:
    Display* d_ = nullptr;
    Window win_ = 0;
    XDevice* keyboard_ = nullptr;
    unsigned last_state_ = 0;
};

HookConfig quick(std::optional<PttKey> key = kRightAlt) {
    HookConfig c;
    c.key = key;
    c.timings.tap_ms = 0;                                        // every release is a hold's end
    c.login_bus = std::string("unix:path=/nonexistent/login1");  // no logind here
    return c;
}

class HookX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X server: run under scripts/services with xvfb";
        ASSERT_TRUE(desk_.ok());
    }
    Desk desk_;
};

TEST_F(HookX11, HoldingTheKeyIsSwallowedAndTalks) {
    PttHook hook = start(quick());
    ASSERT_EQ(hook.status().kind, HookStatus::Kind::Active) << hook.status().reason;
    desk_.key(XK_Alt_R, true);
    EXPECT_EQ(next(hook.events()), PttEvent::Down);
    desk_.key(XK_Alt_R, false);
    EXPECT_EQ(next(hook.events()), PttEvent::Up);
    EXPECT_EQ(desk_.presses_until_marker(), std::vector<unsigned>{});  // the window never saw it
}

TEST_F(HookX11, ChordGoesToTheWindow) {
    PttHook hook = start(quick());
    ASSERT_EQ(hook.status().kind, HookStatus::Kind::Active) << hook.status().reason;
    desk_.key(XK_Alt_R, true);
    ASSERT_EQ(next(hook.events()), PttEvent::Down);
    desk_.key(XK_e, true);
    EXPECT_EQ(next(hook.events()), PttEvent::Cancelled);
    desk_.key(XK_e, false);
    desk_.key(XK_Alt_R, false);
    // The window gets E with Alt held, as Alt+E.
    EXPECT_EQ(desk_.presses_until_marker(), std::vector<unsigned>{desk_.code(XK_e)});
    EXPECT_TRUE(desk_.last_state() & Mod1Mask);
    EXPECT_FALSE(next(hook.events(), 50ms).has_value());  // the releases emit nothing
}

TEST_F(HookX11, RecordingReturnsTheKey) {
    PttHook hook = start(quick());
    ASSERT_EQ(hook.status().kind, HookStatus::Kind::Active) << hook.status().reason;
    const struct {
        bool mouse;
        unsigned what;  // button, or key symbol
        KeyRecordOutcome want;
    } cases[] = {
        {true, 9, KeyRecordOutcome::captured(PttKey::mouse(MouseButton::X2))},
        {false, XK_a, KeyRecordOutcome::captured(PttKey::key(0x41))},
        {false, XK_Escape, KeyRecordOutcome::cancelled()},
    };
    for (const auto& c : cases) {
        auto reply = hook.record_key();
        // The request reaches the thread asynchronously: press until the recording has it.
        std::optional<KeyRecordOutcome> got;
        for (int i = 0; i < 100 && !got; ++i) {
            if (c.mouse) {
                desk_.button(c.what, true);
                desk_.button(c.what, false);
            } else {
                desk_.key(c.what, true);
                desk_.key(c.what, false);
            }
            got = next(reply, 20ms);
        }
        ASSERT_EQ(got, c.want) << c.want.debug();
    }
    // What the page gets for the button.
    EXPECT_EQ(recorded_key(PttKey::mouse(MouseButton::X2)), (RecordedKey{"Mouse5", "Mouse 5 (Forward)", 6}));
    // A second request replaces a waiting one.
    auto first = hook.record_key();
    auto second = hook.record_key();
    EXPECT_EQ(next(first), KeyRecordOutcome::cancelled());
    hook.stop();
    EXPECT_EQ(next(second), KeyRecordOutcome::cancelled());  // the thread stopped
}

TEST_F(HookX11, FullScreenWindowPausesPushToTalk) {
    Display* d = desk_.display();
    const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Window w = desk_.window();
    XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(const_cast<Atom*>(&full)), 1);
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(d, False);
    {
        PttHook hook = start(quick());
        desk_.key(XK_Alt_R, true);
        desk_.key(XK_Alt_R, false);
        EXPECT_EQ(desk_.presses_until_marker(), std::vector<unsigned>{desk_.code(XK_Alt_R)});
        EXPECT_FALSE(next(hook.events(), 50ms).has_value());
    }
    XDeleteProperty(d, DefaultRootWindow(d), active);
    XSync(d, False);
}

TEST_F(HookX11, StoppingWhileHeldCancelsThenEnds) {
    PttHook hook = start(quick());
    auto events = std::move(hook.events());
    desk_.key(XK_Alt_R, true);
    ASSERT_EQ(next(events), PttEvent::Down);
    hook.stop();
    EXPECT_EQ(hook.status().kind, HookStatus::Kind::Inactive);
    EXPECT_EQ(next(events), PttEvent::Cancelled);
    EXPECT_TRUE(ends(events));
    desk_.key(XK_Alt_R, false);
}

// logind on the private session bus: answers where our session is, and announces locks there.
class FakeLogind {
  public:
    static constexpr const char* kSession = "/org/freedesktop/login1/session/_31";
    FakeLogind() {
        ctx_ = g_main_context_new();
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(ctx_);
            GError* err = nullptr;
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
            if (bus_) {
                static const char* xml =
                    "<node><interface name='org.freedesktop.login1.Manager'>"
                    "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' "
                    "direction='out'/></method>"
                    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' "
                    "direction='out'/>"
                    "</method></interface></node>";
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
                static const GDBusInterfaceVTable vt = {
                    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* inv, gpointer) {
                        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kSession));
                    },
                    nullptr,
                    nullptr,
                    {}};
                g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info->interfaces[0], &vt,
                                                  nullptr, nullptr, nullptr);
                g_dbus_node_info_unref(info);
                GVariant* r = g_dbus_connection_call_sync(
                    bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                if (r) g_variant_unref(r);
            }
            if (err) g_error_free(err);
            ready_.set_value(bus_ != nullptr);
            while (!stop_) g_main_context_iteration(ctx_, TRUE);
            if (bus_) g_object_unref(bus_);
            g_main_context_pop_thread_default(ctx_);
        });
        ok_ = ready_.get_future().get();
    }
    ~FakeLogind() {
        g_main_context_invoke(
            ctx_,
            +[](gpointer self) -> gboolean {
                static_cast<FakeLogind*>(self)->stop_ = true;
                return G_SOURCE_REMOVE;
            },
            this);
        thread_.join();
        g_main_context_unref(ctx_);
    }
    bool ok() const { return ok_; }
    void emit(const char* signal) {
        g_dbus_connection_emit_signal(bus_, nullptr, kSession, "org.freedesktop.login1.Session", signal,
                                      nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

  private:
    GMainContext* ctx_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::promise<bool> ready_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
};

TEST_F(HookX11, SessionLockCancelsPushToTalk) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus) GTEST_SKIP() << "needs a session bus: scripts/services with dbus";
    FakeLogind logind;
    ASSERT_TRUE(logind.ok());
    HookConfig c = quick();
    c.login_bus = std::string(bus);
    PttHook hook = start(c);
    desk_.key(XK_Alt_R, true);
    ASSERT_EQ(next(hook.events()), PttEvent::Down);
    // The hook's subscription to the session's signals is made apart from the keyboard's: a Lock
    // sent before it is in place is not heard, so it is sent again until it is.
    std::optional<PttEvent> cancelled;
    for (int i = 0; i < 100 && !cancelled; ++i) {
        logind.emit("Lock");
        cancelled = next(hook.events(), 50ms);
    }
    EXPECT_EQ(cancelled, PttEvent::Cancelled);
    desk_.key(XK_Alt_R, false);
    logind.emit("Unlock");  // re-installs; push-to-talk works again
    std::optional<PttEvent> down;
    for (int i = 0; i < 100 && !down; ++i) {
        desk_.key(XK_Alt_R, true);
        down = next(hook.events(), 20ms);
        desk_.key(XK_Alt_R, false);
    }
    EXPECT_EQ(down, PttEvent::Down);
}

// With the key automatic, a layout where Right Alt is AltGr makes Right Ctrl the key.
TEST_F(HookX11, AutomaticKeyFollowsTheLayout) {
    const std::string display = std::getenv("DISPLAY");
    struct Restore {
        std::string cmd;
        ~Restore() { (void)std::system(cmd.c_str()); }
    } restore{"setxkbmap -display " + display + " -layout us"};
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " -layout de").c_str()), 0);
    HookConfig c = quick(std::nullopt);
    c.intervals.watchdog_ms = 10;
    PttHook hook = start(c);
    {
        Desk de;  // a client that has read the new keymap
        de.key(XK_Control_R, true);
        EXPECT_EQ(next(hook.events()), PttEvent::Down);
        de.key(XK_Control_R, false);
        EXPECT_EQ(next(hook.events()), PttEvent::Up);
    }
    // Back to a layout without AltGr while the hook runs: Right Alt is the key again.
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " -layout us").c_str()), 0);
    Desk us;
    std::optional<PttEvent> down;
    for (int i = 0; i < 100 && !down; ++i) {
        us.key(XK_Alt_R, true);
        down = next(hook.events(), 20ms);
        us.key(XK_Alt_R, false);
    }
    EXPECT_EQ(down, PttEvent::Down);
}

// A thread that answers after `start` stopped waiting still stops when the handle goes: the
// handle's eventfd reaches it wherever it is.
TEST_F(HookX11, ALateThreadStillStops) {
    HookConfig c = quick();
    c.intervals.start_wait_ms = 0;
    PttHook hook = start(c);
    auto reply = hook.record_key();
    EXPECT_EQ(next(reply), KeyRecordOutcome::unavailable());
    hook.stop();
    EXPECT_EQ(hook.status().kind, HookStatus::Kind::Inactive);
}

TEST(HookUnavailable, WithoutXInput2OrDisplay) {
    const char* noxi = std::getenv("MRM_TEST_DISPLAY_NO_XI2");
    if (!noxi) GTEST_SKIP() << "needs the second X server: scripts/services with xvfb-noxi2";
    HookConfig c = quick();
    c.display = noxi;
    PttHook hook = start(c);
    EXPECT_EQ(hook.status(),
              (HookStatus{HookStatus::Kind::Failed, "XInput2 is not available on this X server"}));
    auto reply = hook.record_key();
    EXPECT_EQ(next(reply), KeyRecordOutcome::unavailable());

    c.display = std::string();
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    const char* saved = std::getenv("DISPLAY");
    const std::string display = saved ? saved : "";
    ::unsetenv("DISPLAY");
    PttHook wayland = start(c);
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(wayland.status().kind, HookStatus::Kind::Failed);
    EXPECT_EQ(wayland.status().reason,
              "no X11 display: push-to-talk is not supported on a Wayland session without X11");
    auto wreply = wayland.record_key();
    EXPECT_EQ(next(wreply), KeyRecordOutcome::unavailable());
}

TEST(HookDisabled, ByTheEnvironment) {
    const struct {
        const char* v;
        bool off;
    } cases[] = {{" TRUE ", true}, {"1", true},   {"on", true}, {"Yes", true},
                 {"0", false},     {"no", false}, {"2", false}};
    for (const auto& c : cases) EXPECT_EQ(hooks_disabled_by(c.v), c.off) << c.v;
    EXPECT_FALSE(hooks_disabled_by(std::nullopt));

    ::setenv("MURMEL_NO_HOOKS", " TRUE ", 1);
    PttHook hook = start(quick());
    ::unsetenv("MURMEL_NO_HOOKS");
    EXPECT_EQ(hook.status().kind, HookStatus::Kind::Disabled);
    auto reply = hook.record_key();
    EXPECT_EQ(next(reply), KeyRecordOutcome::unavailable());
    auto ev = hook.events().try_recv();
    EXPECT_EQ(ev.error(), rt::RecvError::empty);  // nothing, and never the end
}

}  // namespace
}  // namespace mrm::input::ptt
