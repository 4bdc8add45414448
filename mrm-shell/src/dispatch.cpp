/*
 * Maps command names to handler coroutines and starts them. handle() finds the handler through
 * find_app_command; a call without a connection is spawned at once, while a page's call waits for
 * its turn in PageConnection::run_call and reports its end through call_ended. Copies of a
 * Dispatcher share one handler table, which each running page call also keeps alive.
 */
#include "connection.hpp"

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

// For "audio_select" without "id" the text ends in "command audio_select missing required key id",
// after the prefix from invalid_args.
std::string missing_key(std::string_view cmd, std::string_view key) {
    return invalid_args(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
}

struct Dispatcher::Table {
    std::array<Handler, kAppCommandCount> handlers;
};

Dispatcher::Dispatcher(rt::Executor ex) : ex_(std::move(ex)), table_(std::make_shared<Table>()) {}

// An unknown name stops the program instead of leaving a handler that no call could reach. Adding
// a name twice keeps the later handler.
void Dispatcher::add(std::string_view name, Handler handler) {
    auto i = find_app_command(name);
    if (!i) log::panic(fmt::format("no application command is named {}", name));
    table_->handlers[*i] = std::move(handler);
}

namespace {

// `keep` holds the table that holds the handler for as long as the call runs.
rt::Task<void> run_then_free(std::shared_ptr<void const> keep, Dispatcher::Handler const* handler, Call call,
                             std::shared_ptr<PageConnection> conn) {
    // The destructor gives the place back however the call ends, by return or by exception.
    // Without it the page's count would stay up and its waiting calls would not start.
    struct Ended {
        std::shared_ptr<PageConnection> conn;
        ~Ended() { conn->call_ended(); }
    } ended{std::move(conn)};
    co_await (*handler)(std::move(call));
    (void)keep;
}

}  // namespace

bool Dispatcher::handle(Call& call) const {
    auto i = find_app_command(call.cmd);
    if (!i || !table_->handlers[*i]) return false;
    Handler const& handler = table_->handlers[*i];
    if (!call.conn) {
        rt::spawn(ex_, handler(std::move(call)));
        return true;
    }
    // A page's calls take their turns on its connection, so the ones still waiting when it is
    // closed never run.
    auto conn = call.conn;
    // run_call takes a std::function, which must be copyable, while a Call moves its Reply and
    // cannot be copied; hence the shared pointer. The closure owns the connection that queues it,
    // a cycle that ends when the call starts or close() drops it.
    auto waiting = std::make_shared<Call>(std::move(call));
    conn->run_call([ex = ex_, table = table_, handler = &handler, waiting, conn]() mutable {
        rt::spawn(ex, run_then_free(std::move(table), handler, std::move(*waiting), std::move(conn)));
    });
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
