#include "gtk/window_state.hpp"

#include <mrm/platform/files.hpp>
#include <mrm/platform/paths.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <string>

namespace mrm::shell {
namespace {

constexpr std::size_t kMaxBytes = 64 * 1024;

// The file's text (none when it is missing, more than the limit when it is larger), or why it
// cannot be used.
std::expected<std::optional<std::string>, std::string> read_small_regular(std::filesystem::path const& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(std::string("it cannot be read: ") + std::strerror(errno));
    }
    struct stat st {};
    std::expected<std::optional<std::string>, std::string> out;
    if (::fstat(fd, &st) != 0) {
        out = std::unexpected(std::string("it cannot be read: ") + std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        out = std::unexpected(S_ISDIR(st.st_mode) ? "a folder stands in its place"
                                                  : "it is not a regular file");
    } else {
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out = std::unexpected(std::string("it cannot be read: ") + std::strerror(errno));
                break;
            }
            if (n == 0) {
                out = std::optional<std::string>(std::move(text));
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxBytes) {
                out = std::optional<std::string>(std::move(text));
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

WindowState read_window_state(std::filesystem::path const& file, std::uint64_t now_ms) {
    WindowState out;
    auto text = read_small_regular(file);
    if (!text) {
        out.held = std::move(text.error());
        return out;
    }
    if (!*text) return out;
    nlohmann::json j;
    if ((*text)->size() <= kMaxBytes) j = nlohmann::json::parse(**text, nullptr, false, true);
    if (!j.is_object()) {
        // What it holds stays the user's: the exit's save must not write over it.
        if (auto to = platform::paths::move_aside(file, now_ms))
            out.kept_copy = std::move(*to);
        else
            out.held = "it could not be moved aside: " + to.error().message();
        return out;
    }
    // Our files carry no version; one that does is a later murmel's, read where it left it.
    if (j.contains("version")) {
        out.held = "another version of murmel wrote it";
        return out;
    }
    auto num = [&](char const* k, int lo, int hi) -> std::optional<int> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        auto v = it->get<long long>();
        if (v < lo || v > hi) return std::nullopt;
        return static_cast<int>(v);
    };
    auto x = num("x", -100000, 100000), y = num("y", -100000, 100000);
    auto w = num("width", 900, 100000), h = num("height", 600, 100000);
    if (x && y && w && h) out.place = WindowPlace{*x, *y, *w, *h};
    return out;
}

std::expected<void, std::string> save_window_state(std::filesystem::path const& file,
                                                   WindowPlace const& place) {
    std::string const text =
        nlohmann::json{{"x", place.x}, {"y", place.y}, {"width", place.w}, {"height", place.h}}.dump(2);
    if (auto w = platform::files::write_atomic(file, text); !w)
        return std::unexpected("cannot " + w.error().text());
    return {};
}

}  // namespace mrm::shell
