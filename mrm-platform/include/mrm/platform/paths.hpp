#pragma once
// Where murmel keeps its per-user files, resolved once at start-up from the XDG variables.
//
// No root ever falls back to a shared temporary folder: without a home, every root is a private
// 0700 folder of ours (made and checked by `resolve`), and `home` stays empty so that nothing is put
// on PATH and no companion found in the product folder is trusted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace mrm::platform {

/// Names the application's folder under each root.
inline constexpr std::string_view kAppId = "io.murmel.Murmel";

struct DataRoots {
    std::filesystem::path config;   // $XDG_CONFIG_HOME: settings.json, widget.json
    std::filesystem::path data;     // $XDG_DATA_HOME: recents, conversations, diagnostics, the product folder
    std::filesystem::path state;    // $XDG_STATE_HOME: logs
    std::filesystem::path runtime;  // $XDG_RUNTIME_DIR/murmel: sockets, the companion's work folders (0700)
    std::optional<std::filesystem::path> home;  // empty when the user has no home folder
    bool operator==(const DataRoots&) const = default;
};

namespace paths {

/// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct ResolveInputs {
    EnvLookup env;                                     // the process environment by default
    std::optional<std::filesystem::path> passwd_home;  // the account's home when HOME is unset
    std::filesystem::path temp;                        // where a private folder may be made
    std::uint32_t uid = 0;
};
/// The inputs of this process: its environment, its account's home, the system's temporary folder.
ResolveInputs process_inputs();

/// The roots by the XDG rules: a variable counts only when it holds an absolute path, else
/// $HOME/.config, $HOME/.local/share, $HOME/.local/state. $XDG_RUNTIME_DIR counts only when it is
/// ours and private; else (and without a home) a private folder "murmel-<uid>" under `temp` is used,
/// made 0700 and checked; when that name is taken by anything else, a fresh private folder is made.
/// Never fails: the last resort is a fresh mkdtemp folder.
DataRoots resolve(const ResolveInputs& in);
DataRoots resolve();

/// Where `resolve` puts the runtime folder while the private folder is the fixed one, worked out
/// without making anything: `runtime` is $XDG_RUNTIME_DIR/murmel when that variable counts, else
/// `base`/run with `base` = `temp`/murmel-<uid> (which the caller makes or checks). The companion
/// finds murmel's sockets by it, so both programs follow one rule.
struct RuntimePlace {
    std::filesystem::path runtime;
    std::optional<std::filesystem::path> base;  // set when the runtime folder lies in the private folder
};
RuntimePlace runtime_place(const ResolveInputs& in);

std::filesystem::path settings_file(const DataRoots& r);      // config/<app id>/settings.json
std::filesystem::path widget_file(const DataRoots& r);        // config/<app id>/widget.json
std::filesystem::path recents_file(const DataRoots& r);       // data/<app id>/recents.json
std::filesystem::path logs_dir(const DataRoots& r);           // state/<app id>/logs
std::filesystem::path diagnostics_dir(const DataRoots& r);    // data/<app id>/diagnostics
std::filesystem::path conversations_dir(const DataRoots& r);  // data/<app id>/conversations
std::filesystem::path key_prints_file(const DataRoots& r);    // data/<app id>/key-prints.json
/// The per-user program folder (data/murmel), where an installed companion lives. None without a
/// home: a folder we had to make ourselves holds nothing we installed.
std::optional<std::filesystem::path> product_dir(const DataRoots& r);
/// The folder of the sockets and the companion's work folders.
std::filesystem::path runtime_dir(const DataRoots& r);

/// The sibling name a damaged file is moved to: "<name>.broken-<stamp>"; a path without a usable
/// last component ("/", "..", ".") gives "settings.json.broken-<stamp>".
std::filesystem::path broken_copy_path(const std::filesystem::path& path, std::uint64_t stamp);
/// Renames a damaged file to its broken_copy_path, so that no later save writes over what it held:
/// the copy's path, or the system's error (the file then stays where it is).
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 std::uint64_t stamp);

/// Makes `dir` (one level, mode 0700) when missing, then insists that it is a real folder (not a
/// link), owned by `uid`, and that no one else may enter it; a folder of ours that is too open is
/// narrowed to 0700. Someone else's folder is an error (EPERM), never used.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir, std::uint32_t uid);

/// Makes a folder murmel writes into: the last `own` components of `dir` (the application's
/// folder and the ones made inside it) each go through ensure_private_dir, so none of them is a
/// link or someone else's; a missing folder above them is made 0700, an existing one (the user's
/// ~/.config, say, which may be a link) is left as it is.
std::expected<void, std::error_code> ensure_own_folders(const std::filesystem::path& dir, std::size_t own,
                                                        std::uint32_t uid);
/// The folders murmel writes into, each prepared by ensure_own_folders: the application's folder
/// under config, data and state, then logs, conversations and diagnostics. The first failure,
/// with the folder it concerns.
std::expected<void, std::pair<std::filesystem::path, std::error_code>> prepare_own_folders(const DataRoots& r,
                                                                                           std::uint32_t uid);

}  // namespace paths
}  // namespace mrm::platform
