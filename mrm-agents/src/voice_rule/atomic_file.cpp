#include "voice_rule/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mrm::agents::voice_rule {

namespace {

std::string failure(std::string_view what, const fs::path& p, int err) {
    return fmt::format("cannot {} {}: {}", what, p.string(), std::strerror(err));
}

std::string random_suffix() {
    unsigned char b[8] = {};
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        // Unlikely; the pid and address still make a clash improbable, and O_EXCL refuses one anyway.
        const auto v = reinterpret_cast<std::uintptr_t>(&b) ^ static_cast<std::uintptr_t>(::getpid());
        std::memcpy(b, &v, std::min(sizeof v, sizeof b));
    }
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view text) {
    const auto dir = path.parent_path();
    if (dir.empty()) return std::unexpected("cannot write " + path.string() + ": the path has no folder");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), random_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return std::unexpected(failure("create", tmp, errno));
    }
    if (fd < 0) return std::unexpected(failure("create", tmp, EEXIST));
    auto fail = [&](std::string_view what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(failure(what, what == "rename" ? path : tmp, err));
    };
    // The file we replace keeps its permissions: a private AGENTS.md must not become readable by
    // everyone because a block was added to it.
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 0777) != 0)
        return fail("chmod", errno);
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("write", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    ::close(fd);
    return {};
}

std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path, std::size_t limit) {
    // Without blocking: a FIFO in the file's place must not hold the caller until someone writes it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(failure("read", path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(failure("read", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format("cannot read {}: it is not a regular file", path.string()));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(failure("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            return std::unexpected(fmt::format("cannot read {}: larger than {} bytes", path.string(), limit));
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

std::expected<bool, std::string> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(failure("delete", path, errno));
}

}  // namespace mrm::agents::voice_rule
