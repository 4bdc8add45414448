#include <mrm/shell/commands.hpp>
#include <mrm/shell/dispatch.hpp>

#include <mrm/log/logging.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace mrm::shell {

std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::string missing_key(std::string_view cmd, std::string_view key) {
    return invalid_args(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
}

struct Dispatcher::Table {
    std::array<Handler, 45> handlers;
};

Dispatcher::Dispatcher(rt::Executor ex) : ex_(std::move(ex)), table_(std::make_shared<Table>()) {}

void Dispatcher::add(std::string_view name, Handler handler) {
    auto i = find_app_command(name);
    if (!i) log::panic(fmt::format("no application command is named {}", name));
    table_->handlers[*i] = std::move(handler);
}

bool Dispatcher::handle(Call& call) const {
    auto i = find_app_command(call.cmd);
    if (!i || !table_->handlers[*i]) return false;
    rt::spawn(ex_, table_->handlers[*i](std::move(call)));
    return true;
}

InvokeHandler Dispatcher::invoke_handler() const {
    return [self = *this](Call& call) { return self.handle(call); };
}

std::vector<std::string_view> Dispatcher::missing() const {
    std::vector<std::string_view> out;
    auto cmds = app_commands();
    for (std::size_t i = 0; i < cmds.size(); ++i)
        if (!table_->handlers[i]) out.push_back(cmds[i].name);
    return out;
}

}  // namespace mrm::shell
