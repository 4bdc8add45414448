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

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace mrm::desktop::app {
namespace {

log::Logger const& instance_log() {
    static log::Logger const l("murmel_lib");
    return l;
}

constexpr std::size_t kMaxLine = 64 * 1024;
// A holder between its bind and its listen refuses a connection for a moment: up to 2 s of tries.
constexpr int kClaimAttempts = 100;
constexpr std::chrono::milliseconds kClaimPause{20};
// A murmel quitting takes its exit budget (1.5 s) and its teardown: up to 15 s of tries.
constexpr int kQuitWaitAttempts = 750;

std::string err_text(int e) {
    return std::strerror(e);
}

bool fill_path(sockaddr_un& a, std::filesystem::path const& p) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    auto s = p.string();
    if (s.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// The abstract address of `name` (a NUL, then the name; no file behind it) and its length.
socklen_t fill_abstract(sockaddr_un& a, std::string const& name) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  std::min(name.size(), sizeof a.sun_path - 1));
}

void bound_io(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The uid of the process at the other end, or none.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

struct HandOverError {
    std::string text;
    bool again = false;     // the holder is between its lock and its listen, or just ended
    bool running = false;   // a murmel of ours answered and did not take the command line
    bool quitting = false;  // it is on its way out: its lock is free once it has ended
};

std::expected<void, HandOverError> hand_over(sockaddr_un const& a, socklen_t alen,
                                             std::vector<std::string> const& argv) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(HandOverError{"socket: " + err_text(errno)});
    bound_io(fd);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&a), alen) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(HandOverError{"cannot reach the running murmel: " + err_text(e),
                                             e == ECONNREFUSED || e == ENOENT});
    }
    // Anyone may bind an abstract name: the command line goes only to a murmel of our own user.
    if (auto uid = peer_uid(fd); !uid || *uid != ::getuid()) {
        ::close(fd);
        return std::unexpected(HandOverError{
            uid ? fmt::format("murmel's instance socket is held by a program of another user (uid {})", *uid)
                : std::string("cannot tell who holds murmel's instance socket")});
    }
    std::string line = json::to_json(argv) + "\n";
    bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    char reply[8] = {};
    ok = ok && ::recv(fd, reply, sizeof reply - 1, 0) > 0;
    ::close(fd);
    if (ok && std::string_view(reply).starts_with("quittin"))
        return std::unexpected(HandOverError{"the running murmel is quitting", true, false, true});
    ok = ok && std::string_view(reply).starts_with("ok");
    if (!ok)
        return std::unexpected(
            HandOverError{"the running murmel did not take the command line", false, true});
    return {};
}

}  // namespace

std::string instance_name(std::filesystem::path const& runtime_dir, unsigned uid) {
    // FNV-1a, fixed in every build, so that any two builds of murmel meet on one name.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : runtime_dir.string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return fmt::format("io.murmel.Murmel.app-v1.{}.{:016x}", uid, h);
}

std::string runtime_folder_trouble(std::filesystem::path const& dir, std::error_code error) {
    struct stat st {};
    const bool seen = ::lstat(dir.c_str(), &st) == 0;
    const auto fix = "; remove it and start murmel again (murmel makes the folder itself)";
    if (seen && S_ISLNK(st.st_mode))
        return fmt::format("{} is a link, not a folder murmel made{}", dir.string(), fix);
    if (seen && !S_ISDIR(st.st_mode))
        return fmt::format("{} is a file, not a folder murmel made{}", dir.string(), fix);
    if (seen && st.st_uid != ::getuid())
        return fmt::format("{} belongs to another user (uid {}), not to you{}", dir.string(), st.st_uid, fix);
    return fmt::format("murmel's folder {} cannot be made ready ({})", dir.string(), error.message());
}

