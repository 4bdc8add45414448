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
#include <functional>
#include <mutex>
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

// Two writers of one file in this process share its temporary name beside it: one's unlink would
// take the other's file and its rename move a half-written one into place. They take turns.
std::mutex& beside_writer_lock(const fs::path& file) {
    static std::array<std::mutex, 16> locks;
    return locks[std::hash<std::string>{}(file.lexically_normal().string()) % locks.size()];
}

std::error_code last_error(int e) {
    return {e, std::system_category()};
}

}  // namespace

std::string WriteError::text() const {
    return step + " " + path.string() + ": " + error.message();
}

std::expected<void, WriteError> write_atomic(const fs::path& file, std::string_view text,
                                             WriteOptions options) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    auto fail = [](std::string step, fs::path p, int e) {
        return std::unexpected(WriteError{std::move(step), std::move(p), last_error(e)});
    };
    std::unique_lock<std::mutex> turn;
    if (options.temp == Temp::Beside) turn = std::unique_lock(beside_writer_lock(file));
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
