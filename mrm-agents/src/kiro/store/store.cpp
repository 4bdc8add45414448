/*
 * Locates the Kiro data folders and supplies the file and time helpers used on them. Workspace
 * folders under "sessions" are named by a hash of the normalized, sorted workspace paths, and
 * find_session_dir joins that hash with a checked session id before it tries the remaining
 * folders. Environment values come in through a lookup function, and an empty variable counts as
 * unset. Filesystem queries take error codes, so missing folders give empty results.
 */
#include "mrm/agents/kiro/store.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "digest.hpp"
#include "mrm/platform/file_read.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

namespace {

std::optional<std::string> env_of(const EnvLookup& env, const char* name) {
    auto v = env(name);
    if (v && v->empty()) return std::nullopt;  // an empty variable never yields a relative path
    return v;
}

// The parameter is unsigned char because isxdigit is undefined for negative char values.
bool is_hex16(std::string_view name) {
    return name.size() == 16 &&
           std::ranges::all_of(name, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// KIRO_HOME is used as it stands, while the user's home folder gets ".kiro" appended; USERPROFILE
// is asked before HOME.
std::optional<fs::path> kiro_home(const EnvLookup& env) {
    if (auto k = env_of(env, "KIRO_HOME")) return fs::path(*k);
    auto home = env_of(env, "USERPROFILE");
    if (!home) home = env_of(env, "HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / ".kiro";
}

fs::path sessions_dir(const fs::path& folder) {
    return folder / "sessions";
}

std::vector<fs::path> workspace_dirs(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(sessions_dir(home), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || e2) continue;
        if (is_hex16(it->path().filename().string())) out.push_back(it->path());
    }
    return out;
}

std::string normalize_workspace_path(std::string_view t) {
    std::string s;
    // Must be tested before the shorter prefix, which also matches these paths and would leave
    // "UNC\" in the result.
    if (t.size() >= 8 && t.starts_with(R"(\\?\UNC\)")) {
        s = std::string(R"(\\)") + std::string(t.substr(8));
    } else if (t.size() >= 4 && t.starts_with(R"(\\?\)")) {
        s = std::string(t.substr(4));
    } else {
        s = std::string(t);
    }
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    s = types::unicode::to_lower(s);
    std::ranges::replace(s, '\\', '/');
    return s;
}

std::string workspace_hash(std::string_view t) {
    return sha256_hex16(t);
}

// Order and duplicates do not affect the hash: B, a and b/ normalize to b, a, b and end up as a
// and b.
std::string hashes_of_paths(const std::vector<std::string_view>& folders) {
    std::vector<std::string> norm;
    norm.reserve(folders.size());
    for (auto f : folders) norm.push_back(normalize_workspace_path(f));
    std::ranges::sort(norm);
    // unique removes adjacent duplicates only, so the list has to be sorted first.
    norm.erase(std::unique(norm.begin(), norm.end()), norm.end());
    std::string joined;
    for (std::size_t i = 0; i < norm.size(); ++i) {
        // A NUL cannot occur in a path, so the pair a, b is hashed differently from the single
        // path ab.
        if (i) joined += '\0';
        joined += norm[i];
    }
    return workspace_hash(joined);
}

std::string hashes_of_strings(const std::vector<std::string>& folders) {
    return hashes_of_paths(std::vector<std::string_view>(folders.begin(), folders.end()));
}

// The id becomes one path component, so separators, NUL and ".." anywhere in it are refused, as in
// "a..b". The explicit length 3 is needed, or the search set would end before the NUL.
bool is_safe_session_id(std::string_view id) {
    if (id.size() > 255 || types::unicode::trim(id).empty()) return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

std::optional<fs::path> has_session_files(const fs::path& folder) {
    if (is_regular(folder / "session.json") || is_regular(folder / "messages.jsonl")) return folder;
    return std::nullopt;
}

// For the id abc, sess_abc is tried before abc in each parent folder, starting with the given
// workspace's folder. The first folder holding one of the session files wins.
std::optional<fs::path> find_session_dir(const fs::path& home, std::string_view session_id,
                                         std::string_view workspace) {
    const auto id = types::unicode::trim(session_id);
    if (!is_safe_session_id(id)) return std::nullopt;
    std::vector<std::string> names;
    if (id.starts_with("sess_")) {
        names.emplace_back(id);
    } else {
        names.push_back("sess_" + std::string(id));
        names.emplace_back(id);
    }
    std::vector<fs::path> parents;
    if (!types::unicode::trim(workspace).empty())
        parents.push_back(sessions_dir(home) / hashes_of_paths({workspace}));
    for (auto& d : workspace_dirs(home)) parents.push_back(std::move(d));
    for (const auto& parent : parents)
        for (const auto& name : names)
            if (auto found = has_session_files(parent / name)) return found;
    return std::nullopt;
}

fs::path messages_path(const fs::path& session_folder) {
    return session_folder / "messages.jsonl";
}

std::expected<std::string, std::error_code> read_shared(const fs::path& path, std::uint64_t limit) {
    // POSIX opens never lock other writers out, so Kiro keeps writing while we read. Without
    // blocking, and only a regular file: a FIFO in a session file's place must not hold the tailer.
    platform::files::ReadOptions options;
    // Clamped because size_t can be narrower than 64 bits.
    options.limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
    auto r = platform::files::read_whole(path, options);
    if (r) return std::move(*r);
    using Kind = platform::files::ReadError::Kind;
    switch (r.error().kind) {
        case Kind::NotRegular:
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        case Kind::TooLarge:
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        case Kind::Missing:
        case Kind::Failed:
            break;
    }
    // The system error number is passed on in the generic category, so callers can compare it with
    // std::errc values.
    return std::unexpected(std::error_code(r.error().error.value(), std::generic_category()));
}

std::optional<fs::path> turn_markers_dir(const EnvLookup& env) {
    auto base = env_of(env, "LOCALAPPDATA");
    if (!base) return std::nullopt;
    return fs::path(*base) / "Kiro-Cli" / "run" / "turn-markers";
}

std::vector<fs::path> kiro_cli_dirs(const EnvLookup& env) {
    auto base = env_of(env, "LOCALAPPDATA");
    if (!base) return {};
    return {fs::path(*base) / "Kiro-Cli"};
}

// Times before the epoch are reported as 0, so the result is not negative.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    const auto d = t.time_since_epoch();
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t now_ms() {
    return ms_since_epoch(std::chrono::system_clock::now());
}

namespace {
// A missing file counts as size 0, so its appearance with content is seen as a change.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}
}  // namespace

// Returns once the size has not changed for `quiet`, or when `limit` is used up; the caller is not
// told which. With quiet 200 ms and poll 50 ms, an unchanging file takes about four polls.
// Rewrites that keep the size go unnoticed.
void wait_until_settled(const fs::path& path, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last_size = size_or_zero(path);
    auto last_change = Clock::now();
    for (;;) {
        // Tested before the sleep, so the wait can overrun `limit` by about one poll.
        if (Clock::now() - start >= limit) return;
        std::this_thread::sleep_for(poll);
        const auto size = size_or_zero(path);
        const auto now = Clock::now();
        if (size != last_size) {
            last_size = size;
            last_change = now;
            continue;
        }
        if (now - last_change >= quiet) return;
    }
}

// Removes repeated marks too. The result is a view into the caller's text and must not outlive it.
std::string_view skip_boms(std::string_view t) noexcept {
    while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    return t;
}

}  // namespace mrm::agents::kiro
