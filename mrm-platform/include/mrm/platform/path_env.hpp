#pragma once
// Putting the companion on the user's PATH: a symbolic link ~/.local/bin/mrm to our mrm, the
// folder that the XDG base directory rules name for a user's executables. The link is made only in
// a folder that is the user's own, and removed only when it points at our binary. Blocking file
// calls: run them on a blocking thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mrm/platform/paths.hpp"

namespace mrm::platform::path_env {

struct PathEnvError {
    enum class Kind : std::uint8_t { File, NoHome, NotOwnFolder, Occupied };
    Kind kind = Kind::File;
    std::error_code error;       // File
    std::filesystem::path path;  // the folder or the link concerned
    /// "PATH link error: …", "no home folder: mrm cannot be put on PATH",
    /// "… is not a folder of yours that only you can change; mrm is not linked there",
    /// "… exists and does not point at this murmel's mrm; it is left as it is"
    std::string text() const;
};

/// ~/.local/bin/mrm for these roots; none without a home.
std::optional<std::filesystem::path> link_path(const DataRoots& roots);

/// Makes the link to `mrm` (absolute). false when our link was there already. A link there named
/// for an mrm that cannot be reached (a murmel moved away) is replaced; anything else is left alone.
std::expected<bool, PathEnvError> add_link(const DataRoots& roots, const std::filesystem::path& mrm);
/// Removes the link when it points at `mrm`; false when there was none of ours.
std::expected<bool, PathEnvError> remove_link(const DataRoots& roots, const std::filesystem::path& mrm);

/// What is at the link's place now, read without changing anything.
enum class LinkState : std::uint8_t {
    None,    // nothing there (or no home)
    Ours,    // a link to this murmel's mrm
    Other,   // a file or link that leads somewhere else; someone else's, left alone
    Broken,  // a link whose target is gone, such as an mrm that was moved or removed
};
struct LinkStatus {
    std::optional<std::filesystem::path> link;  // none without a home
    LinkState state = LinkState::None;
    std::optional<std::filesystem::path> target;  // where a link points, as written in it
    bool replaceable = false;                     // broken, and `add_link` would replace it
};
LinkStatus link_status(const DataRoots& roots, const std::filesystem::path& mrm);

/// Whether `dir` is one of the absolute entries of a ":"-separated PATH (trailing "/" ignored), so
/// the settings can tell the user when their shell would not find the link.
bool dir_on_path(const std::filesystem::path& dir, std::string_view path_list);

/// When a shell with this PATH would not find the link: what the user is told, with the line to
/// add to the shell's profile. None when it would (or without a home, where there is no link).
std::optional<std::string> path_hint(const DataRoots& roots, std::string_view path_list);

}  // namespace mrm::platform::path_env
