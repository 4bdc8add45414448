#include "mrm/platform/ipc/socket_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "file_util.hpp"
#include "mrm/log/log.hpp"

namespace mrm::platform::ipc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using types::pipe::End;
using types::pipe::PipeError;

namespace {

const log::Logger& lg() {
    static const log::Logger l("mrm_platform::pipe_server");
    return l;
}

constexpr int kBacklog = 16;
constexpr std::size_t kReadChunk = 65536;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

PipeError io_error(const std::error_code& ec) {
    return PipeError{PipeError::Kind::Io, 0, ec.message()};
}

}  // namespace

// ---- the server ----------------------------------------------------------------

struct SocketServer::Impl {
    ServerConfig cfg;
    UniqueFd lock;
    local::acceptor acceptor;
    Impl(asio::any_io_executor ex, ServerConfig c) : cfg(std::move(c)), acceptor(ex) {}
};

SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketServer::SocketServer(SocketServer&&) noexcept = default;
SocketServer& SocketServer::operator=(SocketServer&&) noexcept = default;
SocketServer::~SocketServer() = default;
const fs::path& SocketServer::path() const {
    return impl_->cfg.path;
}

std::expected<SocketServer, std::error_code> SocketServer::bind(asio::any_io_executor ex, ServerConfig cfg) {
    const fs::path path = cfg.path;
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    if (auto ok = paths::ensure_private_dir(path.parent_path(), ::geteuid()); !ok)
        return std::unexpected(ok.error());

    auto impl = std::make_unique<Impl>(ex, std::move(cfg));
    // The lock decides the first instance; a socket file left by a murmel that died is then ours
    // to replace.
    fs::path lock_path = path;
    lock_path += ".lock";
    impl->lock = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!impl->lock) return std::unexpected(detail::last_error());
    if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::address_in_use));
        return std::unexpected(detail::last_error());
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(detail::last_error());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(detail::last_error());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(detail::last_error());
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0)
        return std::unexpected(detail::last_error());
    boost::system::error_code ec;
    impl->acceptor.assign(local(), fd.get(), ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
    fd.release();
    return SocketServer(std::move(impl));
}

asio::awaitable<std::expected<AcceptedClient, std::error_code>> SocketServer::accept() {
    for (;;) {
        auto [ec, sock] = co_await impl_->acceptor.async_accept(kAwait);
        if (ec == asio::error::connection_aborted) continue;  // the client left before we looked
        if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
        auto peer =
            check_peer(sock.native_handle(), impl_->cfg.allowed_clients, impl_->cfg.creds, impl_->cfg.proc);
        if (!peer) {
            lg().warn("pipe client rejected", log::kv("why", peer.error().debug()),
                      log::kv("pipe", impl_->cfg.path.string()));
            continue;  // the socket closes as it goes out of scope
        }
        int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return std::unexpected(detail::last_error());
        co_return AcceptedClient{UniqueFd(fd), peer->pid, std::move(peer->image)};
    }
}

// ---- the halves of a connection ---------------------------------------------------

struct PipeReader::Impl {
    local::socket sock;
    types::pipe::LineSplitter lines{End::Application};
    std::vector<char> buf = std::vector<char>(kReadChunk);
    bool done = false;
    explicit Impl(asio::any_io_executor ex) : sock(ex) {}
};

