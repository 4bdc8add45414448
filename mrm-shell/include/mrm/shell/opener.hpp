// Hands a local folder to the desktop's default handler for folders (the file manager).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mrm::shell {

// Opens `folder` in the file manager; the error is the desktop's own text.
std::expected<void, std::string> open_folder(std::filesystem::path const& folder);

}  // namespace mrm::shell
