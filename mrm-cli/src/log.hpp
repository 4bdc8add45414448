// The companion's process-wide log file.
#pragma once

#include <filesystem>
#include <string_view>

namespace mrm::cli::log {
// Opens the log file (O_NOFOLLOW, O_CLOEXEC, mode 0600, appending); a failure keeps what was open.
void open(const std::filesystem::path& path);
// "<ms since 1970> <text>\n", when a file is open.
void line(std::string_view text);
void close();
}  // namespace mrm::cli::log
