// The windowed shell under a real X server (scripts/services with xvfb): both windows load their
// pages and connect with their tokens, each module the page preloads is fetched once, the navigation guard
// keeps a page on our origin, new windows and permissions are refused, a key press injected with XTest
// reaches the shortcut's handler (also with Num Lock on), the widget goes where it is placed, its monitor's
// scale change reaches the handler, a page whose web process is killed is loaded again, and a picture of each
// window is saved under build/screens/.
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/gtk_shell.hpp>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <mrm/testing/paths.hpp>

namespace mrm::shell {
namespace {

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

void tap(Display* dpy, std::vector<KeySym> const& held, KeySym key) {
    for (auto k : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, 0);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, 0);
    XFlush(dpy);
}

// A page is reloaded after its web process ends, but not a fourth time within a minute: a page that
// takes its process down as it loads would reload forever.
TEST(GtkShell, PageIsRevivedUntilItEndsOverAndOver) {
    using namespace std::chrono_literals;
    auto const t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        std::vector<std::chrono::seconds> ends;  // after t0, the last one being asked about
        bool revived;
    };
    Case const cases[] = {
        {{0s}, true},
        {{0s, 1s, 2s}, true},
        {{0s, 1s, 2s, 3s}, false},
        {{0s, 1s, 2s, 59s}, false},
        {{0s, 1s, 2s, 60s}, true},       // the first end is a minute old
        {{0s, 1s, 2s, 3s, 200s}, true},  // the loop has stopped for long
    };
    for (auto const& c : cases) {
        std::deque<std::chrono::steady_clock::time_point> ended;
        bool last = false;
        for (auto at : c.ends) last = revive_page(ended, t0 + at);
        EXPECT_EQ(last, c.revived) << "after " << c.ends.size() << " ends, the last at "
                                   << c.ends.back().count();
        EXPECT_LE(ended.size(), static_cast<std::size_t>(kPageRevivals + 1));
    }
}

