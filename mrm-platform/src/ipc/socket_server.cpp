/*
 * Serves a Unix socket and carries line-based messages over each accepted connection. bind locks
 * the path, listens and wraps the descriptor in an acceptor; accept then waits for a client, and
 * in quiet spells checks that the path still leads to its socket. A client that passes the peer
 * check leaves as a plain descriptor, which split turns into a reading and a writing half with a
 * descriptor each. The reader cuts bytes into lines and decodes them, the writer encodes and
 * sends, and the checks at the end compare a first message with the peer's pid.
 */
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
// Asio errors come back as values in a tuple, so the coroutines test ec and need no try blocks.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

PipeError io_error(const std::error_code& ec) {
    return PipeError{PipeError::Kind::Io, 0, ec.message()};
}

}  // namespace

// ---- the server ----------------------------------------------------------------

struct SocketServer::Impl {
    ServerConfig cfg;
    ListeningPath place;
    local::acceptor acceptor;
    Impl(asio::any_io_executor ex, ServerConfig c, ListeningPath p)
        : cfg(std::move(c)), place(std::move(p)), acceptor(ex) {}

    std::error_code serve(UniqueFd fd) {
        boost::system::error_code ec;
        // An open acceptor refuses a second assign, so the old socket is closed first.
        if (acceptor.is_open()) acceptor.close(ec);
        acceptor.assign(local(), fd.get(), ec);
        if (!ec) {
            // From here the acceptor owns the descriptor; had assign failed, UniqueFd would still
            // close it.
            fd.release();
            acceptor.non_blocking(true, ec);  // the accept follows a wait for the socket to be ready
        }
        return ec ? std::error_code(ec.value(), std::system_category()) : std::error_code();
    }

    // The slow check of the socket's path: listens there again when it was removed.
    void keep_path() {
        // A new descriptor comes back only when the socket had to be made again; retaking just the
        // lock file gives a notice without one.
        auto r = place.recheck(kBacklog);
        if (r.fd) {
            if (auto ec = serve(std::move(r.fd))) {
                lg().warn("pipe socket could not be served again", log::kv("pipe", cfg.path.string()),
                          log::kv("error", ec.message()));
                return;
            }
        }
        if (!r.notice) return;
        if (r.notice->kind == PathNotice::Kind::Renewed)
            lg().info("pipe socket listening again", log::kv("pipe", cfg.path.string()),
                      log::kv("why", r.notice->text));
        else
            lg().warn("pipe socket path not ours", log::kv("pipe", cfg.path.string()),
                      log::kv("why", r.notice->text));
        if (cfg.on_path) cfg.on_path(*r.notice);
    }
};

// These are defined here because unique_ptr can destroy Impl only where the type is complete.
SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketServer::SocketServer(SocketServer&&) noexcept = default;
SocketServer& SocketServer::operator=(SocketServer&&) noexcept = default;
SocketServer::~SocketServer() = default;
const fs::path& SocketServer::path() const {
    return impl_->cfg.path;
}

