// The shell without windows: the same server, pages opened by someone else (tests drive
// Chromium; a machine without a display serves them to a browser). The window commands of the
// pages are refused, since there is no window to act on; the page logger works.
#pragma once

#include <mrm/rt/runtime.hpp>
#include <mrm/shell/server.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mrm::shell {

class HeadlessShell {
  public:
    static std::expected<std::unique_ptr<HeadlessShell>, std::string> start(rt::Executor ex,
                                                                            ServerConfig config,
                                                                            AssetSet assets,
                                                                            InvokeHandler app);

    [[nodiscard]] ShellServer& server() { return *server_; }
    // The page a window shows: "/index.html" for "main", "/widget.html" for "widget".
    [[nodiscard]] std::string page_url(std::string_view label) const;
    void stop() { server_->stop(); }

  private:
    std::unique_ptr<ShellServer> server_;
};

// The page of a window label ("/index.html", "/widget.html"; empty for others).
std::string_view page_of(std::string_view label);

// What every shell does with the page logger's call ("plugin:log|log": level, message).
void log_page_message(Call& call);

}  // namespace mrm::shell
