/*
 * Describes the running build and writes a diagnostics folder a user can send. export_to makes a
 * new folder, picks the newest logs by name and takes each through read_tail, redaction, trimming
 * and UTF-8 repair before write() stores the copy. The settings, the about data and the readme
 * follow the logs. A name enters the result only after its file is written, and the first failed
 * write ends the export with the earlier files left in place.
 */
#include "diagnostics.hpp"

#include <mrm/json.hpp>
#include <mrm/types/settings/stored.hpp>
#include <mrm/types/unicode.hpp>
#include "settings/store.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#ifndef MRM_BUILD_COMMIT
// These fallbacks apply when the build does not define the macros.
#define MRM_BUILD_COMMIT "unknown"
#endif
#ifndef MRM_BUILD_TIME
#define MRM_BUILD_TIME "1970-01-01 00:00"
#endif
#ifndef MRM_BUILD_PROFILE
#define MRM_BUILD_PROFILE "debug"
#endif

namespace mrm::desktop::diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadme =
    "murmel diagnostics. Contains log files, your non-default settings and version info.\r\n"
    "It does not contain your Deepgram key, audio or credentials. Conversation text appears in\r\n"
    "logs only if you enabled it. Review before sharing.\r\n";

void replace_all(std::string& text, std::string_view what) {
    // An empty text matches at every position without moving `from`, so the loop below would not
    // end.
    if (what.empty()) return;
    std::string out;
    std::size_t from = 0;
    // One pass from left to right that does not search the inserted stars again: "k=abc;abc"
    // without "abc" becomes "k=***;***".
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
        out.append(text, from, at - from);
        out += kRedacted;
    }
    // A match moves `from` past at least one character, so zero means nothing was found and the
    // text stays as it is.
    if (from == 0) return;
    out.append(text, from);
    text = std::move(out);
}

// Needs `at` <= text.size(), or the unsigned subtraction wraps, and a lowercase `word`, since only
// the text's side is lowered.
bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

// "Authorization: Basic …", authorization="Bearer …", "authorization":"…":
// the value up to the line's end or its closing quote.
void redact_authorization(std::string& text) {
    constexpr std::string_view word = "authorization";
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (!iequal_at(text, i, word)) continue;
        std::size_t j = i + word.size();
        // Steps over the closing quote of a JSON key.
        if (j < text.size() && text[j] == '"') ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        // Without a separator the word is ordinary prose and stays.
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        bool quoted = j < text.size() && text[j] == '"';
        if (quoted) ++j;
        std::size_t end = j;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' && !(quoted && text[end] == '"'))
            ++end;
        if (end == j) continue;
        // Keeps everything up to the value and drops the whole value, scheme included:
        // "Authorization: Basic abc" becomes "Authorization: ***".
        out.append(text, copied, j - copied);
        out += kRedacted;
        copied = end;
        // The loop's ++i then skips the quote or line end at `end`, which cannot begin the word.
        i = end;
    }
    if (copied == 0) return;
    out.append(text, copied);
    text = std::move(out);
}

std::unexpected<ExportError> io_error(std::string message) {
    return std::unexpected(ExportError{ExportError::Kind::Io, std::move(message)});
}

// "murmel.YYYY-MM-DD.log": the names of the log files murmel writes.
bool is_log_name(std::string_view name) {
    constexpr std::string_view head = "murmel.", tail = ".log";
    // The length check comes first: 7 + 10 + 4 = 21 characters, so the date's substring below has
    // exactly ten.
    if (name.size() != head.size() + 10 + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
        return false;
    auto date = name.substr(head.size(), 10);
    for (std::size_t i = 0; i < date.size(); ++i)
        if (i == 4 || i == 7 ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i])))
            return false;
    return true;
}

// The file's last `limit` bytes (all of it when shorter); none when it is not
// a plain file of ours with no other name (never read through a link).
std::optional<std::string> read_tail(int dir_fd, std::string const& name, std::size_t limit, bool& cut) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a pipe with a log's name from
    // holding the export up.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, not the name, so the file examined is the one read even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return std::nullopt;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    cut = size > limit;
    // With a limit of 64 MiB, a 70 MiB file is read from 6 MiB on.
    off_t from = cut ? static_cast<off_t>(size - limit) : 0;
    std::string out;
    out.resize(std::min(size, limit));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // The file became shorter after fstat; the resize below drops the unfilled rest.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::expected<void, ExportError> write(fs::path const& file, std::string_view text) {
    if (auto w = settings::write_file_atomic(file, text); !w) return io_error(w.error());
    return {};
}

}  // namespace

