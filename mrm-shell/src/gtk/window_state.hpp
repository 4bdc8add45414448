// The main window's remembered size and place: window-state.json, read without GTK.
#pragma once

#include <filesystem>
#include <optional>

namespace mrm::shell {

struct WindowPlace {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(WindowPlace const&, WindowPlace const&) = default;
};

// The file's place; none when it is missing, not a regular file (opened without blocking, so a
// FIFO in its place cannot hold the start up), larger than 64 KiB, not JSON, or holds no whole
// place within bounds (x and y within ±100000, at least 900 × 600).
std::optional<WindowPlace> read_window_state(std::filesystem::path const& file);

}  // namespace mrm::shell
