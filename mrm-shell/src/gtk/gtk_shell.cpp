/*
 * Puts the shell on GTK 3, WebKitGTK and X11: it creates the page windows, the tray icon and its
 * menu, and the global key grabs, and carries out the window and dialog commands of the pages.
 * Call open first, then serve, then the build functions on the thread that called open, and run
 * last. GTK work from other threads goes through Impl::post, which queues it on the main loop, or
 * Impl::sync, which also waits for a result. What happens in the windows goes out through the
 * ShellEvents callbacks. The closing and alive flags keep queued work from reaching a shell that
 * has ended.
 */
#include "gtk/status_item.hpp"
#include "gtk/window_state.hpp"

#include <mrm/log/log.hpp>
#include <mrm/shell/acl.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/gtk_shell.hpp>
#include <mrm/shell/headless.hpp>
#include "tray/icon.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

// Last: Xlib's macros (None, Status, True) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mrm::shell {
namespace {

log::Logger const& lg() {
    static log::Logger const l("murmel_lib::windows");
    return l;
}

// Strings handed out by GLib belong to its allocator and must go back through g_free, not delete.
struct GFree {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// The pages' own background (--background in the front end's styles).
constexpr GdkRGBA kPageColour{0x15 / 255.0, 0x1E / 255.0, 0x1D / 255.0, 1.0};

// The two callbacks of a queued call: GLib gives both the same heap-allocated function, runs this
// one and then drop_fn, which frees it. GLib also calls drop_fn when the source is removed without
// having run.
void run_fn(void* data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
}
void drop_fn(void* data) {
    delete static_cast<std::function<void()>*>(data);
}

std::string scheme_of(std::string_view url) {
    GText s(g_uri_parse_scheme(std::string(url).c_str()));
    return s ? std::string(s.get()) : std::string();
}

}  // namespace

// Compares parsed parts instead of a text prefix: for port 4000 a prefix test would also accept
// port 40001. Scheme, address and port must match exactly, so "localhost" is not the same origin,
// and an address with user information is refused.
bool is_app_origin(std::string_view url, std::uint16_t port) {
    GError* err = nullptr;
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, &err);
    if (!uri) {
        g_clear_error(&err);
        return false;
    }
    char const* scheme = g_uri_get_scheme(uri);
    char const* host = g_uri_get_host(uri);
    bool ours = scheme && host && std::string_view(scheme) == "http" &&
                std::string_view(host) == "127.0.0.1" && g_uri_get_port(uri) == port &&
                g_uri_get_userinfo(uri) == nullptr;
    // The scheme and host pointers belong to uri, so it is released only after the comparison.
    g_uri_unref(uri);
    return ours;
}

// The order decides: a forced software setting wins over the NVIDIA check, and that wins over the
// DRI tests. A machine with a render node but an X server offering neither DRI3 nor DRI2 counts as
// software; either one of them is enough for hardware.
bool software_gl(GlHints const& h) {
    if (h.forced_software) return true;
    if (h.nvidia_glx) return false;  // its own GLX and render node, without DRI
    return !h.render_node || (!h.dri3 && !h.dri2);
}

std::span<EnvSetting const> page_collector_settings() {
    // While the machine has memory to spare the collector lets a heap grow to several times what its
    // last full collection kept, and never below 32 MB, so the main page carried 30-50 MB of dead
    // objects through hundreds of turns between full collections and its process kept the blocks.
    // A smaller growth and floor bring full collections sooner (about every 100 turns); young
    // collections stay, so the page's CPU pays about 1 % more over the turns, nothing at rest.
    static constexpr EnvSetting settings[] = {
        {"JSC_heapGrowthMaxIncrease", "0.5"},
        {"JSC_largeHeapSize", "16777216"},
    };
    return settings;
}

// The settings travel by environment, which WebKit's child processes inherit, so this must run
// before the first of them starts. FALSE keeps a value that is already set.
void pace_page_collector() {
    for (auto const& s : page_collector_settings()) g_setenv(s.name, s.value, FALSE);
}

// Decides whether a page whose process has ended is loaded again, and records the end. Times must
// be added in order, since only the front is checked for age. If kPageRevivals were 3, three ends
// within the window would be followed by a reload and the fourth would not.
bool revive_page(std::deque<std::chrono::steady_clock::time_point>& ended,
                 std::chrono::steady_clock::time_point now) {
    while (!ended.empty() && now - ended.front() >= kPageRevivalWindow) ended.pop_front();
    // Judged before this end is added. A refused end is recorded too, so it counts against the
    // next one.
    bool again = ended.size() < static_cast<std::size_t>(kPageRevivals);
    ended.push_back(now);
    return again;
}

// A short list of schemes that may leave for another program; an address without a scheme, or with
// one such as file:, is not passed on.
bool opens_outside(std::string_view url) {
    auto s = scheme_of(url);
    return s == "http" || s == "https" || s == "mailto";
}

// The state behind GtkShell. Its GTK and X objects are used on the main thread; the two atomics
// and the shared alive flag are what other threads may read directly. Its address is given to
// signal handlers, the key filter and queued calls, so the object must not move.
struct GtkShell::Impl {
    GtkShellOptions options;
    ShellEvents events;
    // Whichever thread constructs the Impl, and so calls GtkShell::open, counts as the main thread
    // from then on.
    std::thread::id main_thread = std::this_thread::get_id();
    std::unique_ptr<ShellServer> server;
    std::uint16_t port = 0;
    std::atomic<bool> closing{false};
    std::atomic<bool> quit_asked{false};
    // Cleared when the shell goes: what was queued on the loop for it, and the web views' answers
    // still on their way, find it gone instead of using a freed shell.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    GMainLoop* loop = nullptr;
    WebKitWebContext* context = nullptr;
    Display* dpy = nullptr;
    GlHints gl;
    bool software_gl = false;  // the pages are then drawn by the CPU, without GL compositing
    bool dmabuf_renderer = true;

    // One window with its web view. The signal handlers get a raw pointer to this record, which
    // stays valid because the map holds it through a unique_ptr and its address does not change
    // when other windows are added.
    struct View {
        std::string label;
        GtkWidget* win = nullptr;
        // The window owns the view as its child, so destroying win also drops the window's
        // reference to the view.
        WebKitWebView* view = nullptr;
        Impl* shell = nullptr;
        std::string url;
        // Set by the first load_now, which then does nothing on later calls; cleared when the web
        // process has ended and the page is to load again.
        bool loaded = false;
        bool painted = false;  // the current load's first frames are reported
        // An opaque window's page colour, drawn in place of the view from a resize until the page
        // has painted a frame at the new size (WebKit shows its old frame and black till then).
        std::optional<GdkRGBA> cover;
        unsigned resizes = 0;          // the resize whose frame is awaited; 0: none
        int cover_w = 0, cover_h = 0;  // the size it waits for
        std::deque<std::chrono::steady_clock::time_point> ended;  // when its web process ended
    };
    std::map<std::string, std::unique_ptr<View>, std::less<>> windows;
    // Shared by the views and raised before use, so the first resize gets 1 and 0 stays free to
    // mean that no frame is awaited.
    unsigned resize_counter = 0;

    // The main window's last size and place (kept for the next run).
    struct Placed {
        int x = 0, y = 0, w = 1180, h = 740;
        // Stays false until a place was read from the file or the window reported one; without it
        // save_main_state writes nothing.
        bool known = false;
    } main_state;
    std::optional<std::string> main_state_held;  // why window-state.json is not saved over this run

    std::unique_ptr<sni::StatusItem> tray;
    GtkWidget* tray_menu = nullptr;  // for hosts that ask us to show the menu
    std::map<std::string, GtkWidget*, std::less<>> tray_items;
    // True while the program itself sets a check mark, so that on_tray_item does not report the
    // change as a click.
    bool tray_updating = false;

    // Keeps the key code and modifiers as they were at the time of the grab, because the release
    // and the comparison with incoming events need the same values.
    struct Grab {
        Shortcut shortcut;
        unsigned keycode = 0;
        unsigned mods = 0;
    };
    std::vector<Grab> grabs;
    // The modifier bits of Caps Lock, Num Lock and Scroll Lock, with usual values until
    // find_lock_masks reads the real ones. A 0 means that the lock has no bit of its own.
    unsigned lock_masks[3] = {LockMask, Mod2Mask, 0};

