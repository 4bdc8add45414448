// `mrm-watch`: turns what the Kiro CLI leaves in files (the ready token, turn markers) and its
// terminal-interface child process into session events. It only reads: no file is written, moved,
// removed or opened except the ready file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <mrm/platform/process.hpp>

#include "wrapper/wrapper_event.hpp"

namespace mrm::cli::wrapper {

struct WatchConfig {
    std::filesystem::path ready_file;
    std::string ready_token;
    std::filesystem::path turns_dir;
    std::chrono::milliseconds ready_fallback{10'000};
    std::uint32_t child_pid = 0;
    // The turns folder is gone (its runtime folder was removed): make it again.
    std::function<void()> folder_gone{};
};

inline constexpr std::chrono::milliseconds kWatchPass{50};
inline constexpr std::chrono::milliseconds kMarkerScan{250};
inline constexpr std::chrono::milliseconds kTuiLookup{500};
inline constexpr std::chrono::seconds kTuiWindow{60};

// Whether the ready file holds the token (white space at both ends ignored, case-sensitive).
bool ready_file_matches(const std::filesystem::path& file, std::string_view token);

// The companion's turn-marker rule, more lenient than the application's: any entry whose name
// ends in ".json" is a marker; its number is the text before the first "-" read as an unsigned
// 32-bit decimal (one optional "+"), and a marker whose name gives none has no number. Outer none:
// not a marker.
std::optional<std::optional<std::uint32_t>> marker_number(std::string_view name);

// What the turn-marker folder shows: unlistable (none), or whether a marker lies there and the
// number it carries (the first in listing order decides).
struct MarkerScan {
    bool present = false;
    std::optional<std::uint32_t> pid;
};
std::optional<MarkerScan> scan_markers(const std::filesystem::path& dir);

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
    bool operator==(const ProcessEntry&) const = default;
};
// The direct children of `pid`, in the order of the process table.
std::vector<ProcessEntry> list_processes(std::uint32_t pid,
                                         const ::mrm::platform::ProcFs& proc = ::mrm::platform::ProcFs());
// The child running the agent's terminal interface: the first "bun", else the first "node"
// (whole names, any ASCII case; grandchildren are not looked at).
std::optional<std::uint32_t> find_tui_pid(std::uint32_t pid,
                                          const ::mrm::platform::ProcFs& proc = ::mrm::platform::ProcFs());

// Passes every 50 ms until `stop` is set or a send fails.
void watch_loop(const EventSender& send, const WatchConfig& config, const std::atomic<bool>& stop,
                const ::mrm::platform::ProcFs& proc = ::mrm::platform::ProcFs());

}  // namespace mrm::cli::wrapper
