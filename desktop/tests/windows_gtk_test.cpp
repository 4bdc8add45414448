// The program's windows on the real windowed shell under Xvfb (scripts/services with xvfb dbus):
// the pages get their snapshots from the real hub and commands, the widget changes mode keeping
// its corner and records it in widget.json, a drag far off the edge docks it as mini, the tray
// menu's entries act, a global shortcut pressed through XTest reaches the
// session as an intent, the widget toggles by its shortcut, the area the card adds to the pill is
// never black, not even on its first frame; pictures go to build/screens/.
#include <mrm/desktop/hub.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/gtk_shell.hpp>
#include "app/actors.hpp"
#include "app/commands.hpp"
#include "app/widget_placement.hpp"
#include "app/windows.hpp"
#include "settings/actor.hpp"
#include "settings/store.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <mrm/testing/paths.hpp>
#include <status_watcher.hpp>

namespace mrm::desktop::app {
namespace {

// Runs a task on the runtime while this thread goes on pumping the GTK loop.
template <class T>
T run_task(rt::Runtime& runtime, rt::Task<T> task) {
    auto fut = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    return fut.get();
}

// The shortcut a panel reads beside the tray menu's entry with that label ("Control+Shift+m").
std::string menu_shortcut(shell::testing::BusClient& bus, std::string const& dest, std::string_view label) {
    for (const auto& e : shell::testing::menu_layout(bus, dest))
        if (e.label == label) return e.shortcut;
    return "(no entry)";
}

bool pump_until(std::function<bool()> const& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void press(Display* dpy, std::vector<KeySym> const& held, KeySym key) {
    for (auto k : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, 0);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, 0);
    XFlush(dpy);
}

// Our own main window or widget as the X server knows it. Not looked for by its size: another
// program on the shared display (an end-to-end run) has windows of the same sizes.
::Window our_window(bool widget) {
    ::Window found = 0;
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next) {
        auto* win = GTK_WINDOW(it->data);
        if (gtk_window_get_window_type(win) != GTK_WINDOW_TOPLEVEL) continue;  // the tray's menu
        if ((gtk_window_get_type_hint(win) == GDK_WINDOW_TYPE_HINT_UTILITY) != widget) continue;
        if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win))) found = gdk_x11_window_get_xid(gw);
    }
    g_list_free(tops);
    return found;
}

std::optional<bool> mic_mute_of(session::SessionMsg const& m) {
    std::optional<bool> out;
    if (auto const* in = std::get_if<session::msg::Input>(&m))
        std::visit(
            [&](auto const& e) {
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, types::ui::UiCommand>)
                    std::visit(
                        [&](auto const& c) {
                            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, types::ui::cmd::MicMute>)
                                out = c.muted;
                        },
                        e);
            },
            in->input);
    return out;
}

// The widget's window (the one utility window), and the share of pure black pixels its X window
// shows outside `kept` (in window coordinates) on the first frame GTK paints at w x h: read back
// on GTK's own connection right after that paint, before the page has caught up with the size.
struct FirstFrameAt {
    int w = 0, h = 0;
    shell::geo::Rect kept{};
    std::optional<double> black;  // set once that frame was painted
    gulong handler = 0;
    GdkFrameClock* clock = nullptr;
};

GtkWidget* widget_window() {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next)
        if (gtk_window_get_type_hint(GTK_WINDOW(it->data)) == GDK_WINDOW_TYPE_HINT_UTILITY)
            found = GTK_WIDGET(it->data);
    g_list_free(tops);
    return found;
}

