// The program's windows on the windowed shell: the main window, the floating widget with its
// placement, the tray icon and menu, and the global shortcuts with the intents they start.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/gtk_shell.hpp>
#include "app/commands.hpp"
#include "app/widget_placement.hpp"
#include "settings/actor.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mrm::desktop::app {

struct WindowsConfig {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<Hub> hub;
    settings::SettingsHandle settings;
    session::SessionHandle session;
    std::filesystem::path widget_file;
    WidgetPlacement placement;
    settings::FileTrouble placement_trouble{};  // a held file is never saved over
    bool background = false;
    std::string build_label;  // "Version 0.1.7 · build abc1234"
    std::function<void()> quit;
    // How long a widget that a session brought up shows that session's end before it leaves.
    std::chrono::milliseconds widget_linger{4000};
    // When main began, for the first paint's figure in the log.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

enum class ShortcutAction : std::uint8_t { ToggleWidget, ToggleMode, MuteMic };

class DesktopWindows : public std::enable_shared_from_this<DesktopWindows> {
  public:
    // On the main thread: both windows (the widget placed), the tray and the shortcuts; shows
    // the main window unless started in the background and the widget when it was visible.
    static std::expected<std::shared_ptr<DesktopWindows>, std::string> start(shell::GtkShell& shell,
                                                                             WindowsConfig config);
    ~DesktopWindows();

    void show_main();
    void on_ui_ready();
    // The user's widget (tray, shortcut, the main page): it stays until the user hides it.
    void show_widget(bool focus);
    // A session's widget (its start, a Kiro IDE chat followed): it leaves a short while after that
    // session ends. A widget already shown stays whoever's it is.
    void show_widget_for_session();
    void hide_widget();
    // "widget window missing", "widget geometry unavailable".
    std::expected<types::ui::WidgetMode, std::string> set_widget_mode(types::ui::WidgetMode mode);
    // Writes widget.json with `visible` = shown now by the user's choice (also the exit path's
    // save): a widget only a session brought up does not come back at the next start.
    void save_placement();

    // The texts that could not be registered.
    std::vector<std::string> register_all(types::settings::ShortcutSettings const& texts);
    // A tray menu item was clicked (the shell calls it on its loop).
    void on_tray_menu(std::string_view id);

    struct State;

  private:
    DesktopWindows(shell::GtkShell& shell, WindowsConfig config);
    void wire_events();
    void build_tray();
    void update_tray(TrayStatus const& status);
    void sync_widget_item();
    // Watches the connection: a session that starts shows the widget (widget.showOnConnect), and
    // the widget it brought up leaves once it has ended.
    void follow_connections();
    void on_session_started();
    void on_session_ended();
    void show(bool focus, bool for_session);
    void on_main_painted();
    std::int64_t ms_since_start() const;
    void on_shortcut(shell::Shortcut const& shortcut, bool pressed);
    void on_widget_moved();
    void settle_widget();
    void apply_geometry(shell::geo::Rect rect);
    void spawn_intent(std::string name, std::function<rt::Task<std::expected<void, CmdError>>()> op);

    shell::GtkShell& shell_;
    WindowsConfig cfg_;
    std::unique_ptr<State> st_;
};

// The window commands' side of the shell, bound once the windows exist.
class WindowsSlot {
  public:
    void set(std::shared_ptr<DesktopWindows> w);
    [[nodiscard]] std::shared_ptr<DesktopWindows> get() const;
    [[nodiscard]] WindowControl control(std::shared_ptr<WindowsSlot> self) const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<DesktopWindows> w_;
};

// The placement's anchor for the geometry, and the placement a settled anchor gives.
shell::geo::Anchor anchor_of(WidgetPlacement const& p);
void apply_anchor(WidgetPlacement& p, shell::geo::Anchor const& a);
// "Push-to-talk (hold F9)": the configured key's label, "Right Alt" when none is set.
std::string ptt_menu_label(std::optional<std::string> const& ptt_key);
// The stored push-to-talk key's label ("Right Ctrl", "Mouse 4 (Back)"); "Right Alt" when none is set.
std::string ptt_key_label(std::optional<std::string_view> ptt_key);
// The tray menu, in order.
std::vector<shell::TrayItem> tray_menu(std::string const& ptt_label,
                                       types::settings::ShortcutSettings const& keys,
                                       std::string const& build_label);

}  // namespace mrm::desktop::app
