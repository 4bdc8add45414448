#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "text.hpp"

namespace mrm::cli::log {
namespace {
struct Target {
    std::mutex mu;
    int fd = -1;
};
Target& target() {
    static Target t;
    return t;
}
}  // namespace

void open(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Non-blocking, and a regular file only: a FIFO where the log goes must not hold `mrm hook` (and
    // with it the agent's turn) waiting for a reader.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::lock_guard lock(target().mu);
    if (target().fd >= 0) ::close(target().fd);
    target().fd = fd;
}

void line(std::string_view text) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t ms =
        ts.tv_sec < 0 ? 0 : static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    // One entry, one line: a line end or other control character in a text from outside (a hook
    // payload's folder, a program's error line) is written escaped, so it cannot forge an entry.
    std::string l = fmt::format("{} ", ms);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            l += fmt::format("\\x{:02X}", c);
        else
            l += ch;
    }
    l += '\n';
    std::lock_guard lock(target().mu);
    if (target().fd >= 0) write_all(target().fd, l);
}

void close() {
    std::lock_guard lock(target().mu);
    if (target().fd >= 0) ::close(target().fd);
    target().fd = -1;
}

}  // namespace mrm::cli::log
