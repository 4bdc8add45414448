/*
 * Reads a regular file whole into a string, up to the caller's limit, and reports a refusal with
 * its path, kind and wording. The file is opened first and judged afterwards through the
 * descriptor, so type and size belong to the very file that is read, even if the name changes
 * meanwhile. The optional variant runs the same read and turns only a missing file into an empty
 * result.
 */
#include "mrm/platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace mrm::platform::files {

namespace fs = std::filesystem;

namespace {

std::error_code read_error(int e) {
    return {e, std::system_category()};
}

}  // namespace

// Expects only the file type bits of a mode, as read_whole stores them for a NotRegular refusal;
// for other kinds it leaves 0, and the last line answers.
std::string_view ReadError::what_stands() const {
    if (S_ISDIR(type)) return "a folder";
    if (S_ISFIFO(type)) return "a named pipe (FIFO)";
    if (S_ISSOCK(type)) return "a socket";
    if (S_ISCHR(type) || S_ISBLK(type)) return "a device";
    if (S_ISLNK(type)) return "a symbolic link";
    return "something other than a file";
}

std::string ReadError::reason() const {
    switch (kind) {
        case Kind::NotRegular:
            return "it is not a regular file";
        case Kind::TooLarge:
            return "larger than " + std::to_string(limit) + " bytes";
        case Kind::Missing:
        case Kind::Failed:
            break;
    }
    return error.message();
}

std::string ReadError::text() const {
    return "cannot read " + path.string() + ": " + reason();
}

std::expected<std::string, ReadError> read_whole(const fs::path& file, ReadOptions options) {
    auto failed = [&](ReadError::Kind kind, int e = 0, unsigned type = 0) {
        ReadError r;
        r.kind = kind;
        r.path = file;
        if (e != 0) r.error = read_error(e);
        r.type = type;
        r.limit = options.limit;
        return std::unexpected(std::move(r));
    };
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the type
    // check; O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!options.follow_link) flags |= O_NOFOLLOW;
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        const int e = errno;
        // ENOENT also covers a missing parent folder, not just the file itself.
        if (e == ENOENT) return failed(ReadError::Kind::Missing, e);
        // O_NOFOLLOW's refusal of a link at the name.
        if (e == ELOOP && !options.follow_link)
            if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return failed(ReadError::Kind::NotRegular, 0, S_IFLNK);
        // A loop of links among the parent folders gives ELOOP too; it ends here, with the errno
        // saved before lstat could overwrite it.
        return failed(ReadError::Kind::Failed, e);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(ReadError::Kind::Failed, errno);
    if (!S_ISREG(st.st_mode)) return failed(ReadError::Kind::NotRegular, 0, st.st_mode & S_IFMT);
    // With a limit of 10, a file of 10 bytes passes and one of 11 is refused; the reserve below is
    // therefore bounded by the limit.
    if (static_cast<std::uintmax_t>(st.st_size) > options.limit) return failed(ReadError::Kind::TooLarge);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(ReadError::Kind::Failed, errno);
        if (n == 0) break;
        // The size said before may be stale: a file that grows past the limit is still refused.
        if (out.size() + static_cast<std::size_t>(n) > options.limit)
            return failed(ReadError::Kind::TooLarge);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::optional<std::string>, ReadError> read_if_present(const fs::path& file,
                                                                     ReadOptions options) {
    auto r = read_whole(file, options);
    if (r) return std::optional<std::string>(std::move(*r));
    if (r.error().missing()) return std::optional<std::string>();
    return std::unexpected(std::move(r.error()));
}

}  // namespace mrm::platform::files