    ~Impl() {
        // The flags come first: post then takes nothing more, and calls already queued, or answers
        // from WebKit still to come, see alive false and leave this object alone.
        closing.store(true);
        alive->store(false);
        // The filter holds a raw pointer to this object, and GDK would go on calling it for each X
        // event.
        gdk_window_remove_filter(nullptr, &Impl::key_filter, this);
        // The display stays open with the process: grabs left behind would take the keys from
        // every other program for a handler that is gone.
        while (!grabs.empty()) ungrab_now(Shortcut(grabs.back().shortcut));
        for (auto& [_, w] : windows) {
            // A view may outlive its window (a pending call holds it); its signals must not reach
            // the freed record.
            if (w->view) {
                g_signal_handlers_disconnect_by_data(w->view, w.get());
                g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view),
                                                     w.get());
            }
            if (w->win) {
                g_signal_handlers_disconnect_by_data(w->win, w.get());
                gtk_widget_destroy(w->win);
            }
        }
        // Ends the tray item before the menu, since its context-menu handler opens tray_menu.
        tray.reset();
        if (tray_menu) {
            // build_tray took a reference of its own on the menu, so destroying the widget is not
            // enough and that reference is given back as well.
            gtk_widget_destroy(tray_menu);
            g_object_unref(tray_menu);
        }
        // Released after the windows, because their views were created in this context.
        if (context) g_object_unref(context);
        if (loop) g_main_loop_unref(loop);
    }

    // Returns null for an unknown label, which callers must test. The map's transparent comparison
    // lets a string_view be looked up without building a string.
    View* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    bool is_main() const { return std::this_thread::get_id() == main_thread; }

    void post(std::function<void()> fn) {
        // Work offered after closing is dropped without a word. When it holds a page's Call,
        // destroying that call sends the page the error that the command ended without an answer.
        if (closing.load()) return;
        // Always queued: invoking would run GTK on the caller's thread while the loop is idle.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](void* d) -> gboolean {
                run_fn(d);
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([alive = alive, fn = std::move(fn)] {
                if (alive->load()) fn();
            }),
            drop_fn);
    }

    // Runs fn on the main thread and waits; the fallback when the loop has ended.
    template <class T>
    T sync(std::function<T()> fn, T fallback) {
        // On the main thread the function runs directly; waiting here for the loop would block the
        // very thread that has to run it.
        if (is_main()) return fn();
        if (closing.load()) return fallback;
        // Shared between the waiter and the queued call: if the waiter gives up and returns the
        // fallback, a late call still writes into live memory.
        struct State {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<T> value;
        };
        auto st = std::make_shared<State>();
        post([st, fn = std::move(fn)] {
            T v = fn();
            std::lock_guard lock(st->mu);
            st->value = std::move(v);
            st->cv.notify_all();
        });
        std::unique_lock lock(st->mu);
        // Wakes at least every 200 ms to look at closing, because nothing signals the condition
        // variable when the loop ends and the queued call will not run any more.
        while (!st->value) {
            if (st->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return st->value.has_value(); }))
                break;
            if (closing.load()) return fallback;
        }
        return std::move(*st->value);
    }

    // ---- web views

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
        auto* w = static_cast<View*>(data);
        // WebKit also reports redirects and commits here; only the start and the finish are passed
        // on.
        if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
        // A new load may report its first paint again, so a reload gives a second first_paint
        // event.
        if (ev == WEBKIT_LOAD_STARTED) w->painted = false;
        std::string url = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
        LoadPhase phase = ev == WEBKIT_LOAD_STARTED ? LoadPhase::Started : LoadPhase::Finished;
        lg().info("page load", log::kv("window", w->label),
                  log::kv("event", phase == LoadPhase::Started ? "started" : "finished"),
                  log::kv("url", url));
        if (w->shell->events.page_load) w->shell->events.page_load(w->label, phase, url);
    }

    // The page's first frames drawn with its fonts: what the window shows before the app's own
    // screen (the page's inline splash). Once per load.
    static void on_painted(WebKitUserContentManager*, JSCValue*, gpointer data) {
        auto* w = static_cast<View*>(data);
        // The page's script posts this message, so a repeated one is ignored until the next load
        // starts.
        if (w->painted) return;
        w->painted = true;
        if (w->shell->events.first_paint) w->shell->events.first_paint(w->label);
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data) {
        auto* w = static_cast<View*>(data);
        // A refused navigation also ends its load this way.
        if (!g_error_matches(error, WEBKIT_POLICY_ERROR,
                             WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            lg().warn("page load failed", log::kv("window", w->label), log::kv("url", uri ? uri : ""),
                      log::kv("error", error ? error->message : ""));
        // FALSE lets WebKit go on with its own handling, which shows its error page.
        return FALSE;
    }

    // A web process that ends (a crash, the kernel's OOM killer, a kill) leaves its window showing
    // its last frame with nothing behind it. The page is loaded again: it reconnects and takes the
    // session from a fresh snapshot, so the window shows what the session is now.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* w = static_cast<View*>(data);
        // An end that the program asked for, or one during shutdown, needs no new page.
        if (w->shell->closing.load() || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        char const* why =
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
        if (!revive_page(w->ended, std::chrono::steady_clock::now())) {
            lg().error("page's web process ended again; the window is not reloaded",
                       log::kv("window", w->label), log::kv("why", why),
                       log::kv("ends", static_cast<std::int64_t>(w->ended.size())));
            // The notice is given as text and needs neither the page server nor the page's own
            // script. loaded stays true, so a later show_now leaves the notice standing instead of
            // loading the page again.
            webkit_web_view_load_html(
                w->view,
                "<!doctype html><meta charset=utf-8><body style=\"font: 15px sans-serif; "
                "padding: 2em\">This window stopped working. Quit murmel and start it "
                "again.</body>",
                w->url.c_str());
            return;
        }
        lg().warn("page's web process ended; reloading the page", log::kv("window", w->label),
                  log::kv("why", why));
        // load_now returns at once while this flag is set, so it has to be cleared for the reload.
        w->loaded = false;
        load_now(*w);
    }

    // Returns before the other program has started; no callback is given, so a failed start is not
    // reported.
    static void open_outside(std::string const& url) {
        lg().info("link opened outside", log::kv("url", url));
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        // Decides on each navigation. Responses are left to WebKit, a request for a new window is
        // refused, and an address on the page server is let through. Anything else is refused here
        // too, but a link the user clicked is handed to the desktop if its scheme may leave.
        // Returning TRUE tells WebKit that the decision has been made, FALSE that its default
        // applies.
        auto* w = static_cast<View*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);

        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        std::string url = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
        // Both conditions are needed: a script can navigate without a click, and that must not
        // start a browser or a mail program.
        bool followed =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            if (followed && opens_outside(url)) {
                open_outside(url);
            } else {
                lg().warn("new window denied", log::kv("url", url));
            }
            return TRUE;
        }
        // The port is part of the test, so another local server on the same address is not taken
        // for the application's own pages.
        if (is_app_origin(url, w->shell->port)) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (followed && opens_outside(url)) {
            open_outside(url);
            return TRUE;
        }
        lg().warn("navigation denied", log::kv("url", url));
        if (w->shell->events.navigation_denied) w->shell->events.navigation_denied(w->label, url);
        return TRUE;
    }

    // Null means that no view is made for the request; each page window comes from make_window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        lg().warn("webview permission request denied", log::kv("kind", G_OBJECT_TYPE_NAME(request)));
        // Refuses whatever the kind, so a page cannot gain a device or notifications through
        // WebKit. TRUE keeps the default handler from answering a second time.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        return TRUE;  // no "Reload" or "Inspect" on our pages
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<View*>(data);
        if (w->shell->events.close_requested) w->shell->events.close_requested(w->label);
        return TRUE;  // never destroyed while the program runs
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
        auto* w = static_cast<View*>(data);
        // The widget's moves are only announced, and the receiver asks for the geometry if it
        // needs it. The main window's place is stored on each change, but not while maximised, so
        // the next run starts with the normal size and not one that fills the screen.
        if (w->label == kWidgetLabel) {
            if (w->shell->events.widget_moved) w->shell->events.widget_moved();
        } else if (w->label == kMainLabel && !gtk_window_is_maximized(GTK_WINDOW(widget))) {
            auto& s = w->shell->main_state;
            gtk_window_get_position(GTK_WINDOW(widget), &s.x, &s.y);
            gtk_window_get_size(GTK_WINDOW(widget), &s.w, &s.h);
            s.known = true;
        }
        // FALSE lets GTK handle the event as well, which it needs for laying out the window.
        return FALSE;
    }

    static void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
        auto* w = static_cast<View*>(data);
        lg().info("widget: monitor scale changed", log::kv("scale", gtk_widget_get_scale_factor(w->win)));
        if (w->shell->events.widget_scale_changed) w->shell->events.widget_scale_changed();
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<View*>(data);
        if (w->shell->events.widget_focus_lost) w->shell->events.widget_focus_lost();
        return FALSE;
    }

    static gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* w = static_cast<View*>(data);
        // Paints only while a resize awaits its frame and the view has a cover colour; otherwise
        // FALSE lets WebKit draw the page.
        if (!w->resizes || !w->cover) return FALSE;
        gdk_cairo_set_source_rgba(cr, &*w->cover);
        cairo_paint(cr);
        // TRUE stops the signal, so WebKit's own drawing does not go over the colour.
        return TRUE;
    }

    // Covers the view from this resize until the page has run two animation frames at its new size
    // (the first is before its paint, the second after); a failed call uncovers it too. The window
    // may take its size only after the page's next frames (the X server and a busy machine answer
    // late), so frames drawn before the view has the new size do not count.
    static void cover_until_painted(View* w, int width, int height) {
        // Only a see-through page in an opaque window has a cover colour; for the others a resize
        // needs nothing.
        if (!w->cover) return;
        // Each resize gets a new number, and an older wait that finds another number in w->resizes
        // stops. In a quick series of resizes only the last one lifts the cover.
        unsigned const n = ++w->shell->resize_counter;
        w->resizes = n;
        w->cover_w = width;
        w->cover_h = height;
        await_frames(w, n, 0, false);
    }
    static void await_frames(View* w, unsigned n, int round, bool sized) {
        // Travels with the asynchronous call and is freed by its callback. It shares alive because
        // the callback can run after the shell has gone, when w no longer points to anything.
        struct Wait {
            View* w;
            unsigned n;
            int round;
            bool sized;
            std::shared_ptr<std::atomic<bool>> alive;
        };
        webkit_web_view_call_async_javascript_function(
            w->view,
            "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));", -1,
            nullptr, nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Wait> wait(static_cast<Wait*>(data));
                JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                if (v) g_object_unref(v);
                if (!wait->alive->load()) return;  // the shell and its views' records are gone
                View* w = wait->w;
                // This test may read the record only because alive was checked in the line before
                // it.
                if (w->resizes != wait->n) return;  // a later resize waits for its own frame
                // Two frames drawn at the new size, or given up on: a failed call, or a size the
                // window never takes (about two seconds of frames), must not leave it covered.
                GtkWidget* view = GTK_WIDGET(w->view);
                bool const at_size = gtk_widget_get_allocated_width(view) == w->cover_w &&
                                     gtk_widget_get_allocated_height(view) == w->cover_h;
                // The size must have been right before the frames were asked for, not only after.
                // If the window has its size at the end of round 0, sized is still false, so round
                // 1 runs and the cover is lifted after it. The limit ends it after rounds 0 to 60:
                // 61 rounds of two frames are 122 frames, about two seconds at 60 a second.
                if (v && wait->round < 60 && !(wait->sized && at_size)) {
                    await_frames(w, wait->n, wait->round + 1, at_size);
                    return;
                }
                // Zero lets on_view_draw pass the drawing back to WebKit, and the redraw request
                // makes that visible at once.
                w->resizes = 0;
                gtk_widget_queue_draw(view);
            },
            new Wait{w, n, round, sized, w->shell->alive});
    }

    // The colour behind the page: drawn by GTK, and the X window's own background, which the
    // server fills a grown area with before anything is drawn there.
    static void paint_behind(GtkWidget* win, GdkRGBA const& colour) {
        GtkCssProvider* css = gtk_css_provider_new();
        // The colour's parts run from 0 to 1 and CSS wants 0 to 255: 0x15 / 255.0 becomes 21
        // again, so kPageColour gives rgb(21,30,29). The doubled braces are how fmt writes a
        // single one.
        auto rule =
            fmt::format("window {{ background-color: rgb({},{},{}); }}", std::lround(colour.red * 255),
                        std::lround(colour.green * 255), std::lround(colour.blue * 255));
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        // The X window exists only once the widget is realised, so the colour is copied for that
        // handler. The copy belongs to the signal connection, whose last argument frees it when
        // the connection goes.
        auto* kept = new GdkRGBA(colour);
        g_signal_connect_data(
            win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gdk_window_set_background_rgba(gtk_widget_get_window(widget), static_cast<GdkRGBA*>(data));
                G_GNUC_END_IGNORE_DEPRECATIONS
            }),
            kept, +[](gpointer data, GClosure*) { delete static_cast<GdkRGBA*>(data); }, GConnectFlags{});
    }

    // `background` is the page's colour: behind an opaque page, and the fallback of a see-through one.
    std::expected<View*, std::string> make_window(std::string_view label, GdkRGBA background,
                                                  bool transparent, bool load) {
        // The window needs the server's origin and start script, so serve must have succeeded
        // before any window is built.
        if (!server) return std::unexpected("the page server is not running");
        auto w = std::make_unique<View>();
        w->label = std::string(label);
        w->shell = this;
        w->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!w->win) return std::unexpected(fmt::format("cannot create the {} window", label));
        gtk_window_set_title(GTK_WINDOW(w->win), "murmel");
        gtk_window_set_decorated(GTK_WINDOW(w->win), FALSE);
        // A see-through window needs a compositor: without one an RGBA window shows its clear
        // pixels as black, above all the area a resize adds before the page has painted it. There
        // the window is opaque in the page's colour instead.
        GdkScreen* screen = gtk_widget_get_screen(w->win);
        // Null means an opaque window, either because the page is opaque or because the screen has
        // no compositor or no visual with alpha.
        GdkVisual* rgba =
            transparent && gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
        if (rgba) {
            // The visual has to be chosen before the window is realised, since an X window keeps
            // the one it was created with.
            gtk_widget_set_visual(w->win, rgba);
            gtk_widget_set_app_paintable(w->win, TRUE);
        } else {
            paint_behind(w->win, background);
        }
        if (transparent)
            lg().info("see-through window", log::kv("window", label), log::kv("clear", rgba != nullptr));

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // WebKit's patterns carry no port, so the script also checks the whole origin itself.
        char const* allow_list[] = {"http://127.0.0.1/*", nullptr};
        // After the shell's globals, the first-paint report: two frames once the parsed document's
        // layout has its faces ("interactive" comes before the page's modules run). It waits for the
        // faces that layout asked for, not for `document.fonts.ready`, which WebKit settles only once the
        // document has loaded, its modules included; a face in its swap period reads "error" until it
        // has loaded.
        constexpr std::string_view kPaintReport =
            "const painted = () => { document.body && document.body.getBoundingClientRect(); "
            "const asked = [...document.fonts].filter(f => f.status !== \"unloaded\" && f.status !== "
            "\"loaded\"); Promise.allSettled(asked.map(f => f.loaded)).then(() => requestAnimationFrame(() "
            "=> requestAnimationFrame(() => window.webkit.messageHandlers.mrmPainted.postMessage(0)))); }; "
            "if (document.readyState === "
            "\"loading\") document.addEventListener(\"readystatechange\", painted, {once: true}); else "
            "painted();";
        // The shell's globals go only to the application's own origin. to_json turns the origin
        // into a quoted and escaped string that is valid in the script, and init_script gets the
        // label because each window has its own.
        std::string init =
            fmt::format("if (window.location.origin === {}) {{ {} {} }}", json::to_json(server->origin()),
                        server->init_script(label), kPaintReport);
        // Runs in the top frame before the page's own scripts, so those find the globals in place,
        // while embedded frames do not get them.
        WebKitUserScript* script =
            webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler(ucm, "mrmPainted");
        g_signal_connect(ucm, "script-message-received::mrmPainted", G_CALLBACK(on_painted), w.get());
        // The context and the content manager can be set only while the view is being created, so
        // both are passed to g_object_new.
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
        // The view holds its own reference to the manager now, so the one from its creation is
        // given back.
        g_object_unref(ucm);
        w->view = view;
        WebKitSettings* s = webkit_web_view_get_settings(view);
        // Narrows what a page may do to what these pages need: no windows opened by scripts, no
        // reading of other files from file addresses, no inspector, no swipe through the history
        // and no media capture in the page.
        webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
        webkit_settings_set_enable_developer_extras(s, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
        webkit_settings_set_enable_media_stream(s, FALSE);
        // Compositing through software GL costs more than drawing with the CPU, above all at start.
        if (software_gl)
            webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        GdkRGBA const clear{0, 0, 0, 0};
        // A see-through page stays clear even when its window is opaque; the window's colour from
        // paint_behind then shows through it.
        webkit_web_view_set_background_color(view, transparent ? &clear : &background);
        // Only this mix of a clear page and an opaque window needs the cover from on_view_draw
        // while it is resized.
        if (transparent && !rgba) {
            w->cover = background;
            g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), w.get());
        }

        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
        g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), w.get());
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w.get());
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), w.get());
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
        g_signal_connect(w->win, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(w->win, "configure-event", G_CALLBACK(on_configure), w.get());
        gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));

        // Kept in the record because a reload after a lost web process uses the same address, both
        // to load the page and as the base of the notice.
        w->url = server->origin() + std::string(page_of(label));
        // With load false nothing is fetched yet; show_now or GtkShell::load_pages does it later.
        if (load) load_now(*w);
        // Taken before the record moves into the map. Moving the unique_ptr leaves the record
        // where it is, so this pointer and those in the signal handlers stay valid.
        auto* raw = w.get();
        windows.emplace(std::string(label), std::move(w));
        return raw;
    }

    void load_main_state() {
        if (!options.window_state_file) return;
        auto const& file = *options.window_state_file;
        // The time handed to the reader is in milliseconds since the epoch; a clock set before
        // 1970 counts as 0, because the parameter is unsigned.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        auto read = read_window_state(file, static_cast<std::uint64_t>(now < 0 ? 0 : now));
        // The final true marks the place as known, so build_main moves the window there and run()
        // saves it again at the end.
        if (read.place) main_state = {read.place->x, read.place->y, read.place->w, read.place->h, true};
        if (read.kept_copy)
            lg().warn("window state does not read; moved aside, using the default place",
                      log::kv("path", file.string()), log::kv("copy", read.kept_copy->string()));
        if (read.held)
            lg().warn("window state not used; the file is left as it is", log::kv("path", file.string()),
                      log::kv("why", *read.held));
        // A reason kept here stops save_main_state for the whole run.
        main_state_held = std::move(read.held);
    }

    void save_main_state() {
        // A window that reported no place and had none in its file gives nothing worth writing.
        if (!options.window_state_file || !main_state.known) return;
        if (main_state_held) return;  // what stands there is not ours to write over
        auto const& file = *options.window_state_file;
        std::error_code ec;
        // An error here is not looked at, because the save that follows fails with its own message
        // if the folder is not there.
        std::filesystem::create_directories(file.parent_path(), ec);
        // Written whole or not at all: a full disk leaves the last place as it was.
        auto saved = save_window_state(file, {main_state.x, main_state.y, main_state.w, main_state.h});
        if (!saved) lg().warn("window state not saved", log::kv("error", saved.error()));
    }

    // ---- window commands of the pages

    void window_command(std::shared_ptr<Call> call) {
        // The label comes from the connection's token and not from the arguments, so a page can
        // act only on its own window. The function runs on the main thread, where shell_command
        // has posted it.
        auto* w = find(call->window);
        auto const& cmd = call->cmd;
        if (!w) {
            call->reply.refuse(fmt::format("{}: window missing", cmd));
            return;
        }
        GtkWindow* win = GTK_WINDOW(w->win);
        if (cmd == "plugin:window|minimize") {
            gtk_window_iconify(win);
        } else if (cmd == "plugin:window|unminimize") {
            gtk_window_deiconify(win);
        } else if (cmd == "plugin:window|maximize") {
            gtk_window_maximize(win);
        } else if (cmd == "plugin:window|unmaximize") {
            gtk_window_unmaximize(win);
        } else if (cmd == "plugin:window|toggle_maximize") {
            if (gtk_window_is_maximized(win))
                gtk_window_unmaximize(win);
            else
                gtk_window_maximize(win);
        } else if (cmd == "plugin:window|is_maximized") {
            call->reply.ok(gtk_window_is_maximized(win) ? "true" : "false");
            return;
        } else if (cmd == "plugin:window|is_visible") {
            call->reply.ok(gtk_widget_get_visible(w->win) ? "true" : "false");
            return;
        } else if (cmd == "plugin:window|close") {
            // Only passes the wish on, as a click on the window's close button does; whoever
            // handles the event decides whether to hide the window or to quit.
            if (events.close_requested) events.close_requested(w->label);
        } else if (cmd == "plugin:window|show") {
            // For the main window show_now brings it to the front even with focus false; the flag
            // matters only for the widget.
            show_now(*w, false);
        } else if (cmd == "plugin:window|hide") {
            gtk_widget_hide(w->win);
        } else if (cmd == "plugin:window|set_focus") {
            gtk_window_present(win);
        } else if (cmd == "plugin:window|start_dragging") {
            start_drag(*w);
        } else {
            // Returns after the refusal, since the line at the end answers with null for the
            // commands that were carried out.
            call->reply.refuse(fmt::format("{} is not supported here", cmd));
            return;
        }
        call->reply.ok("null");
    }

    // The request arrives through the page's socket, without a GTK event that holds the pointer's
    // place, so the position is asked for now in screen coordinates. Button 1 is assumed to be
    // held, and the window manager carries out the move.
    void start_drag(View& w) {
        GdkDisplay* display = gtk_widget_get_display(w.win);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w.win), 1, x, y, gtk_get_current_event_time());
    }

    void folder_dialog(std::shared_ptr<Call> call) {
        auto* w = find(call->window);
        auto opts = call->args.find("options");
        bool directory = false, multiple = false;
        std::string title = "Choose a folder", start;
        // Each option is optional, and one of the wrong type counts as missing, so the dialog
        // opens with its defaults instead of refusing the call.
        if (opts != call->args.end() && opts->is_object()) {
            if (auto d = opts->find("directory"); d != opts->end() && d->is_boolean())
                directory = d->get<bool>();
            if (auto m = opts->find("multiple"); m != opts->end() && m->is_boolean())
                multiple = m->get<bool>();
            // The title comes from the page, so it is cut to 200 bytes before it reaches the
            // window manager.
            if (auto t = opts->find("title"); t != opts->end() && t->is_string())
                title = t->get<std::string>().substr(0, 200);
            if (auto p = opts->find("defaultPath"); p != opts->end() && p->is_string())
                start = p->get<std::string>();
        }
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title.c_str(), w ? GTK_WINDOW(w->win) : nullptr,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
            "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
        if (!start.empty() && start.size() < 4096)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start.c_str());
        // Keeps the call, and with it the duty to answer, until the user closes the dialog; the
        // main loop goes on meanwhile.
        struct Pending {
            std::shared_ptr<Call> call;
            bool multiple;
        };
        auto* pending = new Pending{std::move(call), multiple};
        g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             // Frees the record after this response, so the handler relies on the
                             // dialog answering once.
                             std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                             // The answer is null when the user cancels, one path as a string for
                             // a single choice, and a list of paths when several were allowed,
                             // even if only one was picked.
                             nlohmann::json out = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 std::vector<std::string> paths;
                                 for (GSList* it = files; it; it = it->next) {
                                     paths.emplace_back(static_cast<char*>(it->data));
                                     // GTK hands over both the list and each name in it, so the
                                     // names are freed one by one and the list after them.
                                     g_free(it->data);
                                 }
                                 g_slist_free(files);
                                 if (p->multiple)
                                     out = paths;
                                 else if (!paths.empty())
                                     out = paths.front();
                             }
                             p->call->reply.ok(out.dump());
                             // A native dialog is not owned by its parent window, so the reference
                             // from its creation is given back here.
                             g_object_unref(d);
                         }),
                         pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    }

    // The server calls this for the shell's own commands. Logging and opening a link are answered
    // here, while commands that touch a window are moved to the main thread and answered there
    // later.
    void shell_command(Call& incoming) {
        auto const& cmd = incoming.cmd;
        if (cmd == "plugin:log|log") return log_page_message(incoming);
        if (cmd == "plugin:opener|open_url") {
            auto url = incoming.args.find("url");
            if (url == incoming.args.end() || !url->is_string()) {
                incoming.reply.refuse(invalid_args(cmd, "url", "missing required key"));
                return;
            }
            auto text = url->get<std::string>();
            // Built once, on the first such call, and then shared by later ones.
            static CommandAuthority const authority = CommandAuthority::murmel();
            auto grant = authority.check(cmd, incoming.window);
            auto const* scope = grant && *grant ? authority.scope((*grant)->scope) : nullptr;
            // Three conditions must hold: this window is granted the command, the grant's scope
            // allows the address, and its scheme may leave the application. A missing grant gives
            // a null scope and ends in the same refusal.
            if (!scope || !scope->allows_url(text) || !opens_outside(text)) {
                incoming.reply.refuse(url_refusal(text));
                return;
            }
            open_outside(text);
            incoming.reply.ok("null");
            return;
        }
        // The posted function must be copyable and a Call is not, so it goes into a shared
        // pointer. cmd above refers into the call that has now been moved from, so the code below
        // reads call->cmd.
        auto call = std::make_shared<Call>(std::move(incoming));
        if (call->cmd.starts_with("plugin:window|")) {
            post([this, call] { window_command(call); });
        } else if (call->cmd == "plugin:dialog|open") {
            post([this, call] { folder_dialog(call); });
        } else {
            call->reply.refuse(fmt::format("{} is not supported here", call->cmd));
        }
    }

    // ---- showing

    // The document comes with the load, under its address: the first frame then waits for no request
    // through WebKit's network process (about 20 ms at start). Its files, and a reload, still come from
    // the page server; a document that cannot be given so is asked for as usual, whose answer says why.
    static void load_now(View& w) {
        // Marks the page as loaded before trying, so repeated calls from show_now or
        // GtkShell::load_pages start only one load, whichever of the two ways below it takes.
        if (std::exchange(w.loaded, true)) return;
        auto document = w.shell->server->page_document(page_of(w.label));
        if (!document) {
            lg().warn("the page is loaded by its address", log::kv("window", w.label),
                      log::kv("why", document.error()));
            webkit_web_view_load_uri(w.view, w.url.c_str());
            return;
        }
        webkit_web_view_load_html(w.view, document->c_str(), w.url.c_str());
    }

    void show_now(View& w, bool focus) {
        // Starts the load if the page has not had one, which for the widget is often the first
        // time it is shown.
        load_now(w);
        GtkWindow* win = GTK_WINDOW(w.win);
        if (w.label == kWidgetLabel) {
            if (focus) {
                // GTK gives no focus to a window that does not accept it, and build_widget turned
                // that off, so it is turned on before the window is presented.
                gtk_window_set_accept_focus(win, TRUE);
                gtk_widget_show(w.win);
                gtk_window_present_with_time(win, gtk_get_current_event_time());
            } else {
                // Set before the window is shown, because the window manager reads it when the
                // window appears; the widget then comes up without taking the keyboard from the
                // program in use.
                gtk_window_set_focus_on_map(win, FALSE);
                gtk_widget_show(w.win);
            }
            // Asked for again on each showing, as a window manager may forget the state while the
            // window is hidden.
            gtk_window_set_keep_above(win, TRUE);
            return;
        }
        // A minimised window is already visible to GTK, so showing it is not enough to bring it
        // back; it has to be restored first.
        gtk_window_deiconify(win);
        gtk_widget_show(w.win);
        gtk_window_present_with_time(win, gtk_get_current_event_time());
    }

    // ---- tray

    static void on_tray_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Setting a check mark from the program also activates the item; without this test
        // tray_check would report a click that nobody made.
        if (self->tray_updating) return;
        auto* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "mrm-id"));
        if (id && self->events.tray_menu) self->events.tray_menu(id);
    }

    void popup_tray_menu(int x, int y) {
        if (!tray_menu) return;
        GdkWindow* root = gdk_get_default_root_window();
        int scale = std::max(1, gdk_window_get_scale_factor(root));
        // The tray host gives device pixels and GTK counts in scaled units: at scale 2 the point
        // 300, 200 becomes 150, 100. The scale is held to at least 1, so the division is defined.
        GdkRectangle at{x / scale, y / scale, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(tray_menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               nullptr);
    }

    // ---- shortcuts

    void find_lock_masks() {
        // The X server lists which keys act as each of its eight modifiers, and the bits for Num
        // Lock and Scroll Lock can differ between keyboards. Without a map the preset masks stay.
        XModifierKeymap* map = XGetModifierMapping(dpy);
        if (!map) return;
        KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock), scroll = XKeysymToKeycode(dpy, XK_Scroll_Lock);
        unsigned num_mask = 0, scroll_mask = 0;
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k) {
                KeyCode c = map->modifiermap[m * map->max_keypermod + k];
                // Unused places in the map hold 0, which is also the code of a key the keyboard
                // lacks; without this test a missing Scroll Lock would match them.
                if (c == 0) continue;
                // Row m stands for bit m: a Num Lock found in row 4 gives 1 << 4, that is 16,
                // which is Mod2Mask.
                if (c == num) num_mask = 1u << m;
                if (c == scroll) scroll_mask = 1u << m;
            }
        XFreeModifiermap(map);
        lock_masks[0] = LockMask;
        lock_masks[1] = num_mask ? num_mask : Mod2Mask;
        // If both locks share one bit the third mask becomes 0, so that variants() does not list
        // the same combination twice.
        lock_masks[2] = scroll_mask != lock_masks[1] ? scroll_mask : 0;
    }

    std::vector<unsigned> variants(unsigned mods) const {
        // An X grab matches its modifiers exactly, so a shortcut held only as Control would fail
        // while Caps Lock is on. This lists the modifiers with each mix of the locks. For Control,
        // 4, with lock masks 2, 16 and 0, it gives 4, 6, 20 and 22; the four mixes that would use
        // the empty third mask are skipped.
        std::vector<unsigned> out;
        for (unsigned bits = 0; bits < 8; ++bits) {
            unsigned extra = 0;
            bool skip = false;
            for (int i = 0; i < 3; ++i)
                if (bits & (1u << i)) {
                    if (!lock_masks[i]) skip = true;
                    extra |= lock_masks[i];
                }
            if (!skip) out.push_back(mods | extra);
        }
        return out;
    }

    static unsigned x_mods(std::uint8_t mods) {
        // Follows the usual X layout, in which Alt is Mod1 and Super is Mod4.
        unsigned m = 0;
        if (mods & kShift) m |= ShiftMask;
        if (mods & kControl) m |= ControlMask;
        if (mods & kAlt) m |= Mod1Mask;
        if (mods & kSuper) m |= Mod4Mask;
        return m;
    }

    std::expected<void, std::string> grab_now(Shortcut const& s) {
        // Asking again for a shortcut that is already held succeeds without a second grab, so one
        // ungrab_now releases it.
        for (auto const& g : grabs)
            if (g.shortcut == s) return {};
        KeyCode code = XKeysymToKeycode(dpy, s.keysym);
        if (code == 0) return std::unexpected(fmt::format("the key {} is not on this keyboard", s.key));
        ::Window root = DefaultRootWindow(dpy);
        unsigned mods = x_mods(s.mods);
        GdkDisplay* display = gdk_display_get_default();
        // X reports a refused grab later, as an error event that by default ends the program. The
        // trap catches it, and XSync waits until the server has answered all the requests, so the
        // result is known when the trap is popped.
        gdk_x11_display_error_trap_push(display);
        // The asynchronous modes let keyboard and pointer events flow on during the grab instead
        // of freezing until the program releases them.
        for (unsigned v : variants(mods)) XGrabKey(dpy, code, v, root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy, False);
        if (gdk_x11_display_error_trap_pop(display) != 0) {
            // Some of the variants may have been granted before one was refused, so they are all
            // released again; otherwise the shortcut would be held for some lock states only.
            // Errors from releasing a variant are ignored.
            gdk_x11_display_error_trap_push(display);
            for (unsigned v : variants(mods)) XUngrabKey(dpy, code, v, root);
            XSync(dpy, False);
            gdk_x11_display_error_trap_pop_ignored(display);
            return std::unexpected("the key combination is taken by another program");
        }
        // Recorded only after all variants were granted, so key_filter and the destructor see only
        // grabs that are really held.
        grabs.push_back({s, code, mods});
        return {};
    }

    void ungrab_now(Shortcut const& s) {
        for (auto it = grabs.begin(); it != grabs.end(); ++it) {
            if (!(it->shortcut == s)) continue;
            GdkDisplay* display = gdk_display_get_default();
            gdk_x11_display_error_trap_push(display);
            // Releases with the stored key code and modifiers, since the keyboard layout may have
            // changed since the grab. A shortcut that is not held falls through the loop and
            // nothing happens.
            for (unsigned v : variants(it->mods)) XUngrabKey(dpy, it->keycode, v, DefaultRootWindow(dpy));
            XSync(dpy, False);
            gdk_x11_display_error_trap_pop_ignored(display);
            grabs.erase(it);
            return;
        }
    }

    static GdkFilterReturn key_filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* e = static_cast<XEvent*>(xev);
        if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
        // The grabs are on the root window, so their events arrive there; keys typed into the
        // application's own windows belong to GTK and pass on.
        if (e->xkey.window != DefaultRootWindow(self->dpy)) return GDK_FILTER_CONTINUE;
        unsigned locks = self->lock_masks[0] | self->lock_masks[1] | self->lock_masks[2];
        // Removes the lock bits and anything else that is not one of the four modifiers, such as a
        // pressed mouse button: Control with Num Lock arrives as 4 | 16 = 20 and is compared as 4.
        unsigned mods = e->xkey.state & ~locks & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (auto const& g : self->grabs) {
            if (g.keycode != e->xkey.keycode || g.mods != mods) continue;
            // A copy, because the event handler may grab or release shortcuts, which changes the
            // vector that g refers into.
            Shortcut s = g.shortcut;
            if (self->events.shortcut) self->events.shortcut(s, e->type == KeyPress);
            // The event ends here, and leaving the loop at once also matters because g may no
            // longer be valid after the handler.
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server's command callback holds a raw pointer to the Impl, so the server is stopped while
// that object still exists.
GtkShell::~GtkShell() {
    if (impl_ && impl_->server) impl_->server->stop();
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::open(GtkShellOptions options) {
    // Global key grabs and window placement are X11's; under Wayland GTK goes through XWayland.
    gdk_set_allowed_backends("x11");
    // Checked before GTK starts, so that a missing display gives a clear error instead of a failed
    // initialisation.
    char const* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected("no display: DISPLAY is not set");
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(fmt::format("no display: cannot open {}", display));
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::unexpected("no display: not an X11 display");
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->dpy = GDK_DISPLAY_XDISPLAY(gd);
    impl->loop = g_main_loop_new(nullptr, FALSE);
    {
        GlHints hints;
        char const* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        // An empty value or "0" does not force software drawing; other values do.
        hints.forced_software = soft && *soft && std::string_view(soft) != "0";
        std::error_code ec;
        // With the error code a missing /dev/dri gives an empty loop instead of an exception, and
        // render_node stays false.
        for (auto const& e : std::filesystem::directory_iterator("/dev/dri", ec))
            if (e.path().filename().string().starts_with("renderD")) hints.render_node = true;
        int op = 0, ev = 0, er = 0;
        // Only the return value, whether the server has the extension, is used; the three numbers
        // are required by the call.
        hints.dri3 = XQueryExtension(impl->dpy, "DRI3", &op, &ev, &er);
        hints.dri2 = XQueryExtension(impl->dpy, "DRI2", &op, &ev, &er);
        hints.nvidia_glx = XQueryExtension(impl->dpy, "NV-GLX", &op, &ev, &er);
        impl->software_gl = software_gl(hints);
        impl->gl = hints;
    }
    // Drawn by the CPU, the pages never use WebKit's DMA-BUF renderer, whose set-up in this process
    // delays the first page by about 50 ms under Xvfb. Set before the web context and its threads
    // exist; a value the user gave is kept.
    if (impl->software_gl) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Read back instead of derived from software_gl, so that a value the user set is reported as
    // it really applies.
    char const* no_dmabuf = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    impl->dmabuf_renderer = !no_dmabuf || std::string_view(no_dmabuf) == "0";
    // Must stay ahead of the web context below, as the settings reach WebKit's processes through
    // their environment.
    pace_page_collector();
    if (impl->options.web_data_dir) {
        auto base = impl->options.web_data_dir->string();
        auto cache = (*impl->options.web_data_dir / "cache").string();
        WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        impl->context = webkit_web_context_new_with_website_data_manager(dm);
        // The context keeps its own reference to the data manager. Without a data folder the
        // context made below is ephemeral and writes nothing to disk.
        g_object_unref(dm);
    } else {
        impl->context = webkit_web_context_new_ephemeral();
    }
    // Not the document viewer's model: it keeps no loaded resource that no page holds yet, so every
    // module and font a page preloads was dropped and fetched again when the page asked for it.
    // The pages' files come with no-cache and no validators, so the disk cache keeps none of them.
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // Has to come before the first grab, because variants() and key_filter both build on these
    // masks.
    impl->find_lock_masks();
    // The filter gets the Impl's address. Moving the unique_ptr into the GtkShell does not move
    // the object, so the address stays right until the destructor removes the filter.
    gdk_window_add_filter(nullptr, &Impl::key_filter, impl.get());
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

std::expected<void, std::string> GtkShell::serve(rt::Executor ex, ServerConfig config, AssetSet assets,
                                                 InvokeHandler app) {
    // Captures the Impl and not the GtkShell, as the Impl is what the command handler works on and
    // its address is fixed.
    Impl* self = impl_.get();
    auto server =
        ShellServer::start(std::move(ex), std::move(config), std::move(assets), CommandAuthority::murmel(),
                           std::move(app), [self](Call& call) { self->shell_command(call); });
    if (!server) return std::unexpected(server.error());
    impl_->server = std::move(*server);
    // on_decide_policy compares addresses with this port, so it must be set before a page
    // navigates.
    impl_->port = impl_->server->port();
    return {};
}

// Valid only after serve has succeeded, because it dereferences the server pointer without a test.
// The same holds for page_url.
ShellServer& GtkShell::server() {
    return *impl_->server;
}

std::string GtkShell::page_url(std::string_view label) const {
    return impl_->server->origin() + std::string(page_of(label));
}

// Replaces the whole set of callbacks without a lock, while the handlers read it on the main
// thread; set it before the windows are built.
void GtkShell::set_events(ShellEvents events) {
    impl_->events = std::move(events);
}

std::expected<void, std::string> GtkShell::build_main() {
    // Logged here: the log is not open yet when the shell is.
    lg().info("web view drawing", log::kv("software", impl_->software_gl),
              log::kv("render_node", impl_->gl.render_node), log::kv("dri3", impl_->gl.dri3),
              log::kv("dri2", impl_->gl.dri2), log::kv("dmabuf_renderer", impl_->dmabuf_renderer));
    impl_->load_main_state();  // here too: what became of a damaged file is logged
    auto w = impl_->make_window(kMainLabel, kPageColour, false, true);
    if (!w) return std::unexpected(w.error());
    // The window is not shown here. Its page loads already, as make_window was given load true,
    // and show() brings the window up later.
    GtkWindow* win = GTK_WINDOW((*w)->win);
    GdkGeometry hints{};
    hints.min_width = 900;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    auto const& s = impl_->main_state;
    gtk_window_set_default_size(win, s.known ? s.w : 1180, s.known ? s.h : 740);
    // A stored position is used as it stands; only a first run, or one whose file could not be
    // used, starts in the centre.
    if (s.known)
        gtk_window_move(win, s.x, s.y);
    else
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    return {};
}

// Creates the widget without loading or showing it. It is a borderless utility window that stays
// on top, is missing from the taskbar and pager, and takes no focus until show() asks for it. Like
// build_main, it works on GTK directly and must run on the main thread.
std::expected<void, std::string> GtkShell::build_widget(types::ui::WidgetMode mode) {
    auto w = impl_->make_window(kWidgetLabel, kPageColour, true, false);
    if (!w) return std::unexpected(w.error());
    GtkWindow* win = GTK_WINDOW((*w)->win);
    auto size = types::ui::widget_size(mode);
    gtk_window_set_default_size(win, static_cast<int>(size.width), static_cast<int>(size.height));
    // A tiny minimum for the view lets the window shrink to the smallest mode; place() sets the
    // real size.
    gtk_widget_set_size_request(GTK_WIDGET((*w)->view), 1, 1);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    // Connected only for the widget: the loss of focus and a change of scale matter to it and not
    // to the main window.
    g_signal_connect((*w)->win, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), *w);
    g_signal_connect((*w)->win, "notify::scale-factor", G_CALLBACK(&Impl::on_scale_changed), *w);
    return {};
}

namespace {
// The shortcut text beside a menu entry's label; none for a text without a modifier.
void show_accel(GtkWidget* mi, std::string_view accel) {
    // GTK builds a menu item with a label around an accelerator label, which can show a key text
    // at its side. This only draws the text and binds no key; the shortcut itself works through
    // grab().
    auto* label = gtk_bin_get_child(GTK_BIN(mi));
    if (!label || !GTK_IS_ACCEL_LABEL(label)) return;
    auto acc = parse_accelerator(accel);
    if (!acc || !acc->mods) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType{});
        return;
    }
    GdkModifierType m{};
    if (acc->mods & kShift) m = GdkModifierType(m | GDK_SHIFT_MASK);
    if (acc->mods & kControl) m = GdkModifierType(m | GDK_CONTROL_MASK);
    if (acc->mods & kAlt) m = GdkModifierType(m | GDK_MOD1_MASK);
    if (acc->mods & kSuper) m = GdkModifierType(m | GDK_SUPER_MASK);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), acc->keysym, m);
}
}  // namespace

