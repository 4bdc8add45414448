// The application's command handlers, registered on the shell's dispatcher. Each reads its
// arguments by key, does its work through the hub and the actor handles, and answers with its
// result or the application's error record.
#pragma once

#include <mrm/desktop/cmd_error.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/settings_actor.hpp>
#include <mrm/shell/dispatch.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mrm::desktop::app {

// The error kinds of the pages' error record: the one every command answers with.
using ErrKind = CmdErrorKind;
// {"kind": "...", "message": "..."}
std::string error_json(ErrKind kind, std::string_view message);
inline void answer_error(shell::Reply& reply, ErrKind kind, std::string_view message) {
    reply.err(error_json(kind, message));
}

// What the window commands act on; the shell's windows implement it, the headless shell has none.
struct WindowControl {
    // The main page painted for the first time: show the main window unless started hidden.
    std::function<void()> main_ready;
    std::function<void()> show_main;
    // The widget's new mode, or why it could not change ("widget window missing", …).
    std::function<std::expected<types::ui::WidgetMode, std::string>(types::ui::WidgetMode)> set_widget_mode;
};

struct UiCommandDeps {
    std::shared_ptr<Hub> hub;
    WindowControl windows;
};

// ui_subscribe, ui_visibility, get_snapshot, ui_ready, show_main.
void register_ui_commands(shell::Dispatcher& d, UiCommandDeps deps);
// settings_get, settings_set.
void register_settings_commands(shell::Dispatcher& d, settings::SettingsHandle settings);

}  // namespace mrm::desktop::app

namespace mrm::desktop::app {

struct Actors;

struct AppCommandDeps {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<Actors> actors;
    rt::Runtime const* runtime = nullptr;
    std::string version;
    WindowControl windows;
};
// app_info, list_recent_sessions, set_mode, set_widget_mode, autostart_set, path_register,
// path_unregister; every other command answers that its part of the
// program is not available yet.
void register_app_commands(shell::Dispatcher& d, AppCommandDeps deps);

}  // namespace mrm::desktop::app

#include <mrm/desktop/app/recents.hpp>
#include <mrm/desktop/session/session.hpp>

namespace mrm::desktop::app {

struct SessionCommandDeps {
    std::shared_ptr<Hub> hub;
    session::SessionHandle session;
    settings::SettingsHandle settings;
};
// The commands the session actor carries out: send_text, composer_focus, set_mode, set_mute,
// stop_speaking, cancel_turn, answer_permission, connect, attach, set_agent_config, disconnect,
// restart_agent. Their arguments are checked first; the actor's errors come back unchanged.
void register_session_commands(shell::Dispatcher& d, SessionCommandDeps deps);

// "text is empty", "text is longer than 2097152 bytes (2 MB limit)"; the trimmed text otherwise.
std::expected<std::string, std::string> validate_prompt(std::string_view text);
// 1 to 256 bytes without control characters, else "bad {what}".
std::expected<void, std::string> validate_id(std::string_view value, std::string_view what);

}  // namespace mrm::desktop::app