std::string redact(std::string text, std::span<std::string const> secrets) {
    // The views point into the caller's strings, so sorting moves no secret. With "abc" and
    // "abcdef", replacing the shorter first would leave "***def".
    std::vector<std::string_view> order(secrets.begin(), secrets.end());
    // A secret that holds another is replaced first, whole.
    std::sort(order.begin(), order.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (auto s : order) replace_all(text, s);
    // Catches header values that are not among the known secrets.
    redact_authorization(text);
    return text;
}

BuildInfo collect_build_info(std::string version) {
    BuildInfo b{std::move(version), MRM_BUILD_COMMIT, MRM_BUILD_TIME, MRM_BUILD_PROFILE, std::nullopt};
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link leaves `exe` empty and is no error.
    if (!ec) b.exe = exe.string();
    return b;
}

std::string one_line(BuildInfo const& b) {
    return fmt::format("{} ({}, {} UTC{})", b.version, b.commit, b.built_at,
                       b.profile == "debug" ? ", debug" : "");
}

std::expected<DiagnosticsExport, ExportError> export_to(ExportInput const& in) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(in.now.time_since_epoch()).count();
    // Never written through a planted link, nor into someone else's folder.
    if (auto ready = settings::prepare_folder(in.diagnostics_dir, 2); !ready) return io_error(ready.error());
    // A fresh folder, even for two exports within one millisecond.
    fs::path dir;
    for (int n = 1;; ++n) {
        std::string name = fmt::format("murmel-diagnostics-{}", ms < 0 ? 0 : ms);
        if (n > 1) name += fmt::format("-{}", n);
        dir = in.diagnostics_dir / name;
        // mkdir tests and creates in one step, so an existing entry gives EEXIST and is not
        // reused. The names tried are the plain one, then "-2" up to "-100".
        if (::mkdir(dir.c_str(), 0700) == 0) break;
        if (errno != EEXIST)
            return io_error(fmt::format("create {}: {}", dir.string(), std::strerror(errno)));
        if (n == 100) return io_error(fmt::format("create {}: the folder exists", dir.string()));
    }
    if (::mkdir((dir / "logs").c_str(), 0700) != 0)
        return io_error(fmt::format("create {}: {}", (dir / "logs").string(), std::strerror(errno)));

    DiagnosticsExport out{dir.string(), {}};

    // The log folder is read as it is, never through a link; a folder that cannot be read gives
    // no log copies.
    std::vector<std::string> logs;
    int logs_fd = ::open(in.logs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (logs_fd >= 0) {
        // closedir closes the descriptor it was given, so the listing gets a duplicate and logs_fd
        // stays open for read_tail.
        if (int listing = ::dup(logs_fd); listing >= 0) {
            if (DIR* d = ::fdopendir(listing)) {
                while (dirent const* e = ::readdir(d))
                    if (is_log_name(e->d_name)) logs.emplace_back(e->d_name);
                ::closedir(d);
            } else {
                ::close(listing);
            }
        }
    }
    // The names have one fixed shape with the year first, so text order is date order and the
    // reverse loop starts at the newest.
    std::sort(logs.begin(), logs.end());
    std::size_t taken = 0;
    for (auto it = logs.rbegin(); it != logs.rend() && taken < kKeptLogs; ++it, ++taken) {
        bool cut = false;
        auto bytes = read_tail(logs_fd, *it, kLogReadBytes, cut);
        if (!bytes) continue;  // not a plain log file of ours: it still counts
        // Redact the whole text first, so no cut can leave part of a secret.
        std::string text = redact(std::move(*bytes), in.secrets);
        redaction::redact(text, in.prints, kRedacted);
        if (cut) {
            // Read from the middle: what stands before the first line end may be
            // the rest of a secret that began before the read.
            auto nl = text.find('\n');
            // With no line end at all, nothing is kept and the copy is empty.
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
        // This cut can split a UTF-8 character, so the repair comes after it.
        if (text.size() > kLogTailBytes) text.erase(0, text.size() - kLogTailBytes);
        if (auto w = write(dir / "logs" / *it, types::unicode::repair_utf8(text)); !w) {
            ::close(logs_fd);
            return std::unexpected(w.error());
        }
        out.files.push_back("logs/" + *it);
    }
    if (logs_fd >= 0) ::close(logs_fd);

    std::string stored = json::to_pretty_json(types::settings::to_stored_value(in.settings));
    if (auto w = write(dir / "settings.json", stored); !w) return std::unexpected(w.error());
    out.files.emplace_back("settings.json");
    if (auto w = write(dir / "about.json", json::to_pretty_json(in.about)); !w)
        return std::unexpected(w.error());
    out.files.emplace_back("about.json");
    if (auto w = write(dir / "README.txt", kReadme); !w) return std::unexpected(w.error());
    out.files.emplace_back("README.txt");
    return out;
}

}  // namespace mrm::desktop::diagnostics
