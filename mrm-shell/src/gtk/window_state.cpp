#include "gtk/window_state.hpp"

#include <mrm/platform/files.hpp>
#include <mrm/platform/paths.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>

namespace mrm::shell {
namespace {

constexpr std::size_t kMaxBytes = 64 * 1024;

// Why a file that is there cannot be used, in the words the window state's save refusal shows.
std::string refusal(platform::files::ReadError const& e) {
    using Kind = platform::files::ReadError::Kind;
    if (e.kind == Kind::NotRegular)
        return S_ISDIR(e.type) ? "a folder stands in its place" : "it is not a regular file";
    return "it cannot be read: " + e.reason();
}

}  // namespace

WindowState read_window_state(std::filesystem::path const& file, std::uint64_t now_ms) {
    WindowState out;
    auto text = platform::files::read_if_present(file, {.limit = kMaxBytes});
    const bool too_large = !text && text.error().kind == platform::files::ReadError::Kind::TooLarge;
    if (!text && !too_large) {
        out.held = refusal(text.error());
        return out;
    }
    if (text && !*text) return out;
    nlohmann::json j;
    if (!too_large) j = nlohmann::json::parse(**text, nullptr, false, true);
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
