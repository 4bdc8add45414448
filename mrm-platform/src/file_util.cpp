#include "file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mrm::platform::detail {

std::expected<std::optional<std::string>, std::error_code> read_small_file(const std::filesystem::path& p,
                                                                           std::size_t limit) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(last_error());
    }
    struct stat st {};
    std::string out;
    std::error_code err;
    if (::fstat(fd, &st) != 0)
        err = last_error();
    else if (!S_ISREG(st.st_mode))
        err = std::make_error_code(std::errc::invalid_argument);
    else if (static_cast<std::size_t>(st.st_size) > limit)
        err = std::make_error_code(std::errc::file_too_large);
    char buf[4096];
    while (!err) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            err = last_error();
        else if (n == 0)
            break;
        else if (out.size() + static_cast<std::size_t>(n) > limit)
            err = std::make_error_code(std::errc::file_too_large);
        else
            out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err) return std::unexpected(err);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& p,
                                                           const std::string& text, unsigned mode) {
    std::string name = ".";
    name += p.filename().string();
    name += ".tmp-";
    name += std::to_string(::getpid());
    std::filesystem::path tmp = p.parent_path() / name;
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code err;
    std::size_t done = 0;
    while (!err && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            err = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        else
            done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = last_error();
    if (::close(fd) != 0 && !err) err = last_error();
    if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) err = last_error();
    if (err) {
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return {};
}

}  // namespace mrm::platform::detail
