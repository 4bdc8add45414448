/*
 * Puts a page server behind a shell that has no windows. HeadlessShell::start gives a ShellServer
 * the application's handler together with a small shell handler that logs page messages and
 * refuses the other shell commands sent to it. page_url joins the server's origin with the path
 * page_of finds for a label, so a page can be opened by its address.
 */
#include "server_impl.hpp"

#include <mrm/shell/acl.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace mrm::shell {

// A label that is neither of the two yields an empty path, and page_url then returns the bare
// origin.
std::string_view page_of(std::string_view label) {
    if (label == kMainLabel) return "/index.html";
    if (label == kWidgetLabel) return "/widget.html";
    return {};
}

void log_page_message(Call& call) {
    static log::Logger const lg("mrm_shell::page");
    Args args(call.args, call.cmd);
    auto msg = call.args.find("message");
    if (msg == call.args.end() || !msg->is_string()) {
        call.reply.refuse(missing_key(call.cmd, "message"));
        return;
    }
    // A page's line is bounded like any outside input, and cut between characters.
    std::string_view whole = msg->get_ref<std::string const&>();
    // Example: a three-byte character at bytes 4095 to 4097 makes byte 4096 a continuation byte,
    // so the loop steps back to its first byte and the text keeps 4095 bytes.
    std::size_t end = std::min<std::size_t>(whole.size(), 4096);
    while (end < whole.size() && end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
    std::string text(whole.substr(0, end));
    // A missing or non-integer level stays 3, which is logged as info.
    int level = 3;
    if (auto l = call.args.find("level"); l != call.args.end() && l->is_number_integer())
        level = l->get<int>();
    // Numbers outside the scale fall to its ends: 0 or less is trace, 5 or more is error.
    log::Level lv = level <= 1   ? log::Level::trace
                    : level == 2 ? log::Level::debug
                    : level == 3 ? log::Level::info
                    : level == 4 ? log::Level::warn
                                 : log::Level::error;
    // The page's text is a field of a line that says whose it is: quoted, its control characters
    // written out, it cannot pass for a line of murmel's own.
    lg.log(lv, "page says", log::kv("window", call.window), log::kv("text", text));
    call.reply.ok("null");
}

std::expected<std::unique_ptr<HeadlessShell>, std::string> HeadlessShell::start(rt::Executor ex,
                                                                                ServerConfig config,
                                                                                AssetSet assets,
                                                                                InvokeHandler app) {
    // ServerImpl::dispatch hands over commands starting with "plugin:", and only after the command
    // table has let them through.
    auto shell = [](Call& call) {
        if (call.cmd == "plugin:log|log") return log_page_message(call);
        call.reply.refuse(fmt::format("{} is not available: this shell has no windows", call.cmd));
    };
    auto server = ShellServer::start(std::move(ex), std::move(config), std::move(assets),
                                     CommandAuthority::murmel(), std::move(app), std::move(shell));
    if (!server) return std::unexpected(server.error());
    auto out = std::unique_ptr<HeadlessShell>(new HeadlessShell());
    out->server_ = std::move(*server);
    return out;
}

std::string HeadlessShell::page_url(std::string_view label) const {
    return server_->origin() + std::string(page_of(label));
}

}  // namespace mrm::shell