// The web processes this process started, oldest first (the main window's is made first).
std::vector<pid_t> web_processes() {
    std::vector<std::pair<unsigned long long, pid_t>> found;
    for (auto const& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream f(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (!stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        // state ppid ... starttime is the 20th after the name
        if (fields.size() < 20 || std::stoi(fields[1]) != ::getpid()) continue;
        found.emplace_back(std::stoull(fields[19]), std::stoi(name));
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (auto const& [_, pid] : found) out.push_back(pid);
    return out;
}

// Pages are drawn without GL compositing exactly where Mesa would draw GL with the CPU.
TEST(GtkShell, SoftwareGlIsToldApartFromACard) {
    struct Case {
        char const* where;
        GlHints hints;
        bool software;
    };
    Case const cases[] = {
        {"Xvfb on a machine without a card", {}, true},
        {"Xvfb on a machine with a card", {.render_node = true}, true},
        {"a desktop with DRI3", {.render_node = true, .dri3 = true}, false},
        {"an older desktop with DRI2", {.render_node = true, .dri2 = true}, false},
        {"LIBGL_ALWAYS_SOFTWARE on a desktop",
         {.forced_software = true, .render_node = true, .dri3 = true},
         true},
        {"NVIDIA's driver", {.render_node = true, .nvidia_glx = true}, false},
        {"NVIDIA's driver asked for software",
         {.forced_software = true, .render_node = true, .nvidia_glx = true},
         true},
        {"a display with DRI3 but no render node", {.dri3 = true}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(software_gl(c.hints), c.software) << c.where;
}

// The pages' collector options reach the web processes through this process's environment; one the
// user set stays as they set it.
TEST(GtkShell, PageCollectorSettingsKeepTheUsersOwnValue) {
    auto settings = page_collector_settings();
    ASSERT_FALSE(settings.empty());
    std::vector<std::optional<std::string>> saved;
    for (auto const& s : settings) {
        char const* v = std::getenv(s.name);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(s.name);
    }
    ::setenv(settings[0].name, "users-own", 1);
    pace_page_collector();
    EXPECT_STREQ(std::getenv(settings[0].name), "users-own");
    for (auto const& s : settings.subspan(1)) EXPECT_STREQ(std::getenv(s.name), s.value) << s.name;
    ::unsetenv(settings[0].name);
    pace_page_collector();
    for (auto const& s : settings) EXPECT_STREQ(std::getenv(s.name), s.value) << s.name;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (saved[i])
            ::setenv(settings[i].name, saved[i]->c_str(), 1);
        else
            ::unsetenv(settings[i].name);
    }
}

// A shell torn down while calls for it are still queued on the loop, a page still loading and a key
// still grabbed: once it is gone the loop runs none of them, the key reaches no handler and is free for
// another program to take.
TEST(GtkShell, TornDownShellLeavesNothingBehindOnTheLoop) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/services with xvfb";
    rt::Runtime rt(rt::RuntimeOptions{.workers = 1});
    Dispatcher d(rt.executor());
    auto opened = GtkShell::open({});
    ASSERT_TRUE(opened) << opened.error();
    ServerConfig cfg;
    cfg.port = 0;
    ASSERT_TRUE((*opened)->serve(rt.executor(), cfg, embedded_assets(), d.invoke_handler()));
    auto pressed = std::make_shared<int>(0);
    ShellEvents events;
    events.shortcut = [pressed](Shortcut const&, bool) { ++*pressed; };
    (*opened)->set_events(std::move(events));
    ASSERT_TRUE((*opened)->build_main());
    ASSERT_TRUE((*opened)->build_widget(types::ui::WidgetMode::Pill));
    auto sc = parse_shortcut("ctrl+alt+shift+F7");  // no other test of the shared display takes it
    ASSERT_TRUE(sc);
    ASSERT_TRUE((*opened)->grab(*sc));

    auto ran = std::make_shared<bool>(false);
    (*opened)->post([ran] { *ran = true; });
    (*opened)->show("main", false);
    (*opened)->place("widget", {10, 10, 340, 62});
    (*opened)->show("widget", false);
    (*opened)->run_script("main", "1");
    (*opened)->quit();
    opened->reset();

    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    tap(dpy, {XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F7);
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(*ran) << "a call queued for the shell ran after it was gone";
    EXPECT_EQ(*pressed, 0) << "a key reached the handler of a shell that is gone";

    // Grabbed by another client without a BadAccess: the shell gave the key back.
    static int grab_errors = 0;
    grab_errors = 0;
    auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) ++grab_errors;
        return 0;
    });
    KeyCode code = XKeysymToKeycode(dpy, XK_F7);
    XGrabKey(dpy, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(dpy), False, GrabModeAsync,
             GrabModeAsync);
    XSync(dpy, False);
    XUngrabKey(dpy, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(dpy));
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    EXPECT_EQ(grab_errors, 0) << "the shell's grab outlived it";
}

TEST(GtkShell, WindowsLoadGuardNavigationAndTakeGlobalKeys) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/services with xvfb";
    auto tmp = std::filesystem::temp_directory_path() / ("mrm-gtk-" + std::to_string(::getpid()));
    // Declared first, so it goes last: the shell writes its icons there until it is torn down.
    std::shared_ptr<void> remove_dir(nullptr, [tmp](void*) {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    });
    rt::Runtime rt(rt::RuntimeOptions{.workers = 2});
    Dispatcher d(rt.executor());

    GtkShellOptions opts;
    opts.icon_dir = tmp / "icons";
    auto opened = GtkShell::open(opts);
    ASSERT_TRUE(opened) << opened.error();
    auto& shell = **opened;
    {
        // Without direct rendering (Xvfb) the pages are drawn by the CPU, and WebKit's DMA-BUF
        // renderer, which would only cost start-up time, is left out.
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        int op = 0, ev = 0, er = 0;
        bool direct = XQueryExtension(x, "DRI3", &op, &ev, &er) || XQueryExtension(x, "DRI2", &op, &ev, &er);
        XCloseDisplay(x);
        if (!direct) {
            EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
        }
    }
    ServerConfig cfg;
    cfg.port = 0;
    ASSERT_TRUE(shell.serve(rt.executor(), cfg, embedded_assets(), d.invoke_handler()));

    std::vector<std::pair<std::string, std::string>> finished;  // label, url
    std::vector<std::string> denied;
    std::vector<std::pair<std::string, bool>> keys;
    int rescaled = 0;
    std::vector<std::string> painted;
    ShellEvents events;
    events.first_paint = [&](std::string_view label) { painted.emplace_back(label); };
    events.widget_scale_changed = [&] { ++rescaled; };
    events.page_load = [&](std::string_view label, LoadPhase phase, std::string const& url) {
        if (phase == LoadPhase::Finished) finished.emplace_back(label, url);
    };
    events.shortcut = [&](Shortcut const& s, bool pressed) { keys.emplace_back(s.text(), pressed); };
    events.navigation_denied = [&](std::string_view, std::string const& url) { denied.push_back(url); };
    shell.set_events(std::move(events));
    ASSERT_TRUE(shell.build_main());
    ASSERT_TRUE(shell.build_widget(types::ui::WidgetMode::Pill));
    std::vector<TrayItem> items(3);
    items[0].id = "hdr";
    items[0].label = "murmel \xc2\xb7 not connected";
    items[0].enabled = false;
    items[1].kind = TrayItem::Kind::Separator;
    items[2].id = "mute";
    items[2].label = "Mute microphone";
    items[2].kind = TrayItem::Kind::Check;
    items[2].accel = "Ctrl+Shift+M";
    auto tray = shell.build_tray(items, 0, "murmel \xe2\x80\x94 not connected");
    ASSERT_TRUE(tray) << tray.error();

    auto mons = shell.monitors();
    ASSERT_FALSE(mons.list.empty());
    auto area = mons.list[mons.primary.value_or(0)].area;
    auto at = geo::initial_rect(geo::Anchor{}, types::ui::WidgetMode::Pill, area);
    shell.place("widget", at);
    shell.show("main", true);
    shell.show("widget", false);

    // Both pages loaded from our origin, and their scripts found the token: each connected. A page
    // opens its socket while its modules still load, so the connection can come before the load ends.
    auto origin = shell.server().origin();
    ASSERT_TRUE(pump_until([&] {
        return shell.server().connections("main") >= 1 && shell.server().connections("widget") >= 1 &&
               finished.size() >= 2;
    })) << "pages loaded: "
        << finished.size();
    for (auto const& [label, url] : finished) EXPECT_TRUE(url.starts_with(origin)) << label << " " << url;
    // Each page reports its first frames once.
    ASSERT_TRUE(pump_until([&] { return painted.size() >= 2; }, std::chrono::seconds(10)));
    std::sort(painted.begin(), painted.end());
    EXPECT_EQ(painted, (std::vector<std::string>{"main", "widget"}));
    EXPECT_TRUE(shell.is_visible("main"));
    EXPECT_TRUE(shell.is_visible("widget"));
    ASSERT_TRUE(pump_until(
        [&] {
            auto g = shell.geometry("widget");
            return g && g->outer == at;
        },
        std::chrono::seconds(5)))
        << "the widget did not go to its place";

    // The widget's monitor changing its scale reaches the handler (Xvfb cannot change one, so
    // the window announces it as GTK does).
    GList* tops = gtk_window_list_toplevels();
    int notified = 0;
    for (GList* it = tops; it; it = it->next) {
        auto* win = GTK_WINDOW(it->data);
        if (gtk_window_get_type_hint(win) != GDK_WINDOW_TYPE_HINT_UTILITY) continue;
        g_object_notify(G_OBJECT(win), "scale-factor");
        ++notified;
    }
    g_list_free(tops);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(rescaled, 1);

    // Every module and face the page lists for preloading is fetched once: the module loader and the
    // splash's faces take the preloaded copy instead of asking the server again (importing them here
    // waits for all of them).
    shell.run_script(
        "main",
        "const urls = [...document.querySelectorAll('link[rel=modulepreload]')].map(l => l.href);"
        "const fonts = [...document.querySelectorAll('link[rel=preload][as=font]')].map(l => l.href);"
        "Promise.all(urls.map(u => import(u))).then(() => document.fonts.ready).then(() => location.href ="
        "  'http://127.0.0.2/fetched-' + urls.length + '-fonts-' + fonts.length + '-again-' +"
        "  urls.concat(fonts).filter(u => performance.getEntriesByName(u).length > 1).length,"
        "  e => location.href = 'http://127.0.0.2/failed-' + encodeURIComponent(e));");
    ASSERT_TRUE(pump_until([&] { return !denied.empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(denied[0].starts_with("http://127.0.0.2/fetched-")) << denied[0];
    EXPECT_FALSE(denied[0].starts_with("http://127.0.0.2/fetched-0-")) << "the page lists no preloads";
    EXPECT_NE(denied[0].find("-fonts-2-"), std::string::npos) << "the splash's faces are not preloaded";
    EXPECT_TRUE(denied[0].ends_with("-again-0")) << denied[0];
    denied.clear();

    // The main page's document came with its load, not by a request: its policy opens its head.
    shell.run_script("main",
                     "location.href = 'http://127.0.0.2/head-' + "
                     "document.head.firstElementChild.getAttribute('http-equiv');");
    ASSERT_TRUE(pump_until([&] { return !denied.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(denied[0], "http://127.0.0.2/head-Content-Security-Policy");
    denied.clear();

    // A page that tries to leave our origin stays where it is.
    shell.run_script("main", "location.href = 'http://127.0.0.2:8080/elsewhere';");
    shell.run_script("widget", "location.href = 'data:text/html,<p>x</p>';");
    ASSERT_TRUE(pump_until([&] { return denied.size() >= 2; }, std::chrono::seconds(10)));
    std::sort(denied.begin(), denied.end());
    EXPECT_TRUE(denied[0].starts_with("data:"));
    EXPECT_EQ(denied[1], "http://127.0.0.2:8080/elsewhere");
    EXPECT_EQ(shell.current_url("main"), origin + "/index.html");
    EXPECT_EQ(shell.current_url("widget"), origin + "/widget.html");
    // A page asking for a new window or a permission is refused; it reports back by trying to
    // leave, which the guard records.
    shell.run_script("main",
                     "const w = window.open('https://example.com/'); location.href = "
                     "'http://127.0.0.2/opened-' + (w === null);");
    ASSERT_TRUE(pump_until([&] { return denied.size() >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(denied[2], "http://127.0.0.2/opened-true");
    shell.run_script(
        "main",
        "navigator.geolocation.getCurrentPosition(() => location.href = 'http://127.0.0.2/granted', "
        "e => location.href = 'http://127.0.0.2/refused-' + e.code);");
    ASSERT_TRUE(pump_until([&] { return denied.size() >= 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(denied[3], "http://127.0.0.2/refused-1");  // PERMISSION_DENIED
    EXPECT_TRUE(is_app_origin(origin + "/x?y#z", shell.server().port()));
    EXPECT_FALSE(is_app_origin("http://localhost:" + std::to_string(shell.server().port()) + "/",
                               shell.server().port()));
    EXPECT_FALSE(is_app_origin("https://127.0.0.1:" + std::to_string(shell.server().port()) + "/",
                               shell.server().port()));
    EXPECT_FALSE(is_app_origin("http://u@127.0.0.1:" + std::to_string(shell.server().port()) + "/",
                               shell.server().port()));
    EXPECT_TRUE(opens_outside("mailto:someone@example.com"));
    EXPECT_FALSE(opens_outside("file:///etc/passwd"));
    EXPECT_FALSE(opens_outside("javascript:alert(1)"));

    // A global shortcut: grabbed on the root window, pressed through XTest, with and without Num Lock.
    // Keys no other test of the shared display takes.
    auto sc = parse_shortcut("ctrl+shift+F12");
    ASSERT_TRUE(sc);
    ASSERT_TRUE(shell.grab(*sc));
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    tap(dpy, {XK_Control_L, XK_Shift_L}, XK_F12);
    ASSERT_TRUE(pump_until([&] { return keys.size() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(keys[0], (std::pair<std::string, bool>{"Control+Shift+F12", true}));
    EXPECT_EQ(keys[1], (std::pair<std::string, bool>{"Control+Shift+F12", false}));
    tap(dpy, {}, XK_Num_Lock);  // Num Lock on
    tap(dpy, {XK_Control_L, XK_Shift_L}, XK_F12);
    tap(dpy, {}, XK_Num_Lock);
    ASSERT_TRUE(pump_until([&] { return keys.size() >= 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(keys[2].second, true);
    // Released: the same keys no longer reach us.
    shell.ungrab(*sc);
    tap(dpy, {XK_Control_L, XK_Shift_L}, XK_F12);
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(keys.size(), 4u);
    XCloseDisplay(dpy);

    // The main page's web process killed: the page is loaded again and reconnects, the widget's is
    // left alone.
    {
        auto web = web_processes();
        ASSERT_EQ(web.size(), 2u);
        auto loads = [&](std::string_view label) {
            return std::count_if(finished.begin(), finished.end(),
                                 [&](auto const& f) { return f.first == label; });
        };
        auto main_loads = loads("main"), widget_loads = loads("widget");
        ASSERT_EQ(::kill(web[0], SIGKILL), 0);
        ASSERT_TRUE(pump_until([&] { return loads("main") > main_loads; }, std::chrono::seconds(20)))
            << "the main page was not loaded again";
        denied.clear();
        shell.run_script("main", "location.href = 'http://127.0.0.2/alive';");
        ASSERT_TRUE(pump_until([&] { return !denied.empty(); }, std::chrono::seconds(10)));
        EXPECT_EQ(denied[0], "http://127.0.0.2/alive");
        EXPECT_TRUE(
            pump_until([&] { return shell.server().connections("main") >= 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(shell.current_url("main"), origin + "/index.html");
        EXPECT_EQ(loads("widget"), widget_loads);
        EXPECT_EQ(web_processes().size(), 2u);
    }

    // Pictures for review (not committed): give the pages a moment to paint first.
    pump_until([] { return false; }, std::chrono::milliseconds(1500));
    auto screens = std::filesystem::path(MRM_BINARY_DIR) / "screens";
    int saved = 0;
    for (auto label : {"main", "widget"}) {
        shell.save_snapshot(label, screens / (std::string("shell-") + label + ".png"),
                            [&, label](std::expected<void, std::string> r) {
                                EXPECT_TRUE(r) << label << ": " << r.error();
                                ++saved;
                            });
    }
    ASSERT_TRUE(pump_until([&] { return saved == 2; }, std::chrono::seconds(15)));
    EXPECT_TRUE(std::filesystem::exists(screens / "shell-main.png"));
    EXPECT_TRUE(std::filesystem::exists(screens / "shell-widget.png"));

    shell.server().stop();
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
}

}  // namespace
}  // namespace mrm::shell
