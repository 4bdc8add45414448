// The application's 47 commands as the pages invoke them, in registration order: their names,
// the module that implements each, and the payload keys each reads. The shell supplies the
// calling window itself; nothing in a payload names it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace mrm::shell {

struct CommandInfo {
    std::string_view name;
    std::string_view module;
    std::array<std::string_view, 3> keys{};  // payload keys, empty ones unused
    std::string_view doc;
};

// The table, in registration order.
/// How many there are: the dispatcher's table has one handler for each.
inline constexpr std::size_t kAppCommandCount = 47;

std::span<CommandInfo const> app_commands();
// By exact, case-sensitive name; none for anything else.
std::optional<std::size_t> find_app_command(std::string_view name);

// The application commands the widget window may invoke.
inline constexpr std::array<std::string_view, 9> kWidgetCommands = {
    "answer_permission", "cancel_turn",   "get_snapshot", "set_mute",      "set_widget_mode",
    "show_main",         "stop_speaking", "ui_subscribe", "ui_visibility",
};

}  // namespace mrm::shell
