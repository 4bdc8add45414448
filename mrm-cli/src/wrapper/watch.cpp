/*
 * Polls the file system and the process table and turns what it finds into events for the session
 * loop. One loop drives three checks at their own pace: the ready file on each pass until it is
 * settled, the turn markers at a slower beat, and the child processes within a limited time after
 * the start. Its memory is a few local flags, so an event goes out when something changes and not
 * at each look. A send that returns false ends the loop at once.
 */
#include "wrapper/watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "text.hpp"

namespace mrm::cli::wrapper {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A ready file is a token and a line end; anything much longer is not ours.
constexpr std::size_t kMaxReadyBytes = 4096;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool ready_file_matches(const fs::path& file, std::string_view token) {
    // O_NONBLOCK keeps a FIFO under this name from blocking the watch thread in open, and
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // One byte over the limit, so that a file that is too long shows as got > kMaxReadyBytes
    // instead of passing as a cut-off text.
    std::string text(kMaxReadyBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxReadyBytes) return false;
    text.resize(got);
    // Lossy decoding changes the text only where its UTF-8 is broken, so a difference means
    // invalid bytes.
    if (utf8_lossy(text) != text) return false;
    return trim_white_space(text) == token;
}

// "12-1.json" gives 12; "12.json" and "x-1.json" are markers without a number (inner none);
// "12-1.txt" is no marker (outer none).
std::optional<std::optional<std::uint32_t>> marker_number(std::string_view name) {
    if (!name.ends_with(".json")) return std::nullopt;
    name.remove_suffix(5);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::optional<std::uint32_t>();
    std::string_view digits = name.substr(0, dash);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars reads no sign into an unsigned, so "++7" and "+-7" fail like any other non-digit.
    std::uint32_t n = 0;
    // The end check refuses trailing characters as in "7a-1.json", and 4294967296 overflows into
    // an error; both still count as markers, without a number.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(n);
}

std::optional<MarkerScan> scan_markers(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    MarkerScan scan;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_lossy(it->path().filename().native());
        if (auto m = marker_number(name)) {
            scan.present = true;
            scan.pid = *m;
            break;
        }
    }
    return scan;
}

std::vector<ProcessEntry> list_processes(std::uint32_t pid, const ::mrm::platform::ProcFs& proc) {
    std::vector<ProcessEntry> out;
    for (const auto& p : proc.snapshot())
        if (p.ppid == pid && p.pid != pid) out.push_back({p.pid, utf8_lossy(p.image)});
    return out;
}

std::optional<std::uint32_t> find_tui_pid(std::uint32_t pid, const ::mrm::platform::ProcFs& proc) {
    const auto children = list_processes(pid, proc);
    // The name is the outer loop, so a "bun" wins even over a "node" listed before it.
    for (std::string_view want : {"bun", "node"})
        for (const auto& c : children)
            if (ascii_iequal(c.name, want)) return c.pid;
    return std::nullopt;
}

void watch_loop(const EventSender& send, const WatchConfig& config, const std::atomic<bool>& stop,
                const ::mrm::platform::ProcFs& proc) {
    const auto start = Clock::now();
    bool ready_sent = false, busy = false, tui_found = false;
    // One second back exceeds both intervals, so the first pass already scans and looks up.
    auto last_scan = start - std::chrono::seconds(1);
    auto last_lookup = start - std::chrono::seconds(1);
    while (!stop.load()) {
        const auto now = Clock::now();
        if (!ready_sent) {
            if (ready_file_matches(config.ready_file, config.ready_token)) {
                if (!send(ev::ReadySeen{false})) return;
                ready_sent = true;
            } else if (now - start >= config.ready_fallback) {
                if (!send(ev::ReadySeen{true})) return;
                ready_sent = true;
            }
        }
        if (now - last_scan >= kMarkerScan) {
            last_scan = now;
            auto scan = scan_markers(config.turns_dir);
            // Only a folder that cannot be listed gets here, not an empty one. If the second scan
            // fails too, it counts as no marker, which ends a running turn.
            if (!scan && config.folder_gone) {
                config.folder_gone();
                scan = scan_markers(config.turns_dir);
            }
            const bool present = scan && scan->present;
            // Only a change of presence is reported: a marker replaced by another between two
            // scans sends nothing, and the new number goes unreported.
            if (present != busy) {
                ev::TurnChange change{
                    present ? ::mrm::types::pipe::TurnState::Started : ::mrm::types::pipe::TurnState::Ended,
                    present ? scan->pid : std::nullopt};
                if (!send(change)) return;
                busy = present;
            }
        }
        if (!tui_found && now - last_lookup >= kTuiLookup && now - start < kTuiWindow) {
            last_lookup = now;
            if (auto pid = find_tui_pid(config.child_pid, proc)) {
                if (!send(ev::TuiFound{*pid})) return;
                tui_found = true;
            }
        }
        std::this_thread::sleep_for(kWatchPass);
    }
}

}  // namespace mrm::cli::wrapper
