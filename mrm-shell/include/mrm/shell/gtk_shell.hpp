// The desktop shell with windows: GTK3 + WebKit2GTK on X11, the tray icon (our own
// StatusNotifierItem on the session bus) and global shortcuts (X11 key grabs). GTK lives on the thread
// that opened the shell (the main thread) and runs its loop there; the operations below that say
// "any thread" are carried over to it, the queries wait for it.
//
// Every web view loads only our loopback origin. A navigation elsewhere is refused; a link the
// user follows to an http, https or mailto address opens in the desktop's own handler; a page
// never gets a new window or a permission; the token script runs only in our origin's documents.
#pragma once

#include <mrm/rt/runtime.hpp>
#include <mrm/shell/geo.hpp>
#include <mrm/shell/server.hpp>
#include <mrm/shell/shortcut.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::shell {

// A monitor in the shell's coordinate space (GDK's: the scale is already applied, so 1.0).
struct MonitorInfo {
    geo::WorkArea area;
    std::optional<std::string> name;
};
struct Monitors {
    std::vector<MonitorInfo> list;
    std::optional<std::size_t> primary;
};
struct WindowGeometry {
    geo::Rect outer;
    MonitorInfo monitor;  // the window's monitor, else the primary one
};

enum class LoadPhase : std::uint8_t { Started, Finished };

// Called on the main thread.
struct ShellEvents {
    std::function<void(std::string_view label, LoadPhase phase, std::string const& url)> page_load;
    // The loaded page's first frames are drawn, with its fonts (before the app's own first screen).
    std::function<void(std::string_view label)> first_paint;
    // The window's close button or "plugin:window|close"; the window stays until told.
    std::function<void(std::string_view label)> close_requested;
    std::function<void()> widget_moved;
    std::function<void()> widget_focus_lost;
    // The widget's monitor changed its scale factor (GTK keeps the window's logical size).
    std::function<void()> widget_scale_changed;
    std::function<void(Shortcut const& shortcut, bool pressed)> shortcut;
    std::function<void(std::string_view id)> tray_menu;
    // A left click on the tray icon; a double click calls tray_double_click between its two clicks.
    std::function<void()> tray_click;
    std::function<void()> tray_double_click;
    std::function<void(std::string_view label, std::string const& url)> navigation_denied;
};

struct TrayItem {
    enum class Kind : std::uint8_t { Item, Check, Separator };
    std::string id;
    std::string label;
    Kind kind = Kind::Item;
    bool enabled = true;
    bool checked = false;
    std::string accel;  // shortcut text shown beside the label ("Ctrl+Shift+M"), may be empty
};

struct GtkShellOptions {
    // Where the web views keep their storage (the pages' local storage); none: in memory only.
    std::optional<std::filesystem::path> web_data_dir;
    // Unused: the tray sends its pixels over the bus. Kept until its callers drop it.
    std::filesystem::path icon_dir;
    // The main window's size and place between runs; none: not remembered.
    std::optional<std::filesystem::path> window_state_file;
};

class GtkShell {
  public:
    // Opens the X11 display. "no display: …" when there is none.
    static std::expected<std::unique_ptr<GtkShell>, std::string> open(GtkShellOptions options);
    ~GtkShell();
    GtkShell(GtkShell const&) = delete;
    GtkShell& operator=(GtkShell const&) = delete;

    // Starts the page server with this shell's window commands ("plugin:window|…", the link
    // opener, the folder chooser, the page logger).
    std::expected<void, std::string> serve(rt::Executor ex, ServerConfig config, AssetSet assets,
                                           InvokeHandler app);
    [[nodiscard]] ShellServer& server();
    [[nodiscard]] std::string page_url(std::string_view label) const;
    void set_events(ShellEvents events);