std::expected<std::unique_ptr<Instance>, std::string> Instance::claim(
    std::filesystem::path const& runtime_dir, std::vector<std::string> const& argv, OnSecond on_second,
    bool* handed_over, Options options) {
    *handed_over = false;
    if (auto r = platform::paths::ensure_private_dir(runtime_dir, ::getuid()); !r)
        return std::unexpected(runtime_folder_trouble(runtime_dir, r.error()));
    // One folder however it was spelt or reached ("/run/user/1000/", a link to it).
    std::error_code ec;
    auto folder = std::filesystem::canonical(runtime_dir, ec);
    if (ec) folder = runtime_dir.lexically_normal();
    sockaddr_un named;
    const socklen_t named_len = fill_abstract(named, instance_name(folder, ::getuid()));
    sockaddr_un file_addr;
    const auto sock = folder / "app-v1.sock";
    if (!fill_path(file_addr, sock)) return std::unexpected("the socket path is too long: " + sock.string());
    // Every build takes this same lock, whatever its hand-over protocol: a start during an
    // upgrade's overlap finds an older murmel by it (older builds know no name).
    const auto lock_path = folder / "app-v1.sock.lock";

    // The lock in our private folder decides the first start: no other user can hold it. The name
    // only finds a running murmel whose folder was removed under it (anyone may bind a name, so
    // one held by another user's program is passed over, never waited on).
    for (int attempt = 1;; ++attempt) {
        platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) return std::unexpected("cannot open " + lock_path.string() + ": " + err_text(errno));
        std::expected<void, HandOverError> r;
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return std::unexpected("cannot lock " + lock_path.string() + ": " + err_text(errno));
            r = hand_over(file_addr, sizeof file_addr, argv);
        } else {
            r = hand_over(named, named_len, argv);
            if (!r && !r.error().running)
                return hold(std::move(lock), sock, named, named_len, std::move(on_second),
                            std::move(options));
        }
        if (r) {
            *handed_over = true;
            return std::unique_ptr<Instance>();
        }
        if (!r.error().again || attempt >= (r.error().quitting ? kQuitWaitAttempts : kClaimAttempts))
            return std::unexpected(std::move(r.error().text));
        std::this_thread::sleep_for(kClaimPause);
    }
}

std::expected<std::unique_ptr<Instance>, std::string> Instance::hold(platform::UniqueFd lock,
                                                                     std::filesystem::path const& socket,
                                                                     sockaddr_un const& named,
                                                                     socklen_t named_len, OnSecond on_second,
                                                                     Options options) {
    std::unique_ptr<Instance> in(new Instance());
    in->on_second_ = std::move(on_second);
    in->options_ = std::move(options);
    in->place_.emplace(socket, std::move(lock));  // what stands at the path is ours: we hold the lock
    auto fd = in->place_->listen(8);
    if (!fd) return std::unexpected("cannot listen on " + socket.string() + ": " + fd.error().message());
    in->listen_fd_ = fd->release();
    platform::UniqueFd by_name(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (by_name && ::bind(by_name.get(), reinterpret_cast<sockaddr const*>(&named), named_len) == 0 &&
        ::listen(by_name.get(), 8) == 0)
        in->named_fd_ = by_name.release();
    else  // a program of another user holds the name: only a removed folder goes unnoticed
        instance_log().warn("instance name not taken", log::kv("error", err_text(errno)));
    in->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (in->stop_fd_ < 0) return std::unexpected("eventfd: " + err_text(errno));
    Instance* self = in.get();
    in->thread_ = std::thread([self] {
        ::pthread_setname_np(::pthread_self(), "mrm-instance");
        self->serve();
    });
    return in;
}

void Instance::keep_path() {
    auto r = place_->recheck(8);
    if (r.fd) {
        ::close(listen_fd_);
        listen_fd_ = r.fd.release();
    }
    if (!r.notice) return;
    if (r.notice->kind == platform::ipc::PathNotice::Kind::Renewed)
        instance_log().info("instance socket listening again", log::kv("path", place_->path().string()),
                            log::kv("why", r.notice->text));
    else
        instance_log().warn("instance socket path not ours", log::kv("path", place_->path().string()),
                            log::kv("why", r.notice->text));
    if (options_.on_path) options_.on_path(*r.notice);
}

void Instance::serve() {
    const int every = static_cast<int>(std::max<std::int64_t>(1, options_.recheck_every.count()));
    for (;;) {
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {named_fd_, POLLIN, 0}};
        const int n = ::poll(fds, named_fd_ >= 0 ? 3 : 2, every);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            keep_path();
            continue;
        }
        if (fds[0].revents) return;
        int c = ::accept4(fds[1].revents ? listen_fd_ : named_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Only our own user may hand us a command line.
        if (auto uid = peer_uid(c); !uid || *uid != ::getuid()) {
            instance_log().warn("second instance refused: another user", log::kv("uid", uid.value_or(-1)));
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
        if (quitting_.load()) {
            ::send(c, "quitting\n", 9, MSG_NOSIGNAL);
            ::close(c);
            instance_log().info("second instance told to wait: quitting");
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
        place_->remove();  // only when it is still ours
    }
    if (named_fd_ >= 0) ::close(named_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace mrm::desktop::app
