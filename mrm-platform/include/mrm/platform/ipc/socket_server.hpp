#pragma once
// murmel's end of the companion and hook sockets, on the runtime: one server per socket, one
// accepting task, and per connection one reading and one writing task.
//
//   auto server = SocketServer::bind(ex, {paths::companion_socket... , allowed});
//   auto client = co_await server->accept();           // only admitted peers come out
//   auto [reader, writer] = split(std::move(*client), ex).value();
//   auto hello = co_await reader.read_message<MrmToApp>(ipc::kHelloTimeout);
//   co_await writer.write_message(AppToMrm(app_to_mrm::Ping{}));
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <mrm/types/pipe/codec.hpp>

#include "mrm/platform/ipc/listening_path.hpp"
#include "mrm/platform/ipc/local_socket.hpp"

namespace mrm::platform::ipc {

using types::pipe::PipeError;

struct ServerConfig {
    std::filesystem::path path;  // the socket; its folder is made private
    std::vector<std::filesystem::path> allowed_clients;
    CredReader creds = peer_cred;  // tests stand in other users here
    ProcFs proc{};
    // How often, while no client comes, the path is checked to still be our socket (its folder
    // can be removed under us; ListeningPath).
    std::chrono::milliseconds recheck_every{5000};
    // Told, on the server's executor, when the path was taken again or something not ours stands
    // there (once per trouble).
    std::function<void(const PathNotice&)> on_path;
};

/// An admitted client: the connection (owned) and who it is.
struct AcceptedClient {
    UniqueFd fd;
    std::uint32_t pid = 0;
    std::filesystem::path image;
};

class SocketServer {
  public:
    /// Makes the socket's folder private, takes the first-instance lock (a second murmel gets
    /// EADDRINUSE), replaces a stale socket file and listens. While it waits in `accept`, it
    /// listens again on the same path when its folder, socket or lock was removed.
    static std::expected<SocketServer, std::error_code> bind(boost::asio::any_io_executor ex,
                                                             ServerConfig cfg);

    SocketServer(SocketServer&&) noexcept;
    SocketServer& operator=(SocketServer&&) noexcept;
    ~SocketServer();

    /// The next admitted client. A refused one is logged ("pipe client rejected", `why`, `pipe`)
    /// and closed, and the wait goes on; only a failing accept ends the call.
    boost::asio::awaitable<std::expected<AcceptedClient, std::error_code>> accept();
    const std::filesystem::path& path() const;

  private:
    struct Impl;
    explicit SocketServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// A message, the end of the stream (none), or the line's error.
template <class T>
using ReadResult = std::expected<std::optional<T>, PipeError>;

class PipeReader {
  public:
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    /// One line (its line feed removed), the end, or Io / LineTooLong (after which the stream is done).
    boost::asio::awaitable<std::expected<std::optional<std::string>, PipeError>> read_line();
    /// The next message, blank lines skipped. TooLarge, Invalid and NotUtf8 concern one line: read
    /// on. With a limit, a peer silent that long gets TimedOut (drop it).
    template <class T>
    boost::asio::awaitable<ReadResult<T>> read_message(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

  private:
    friend std::expected<std::pair<PipeReader, class PipeWriter>, std::error_code> split(
        AcceptedClient client, boost::asio::any_io_executor ex);
    struct Impl;
    explicit PipeReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class PipeWriter {
  public:
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    /// Encodes and writes one whole line; an encoding error writes nothing.
    boost::asio::awaitable<std::expected<void, PipeError>> write_message(const types::pipe::AppToMrm& m);
    boost::asio::awaitable<std::expected<void, PipeError>> write_message(const types::pipe::AppToHook& m);

  private:
    friend std::expected<std::pair<PipeReader, PipeWriter>, std::error_code> split(
        AcceptedClient client, boost::asio::any_io_executor ex);
    struct Impl;
    explicit PipeWriter(std::unique_ptr<Impl> impl);
    boost::asio::awaitable<std::expected<void, PipeError>> write_line(
        std::expected<std::string, PipeError> line);
    std::unique_ptr<Impl> impl_;
};

/// The two halves of a connection, each on its own descriptor of the one socket, so a pending read
/// never holds up a write. The connection ends when both are dropped.
std::expected<std::pair<PipeReader, PipeWriter>, std::error_code> split(AcceptedClient client,
                                                                        boost::asio::any_io_executor ex);

/// The first message's checks: protocol version 1, and the pid it names is the peer's real pid.
/// A refusal is logged and returned as its text.
std::expected<void, std::string> check_hello(const types::pipe::mrm_to_app::Hello& hello,
                                             std::uint32_t peer_pid);
std::expected<void, std::string> check_stop(const types::pipe::hook_to_app::Stop& stop,
                                            std::uint32_t peer_pid);

}  // namespace mrm::platform::ipc
