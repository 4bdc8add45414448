/*
 * Carries the stop hook's conversation over a local socket, behind the connection and server
 * interfaces that the listener works with. The server accepts a client, notes its process id,
 * duplicates its descriptor and splits it into a reader and a writer, which one connection object
 * then owns. Incoming lines are handed on as text after a check of the first message; outgoing
 * lines are parsed and encoded again as typed messages. Binding is left to a callable, so the
 * listener decides when the socket is opened.
 */
#include "kiro/stop_hook/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kiro/stop_hook.hpp"
#include "mrm/agents/kiro/hook_listener.hpp"
#include "mrm/log/log.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

namespace stop_hook {

namespace ipc = platform::ipc;

namespace {

const log::Logger lg("murmel_lib::ide_hook");

class SocketHookConnection final : public HookConnection {
  public:
    SocketHookConnection(std::uint32_t pid, platform::UniqueFd control, ipc::PipeReader reader,
                         ipc::PipeWriter writer)
        : pid_(pid), control_(std::move(control)), reader_(std::move(reader)), writer_(std::move(writer)) {}

    std::uint32_t pid() const override { return pid_; }

    // Gives nullopt once closed, an error text when reading or the check fails, and otherwise
    // whatever the reader returned.
    rt::Task<std::expected<std::optional<std::string>, std::string>> read_line() override {
        using Out = std::expected<std::optional<std::string>, std::string>;
        if (closed_.load()) co_return Out(std::nullopt);
        auto line = co_await reader_.read_line();
        if (!line) co_return Out(std::unexpected(line.error().text()));
        // The stop message must come from the peer itself: protocol version 1 and its real pid.
        if (!checked_ && *line && !types::unicode::trim(**line).empty()) {
            // Blank lines leave the flag unset, so the check waits for the first line with
            // content. A line that does not parse as a stop message is no error here and is passed
            // on to the caller.
            checked_ = true;
            if (auto stop = parse_stop(**line)) {
                if (auto ok = ipc::check_stop(*stop, pid_); !ok) co_return Out(std::unexpected(ok.error()));
            }
        }
        co_return Out(std::move(*line));
    }

    // Text that does not parse as an AppToHook message is refused before anything reaches the
    // socket.
    rt::Task<std::expected<void, std::string>> write_line(std::string line) override {
        // The bridge's answers are hook messages; the writer encodes them itself.
        auto msg = types::pipe::parse_message<AppToHook>(line);
        if (!msg) co_return std::unexpected("not a hook answer: " + msg.error().message());
        auto w = co_await writer_.write_message(*msg);
        if (!w) co_return std::unexpected(w.error().text());
        co_return std::expected<void, std::string>{};
    }

    // Closing a duplicate descriptor would leave the connection open through the others, whereas
    // shutdown acts on the socket they share. The exchange makes a second call do nothing.
    void close() override {
        // Shutting the socket down ends a read in progress on the reader's own descriptor, and
        // sends what was written before the end of the stream.
        if (!closed_.exchange(true)) (void)::shutdown(control_.get(), SHUT_RDWR);
    }

  private:
    std::uint32_t pid_;
    platform::UniqueFd control_;  // a duplicate of the connection, only to shut it down
    ipc::PipeReader reader_;
    ipc::PipeWriter writer_;
    // Atomic, so that close() may overlap with read_line() or another close().
    std::atomic<bool> closed_{false};
    bool checked_ = false;  // the first message has been checked
};

class SocketHookServer final : public HookServer {
  public:
    SocketHookServer(ipc::SocketServer server, rt::Executor ex)
        : server_(std::move(server)), ex_(std::move(ex)) {}

    // Loops until one connection is fully set up. A failed accept on the server ends the call with
    // an error, while a failure with a single client is logged and the next client is awaited.
    rt::Task<std::expected<std::unique_ptr<HookConnection>, std::string>> accept() override {
        using Out = std::expected<std::unique_ptr<HookConnection>, std::string>;
        for (;;) {
            auto client = co_await server_.accept();
            if (!client) co_return Out(std::unexpected(client.error().message()));
            const auto pid = client->pid;
            // A connection we cannot set up is dropped; the server itself is fine.
            platform::UniqueFd control(::fcntl(client->fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!control) {
                lg.warn("kiro hook connection dropped", log::kv("pid", pid),
                        log::kv("error", std::error_code(errno, std::system_category()).message()));
                continue;
            }
            // The client is moved away here, so its pid and the duplicate descriptor have to be
            // taken before this call.
            auto halves = ipc::split(std::move(*client), ex_);
            if (!halves) {
                lg.warn("kiro hook connection dropped", log::kv("pid", pid),
                        log::kv("error", halves.error().message()));
                continue;
            }
            co_return Out(std::make_unique<SocketHookConnection>(
                pid, std::move(control), std::move(halves->first), std::move(halves->second)));
        }
    }

  private:
    ipc::SocketServer server_;
    rt::Executor ex_;
};

}  // namespace

// Nothing is bound until the returned callable runs. It keeps its own executor and configuration
// and does not use them up, so it can be called again after a failed bind.
BindHookServer socket_hook_server(rt::Executor ex, ipc::ServerConfig cfg) {
    return [ex = std::move(ex),
            cfg = std::move(cfg)]() -> std::expected<std::unique_ptr<HookServer>, std::string> {
        auto server = ipc::SocketServer::bind(ex, cfg);
        if (!server) return std::unexpected(server.error().message());
        return std::make_unique<SocketHookServer>(std::move(*server), ex);
    };
}

}  // namespace stop_hook

// The runtime and the clock are held by reference while the task is suspended, so both must
// outlive it.
rt::Task<void> listen_on_hook_socket(const rt::Runtime& rt, rt::Clock& clock, platform::ipc::ServerConfig cfg,
                                     rt::Sender<HookTurn> turns) {
    co_await stop_hook::listen(rt, clock, stop_hook::socket_hook_server(rt.executor(), std::move(cfg)),
                               std::move(turns));
}

}  // namespace mrm::agents::kiro
