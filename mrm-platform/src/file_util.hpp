#pragma once
// Small file steps shared by the autostart entry and the PATH link (whole-file writes: files.hpp).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace mrm::platform::detail {

/// The contents of a regular file, read without following a final symbolic link and up to `limit`
/// bytes. None when there is no file; an error for a link, another kind of file or a bigger file.
std::expected<std::optional<std::string>, std::error_code> read_small_file(const std::filesystem::path& p,
                                                                           std::size_t limit);

inline std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

}  // namespace mrm::platform::detail
