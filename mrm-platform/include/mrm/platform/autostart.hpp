#pragma once
// Starting murmel hidden in the tray at log-in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop, whose Exec line runs our executable with
// "--background". Our entries carry a marker key; a file without it belongs to someone else and is
// never overwritten or removed. Blocking file calls: run them on a blocking thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mrm/platform/paths.hpp"

namespace mrm::platform::autostart {

/// The key that marks an entry as ours.
inline constexpr std::string_view kMarkerKey = "X-Murmel-Managed";

struct AutostartError {
    enum class Kind : std::uint8_t { File, Exe, Unsafe, NotOurs };
    Kind kind = Kind::File;
    std::error_code error;       // File, Exe
    std::filesystem::path path;  // Unsafe: the executable; NotOurs: the entry
    /// "autostart file error: …", "cannot determine the executable path: …",
    /// "executable path cannot be written into an autostart entry: …",
    /// "an autostart entry that murmel did not write exists at …; it is left as it is"
    std::string text() const;
};

/// The entry's file for these roots.
std::filesystem::path entry_path(const DataRoots& roots);

/// One argument quoted for an Exec line: inside double quotes, with '"', '`', '$' and '\' escaped
/// by a backslash, then every backslash doubled for the file's string escapes and every '%'
/// doubled for the field codes. Refused (none): control characters or text that is not UTF-8.
std::optional<std::string> quote_exec_arg(std::string_view arg);

/// The whole entry for `exe`.
std::expected<std::string, AutostartError> entry_text(const std::filesystem::path& exe);

/// Writes (or keeps, when it is the same already) our entry for `exe`; `exe` must be absolute.
/// Written whole through a temporary file, so a failure leaves any previous entry as it was.
std::expected<void, AutostartError> enable(const DataRoots& roots, const std::filesystem::path& exe);
/// The same for the running executable.
std::expected<void, AutostartError> enable(const DataRoots& roots);
/// Removes our entry; false when there was none of ours (someone else's stays).
std::expected<bool, AutostartError> disable(const DataRoots& roots);

}  // namespace mrm::platform::autostart
