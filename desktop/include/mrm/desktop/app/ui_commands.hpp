// The window commands on the shell's dispatcher and the error record every command answers with.
// The rest of the application's commands are the program's own (src/app/commands.hpp).
#pragma once

#include <mrm/desktop/cmd_error.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/shell/dispatch.hpp>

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
    // Shows the widget without taking the focus (a hidden one too).
    std::function<void()> show_widget;
};

struct UiCommandDeps {
    std::shared_ptr<Hub> hub;
    WindowControl windows;
};

// ui_subscribe, ui_visibility, get_snapshot, ui_ready, show_main.
void register_ui_commands(shell::Dispatcher& d, UiCommandDeps deps);

}  // namespace mrm::desktop::app
