#include "app/instance.hpp"
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/platform/paths.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mrm::desktop::app {
namespace {

log::Logger const& instance_log() {
    static log::Logger const l("murmel_lib");
    return l;
}

constexpr std::size_t kMaxLine = 64 * 1024;

std::string err_text(int e) {
    return std::strerror(e);
}

bool fill_addr(sockaddr_un& a, std::filesystem::path const& p) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    auto s = p.string();
    if (s.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return true;
}

void bound_io(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, std::string> hand_over(std::filesystem::path const& sock,
                                           std::vector<std::string> const& argv) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + err_text(errno));
    sockaddr_un a;
    if (!fill_addr(a, sock)) {
        ::close(fd);
        return std::unexpected("the socket path is too long");
    }
    bound_io(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected("cannot reach the running murmel: " + err_text(e));
    }
    std::string line = json::to_json(argv) + "\n";
    bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    char reply[8] = {};
    ok = ok && ::recv(fd, reply, sizeof reply - 1, 0) > 0 && std::string_view(reply).starts_with("ok");
    ::close(fd);
    if (!ok) return std::unexpected("the running murmel did not take the command line");
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Instance>, std::string> Instance::claim(
    std::filesystem::path const& runtime_dir, std::vector<std::string> const& argv, OnSecond on_second,
    bool* handed_over) {
    *handed_over = false;
    if (auto r = platform::paths::ensure_private_dir(runtime_dir, ::getuid()); !r)
        return std::unexpected("cannot prepare " + runtime_dir.string() + ": " + r.error().message());
    auto sock = runtime_dir / "app-v1.sock";
    auto lock_path = runtime_dir / "app-v1.sock.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return std::unexpected("cannot open " + lock_path.string() + ": " + err_text(errno));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(lock);
        if (e != EWOULDBLOCK)
            return std::unexpected("cannot lock " + lock_path.string() + ": " + err_text(e));
        auto r = hand_over(sock, argv);
        if (!r) return std::unexpected(r.error());
        *handed_over = true;
        return std::unique_ptr<Instance>();
    }
    std::unique_ptr<Instance> in(new Instance());
    in->lock_fd_ = lock;
    in->socket_ = sock;
    in->on_second_ = std::move(on_second);
    ::unlink(sock.c_str());  // ours: we hold the lock
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    if (fd < 0 || !fill_addr(a, sock)) return std::unexpected("cannot create " + sock.string());
    in->listen_fd_ = fd;
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 8) != 0)
        return std::unexpected("cannot listen on " + sock.string() + ": " + err_text(errno));
    in->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    Instance* self = in.get();
    in->thread_ = std::thread([self] {
        ::pthread_setname_np(::pthread_self(), "mrm-instance");
        self->serve();
    });
    return in;
}

void Instance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only our own user may hand us a command line.
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            instance_log().warn("second instance refused: another user", log::kv("uid", cred.uid));
            ::close(c);
            continue;
        }
        bound_io(c);
        std::string line;
        char buf[4096];
        while (line.size() <= kMaxLine && line.find('\n') == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        auto nl = line.find('\n');
        auto argv =
            nl == std::string::npos
                ? json::Result<std::vector<std::string>>(std::unexpected(json::Error::custom("no line")))
                : json::from_str<std::vector<std::string>>(std::string_view(line).substr(0, nl));
        if (!argv) {
            instance_log().warn("second instance sent no command line");
            ::close(c);
            continue;
        }
        ::send(c, "ok\n", 3, MSG_NOSIGNAL);
        ::close(c);
        if (on_second_) on_second_(Args::parse(*argv));
    }
}

Instance::~Instance() {
    if (stop_fd_ >= 0) {
        std::uint64_t one = 1;
        (void)::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_.c_str());
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace mrm::desktop::app
