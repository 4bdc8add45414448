// The main window's remembered size and place: window-state.json, read without GTK.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mrm::shell {

struct WindowPlace {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(WindowPlace const&, WindowPlace const&) = default;
};

struct WindowState {
    // None when the file is missing or holds no whole place within bounds (x and y within
    // ±100000, at least 900 × 600).
    std::optional<WindowPlace> place;
    // A damaged file (not JSON, not an object, larger than 64 KiB) moved aside as
    // "window-state.json.broken-<ms>", so the next save does not write over it.
    std::optional<std::filesystem::path> kept_copy;
    // Why the file is left where it is and never saved over this run: another version of murmel
    // wrote it, it is not a regular file, it cannot be read or moved aside.
    std::optional<std::string> held;
};

// Reads the file (opened without blocking, so a FIFO in its place cannot hold the start up);
// `now_ms` stamps the name of a damaged file's copy.
WindowState read_window_state(std::filesystem::path const& file, std::uint64_t now_ms);

// Writes the place as the file's whole new text (0600): through a fresh temporary file beside it,
// never opened through a link, then renamed over it, so the old file stays whole on any failure.
std::expected<void, std::string> save_window_state(std::filesystem::path const& file,
                                                   WindowPlace const& place);

}  // namespace mrm::shell
