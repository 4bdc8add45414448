#include "mrm/platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mrm::platform::files {

namespace fs = std::filesystem;

namespace {

std::string random_hex() {
    std::array<unsigned char, 8> b{};
    if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
        // Unlikely; O_EXCL still refuses a name that is taken.
        const auto v = reinterpret_cast<std::uintptr_t>(&b) ^ static_cast<std::uintptr_t>(::getpid());
        std::memcpy(b.data(), &v, std::min(sizeof v, b.size()));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::error_code last_error(int e) {
    return {e, std::system_category()};
}

}  // namespace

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
        if (e != 0) r.error = last_error(e);
        r.type = type;
        r.limit = options.limit;
        return std::unexpected(std::move(r));
    };
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!options.follow_link) flags |= O_NOFOLLOW;
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return failed(ReadError::Kind::Missing, e);
        // O_NOFOLLOW's refusal of a link at the name.
        if (e == ELOOP && !options.follow_link)
            if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return failed(ReadError::Kind::NotRegular, 0, S_IFLNK);
        return failed(ReadError::Kind::Failed, e);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(ReadError::Kind::Failed, errno);
    if (!S_ISREG(st.st_mode)) return failed(ReadError::Kind::NotRegular, 0, st.st_mode & S_IFMT);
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

std::string WriteError::text() const {
    return step + " " + path.string() + ": " + error.message();
}

std::expected<void, WriteError> write_atomic(const fs::path& file, std::string_view text,
                                             WriteOptions options) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    auto fail = [](std::string step, fs::path p, int e) {
        return std::unexpected(WriteError{std::move(step), std::move(p), last_error(e)});
    };
    fs::path tmp;
    int fd = -1;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    if (options.temp == Temp::Beside) {
        tmp = file;
        tmp += ".tmp";
        // A leftover goes first; whatever stands there (a link, another name of someone's file) is
        // never opened.
        // A read-only folder refuses the unlink even with nothing there: that is the create failing.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            return fail(errno == EROFS ? "create" : "remove", tmp, errno);
        fd = ::open(tmp.c_str(), flags, options.mode);
    } else {
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            tmp = dir / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                         random_hex() + ".tmp");
            fd = ::open(tmp.c_str(), flags, options.mode);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (fd < 0) return fail("create", tmp, errno);
    auto drop = [&](std::string step, int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        fs::path where = step == "rename" ? file : tmp;
        return fail(std::move(step), std::move(where), e);
    };
    if (::fchmod(fd, options.mode) != 0) return drop("chmod", errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop("write", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // A full disk may refuse only here, when the blocks are allocated.
    if (::fsync(fd) != 0) return drop("sync", errno);
    if (::close(std::exchange(fd, -1)) != 0) return drop("close", errno);
    if (::rename(tmp.c_str(), file.c_str()) != 0) return drop("rename", errno);
    // The rename itself is durable once the folder is.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace mrm::platform::files
