#pragma once
// A socket murmel listens on in its private runtime folder, with the lock beside it
// ("<socket>.lock") that makes the path murmel's. The folder can be removed under a running
// murmel (a session clean-up, a user's rm -r): nobody could reach it until it restarted, and a
// later start would not find it. `recheck`, called now and then, sees that the path no longer
// names our socket (or the lock file is another file), makes the folder again with the start's
// checks, takes the lock again and listens on the same path. Whatever stands there that is not
// ours (another kind of file, a socket someone serves) is left alone and told.
//
//   auto place = ListeningPath::lock(path);     // EADDRINUSE while another process holds it
//   auto fd = place->listen(16);
//   ... later, on a slow timer:
//   if (auto r = place->recheck(16); r.fd) swap the listener for *r.fd
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "mrm/platform/fd.hpp"

namespace mrm::platform::ipc {

/// What became of a socket's path since it was last seen, for the log and the user.
struct PathNotice {
    enum class Kind {
        Renewed,  // the folder, the socket or the lock was gone: taken again (`text` says which)
        Blocked,  // something that is not ours stands there: left alone (`text` says what)
    };
    Kind kind = Kind::Renewed;
    std::string text;
};

class ListeningPath {
  public:
    /// Makes the folder private and takes `<path>.lock`; EADDRINUSE while another process holds it.
    static std::expected<ListeningPath, std::error_code> lock(std::filesystem::path path);
    /// Adopts a lock on `<path>.lock` the caller already holds.
    ListeningPath(std::filesystem::path path, UniqueFd lock);

    ListeningPath(ListeningPath&&) noexcept = default;
    ListeningPath& operator=(ListeningPath&&) noexcept = default;

    /// Replaces what stands at the path (the lock makes it ours: a file left by a murmel that ended)
    /// and listens there, mode 0600, close-on-exec: the listening socket.
    std::expected<UniqueFd, std::error_code> listen(int backlog);

    struct Recheck {
        std::optional<PathNotice> notice;  // none while all is as it was, and for a trouble told before
        UniqueFd fd;                       // a new listening socket on the path, to serve from now on
    };
    /// Two lstat calls while all is well. When the path or the lock is no longer ours, takes them
    /// again as the start does; a trouble is told once until it changes or clears.
    Recheck recheck(int backlog);

    /// Unlinks the socket file, only when it is still the one we listen on.
    void remove() const;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::filesystem::path lock_path_;
    UniqueFd lock_;
    dev_t lock_dev_ = 0;
    ino_t lock_ino_ = 0;
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    bool listening_ = false;
    std::string blocked_;  // the trouble last told
    std::string passing_;  // a passing trouble seen once, not told yet
};

}  // namespace mrm::platform::ipc
