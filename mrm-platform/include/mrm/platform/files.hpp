#pragma once
// Whole files: reads bounded and without blocking (file_read.hpp), and writes that never leave a file half
// written (the text goes to a fresh temporary file in the same folder, which is flushed to disk and then
// renamed over the target, so a full disk, a refused write or a kill at any moment leaves either
// the old file or the new one). Every small file murmel and mrm read whole, or rewrite, that a user
// or another program can put there goes through here.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "mrm/platform/file_read.hpp"

namespace mrm::platform::files {

enum class Temp {
    Beside,  // "<name>.tmp": a folder of ours, where a leftover of a failed write is replaced
    Hidden,  // ".<name>.<pid>.<random>.tmp": another program's folder, a name nobody can have guessed
};

struct WriteOptions {
    unsigned mode = 0600;  // of the new file, whatever the umask
    Temp temp = Temp::Beside;
};

struct WriteError {
    std::string step;  // "remove", "create", "chmod", "write", "sync", "close" or "rename"
    std::filesystem::path path;
    std::error_code error;
    // "<step> <path>: <error>"
    [[nodiscard]] std::string text() const;
};

/// Replaces `file` by `text`. No link is followed at the temporary name and nothing already there is
/// written into; on any failure the temporary file is removed and `file` keeps what it held. The
/// folder must exist.
std::expected<void, WriteError> write_atomic(const std::filesystem::path& file, std::string_view text,
                                             WriteOptions options = {});

}  // namespace mrm::platform::files
