// The loopback server every page talks to: HTTP for the embedded pages and their files, and a
// WebSocket at /ipc for commands and channels.
//
//   page → app  {"auth": token}           the first frame, within auth_timeout
//   page → app  {"id", "cmd", "args"}     numeric id, args an object
//   app → page  {"id", "ok"} | {"id", "err"}
//   app → page  {"ch", "msg"}             channel messages in send order
//
// It binds 127.0.0.1 only. Every request's Host must be exactly our host and port, and a request
// that carries an Origin (every WebSocket upgrade must) exactly our origin. Each window has a
// random 256-bit token for this run; the page gets it before its scripts run (never in an
// address) and the server compares it in constant time. The token decides the window label and
// the label decides the commands (CommandAuthority). Tokens never reach a log.
//
// Limits: messages over max_message end the connection; so does a page that keeps more than
// max_pending calls unanswered, or whose unsent output exceeds max_queued_bytes (it stopped
// reading). The other pages go on. Any account on the machine may connect to 127.0.0.1, so
// connections are counted by the account that opened them: until a connection has given its
// token it is one of that account's few unauthenticated ones, held only briefly, and a new one
// pushes out the account's oldest (or, when the pool is full, the oldest of the account holding
// the most). A fresh page load always finds a slot; an authenticated page is never pushed out.
#pragma once

#include <mrm/rt/runtime.hpp>
#include <mrm/shell/acl.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/invoke.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::shell {

// The port the pages are served on when nothing else is asked for. It is fixed so that the
// pages' origin, and with it their local storage, stays the same from run to run.
inline constexpr std::uint16_t kDefaultPort = 47615;
inline constexpr std::string_view kPortEnv = "MRM_SHELL_PORT";

// The first message of a socket, its token, may be no longer than this.
inline constexpr std::size_t kMaxAuthMessage = 1024;

struct ServerLimits {
    std::size_t max_message = 8u << 20;        // one frame or request body
    std::size_t max_queued_bytes = 64u << 20;  // unsent output of one connection
    std::size_t max_pending = 256;             // unanswered calls of one connection
    std::size_t max_running = 16;              // of those, running at once; the rest wait their turn
    std::size_t max_connections = 64;          // authenticated pages
    std::size_t max_unauthenticated = 128;     // page loads and sockets before their token, all peers
    std::size_t max_unauthenticated_per_peer = 32;
    std::chrono::milliseconds auth_timeout{5000};
    std::chrono::milliseconds http_timeout{5000};  // one request read and answered, or a keep-alive wait
};

struct ServerConfig {
    std::uint16_t port = kDefaultPort;  // 0: any free port (tests)
    // When `port` is held by someone else, serve on a free port for this run rather than fail
    // (for the default port: nobody asked for it, and the windows load whatever we serve).
    bool free_port_when_taken = false;
    std::vector<std::string> windows = {"main", "widget"};
    ServerLimits limits{};
};

// The shell's own commands ("plugin:…"), after the command table allowed them.
using ShellCommandHandler = std::function<void(Call&)>;

class ShellServer {
  public:
    // Binds and starts accepting on `ex`. Errors: "port {n} on 127.0.0.1 is in use by {holder} …",
    // "cannot listen on 127.0.0.1:{n}: …".
    static std::expected<std::unique_ptr<ShellServer>, std::string> start(
        rt::Executor ex, ServerConfig config, AssetSet assets, CommandAuthority authority, InvokeHandler app,
        ShellCommandHandler shell);
    ~ShellServer();
    ShellServer(ShellServer const&) = delete;
    ShellServer& operator=(ShellServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // Why the pages are served on another port than the one asked for, when they are
    // ("port 47615 on 127.0.0.1 is held by user eve (uid 1001); …").
    [[nodiscard]] std::optional<std::string> const& port_moved() const;
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string const& origin() const;
    // "ws://127.0.0.1:<port>/ipc"
    [[nodiscard]] std::string ipc_url() const;
    // The window's token for this run (empty for an unknown label). Hand it only to that
    // window's page.
    [[nodiscard]] std::string const& token(std::string_view label) const;
    // The script a window runs at document start: defines window.__MURMEL_SHELL__.
    [[nodiscard]] std::string init_script(std::string_view label) const;
    // A page's document for its window to load without a request, as it is served (a fresh style
    // nonce), with the page's policy and referrer rule as <meta> elements opening its <head>. An
    // error for a path that is no page, a damaged page or one without a <head>.
    [[nodiscard]] std::expected<std::string, std::string> page_document(std::string_view path) const;

    // Closes the label's connections (its window fell behind or went away); a page still there
    // reconnects and subscribes anew.
    void drop_window(std::string_view label);
    // Connections that passed authentication, per label.
    [[nodiscard]] std::size_t connections(std::string_view label) const;
    // Stops accepting and closes every connection. Idempotent.
    void stop();

    struct Impl;

  private:
    explicit ShellServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The port to use: MRM_SHELL_PORT when set (an error text when it is not a port number), else
// kDefaultPort.
std::expected<std::uint16_t, std::string> configured_port();
// Whether MRM_SHELL_PORT names the port (a taken port is then an error, never a move).
bool port_from_environment();

// A fresh random 256-bit secret as 64 lowercase hex digits.
std::string random_token();
// Equal bytes, in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b) noexcept;

}  // namespace mrm::shell