    // Main thread. Both windows start hidden; the main page loads at once, the widget's when the
    // widget is first shown or at load_pages(), so that a hidden widget's page does not compete
    // with the main page's first paint. The tray: "no session bus: …"; without a
    // StatusNotifierWatcher on the bus it is absent (logged) until one appears.
    std::expected<void, std::string> build_main();
    std::expected<void, std::string> build_widget(types::ui::WidgetMode mode);
    std::expected<void, std::string> build_tray(std::vector<TrayItem> items, std::uint8_t look,
                                                std::string const& tooltip);

    // Any thread.
    void show(std::string_view label, bool focus);  // the widget: without taking the focus unless asked
    void load_pages();                              // the pages not loaded yet
    void hide(std::string_view label);
    void minimize(std::string_view label);  // iconified: out of the way, still in the window list
    void place(std::string_view label, geo::Rect rect);
    void set_no_activate(std::string_view label, bool no_activate);
    void tray_icon(std::uint8_t look);
    void tray_tooltip(std::string const& text);
    void tray_label(std::string const& id, std::string const& text);
    void tray_accel(std::string const& id, std::string const& accel);  // as TrayItem::accel; "" for none
    void tray_check(std::string const& id, bool checked);
    void tray_enable(std::string const& id, bool enabled);

    // Any thread; waits for the main thread.
    [[nodiscard]] bool is_visible(std::string_view label);
    // Some panel's StatusNotifierWatcher has taken the tray icon.
    [[nodiscard]] bool tray_registered();
    [[nodiscard]] std::optional<WindowGeometry> geometry(std::string_view label);
    [[nodiscard]] Monitors monitors();
    // Grabs the keys with every lock-key variant. "the key combination is taken by another
    // program", "the key {key} is not on this keyboard".
    std::expected<void, std::string> grab(Shortcut const& shortcut);
    void ungrab(Shortcut const& shortcut);

    // For tests and diagnostics: the page's address, a script in the page, a picture of the page.
    [[nodiscard]] std::string current_url(std::string_view label);
    void run_script(std::string_view label, std::string const& js);
    void save_snapshot(std::string_view label, std::filesystem::path const& png,
                       std::function<void(std::expected<void, std::string>)> done);

    // The main loop, on the main thread, until quit(). quit() from any thread.
    void run();
    void quit();
    // What run() does once its loop has ended, for an owner that pumps the loop itself: later
    // calls from other threads are dropped and the waiting ones give their fallback, so threads
    // can be joined without the loop turning. The destructor does it too.
    void close();
    void post(std::function<void()> fn);
    [[nodiscard]] bool on_main_thread() const;

    struct Impl;

  private:
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Our own origin: http, host 127.0.0.1, the server's port (path, query, fragment not looked at).
bool is_app_origin(std::string_view url, std::uint16_t port);
// Addresses a followed link may open outside: http, https, mailto.
bool opens_outside(std::string_view url);

// Whether a page whose web process ended is loaded again: yes, unless it already ended
// `kPageRevivals` times within the last `kPageRevivalWindow` (a page that takes its process down as
// it loads would otherwise reload forever). `ended` holds the times of earlier ends (this one added,
// older ones dropped).
inline constexpr int kPageRevivals = 3;
inline constexpr std::chrono::seconds kPageRevivalWindow{60};
bool revive_page(std::deque<std::chrono::steady_clock::time_point>& ended,
                 std::chrono::steady_clock::time_point now);

// What decides whether Mesa would draw GL with the CPU here: asked for (LIBGL_ALWAYS_SOFTWARE), no
// render node, or an X server without direct rendering (Xvfb, a remote display). NVIDIA's own GLX
// has neither DRI extension and still draws on the card.
struct GlHints {
    bool forced_software = false;
    bool render_node = false;
    bool dri3 = false;
    bool dri2 = false;
    bool nvidia_glx = false;
};
bool software_gl(GlHints const& hints);

// JavaScriptCore options for the pages' collector. The web processes read them from the environment
// they inherit from this one, so they are set here before the first web view; a value already in
// the environment (the user's) is kept.
struct EnvSetting {
    char const* name;
    char const* value;
};
std::span<EnvSetting const> page_collector_settings();
void pace_page_collector();

}  // namespace mrm::shell