struct PipeWriter::Impl {
    local::socket sock;
    explicit Impl(asio::any_io_executor ex) : sock(ex) {}
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;
PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

std::expected<std::pair<PipeReader, PipeWriter>, std::error_code> split(AcceptedClient client,
                                                                        asio::any_io_executor ex) {
    UniqueFd read_fd = std::move(client.fd);
    UniqueFd write_fd(::fcntl(read_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!write_fd) return std::unexpected(detail::last_error());
    auto r = std::make_unique<PipeReader::Impl>(ex);
    auto w = std::make_unique<PipeWriter::Impl>(ex);
    boost::system::error_code ec;
    r->sock.assign(local(), read_fd.get(), ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
    read_fd.release();
    w->sock.assign(local(), write_fd.get(), ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
    write_fd.release();
    return std::pair<PipeReader, PipeWriter>(PipeReader(std::move(r)), PipeWriter(std::move(w)));
}

asio::awaitable<std::expected<std::optional<std::string>, PipeError>> PipeReader::read_line() {
    using Out = std::expected<std::optional<std::string>, PipeError>;
    Impl& s = *impl_;
    for (;;) {
        if (auto line = s.lines.next_line()) {
            if (!*line) {
                s.done = true;
                co_return Out(std::unexpected(line->error()));
            }
            co_return Out(std::move(**line));
        }
        if (s.done || s.lines.failed()) co_return Out(std::nullopt);
        auto [ec, n] = co_await s.sock.async_read_some(asio::buffer(s.buf), kAwait);
        if (ec == asio::error::eof) {
            s.done = true;
            co_return Out(s.lines.finish());
        }
        if (ec) {
            s.done = true;
            co_return Out(std::unexpected(io_error(std::error_code(ec.value(), std::system_category()))));
        }
        s.lines.push(std::string_view(s.buf.data(), n));
    }
}

namespace {
template <class T>
asio::awaitable<ReadResult<T>> next_message(PipeReader& r) {
    for (;;) {
        auto line = co_await r.read_line();
        if (!line) co_return ReadResult<T>(std::unexpected(std::move(line.error())));
        if (!*line) co_return ReadResult<T>(std::nullopt);
        auto m = types::pipe::decode_line<T>(End::Application, std::move(**line));
        if (!m) continue;  // a blank line
        if (!*m) co_return ReadResult<T>(std::unexpected(std::move(m->error())));
        co_return ReadResult<T>(std::move(**m));
    }
}
}  // namespace

template <class T>
asio::awaitable<ReadResult<T>> PipeReader::read_message(std::optional<std::chrono::milliseconds> limit) {
    if (!limit) co_return co_await next_message<T>(*this);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(impl_->sock.get_executor(), *limit);
    auto first = co_await (next_message<T>(*this) || timer.async_wait(kAwait));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    impl_->done = true;  // the read was cancelled mid-line: nothing more can be trusted
    co_return ReadResult<T>(
        std::unexpected(PipeError{PipeError::Kind::TimedOut, static_cast<std::size_t>(limit->count()), {}}));
}

template asio::awaitable<ReadResult<types::pipe::MrmToApp>> PipeReader::read_message(
    std::optional<std::chrono::milliseconds>);
template asio::awaitable<ReadResult<types::pipe::HookToApp>> PipeReader::read_message(
    std::optional<std::chrono::milliseconds>);

asio::awaitable<std::expected<void, PipeError>> PipeWriter::write_line(
    std::expected<std::string, PipeError> line) {
    if (!line) co_return std::unexpected(std::move(line.error()));
    auto [ec, n] = co_await asio::async_write(impl_->sock, asio::buffer(*line), kAwait);
    (void)n;
    if (ec) co_return std::unexpected(io_error(std::error_code(ec.value(), std::system_category())));
    co_return std::expected<void, PipeError>{};
}

asio::awaitable<std::expected<void, PipeError>> PipeWriter::write_message(const types::pipe::AppToMrm& m) {
    return write_line(types::pipe::encode_line(m));
}
asio::awaitable<std::expected<void, PipeError>> PipeWriter::write_message(const types::pipe::AppToHook& m) {
    return write_line(types::pipe::encode_line(m));
}

// ---- the first message -------------------------------------------------------------

namespace {
std::expected<void, std::string> check_first(std::string_view what, std::uint32_t v, std::uint32_t named_pid,
                                             std::uint32_t peer_pid) {
    std::string why;
    if (v != types::pipe::kProtocolVersion)
        why = "protocol version " + std::to_string(v) + " is not supported (expected " +
              std::to_string(types::pipe::kProtocolVersion) + ")";
    else if (named_pid != peer_pid)
        why = std::string(what) + " names pid " + std::to_string(named_pid) + " but the peer is pid " +
              std::to_string(peer_pid);
    else
        return {};
    lg().warn("pipe peer refused", log::kv("message", what), log::kv("why", why));
    return std::unexpected(why);
}
}  // namespace

std::expected<void, std::string> check_hello(const types::pipe::mrm_to_app::Hello& hello,
                                             std::uint32_t peer_pid) {
    return check_first("hello", hello.v, hello.mrm_pid, peer_pid);
}
std::expected<void, std::string> check_stop(const types::pipe::hook_to_app::Stop& stop,
                                            std::uint32_t peer_pid) {
    return check_first("stop", stop.v, stop.hook_pid, peer_pid);
}

}  // namespace mrm::platform::ipc
