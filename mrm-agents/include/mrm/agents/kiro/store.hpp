#pragma once
// Where Kiro keeps its sessions on disk, and the small file routines every Kiro reader shares.
// murmel only reads this store; nothing here writes into it. No routine logs: a folder or file that
// cannot be read simply counts as absent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mrm::agents::kiro {

namespace fs = std::filesystem;

/// Reads one environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
/// The process environment, with empty values treated as unset.
std::optional<std::string> process_env(const char* name);

/// The store context of the listing: the Kiro home and, when known, the turn-markers folder.
struct KiroStore {
    fs::path home;
    std::optional<fs::path> turn_markers{};
};

/// "KIRO_HOME" as it stands, else "USERPROFILE" or "HOME" joined with ".kiro"; none without a home.
std::optional<fs::path> kiro_home(const EnvLookup& env = process_env);
inline constexpr std::string_view kNoHome = "user home is unavailable";

fs::path sessions_dir(const fs::path& folder);
/// The folders of <home>/sessions named by exactly 16 hex digits, in listing order.
std::vector<fs::path> workspace_dirs(const fs::path& home);

/// Folder text as Kiro hashes it: verbatim prefixes dropped, trailing separators dropped, full
/// Unicode lower case, backslashes turned into slashes.
std::string normalize_workspace_path(std::string_view text);
/// The first 16 hex digits of the SHA-256 of the text, as given.
std::string workspace_hash(std::string_view text);
/// One hash for a set of folders: normalised, sorted, de-duplicated, joined by NUL.
std::string hashes_of_paths(const std::vector<std::string_view>& folders);
std::string hashes_of_strings(const std::vector<std::string>& folders);

/// Whether a session id from outside may name a folder: not blank, at most 255 bytes, and free of
/// "/", "\", ".." and NUL.
bool is_safe_session_id(std::string_view id);

/// The session folder of an id ("abc" tries "sess_abc" before "abc"), the workspace's own folder
/// first; none for an unsafe id or when no folder holds session files.
std::optional<fs::path> find_session_dir(const fs::path& home, std::string_view session_id,
                                         std::string_view workspace);
/// The folder when its session.json or messages.jsonl is a regular file.
std::optional<fs::path> has_session_files(const fs::path& folder);
fs::path messages_path(const fs::path& session_folder);

/// The whole file. Kiro may be writing it meanwhile; a half-written tail is the reader's concern.
/// Files above `limit` bytes are refused (EFBIG), so a runaway file cannot exhaust memory.
inline constexpr std::uint64_t kReadSharedLimit = 256ull << 20;
std::expected<std::string, std::error_code> read_shared(const fs::path& path,
                                                        std::uint64_t limit = kReadSharedLimit);

/// LOCALAPPDATA/Kiro-Cli/run/turn-markers, none when LOCALAPPDATA is unset.
std::optional<fs::path> turn_markers_dir(const EnvLookup& env = process_env);
/// LOCALAPPDATA/Kiro-Cli as a one-element list, empty when LOCALAPPDATA is unset.
std::vector<fs::path> kiro_cli_dirs(const EnvLookup& env = process_env);

/// Milliseconds since 1970 (0 before it).
std::int64_t now_ms();
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

/// Returns once the file's size has not changed for `quiet`, or after `limit` in all; the size is
/// looked at every `poll`. A missing file has size 0.
inline constexpr std::chrono::milliseconds kSettlePoll{50};
void wait_until_settled(const fs::path& path, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds limit, std::chrono::milliseconds poll = kSettlePoll);

/// Skips every leading UTF-8 byte-order mark.
std::string_view skip_boms(std::string_view text) noexcept;

}  // namespace mrm::agents::kiro
