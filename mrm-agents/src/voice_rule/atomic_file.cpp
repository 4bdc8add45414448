#include "voice_rule/atomic_file.hpp"

#include <mrm/platform/files.hpp>

#include <fcntl.h>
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

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view text) {
    const auto dir = path.parent_path();
    if (dir.empty()) return std::unexpected("cannot write " + path.string() + ": the path has no folder");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

    // The file we replace keeps its permissions: a private AGENTS.md must not become readable by
    // everyone because a block was added to it.
    unsigned mode = 0644;
    if (struct stat old{}; ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 0777;
    if (auto w =
            platform::files::write_atomic(path, text, {.mode = mode, .temp = platform::files::Temp::Hidden});
        !w)
        return std::unexpected(failure(w.error().step, w.error().path, w.error().error.value()));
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