// The shares of pure black pixels and of pixels in the pages' colour (#151E1D) the window shows
// outside `kept`, read back on GTK's own connection, so after GTK's last paint.
struct Shares {
    double black = 0, page = 0;
};
std::optional<Shares> shares_of(GdkWindow* gw, shell::geo::Rect kept) {
    int const w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
    Display* x = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
    XImage* img = XGetImage(x, gdk_x11_window_get_xid(gw), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    long black = 0, page = 0, all = 0;
    unsigned long const rgb = img->red_mask | img->green_mask | img->blue_mask;
    for (int y = 0; y < h; ++y)
        for (int x0 = 0; x0 < w; ++x0) {
            if (x0 >= kept.x && x0 < kept.x + static_cast<int>(kept.w) && y >= kept.y &&
                y < kept.y + static_cast<int>(kept.h))
                continue;
            ++all;
            auto px = XGetPixel(img, x0, y) & rgb;
            if (px == 0) ++black;
            if (img->depth >= 24 && (px & 0xFFFFFFu) == 0x151E1Du) ++page;
        }
    XDestroyImage(img);
    if (!all) return Shares{};
    return Shares{static_cast<double>(black) / static_cast<double>(all),
                  static_cast<double>(page) / static_cast<double>(all)};
}

void on_after_paint(GdkFrameClock*, gpointer data) {
    auto* f = static_cast<FirstFrameAt*>(data);
    GtkWidget* win = widget_window();
    GdkWindow* gw = win ? gtk_widget_get_window(win) : nullptr;
    if (f->black || !gw || gdk_window_get_width(gw) != f->w || gdk_window_get_height(gw) != f->h) return;
    if (auto s = shares_of(gw, f->kept)) f->black = s->black;
}

TEST(DesktopWindowsOnGtk, PagesModesShortcutsAndPictures) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/services with xvfb";
    char t[] = "/tmp/murmel-win-test-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(t);
    // Declared first, so it goes last: the shell writes into the folder until it is torn down.
    std::shared_ptr<void> remove_dir(nullptr, [dir](void*) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    // Shortcuts of its own: the display is shared with other tests that grab the default keys.
    {
        std::ofstream(dir / "settings.json")
            << R"({"shortcuts": {"toggleWidget": "Ctrl+Shift+F9", "toggleMode": "Ctrl+Shift+F11", "muteMic": "Ctrl+Shift+F10"}})";
    }
    auto loaded = settings::load(dir / "settings.json", rt::WallClock::now());
    ASSERT_EQ(loaded.settings.shortcuts.mute_mic, "Ctrl+Shift+F10");
    auto hub = std::make_shared<Hub>(loaded.settings);
    auto sh = settings::spawn_actor(
        {.runtime = &runtime, .file = dir / "settings.json", .loaded = loaded, .hub = hub});
    auto [session_tx, session_rx] = rt::channel<session::SessionMsg>(16);
    hub->publish(types::ui::ev::Navigate{0, types::ui::Screen::Home});
    hub->publish(types::ui::ev::Phase{0, types::ui::Phase::Home, {}});

    auto slot = std::make_shared<WindowsSlot>();
    shell::Dispatcher d(runtime.executor());
    // The application commands first: they answer every name they do not serve as not wired.
    auto actors = std::make_shared<Actors>(Actors{
        .paths = {}, .recents = Recents::empty(dir / "recents.json"), .settings = sh, .session = nullptr});
    register_app_commands(d, {.hub = hub,
                              .actors = actors,
                              .runtime = &runtime,
                              .version = "0.1.7",
                              .windows = slot->control(slot),
                              .companion = {},
                              .secrets = {},
                              .open_folder = {},
                              .key_prints = {},
                              .search_path = {}});
    register_ui_commands(d, {.hub = hub, .windows = slot->control(slot)});
    register_settings_commands(d, sh);

    shell::GtkShellOptions opts;
    opts.icon_dir = dir / "tray";
    auto opened = shell::GtkShell::open(opts);
    ASSERT_TRUE(opened) << opened.error();
    auto& gtk = **opened;
    shell::ServerConfig cfg;
    cfg.port = 0;
    ASSERT_TRUE(gtk.serve(runtime.executor(), cfg, shell::embedded_assets(), d.invoke_handler()));
    hub->on_window_lost([&gtk](std::string const& label) { gtk.server().drop_window(label); });
    // Run on every way out, a failed assertion's too, before the shell goes: the hub lets go of the
    // pages' channels, and the windows' tasks (a widget move settling, a settings watcher) end while
    // the shell they ask still exists.
    std::shared_ptr<void> teardown(nullptr, [&](void*) {
        hub->on_window_lost({});
        hub->remove("main");
        hub->remove("widget");
        gtk.server().stop();
        gtk.close();
        runtime.shutdown();
    });

    WidgetPlacement placement;  // first run: bottom-right pill, hidden
    auto widget_file = dir / "widget.json";
    auto started =
        DesktopWindows::start(gtk, WindowsConfig{.runtime = &runtime,
                                                 .hub = hub,
                                                 .settings = sh,
                                                 .session = session::SessionHandle(session_tx),
                                                 .widget_file = widget_file,
                                                 .placement = placement,
                                                 .background = false,
                                                 .build_label = "Version 0.1.7 \xc2\xb7 build test",
                                                 .quit = [] {},
                                                 .widget_linger = std::chrono::milliseconds(200),
                                                 .started = std::chrono::steady_clock::now()});
    ASSERT_TRUE(started) << started.error();
    auto windows = *started;
    slot->set(windows);

    // The main window is shown and its page subscribes to the hub (the snapshot is delivered).
    ASSERT_TRUE(pump_until([&] { return hub->is_subscribed("main"); })) << "the main page never subscribed";
    EXPECT_TRUE(gtk.is_visible("main"));
    EXPECT_FALSE(gtk.is_visible("widget"));

    // Shown without focus, then card: the bottom-right corner stays where it was.
    windows->show_widget(false);
    ASSERT_TRUE(pump_until([&] { return hub->is_subscribed("widget"); }))
        << "the widget page never subscribed";
    auto area = gtk.monitors().list.at(0).area;
    auto pill = shell::geo::initial_rect(shell::geo::Anchor{}, types::ui::WidgetMode::Pill, area);
    ASSERT_TRUE(pump_until([&] { return gtk.geometry("widget") && gtk.geometry("widget")->outer == pill; },
                           std::chrono::seconds(5)));
    // The area the card adds to the pill is never shown black, not even on the first frame at the
    // new size (without a compositor an RGBA window shows its clear pixels as black).
    FirstFrameAt first{.w = 360,
                       .h = 420,
                       .kept = {20, 420 - 62, 340, 62},
                       .black = std::nullopt,
                       .handler = 0,
                       .clock = nullptr};
    {
        GtkWidget* win = widget_window();
        ASSERT_NE(win, nullptr) << "the widget's window was not found";
        first.clock = gtk_widget_get_frame_clock(win);
        ASSERT_NE(first.clock, nullptr);
        first.handler = g_signal_connect(first.clock, "after-paint", G_CALLBACK(on_after_paint), &first);
    }
    // The handler points into this frame: it goes on every way out.
    std::shared_ptr<void> unhook(nullptr, [&first](void*) {
        if (first.handler) g_signal_handler_disconnect(first.clock, std::exchange(first.handler, 0));
    });
    // From another thread, as the command does: the geometry query waits for this loop.
    std::expected<types::ui::WidgetMode, std::string> mode = std::unexpected("not run");
    std::atomic<bool> done{false};
    std::thread from_runtime([&] {
        mode = windows->set_widget_mode(types::ui::WidgetMode::Card);
        done = true;
    });
    bool finished = pump_until([&] { return done.load(); }, std::chrono::seconds(5));
    from_runtime.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(mode) << mode.error();
    shell::geo::Rect card{pill.x + 340 - 360, pill.y + 62 - 420, 360, 420};
    ASSERT_TRUE(pump_until([&] { return gtk.geometry("widget") && gtk.geometry("widget")->outer == card; },
                           std::chrono::seconds(5)));
    ASSERT_TRUE(pump_until([&] { return first.black.has_value(); }, std::chrono::seconds(10)))
        << "the card was never painted";
    unhook.reset();
    EXPECT_LT(*first.black, 0.01) << "the grown area shows black on its first frame";
    // And the page's card comes through once painted: the area is not left plain.
    EXPECT_TRUE(pump_until(
        [&] {
            auto s = shares_of(gtk_widget_get_window(widget_window()), first.kept);
            return s && s->black < 0.01 && s->page < 0.95;
        },
        std::chrono::seconds(10)))
        << "the card never showed through";
    auto saved = placement_from_text(*settings::read_file(widget_file).value());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->mode, types::ui::WidgetMode::Card);
    EXPECT_TRUE(saved->visible);
    EXPECT_EQ(saved->edge_x, Edge::Right);
    EXPECT_EQ(saved->edge_y, Edge::Bottom);

    // The pages paint their real screens; pictures for review.
    pump_until([] { return false; }, std::chrono::milliseconds(2000));
    auto screens = std::filesystem::path(MRM_BINARY_DIR) / "screens";
    int pictures = 0;
    for (auto label : {"main", "widget"})
        gtk.save_snapshot(label, screens / (std::string("murmel-") + label + ".png"),
                          [&, label](std::expected<void, std::string> r) {
                              EXPECT_TRUE(r) << label << ": " << r.error();
                              ++pictures;
                          });
    ASSERT_TRUE(pump_until([&] { return pictures == 2; }, std::chrono::seconds(15)));

    // The screens a new user meets, at the smallest and the default size of the main window, for
    // review: the setup, Home, a connect that failed (its reason and Retry, Open log and Cancel), a
    // session asking for a risky command's click, and the ended screen.
    namespace uev = types::ui::ev;
    types::ui::ConnInfo kiro{types::ui::AgentBrand::Kiro, "Kiro CLI", "/home/user/murmel",
                             types::ui::ConnHow::NativeAcp, types::ui::ConnDot::Ok};
    types::permission::PermissionRequest risky;
    risky.request_id = "perm-1";
    risky.title = "Run git push --force origin main";
    risky.command = "git push --force origin main";
    risky.why = "Overwrites the remote main branch with your local history.";
    risky.cwd = "/home/user/murmel";
    risky.options = {{"allow", "Allow once", types::permission::PermOptionKind::AllowOnce},
                     {"reject", "Deny", types::permission::PermOptionKind::RejectOnce}};
    risky.risky = true;
    struct Shown {
        char const* name;
        std::vector<types::ui::UiEvent> events;
    };
    std::vector<Shown> const shown{
        {"setup", {uev::Navigate{0, types::ui::Screen::Onboarding}}},
        {"home", {uev::Navigate{0, types::ui::Screen::Home}, uev::Phase{0, types::ui::Phase::Home, {}}}},
        {"connect-failed",
         {uev::Navigate{0, types::ui::Screen::Connecting},
          uev::Phase{0, types::ui::Phase::Offline, "fail:spawn:kiro-cli was not found"}}},
        {"risky-permission",
         {uev::Conn{0, kiro}, uev::Navigate{0, types::ui::Screen::Session},
          uev::Phase{0, types::ui::Phase::Asking, {}}, uev::Permission{0, risky}}},
        {"ended",
         {uev::Permission{0, std::nullopt}, uev::Conn{0, std::nullopt},
          uev::Phase{0, types::ui::Phase::Ended, {}}, uev::Navigate{0, types::ui::Screen::Ended}}},
    };
    {
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        ::Window main_win = our_window(false);
        ASSERT_NE(main_win, 0u) << "the main window was not found";
        for (auto const& screen : shown) {
            for (auto const& e : screen.events) hub->publish(e);
            for (auto [w, h] : {std::pair{900, 600}, std::pair{1180, 740}}) {
                // Asked again while it has not taken: a screen that lays itself out may re-assert the
                // window's own size over a request that came first.
                bool resized = false;
                for (int attempt = 0; attempt < 4 && !resized; ++attempt) {
                    XResizeWindow(x, main_win, static_cast<unsigned>(w), static_cast<unsigned>(h));
                    XFlush(x);
                    resized = pump_until(
                        [&] {
                            return gtk.geometry("main") &&
                                   static_cast<int>(gtk.geometry("main")->outer.w) == w;
                        },
                        std::chrono::seconds(5));
                }
                ASSERT_TRUE(resized) << "the main window did not take " << w << "x" << h;
                pump_until([] { return false; }, std::chrono::milliseconds(1500));
                bool saved = false;
                gtk.save_snapshot("main", screens / fmt::format("murmel-{}-{}x{}.png", screen.name, w, h),
                                  [&](std::expected<void, std::string> r) {
                                      EXPECT_TRUE(r) << r.error();
                                      saved = true;
                                  });
                ASSERT_TRUE(pump_until([&] { return saved; }, std::chrono::seconds(15)));
            }
        }
        XCloseDisplay(x);
    }
    hub->publish(types::ui::ev::Navigate{0, types::ui::Screen::Home});
    hub->publish(types::ui::ev::Phase{0, types::ui::Phase::Home, {}});

    // The user drags the card more than a third of its width off the left edge (another client
    // moves the window, as a window manager would): it settles docked as mini at the left margin.
    {
        ::Window card_win = our_window(true);
        ASSERT_NE(card_win, 0u) << "the card window was not found";
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        XMoveWindow(x, card_win, -200, 300);
        XFlush(x);
        XCloseDisplay(x);
    }
    auto docked = shell::geo::settle({-200, 300, 360, 420}, types::ui::WidgetMode::Card, area);
    ASSERT_EQ(docked.mode, types::ui::WidgetMode::Mini);
    ASSERT_EQ(docked.rect.x, 8);
    ASSERT_TRUE(pump_until(
        [&] {
            auto g = gtk.geometry("widget");
            return g && g->outer == docked.rect;
        },
        std::chrono::seconds(10)))
        << "the widget did not dock: " << [&] {
               auto g = gtk.geometry("widget");
               return g ? std::to_string(g->outer.x) + "," + std::to_string(g->outer.y) + " " +
                              std::to_string(g->outer.w) + "x" + std::to_string(g->outer.h)
                        : std::string("none");
           }();
    // The mode is published once the move has settled, which may be just after the window got there.
    EXPECT_TRUE(pump_until(
        [&] {
            return hub->with_state([](auto const& st) { return st.widget_mode; }) ==
                   types::ui::WidgetMode::Mini;
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(pump_until(
        [&] {
            auto text = settings::read_file(widget_file);
            auto p = text && *text ? placement_from_text(**text) : std::unexpected(std::string("none"));
            return p && p->mode == types::ui::WidgetMode::Mini && p->edge_x == Edge::Left;
        },
        std::chrono::seconds(5)));

    // The tray menu: Settings shows the hidden main window on the settings screen; Mute asks the
    // session to mute; the widget entry toggles the widget.
    gtk.hide("main");
    ASSERT_TRUE(pump_until([&] { return !gtk.is_visible("main"); }, std::chrono::seconds(5)));
    windows->on_tray_menu("settings");
    ASSERT_TRUE(pump_until([&] { return gtk.is_visible("main"); }, std::chrono::seconds(5)));
    EXPECT_EQ(hub->with_state([](auto const& st) { return st.screen; }), types::ui::Screen::Settings);
    windows->on_tray_menu("mute");
    std::optional<bool> by_menu;
    ASSERT_TRUE(pump_until(
        [&] {
            if (auto m = session_rx.try_recv()) by_menu = mic_mute_of(*m);
            return by_menu.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(*by_menu, true);
    windows->on_tray_menu("widget");
    ASSERT_TRUE(pump_until([&] { return !gtk.is_visible("widget"); }, std::chrono::seconds(5)));
    windows->on_tray_menu("widget");
    ASSERT_TRUE(pump_until([&] { return gtk.is_visible("widget"); }, std::chrono::seconds(5)));
    windows->on_tray_menu("no-such-item");  // logged, nothing else

    // MuteMic reaches the session: the mic is not muted, so mute it.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    press(dpy, {XK_Control_L, XK_Shift_L}, XK_F10);
    std::optional<bool> muted;
    ASSERT_TRUE(pump_until(
        [&] {
            if (auto m = session_rx.try_recv()) muted = mic_mute_of(*m);
            return muted.has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(*muted, true);

    // ToggleWidget hides the shown widget, and the file says so.
    press(dpy, {XK_Control_L, XK_Shift_L}, XK_F9);
    ASSERT_TRUE(pump_until([&] { return !gtk.is_visible("widget"); }, std::chrono::seconds(10)));
    ASSERT_TRUE(pump_until(
        [&] {
            auto text = settings::read_file(widget_file);
            auto p = text && *text ? placement_from_text(**text) : std::unexpected(std::string("none"));
            return p && !p->visible;
        },
        std::chrono::seconds(5)));
    XCloseDisplay(dpy);

    // A session that starts shows the hidden widget (widget.showOnConnect, on by default). The
    // widget it brought up shows the session's end for a moment and then leaves; its agent
    // crashing is no end. A widget the user opened stays. Only the user's comes back at the next
    // start (widget.json's visible).
    types::ui::ConnInfo conn{.agent_label = "Kiro CLI", .folder = "/work/p", .dot = types::ui::ConnDot::Ok};
    auto visible_in_file = [&] {
        auto text = settings::read_file(widget_file);
        auto p = text && *text ? placement_from_text(**text) : std::unexpected(std::string("none"));
        return p && p->visible;
    };
    hub->publish(types::ui::ev::Conn{0, conn});
    ASSERT_TRUE(pump_until([&] { return gtk.is_visible("widget"); }, std::chrono::seconds(10)))
        << "the widget did not come up for the session";
    EXPECT_FALSE(visible_in_file())
        << "a widget only the session brought up would come back at the next start";
    auto crashed = conn;
    crashed.dot = types::ui::ConnDot::Err;
    hub->publish(types::ui::ev::Conn{0, crashed});
    pump_until([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_TRUE(gtk.is_visible("widget")) << "the widget left while the session's agent was only offline";
    hub->publish(types::ui::ev::Conn{0, conn});
    hub->publish(types::ui::ev::Conn{0, std::nullopt});
    EXPECT_TRUE(pump_until([&] { return !gtk.is_visible("widget"); }, std::chrono::seconds(10)))
        << "the widget stayed after the session that showed it ended";

    hub->publish(types::ui::ev::Conn{0, conn});
    ASSERT_TRUE(pump_until([&] { return gtk.is_visible("widget"); }, std::chrono::seconds(10)))
        << "the widget did not come up for the next session";
    windows->show_widget(false);  // the user opens it (the tray, the main page's pop-out)
    hub->publish(types::ui::ev::Conn{0, std::nullopt});
    pump_until([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_TRUE(gtk.is_visible("widget")) << "the widget the user opened left with the session";
    EXPECT_TRUE(visible_in_file());
    windows->hide_widget();
    ASSERT_TRUE(pump_until([&] { return !gtk.is_visible("widget"); }, std::chrono::seconds(5)));

    // Hidden by the user during a session, it stays hidden when the session's agent comes back
    // after a crash: that is no session starting.
    hub->publish(types::ui::ev::Conn{0, conn});
    ASSERT_TRUE(pump_until([&] { return gtk.is_visible("widget"); }, std::chrono::seconds(10)));
    windows->hide_widget();
    ASSERT_TRUE(pump_until([&] { return !gtk.is_visible("widget"); }, std::chrono::seconds(5)));
    hub->publish(types::ui::ev::Conn{0, crashed});
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    hub->publish(types::ui::ev::Conn{0, conn});
    pump_until([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_FALSE(gtk.is_visible("widget")) << "the agent's restart showed the widget the user had hidden";
    hub->publish(types::ui::ev::Conn{0, std::nullopt});

    // With the setting off a session leaves the widget hidden.
    ASSERT_TRUE(run_task(runtime, sh.update(json::Value{{"widget", {{"showOnConnect", false}}}})));
    hub->publish(types::ui::ev::Conn{0, conn});
    pump_until([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_FALSE(gtk.is_visible("widget")) << "shown although widget.showOnConnect is off";

    // A shortcut changed in the settings: the tray menu, as a panel reads it, names the new key.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        ASSERT_TRUE(run_task(runtime, sh.update(json::Value{{"shortcuts", {{"muteMic", "Ctrl+Alt+F8"}}}})));
        GDBusConnection* panel = shell::testing::open_session_connection();
        ASSERT_NE(panel, nullptr);
        GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(ours, nullptr);
        std::string me = g_dbus_connection_get_unique_name(ours);
        g_object_unref(ours);
        shell::testing::BusClient bus(panel);
        auto mute_shortcut = [&] { return menu_shortcut(bus, me, "Mute microphone"); };
        EXPECT_TRUE(pump_until([&] { return mute_shortcut() == "Control+Alt+F8"; }, std::chrono::seconds(10)))
            << "the tray still names " << mute_shortcut();

        // Disconnect is offered while there is a session to end, as the session screen's own is:
        // also with the agent crashed (offline), not once the session is over.
        using types::ui::Phase;
        auto offered = [&] {
            for (const auto& e : shell::testing::menu_layout(bus, me))
                if (e.label == "Disconnect") return e.enabled;
            return false;
        };
        const auto was = hub->with_state([](auto const& st) { return st.phase; });
        using types::ui::ConnDot;
        const struct {
            Phase phase;
            ConnDot dot;
            bool offered;
        } phases[] = {{Phase::Listening, ConnDot::Ok, true},
                      {Phase::Offline, ConnDot::Err, true},
                      {Phase::Restarting, ConnDot::Err, true},
                      {Phase::Ended, ConnDot::Err, false}};
        for (auto const& c : phases) {
            auto now = conn;
            now.dot = c.dot;
            hub->publish(types::ui::ev::Conn{0, now});
            hub->publish(types::ui::ev::Phase{0, c.phase, std::nullopt});
            EXPECT_TRUE(pump_until([&] { return offered() == c.offered; }, std::chrono::seconds(10)))
                << "phase " << static_cast<int>(c.phase) << ": Disconnect "
                << (c.offered ? "greyed" : "offered");
        }
        hub->publish(types::ui::ev::Phase{0, was, std::nullopt});
        hub->publish(types::ui::ev::Conn{0, conn});
        g_object_unref(panel);
    }

    // "Pop out floating widget" in the main window's title bar brings the hidden widget up.
    gtk.run_script("main", "document.querySelector('[aria-label=\"Pop out floating widget\"]').click()");
    ASSERT_TRUE(pump_until([&] { return gtk.is_visible("widget"); }, std::chrono::seconds(10)))
        << "the pop-out left the widget hidden";
    EXPECT_EQ(hub->with_state([](auto const& st) { return st.widget_mode; }), types::ui::WidgetMode::Pill);

    // No tray host on this display (no StatusNotifierWatcher on the test's bus): closing the main
    // window, as a window manager asks, must not leave the program without a window to come back
    // to. It is minimized, not hidden.
    ASSERT_FALSE(gtk.tray_registered());
    {
        ::Window main_win = our_window(false);
        ASSERT_NE(main_win, 0u) << "the main window was not found";
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = main_win;
        ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, main_win, False, NoEventMask, &ev);
        XFlush(x);
        XCloseDisplay(x);
    }
    pump_until([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_TRUE(gtk.is_visible("main")) << "the closed main window was hidden with no tray to bring it back";
}

}  // namespace
}  // namespace mrm::desktop::app
