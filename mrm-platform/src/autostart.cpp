/*
 * Writes, recognises and removes the desktop entry that starts the program at log-in. `enable`
 * builds the full text first, so an unusable path fails before the disk is touched, then reads
 * what is at the entry's place and writes only if that is absent or carries our marker. `disable`
 * applies the same ownership test before unlinking. Both go through `read_entry` and `has_marker`,
 * so a foreign entry stays untouched: `enable` reports it as an error, `disable` logs it and
 * answers false.
 */
#include "mrm/platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include <mrm/types/pipe/codec.hpp>

#include "file_util.hpp"
#include "mrm/log/log.hpp"
#include "mrm/platform/files.hpp"
#include "mrm/platform/process.hpp"

namespace mrm::platform::autostart {

namespace fs = std::filesystem;

namespace {

const log::Logger& lg() {
    static const log::Logger l("mrm_platform::autostart");
    return l;
}

// Also an ownership rule: a file above this size comes back as TooLarge, which `foreign_kind`
// treats as not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// A trailing '\r' goes too, so a file with CRLF line ends still matches the group header and the
// marker.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Ours when the [Desktop Entry] group holds our marker set to true.
bool has_marker(std::string_view text) {
    bool in_entry = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // A last line without '\n' leaves an empty view, which ends the loop after that line has
        // been examined.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.starts_with('[')) {
            // Each header resets the flag, so a marker in a later group such as [Desktop Action x]
            // does not count.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        auto eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) continue;
        // The value must be exactly "true"; with any other value the scan goes on, so a later
        // marker line can still match.
        if (trim(line.substr(0, eq)) == kMarkerKey && trim(line.substr(eq + 1)) == "true") return true;
    }
    return false;
}

AutostartError file_error(std::error_code ec, fs::path p = {}) {
    return AutostartError{AutostartError::Kind::File, ec, std::move(p)};
}

// A link, a folder or an oversized file where our entry goes is not an entry we wrote.
bool foreign_kind(const files::ReadError& e) {
    return e.kind == files::ReadError::Kind::NotRegular || e.kind == files::ReadError::Kind::TooLarge;
}

std::expected<std::optional<std::string>, files::ReadError> read_entry(const fs::path& entry) {
    return files::read_if_present(entry, {.limit = kMaxEntryBytes, .follow_link = false});
}

}  // namespace

std::string AutostartError::text() const {
    switch (kind) {
        case Kind::File:
            return "autostart file error: " + (path.empty() ? "" : path.string() + ": ") + error.message();
        case Kind::Exe:
            return "cannot determine the executable path: " + error.message();
        case Kind::Unsafe:
            return "executable path cannot be written into an autostart entry (control characters or invalid "
                   "UTF-8): " +
                   path.string();
        case Kind::NotOurs:
            return "an autostart entry that murmel did not write exists at " + path.string() +
                   "; it is left as it is";
    }
    return {};
}

fs::path entry_path(const DataRoots& roots) {
    return roots.config / "autostart" / (std::string(kAppId) + ".desktop");
}

std::optional<std::string> quote_exec_arg(std::string_view arg) {
    if (!types::pipe::is_valid_utf8(arg)) return std::nullopt;
    std::string out = "\"";
    for (char c : arg) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        auto b = static_cast<unsigned char>(c);
        // A raw newline would end the Exec line and let the rest of the path be read as further
        // keys.
        if (b < 0x20 || b == 0x7F) return std::nullopt;
        switch (c) {
            // Quoting rule first ('\' before '"', '`', '$', '\'), then the string escape doubles every
            // backslash, so a literal backslash becomes four and a quote becomes \\".
            case '"':
                out += "\\\\\"";
                break;
            case '`':
                out += "\\\\`";
                break;
            case '$':
                out += "\\\\$";
                break;
            case '\\':
                out += "\\\\\\\\";
                break;
            case '%':
                // In Exec a single '%' starts a field code, so a folder named "50%f" is written as
                // "50%%f".
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::expected<std::string, AutostartError> entry_text(const fs::path& exe) {
    // A relative path would depend on the folder the session starts programs in.
    if (!exe.is_absolute())
        return std::unexpected(AutostartError{AutostartError::Kind::Exe,
                                              std::make_error_code(std::errc::invalid_argument), exe});
    auto quoted = quote_exec_arg(exe.string());
    if (!quoted) return std::unexpected(AutostartError{AutostartError::Kind::Unsafe, {}, exe});
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Murmel\n"
           "Comment=Voice bridge for coding agents, started in the tray at log-in\n"
           "Exec=" +
           *quoted +
           " --background\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n" +
           std::string(kMarkerKey) + "=true\n";
}

std::expected<void, AutostartError> enable(const DataRoots& roots, const fs::path& exe) {
    auto text = entry_text(exe);
    if (!text) return std::unexpected(text.error());
    fs::path entry = entry_path(roots);
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected(file_error(ec, entry.parent_path()));
    auto old = read_entry(entry);
    if (!old) {
        if (foreign_kind(old.error()))
            return std::unexpected(AutostartError{AutostartError::Kind::NotOurs, {}, entry});
        return std::unexpected(file_error(old.error().error, entry));
    }
    // An empty optional means that no entry exists yet, so there is no ownership to check.
    if (*old) {
        if (!has_marker(**old))
            return std::unexpected(AutostartError{AutostartError::Kind::NotOurs, {}, entry});
        // An identical entry is left unwritten; one of ours with a different text, say after the
        // executable moved, is replaced below.
        if (**old == *text) return {};
    }
    if (auto w = files::write_atomic(entry, *text, {.mode = 0644, .temp = files::Temp::Hidden}); !w)
        return std::unexpected(file_error(w.error().error, entry));
    lg().info("autostart enabled", log::kv("command", exe.string() + " --background"));
    return {};
}

std::expected<void, AutostartError> enable(const DataRoots& roots) {
    auto exe = current_exe();
    if (!exe) return std::unexpected(AutostartError{AutostartError::Kind::Exe, exe.error(), {}});
    return enable(roots, *exe);
}

std::expected<bool, AutostartError> disable(const DataRoots& roots) {
    fs::path entry = entry_path(roots);
    auto old = read_entry(entry);
    // Only real read failures return here; a foreign kind passes on to the "left alone" branch.
    if (!old && !foreign_kind(old.error())) return std::unexpected(file_error(old.error().error, entry));
    if (old && !*old) return false;
    // The order matters: `!old` is tested first, so `**old` is reached only when a text was read.
    if (!old || !has_marker(**old)) {
        lg().info("autostart entry not written by murmel left alone", log::kv("path", entry.string()));
        return false;
    }
    if (::unlink(entry.c_str()) != 0) {
        // The entry vanished after it was read; the goal is met, but this call removed nothing.
        if (errno == ENOENT) return false;
        return std::unexpected(file_error(detail::last_error(), entry));
    }
    lg().info("autostart disabled");
    return true;
}

}  // namespace mrm::platform::autostart