std::expected<SocketServer, std::error_code> SocketServer::bind(asio::any_io_executor ex, ServerConfig cfg) {
    // Tested before the lock, so a path that cannot be bound leaves no lock file behind.
    if (cfg.path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    // The lock decides the first instance; a socket file left by a murmel that died is then ours
    // to replace.
    auto place = ListeningPath::lock(cfg.path);
    if (!place) return std::unexpected(place.error());
    auto fd = place->listen(kBacklog);
    if (!fd) return std::unexpected(fd.error());
    auto impl = std::make_unique<Impl>(ex, std::move(cfg), std::move(*place));
    if (auto ec = impl->serve(std::move(*fd))) return std::unexpected(ec);
    return SocketServer(std::move(impl));
}

asio::awaitable<std::expected<AcceptedClient, std::error_code>> SocketServer::accept() {
    using namespace asio::experimental::awaitable_operators;
    // Impl stays put on the heap when the server object is moved, but it must outlive a pending
    // accept.
    Impl& s = *impl_;
    for (;;) {
        // Waiting for readiness takes nothing from the socket, so the check's timer may end it.
        asio::steady_timer timer(s.acceptor.get_executor(), s.cfg.recheck_every);
        // The operator cancels the loser and resumes when both waits have ended, so this call has
        // no wait pending when keep_path replaces the acceptor. Each round starts a new timer:
        // with recheck_every at 5 s, rejected clients arriving every 3 s would put the check off
        // until 5 s pass without one.
        auto woke =
            co_await (s.acceptor.async_wait(local::acceptor::wait_read, kAwait) || timer.async_wait(kAwait));
        if (woke.index() == 1) {
            s.keep_path();
            continue;
        }
        if (auto [ec] = std::get<0>(woke); ec)
            co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
        boost::system::error_code ec;
        local::socket sock(s.acceptor.get_executor());
        s.acceptor.accept(sock, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::connection_aborted)
            continue;  // another waiter took it, or the client left before we looked
        if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
        auto peer = check_peer(sock.native_handle(), s.cfg.allowed_clients, s.cfg.creds, s.cfg.proc);
        if (!peer) {
            lg().warn("pipe client rejected", log::kv("why", peer.error().debug()),
                      log::kv("pipe", s.cfg.path.string()));
            continue;  // the socket closes as it goes out of scope
        }
        // sock closes its own descriptor on return; the duplicate keeps the connection open and is
        // not bound to this executor. F_DUPFD_CLOEXEC sets close-on-exec, which a plain dup would
        // not.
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
    // Once set, read_line takes no more from the socket, though lines already split are still
    // handed out first.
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
    // Each half owns a descriptor of the same connection, so they can live and close apart; the
    // peer sees the connection closed when both are gone.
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
        // Lines left from an earlier read come first, as one read may bring several; waiting on
        // the socket before that could stall with a message in hand.
        if (auto line = s.lines.next_line()) {
            if (!*line) {
                s.done = true;
                co_return Out(std::unexpected(line->error()));
            }
            co_return Out(std::move(**line));
        }
        // After the end or a failure a further call gives nullopt instead of touching the socket.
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
// Gives a message, an error, or nullopt at the end of the stream. A line that cannot be decoded is
// returned as an error but does not set done, so the next call reads on.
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
    // The limit spans the whole message: blank lines and partial reads don't restart the timer.
    auto first = co_await (next_message<T>(*this) || timer.async_wait(kAwait));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    impl_->done = true;  // the read was cancelled mid-line: nothing more can be trusted
    // The error carries the limit in milliseconds, so a limit of 2 s is reported as 2000.
    co_return ReadResult<T>(
        std::unexpected(PipeError{PipeError::Kind::TimedOut, static_cast<std::size_t>(limit->count()), {}}));
}

// The template's body is visible only here, so a message type read elsewhere needs an
// instantiation; without one the program fails to link.
template asio::awaitable<ReadResult<types::pipe::MrmToApp>> PipeReader::read_message(
    std::optional<std::chrono::milliseconds>);
template asio::awaitable<ReadResult<types::pipe::HookToApp>> PipeReader::read_message(
    std::optional<std::chrono::milliseconds>);

asio::awaitable<std::expected<void, PipeError>> PipeWriter::write_line(
    std::expected<std::string, PipeError> line) {
    if (!line) co_return std::unexpected(std::move(line.error()));
    // line is a by-value parameter and so lives in the coroutine frame until the write ends.
    // async_write may take several writes, so another one on this socket must wait for it, or
    // their bytes could mix.
    auto [ec, n] = co_await asio::async_write(impl_->sock, asio::buffer(*line), kAwait);
    (void)n;
    if (ec) co_return std::unexpected(io_error(std::error_code(ec.value(), std::system_category())));
    co_return std::expected<void, PipeError>{};
}

// Not a coroutine itself: m is encoded during the call, so it need not outlive it, even if the
// result is awaited later.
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
    // A wrong version is reported even when the pid is wrong too. With the right one, a hello that
    // names pid 41 from peer 42 gives "hello names pid 41 but the peer is pid 42".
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

// mrm_pid is what the sender claims; the pid to compare it with is the one accept returns, which
// comes from the peer's credentials.
std::expected<void, std::string> check_hello(const types::pipe::mrm_to_app::Hello& hello,
                                             std::uint32_t peer_pid) {
    return check_first("hello", hello.v, hello.mrm_pid, peer_pid);
}
std::expected<void, std::string> check_stop(const types::pipe::hook_to_app::Stop& stop,
                                            std::uint32_t peer_pid) {
    return check_first("stop", stop.v, stop.hook_pid, peer_pid);
}

}  // namespace mrm::platform::ipc
