#pragma once
// Replacing a file in another program's folder without ever leaving it half written: the text goes
// to a fresh temporary file in the same folder (created exclusively, never through a link, under a
// name nobody else can have guessed), which then replaces the target by one rename. A symbolic link
// the user made at the name (a file kept in a dotfiles repository) stays: the file it ends at is
// replaced in its own folder.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::agents::voice_rule {

namespace fs = std::filesystem;

/// The folder (and its parents) is created first; the replaced file's permissions are kept. A link
/// is written through only to a regular file of the user's own; a dangling link, or one to anything
/// else, is an error and nothing changes. The error text names the step and the path.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view text);

/// True when a symbolic link stands at the name.
bool is_link(const fs::path& path);

/// The whole file (links followed); none when it does not exist; any other failure, or a file above
/// `limit` bytes, as an error text ("cannot read <path>: <why>").
inline constexpr std::size_t kReadLimit = 16u << 20;
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path,
                                                                 std::size_t limit = kReadLimit);

/// Deletes the file (a link itself, never what it points at); false when it was already gone.
std::expected<bool, std::string> remove_file(const fs::path& path);

}  // namespace mrm::agents::voice_rule