// Builds the GTK menu and the status item from the same list. The host normally draws the menu
// itself from the status item's copy, and the GTK menu is for hosts that ask the program to show
// one. Both report the same ids through events.tray_menu. A second call is refused.
std::expected<void, std::string> GtkShell::build_tray(std::vector<TrayItem> items, std::uint8_t look,
                                                      std::string const& tooltip) {
    if (impl_->tray) return std::unexpected("the tray icon is built already");
    GtkWidget* menu = gtk_menu_new();
    // A new widget has only a floating reference; sinking it makes the shell the owner, so the
    // menu lives on without a parent.
    g_object_ref_sink(menu);
    for (auto const& it : items) {
        GtkWidget* mi = nullptr;
        if (it.kind == TrayItem::Kind::Separator) {
            mi = gtk_separator_menu_item_new();
        } else if (it.kind == TrayItem::Kind::Check) {
            mi = gtk_check_menu_item_new_with_label(it.label.c_str());
            // Set before the signal is connected, so the initial mark is not reported as a click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), it.checked);
        } else {
            mi = gtk_menu_item_new_with_label(it.label.c_str());
        }
        if (it.kind != TrayItem::Kind::Separator) {
            gtk_widget_set_sensitive(mi, it.enabled);
            // The item owns this copy of the id and frees it with g_free, so on_tray_item can read
            // it after the list given here is gone.
            g_object_set_data_full(G_OBJECT(mi), "mrm-id", g_strdup(it.id.c_str()), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(&Impl::on_tray_item), impl_.get());
            show_accel(mi, it.accel);
            impl_->tray_items[it.id] = mi;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        gtk_widget_show(mi);
    }
    Impl* self = impl_.get();
    sni::Handlers on;
    on.click = [self] {
        if (self->events.tray_click) self->events.tray_click();
    };
    on.double_click = [self] {
        if (self->events.tray_double_click) self->events.tray_double_click();
    };
    on.context_menu = [self](int x, int y) { self->popup_tray_menu(x, y); };
    on.menu = [self](std::string_view id) {
        if (self->events.tray_menu) self->events.tray_menu(id);
    };
    auto item = sni::StatusItem::start(items, look, tooltip, std::move(on));
    if (!item) {
        // Undoes what was built when no status item can be started. The map is cleared too, since
        // its pointers lead to widgets that have just been destroyed; a later call may then try
        // again.
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        impl_->tray_items.clear();
        return std::unexpected(item.error());
    }
    impl_->tray = std::move(*item);
    impl_->tray_menu = menu;
    return {};
}

// Can be called from any thread. The label is copied, because the view it comes from may be gone
// when the queued function runs, and an unknown label is ignored at that point.
void GtkShell::show(std::string_view label, bool focus) {
    impl_->post([s = impl_.get(), label = std::string(label), focus] {
        if (auto* w = s->find(label)) s->show_now(*w, focus);
    });
}

// Loads the pages that have not been loaded, such as the widget's, so that they are ready before
// their first showing.
void GtkShell::load_pages() {
    impl_->post([s = impl_.get()] {
        for (auto& [label, w] : s->windows) Impl::load_now(*w);
    });
}

void GtkShell::hide(std::string_view label) {
    impl_->post([s = impl_.get(), label = std::string(label)] {
        if (auto* w = s->find(label)) gtk_widget_hide(w->win);
    });
}

void GtkShell::minimize(std::string_view label) {
    impl_->post([s = impl_.get(), label = std::string(label)] {
        if (auto* w = s->find(label)) gtk_window_iconify(GTK_WINDOW(w->win));
    });
}

// Moves and sizes a window in one queued step. The cover is raised before the resize is asked for,
// so that no frame of the old size shows in the new area.
void GtkShell::place(std::string_view label, geo::Rect r) {
    impl_->post([s = impl_.get(), label = std::string(label), r] {
        auto* w = s->find(label);
        if (!w) return;
        GtkWindow* win = GTK_WINDOW(w->win);
        gtk_window_move(win, r.x, r.y);
        int cw = 0, ch = 0;
        gtk_window_get_size(win, &cw, &ch);
        // A pure move keeps the painted picture, so only a change of size needs the cover.
        if (cw != static_cast<int>(r.w) || ch != static_cast<int>(r.h))
            Impl::cover_until_painted(w, static_cast<int>(r.w), static_cast<int>(r.h));
        // Not resizable by the user, but the program sets each mode's size.
        gtk_window_set_resizable(win, TRUE);
        // GTK gives a window that cannot be resized the size its content requests, so the request
        // must change along with the resize, or the window would fall back to its old size.
        gtk_widget_set_size_request(w->win, static_cast<int>(r.w), static_cast<int>(r.h));
        gtk_window_resize(win, static_cast<int>(r.w), static_cast<int>(r.h));
        gtk_window_set_resizable(win, FALSE);
        gtk_window_set_keep_above(win, TRUE);
    });
}

// Sets both hints together: one is whether the window can take the focus at all, the other whether
// it takes it on appearing.
void GtkShell::set_no_activate(std::string_view label, bool no_activate) {
    impl_->post([s = impl_.get(), label = std::string(label), no_activate] {
        if (auto* w = s->find(label)) {
            gtk_window_set_accept_focus(GTK_WINDOW(w->win), !no_activate);
            gtk_window_set_focus_on_map(GTK_WINDOW(w->win), !no_activate);
        }
    });
}

void GtkShell::tray_icon(std::uint8_t look) {
    impl_->post([s = impl_.get(), look] {
        if (s->tray) s->tray->set_icon(look);
    });
}

void GtkShell::tray_tooltip(std::string const& text) {
    impl_->post([s = impl_.get(), text] {
        if (s->tray) s->tray->set_tooltip(text);
    });
}

// The text exists twice, in the status item that the host draws and in the GTK menu, so both are
// changed; an id missing from the GTK menu is skipped.
void GtkShell::tray_label(std::string const& id, std::string const& text) {
    impl_->post([s = impl_.get(), id, text] {
        if (s->tray) s->tray->set_label(id, text);
        if (auto it = s->tray_items.find(id); it != s->tray_items.end())
            gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    });
}

// Only the text beside the entry changes; the key itself is held through grab().
void GtkShell::tray_accel(std::string const& id, std::string const& accel) {
    impl_->post([s = impl_.get(), id, accel] {
        if (s->tray) s->tray->set_shortcut(id, accel);
        if (auto it = s->tray_items.find(id); it != s->tray_items.end()) show_accel(it->second, accel);
    });
}

void GtkShell::tray_check(std::string const& id, bool checked) {
    impl_->post([s = impl_.get(), id, checked] {
        if (s->tray) s->tray->set_checked(id, checked);
        auto it = s->tray_items.find(id);
        // An entry that is not a check item has no mark in the GTK menu, and casting it would be
        // wrong, so it is left alone.
        if (it == s->tray_items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
        s->tray_updating = true;  // setting the mark activates the item
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
        s->tray_updating = false;
    });
}

void GtkShell::tray_enable(std::string const& id, bool enabled) {
    impl_->post([s = impl_.get(), id, enabled] {
        if (s->tray) s->tray->set_enabled(id, enabled);
        if (auto it = s->tray_items.find(id); it != s->tray_items.end())
            gtk_widget_set_sensitive(it->second, enabled);
    });
}

// Waits for the main thread, and gives false when the shell is closing as well as when there is no
// tray.
bool GtkShell::tray_registered() {
    return impl_->sync<bool>([s = impl_.get()] { return s->tray && s->tray->registered(); }, false);
}

bool GtkShell::is_visible(std::string_view label) {
    return impl_->sync<bool>(
        [s = impl_.get(), label = std::string(label)] {
            auto* w = s->find(label);
            return w && gtk_widget_get_visible(w->win);
        },
        false);
}

namespace {
MonitorInfo info_of(GdkMonitor* m) {
    GdkRectangle wa{};
    gdk_monitor_get_workarea(m, &wa);
    MonitorInfo out;
    // GDK gives the work area in its own scaled units, as it does window positions, so the scale
    // is 1 here and geo adds no second scaling. A negative size becomes 0 before the cast to
    // unsigned, which would turn -1 into a huge number.
    out.area = geo::WorkArea{wa.x, wa.y, static_cast<std::uint32_t>(std::max(0, wa.width)),
                             static_cast<std::uint32_t>(std::max(0, wa.height)), 1.0};
    if (char const* model = gdk_monitor_get_model(m)) out.name = model;
    return out;
}
}  // namespace

std::optional<WindowGeometry> GtkShell::geometry(std::string_view label) {
    return impl_->sync<std::optional<WindowGeometry>>(
        [s = impl_.get(), label = std::string(label)]() -> std::optional<WindowGeometry> {
            auto* w = s->find(label);
            if (!w) return std::nullopt;
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(GTK_WINDOW(w->win), &x, &y);
            gtk_window_get_size(GTK_WINDOW(w->win), &width, &height);
            GdkDisplay* d = gtk_widget_get_display(w->win);
            GdkMonitor* m = nullptr;
            // A window that was not realised yet has no GDK window and so no monitor of its own.
            // The primary monitor is used then, or else the first one; without any monitor there
            // is no geometry.
            if (GdkWindow* gw = gtk_widget_get_window(w->win)) m = gdk_display_get_monitor_at_window(d, gw);
            if (!m) m = gdk_display_get_primary_monitor(d);
            if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
            if (!m) return std::nullopt;
            return WindowGeometry{{x, y, static_cast<std::uint32_t>(std::max(0, width)),
                                   static_cast<std::uint32_t>(std::max(0, height))},
                                  info_of(m)};
        },
        std::nullopt);
}

Monitors GtkShell::monitors() {
    return impl_->sync<Monitors>(
        [] {
            Monitors out;
            GdkDisplay* d = gdk_display_get_default();
            GdkMonitor* primary = gdk_display_get_primary_monitor(d);
            for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
                GdkMonitor* m = gdk_display_get_monitor(d, i);
                // The size of the list before the push is the index this monitor will get. Without
                // a primary monitor none matches and out.primary keeps its default.
                if (m == primary) out.primary = out.list.size();
                out.list.push_back(info_of(m));
            }
            return out;
        },
        Monitors{});
}

// Waits for the result, because the caller must learn whether another program holds the keys.
// After closing the answer is an error, not a silent success.
std::expected<void, std::string> GtkShell::grab(Shortcut const& shortcut) {
    return impl_->sync<std::expected<void, std::string>>(
        [s = impl_.get(), shortcut] { return s->grab_now(shortcut); },
        std::unexpected(std::string("the shell has ended")));
}

// Also waits, so the keys are free again when it returns and the caller may grab others; the bool
// is there only because sync needs a value type.
void GtkShell::ungrab(Shortcut const& shortcut) {
    (void)impl_->sync<bool>(
        [s = impl_.get(), shortcut] {
            s->ungrab_now(shortcut);
            return true;
        },
        false);
}

std::string GtkShell::current_url(std::string_view label) {
    return impl_->sync<std::string>(
        [s = impl_.get(), label = std::string(label)] {
            auto* w = s->find(label);
            // WebKit gives null before the first load, which becomes an empty text, the same
            // answer as for an unknown window.
            char const* u = w ? webkit_web_view_get_uri(w->view) : nullptr;
            return std::string(u ? u : "");
        },
        std::string());
}

// Neither the script's result nor its failure comes back, since no callback is given.
void GtkShell::run_script(std::string_view label, std::string const& js) {
    impl_->post([s = impl_.get(), label = std::string(label), js] {
        if (auto* w = s->find(label))
            webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

// Takes a picture of the visible part of a page and writes it as PNG, all on the main thread,
// where done is called as well. If the shell is already closing, post drops the work and done is
// not called.
void GtkShell::save_snapshot(std::string_view label, std::filesystem::path const& png,
                             std::function<void(std::expected<void, std::string>)> done) {
    impl_->post([s = impl_.get(), label = std::string(label), png, done = std::move(done)]() mutable {
        auto* w = s->find(label);
        if (!w) return done(std::unexpected("window missing"));
        struct Job {
            std::filesystem::path png;
            std::function<void(std::expected<void, std::string>)> done;
        };
        // Carries the path and the callback over WebKit's asynchronous call; the callback below
        // takes ownership again and frees it on each way out.
        auto* job = new Job{png, std::move(done)};
        webkit_web_view_get_snapshot(
            w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Job> j(static_cast<Job*>(data));
                GError* err = nullptr;
                cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (!surf) {
                    std::string msg = err ? err->message : "no picture";
                    g_clear_error(&err);
                    return j->done(std::unexpected(msg));
                }
                std::error_code ec;
                // The error is not looked at, because writing the picture fails with its own
                // status if the folder is missing.
                std::filesystem::create_directories(j->png.parent_path(), ec);
                auto st = cairo_surface_write_to_png(surf, j->png.c_str());
                cairo_surface_destroy(surf);
                if (st != CAIRO_STATUS_SUCCESS) return j->done(std::unexpected(cairo_status_to_string(st)));
                j->done({});
            },
            job);
    });
}

void GtkShell::run() {
    // A quit asked for before the loop starts would otherwise depend on a queued call alone; with
    // the flag the loop is not entered.
    if (!impl_->quit_asked.load()) g_main_loop_run(impl_->loop);
    // Set as soon as the loop has ended, so threads waiting in sync() give up within about 200 ms
    // instead of waiting for work that will not run.
    impl_->closing.store(true);
    // Saved once at the end, from the last place that on_configure noted.
    impl_->save_main_state();
}

void GtkShell::quit() {
    // Set before the loop is told to stop, so run() sees it even when it has not started yet. The
    // stop itself has a lower priority than the calls from post(), so work queued before it goes
    // first.
    impl_->quit_asked.store(true);
    // The loop is held by the queued call: it may run after the shell is gone.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(impl_->loop),
        +[](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

// Only sets the flag: new posts are dropped and waiting threads get their fallback, while the loop
// goes on until quit() is called.
void GtkShell::close() {
    impl_->closing.store(true);
}

// Safe to call from the main thread too, where the function is still queued and runs after the
// current handler returns.
void GtkShell::post(std::function<void()> fn) {
    impl_->post(std::move(fn));
}

bool GtkShell::on_main_thread() const {
    return impl_->is_main();
}

}  // namespace mrm::shell
