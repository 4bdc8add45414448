/*
 * Reads a small regular file into a string, with an absent file told apart from an error by an
 * empty optional. Type and size are checked on the open descriptor, and one error variable carries
 * the outcome past the single close at the end.
 */
#include "file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mrm::platform::detail {

std::expected<std::optional<std::string>, std::error_code> read_small_file(const std::filesystem::path& p,
                                                                           std::size_t limit) {
    // A link at the name fails here with ELOOP and becomes an error.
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
    // An error from the checks above skips the loop; the running total catches a file that grew
    // after fstat.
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

}  // namespace mrm::platform::detail
