#pragma once
// The folder rule both programs apply to a working folder: murmel to the folders of its commands,
// its recent sessions and a companion's hello; `mrm kiro` to its own folder before it promises the
// voice bridge, so that it never offers a folder murmel would refuse.
#include <expected>
#include <string>
#include <string_view>

namespace mrm::types {

/// An absolute, normalised POSIX path of at most 1024 bytes without control characters (below
/// U+0020, U+007F to U+009F) or "."/".." parts; the errors are "folder is longer than 1024 bytes",
/// "folder must not hold control characters" and, for the rest, "folder must be an absolute path".
std::expected<void, std::string> validate_folder(std::string_view folder);

/// Whether the text holds a control character (below U+0020, or U+007F to U+009F).
bool has_control(std::string_view s) noexcept;

}  // namespace mrm::types
