/*
 * Holds a Unix socket path for one process by an flock on a file beside it, and listens there.
 * Taking the lock comes first: only its holder may unlink what stands at the path and bind again.
 * The device and inode of both files are remembered, so a later look can tell whether the names
 * still lead to them. When they don't, the recheck takes the lock again, listens again where that
 * is needed and hands the new descriptor to the caller, or says what blocks it.
 */
#include "mrm/platform/ipc/listening_path.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_util.hpp"
#include "mrm/platform/paths.hpp"

namespace mrm::platform::ipc {

namespace fs = std::filesystem;

namespace {

fs::path lock_path_of(const fs::path& path) {
    fs::path p = path;
    p += ".lock";
    return p;
}

bool fill(sockaddr_un& addr, const fs::path& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit: with the 108 bytes Linux gives sun_path, 107 characters pass
    // and 108 are refused.
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return true;
}

// Whether a process listens on the socket file at `path` (a refused connect means nobody does).
bool served(const fs::path& path) {
    sockaddr_un addr;
    if (!fill(addr, path)) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    // EAGAIN from a non-blocking Unix connect means a full backlog, so somebody does listen.
    return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

std::string kind_of(mode_t m) {
    if (S_ISREG(m)) return "a file";
    if (S_ISDIR(m)) return "a folder";
    if (S_ISLNK(m)) return "a link";
    if (S_ISFIFO(m)) return "a named pipe";
    return "something else";
}

std::string reason(int e) {
    return std::strerror(e);
}

}  // namespace

std::expected<ListeningPath, std::error_code> ListeningPath::lock(fs::path path) {
    if (auto ok = paths::ensure_private_dir(path.parent_path(), ::geteuid()); !ok)
        return std::unexpected(ok.error());
    const fs::path lp = lock_path_of(path);
    UniqueFd fd(::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(detail::last_error());
    // LOCK_NB makes a second instance fail at once instead of waiting; the lock lasts as long as
    // the descriptor stays open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::address_in_use));
        return std::unexpected(detail::last_error());
    }
    return ListeningPath(std::move(path), std::move(fd));
}

ListeningPath::ListeningPath(fs::path path, UniqueFd lock)
    : path_(std::move(path)), lock_path_(lock_path_of(path_)), lock_(std::move(lock)) {
    // Taken from the descriptor, not the name, so the identity is that of the file actually
    // locked.
    struct stat st {};
    if (lock_ && ::fstat(lock_.get(), &st) == 0) {
        lock_dev_ = st.st_dev;
        lock_ino_ = st.st_ino;
    }
}

std::expected<UniqueFd, std::error_code> ListeningPath::listen(int backlog) {
    sockaddr_un addr;
    if (!fill(addr, path_)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    // bind fails on a name that exists, even a dead socket, so the old one goes first. Call this
    // only with the lock held.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(detail::last_error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(detail::last_error());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(detail::last_error());
    // The folder is 0700, so the moment between the bind and the chmod exposes nothing.
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd.get(), backlog) != 0)
        return std::unexpected(detail::last_error());
    struct stat st {};
    // fstat on the descriptor would describe the socket object and not the file bound at the path,
    // so the name is looked up.
    if (::lstat(path_.c_str(), &st) != 0) return std::unexpected(detail::last_error());
    sock_dev_ = st.st_dev;
    sock_ino_ = st.st_ino;
    listening_ = true;
    return fd;
}

ListeningPath::Recheck ListeningPath::recheck(int backlog) {
    Recheck out;
    struct stat ls {};
    struct stat ss {};
    const bool lock_ok =
        ::lstat(lock_path_.c_str(), &ls) == 0 && ls.st_dev == lock_dev_ && ls.st_ino == lock_ino_;
    const bool sock_ok = ::lstat(path_.c_str(), &ss) == 0 && S_ISSOCK(ss.st_mode) && ss.st_dev == sock_dev_ &&
                         ss.st_ino == sock_ino_;
    // A socket is missed only if listen has succeeded before. Clearing both texts lets the same
    // trouble be told anew if it returns.
    if (lock_ok && (sock_ok || !listening_)) {
        blocked_.clear();
        passing_.clear();
        return out;
    }
    // `passing`: a trouble that is usually over by the next look (a start holds the lock for a
    // moment before it hands over to us); told only when it is seen twice in a row.
    auto blocked = [&](std::string text, bool passing = false) {
        // The first sighting is only stored and gives no notice; an equal text at the next look
        // falls through.
        if (passing && text != passing_) {
            passing_ = std::move(text);
            return std::move(out);
        }
        // A lasting trouble gives one notice, not one at each look.
        if (text != blocked_) out.notice = PathNotice{PathNotice::Kind::Blocked, text};
        blocked_ = std::move(text);
        return std::move(out);
    };
    const fs::path dir = path_.parent_path();
    // Asked before ensure_private_dir runs, so that the notice can tell a lost folder from a lost
    // lock file.
    const bool had_dir = fs::is_directory(fs::symlink_status(dir));
    if (auto ok = paths::ensure_private_dir(dir, ::geteuid()); !ok)
        return blocked("the folder " + dir.string() + " cannot be used: " + ok.error().message());

    std::string renewed;
    if (!lock_ok) {
        UniqueFd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return blocked(lock_path_.string() + " cannot be opened: " + reason(errno));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK
                       ? blocked("another process holds " + lock_path_.string(), true)
                       : blocked(lock_path_.string() + " cannot be locked: " + reason(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return blocked(lock_path_.string() + ": " + reason(errno));
        // The new lock counts even if the socket step below is blocked; the next look then finds
        // it in order.
        lock_ = std::move(fd);
        lock_dev_ = st.st_dev;
        lock_ino_ = st.st_ino;
        renewed = had_dir ? "the lock file was removed" : "the folder was removed";
    }
    if (listening_ && !sock_ok) {
        if (::lstat(path_.c_str(), &ss) == 0) {
            if (!S_ISSOCK(ss.st_mode))
                return blocked(path_.string() + " is now " + kind_of(ss.st_mode) +
                               " that murmel did not make");
            // Our lock does not stop a program that ignores it from binding here, so a live socket
            // is left alone.
            if (served(path_)) return blocked(path_.string() + " is now served by another program");
            // A socket nobody serves, under our lock: left by a murmel that ended, ours to replace.
            if (renewed.empty()) renewed = "a socket nobody serves stood in its place";
        }
        auto fd = listen(backlog);
        if (!fd) return blocked("cannot listen on " + path_.string() + " again: " + fd.error().message());
        out.fd = std::move(*fd);
        if (renewed.empty()) renewed = "the socket was removed";
    }
    blocked_.clear();
    passing_.clear();
    out.notice = PathNotice{PathNotice::Kind::Renewed, std::move(renewed)};
    return out;
}

// The identity check leaves alone a socket that another process has since put at the path.
void ListeningPath::remove() const {
    struct stat st {};
    if (listening_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_)
        ::unlink(path_.c_str());
}

}  // namespace mrm::platform::ipc
