#include "gtk/window_state.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace mrm::shell {
namespace {

constexpr std::size_t kMaxBytes = 64 * 1024;

std::optional<std::string> read_small_regular(std::filesystem::path const& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) out = std::move(text);
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxBytes) break;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<WindowPlace> read_window_state(std::filesystem::path const& file) {
    auto text = read_small_regular(file);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false, true);
    if (!j.is_object()) return std::nullopt;
    auto num = [&](char const* k, int lo, int hi) -> std::optional<int> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        auto v = it->get<long long>();
        if (v < lo || v > hi) return std::nullopt;
        return static_cast<int>(v);
    };
    auto x = num("x", -100000, 100000), y = num("y", -100000, 100000);
    auto w = num("width", 900, 100000), h = num("height", 600, 100000);
    if (!(x && y && w && h)) return std::nullopt;
    return WindowPlace{*x, *y, *w, *h};
}

}  // namespace mrm::shell
