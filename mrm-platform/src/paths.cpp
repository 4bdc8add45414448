/*
 * Decides where settings, data, state and runtime files live, from environment variables first,
 * then the home folder, then a private folder under temp. process_inputs gathers the facts,
 * resolve turns them into roots, and the small path functions append fixed names to those roots.
 * Resolving writes to disk only when it needs the private folder; prepare_own_folders makes the
 * application's folders and must succeed before files can be relied on to have a place. Folders
 * that belong to the application have to be real directories of the user, closed to everyone else.
 */
#include "mrm/platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mrm::platform::paths {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent, so the caller moves on to its next
// fallback.
std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return fs::path(*v);
}

// lstat makes a symlink fail even if it leads to a private folder. 0077 is every bit of group and
// others: 0700 passes, 0750 does not.
bool is_private_dir(const fs::path& dir, std::uint32_t uid) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0;
}

// temp/murmel-<uid>, or a fresh folder when that name is someone else's.
fs::path private_base(const fs::path& temp, std::uint32_t uid) {
    fs::path fixed = temp / ("murmel-" + std::to_string(uid));
    if (ensure_private_dir(fixed, uid)) return fixed;
    std::string pattern = (temp / "murmel-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with a closing
    // null. The name differs from run to run.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) return fs::path(buf.data());
    // Nothing private can be made; writes under this path will fail with a clear error later.
    return fixed;
}

}  // namespace

// Makes one level only, so the parent must exist. mkdir is tried first and EEXIST let through, so
// a folder that was there already, or appeared just now, goes through the same checks as a new
// one. One of ours that is too open is closed to 0700.
std::expected<void, std::error_code> ensure_private_dir(const fs::path& dir, std::uint32_t uid) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::system_category()));
    struct stat st {};
    // With lstat a symlink under this name is seen as a link and fails the directory test, instead
    // of being followed.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (st.st_uid != uid) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

// `own` counts folders from the end of `dir`: for /h/state/app/logs and 2, logs and app are
// checked and closed to others, while /h/state and above are only made if missing.
std::expected<void, std::error_code> ensure_own_folders(const fs::path& dir, std::size_t own,
                                                        std::uint32_t uid) {
    std::vector<fs::path> chain;  // dir first, then its parents
    // The parent of the root is the root itself, so the walk has to stop there; a relative path
    // runs out by becoming empty.
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        chain.push_back(p);
        if (p == p.root_path()) break;
    }
    own = std::min(own, chain.size());
    // Above the application's folders: made where missing, never changed.
    for (std::size_t i = chain.size(); i-- > own;) {
        if (::mkdir(chain[i].c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // The chain starts at the deepest folder, so counting down makes parents before children. With
    // own = 2 the indexes are 1, then 0.
    for (std::size_t i = own; i-- > 0;)
        if (auto r = ensure_private_dir(chain[i], uid); !r) return r;
    return {};
}

// Stops at the first failure and leaves the folders already made. The error names the folder asked
// for, even if one of its parents failed.
std::expected<void, std::pair<fs::path, std::error_code>> prepare_own_folders(const DataRoots& r,
                                                                              std::uint32_t uid) {
    std::pair<fs::path, std::size_t> const folders[] = {
        {r.config / kAppId, 1}, {r.data / kAppId, 1},      {r.state / kAppId, 1},
        {logs_dir(r), 2},       {conversations_dir(r), 2}, {diagnostics_dir(r), 2},
    };
    for (auto const& [dir, own] : folders)
        if (auto made = ensure_own_folders(dir, own, uid); !made)
            return std::unexpected(std::pair(dir, made.error()));
    return {};
}

ResolveInputs process_inputs() {
    ResolveInputs in;
    in.env = [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    // The effective user, because that is who owns the folders this process creates.
    in.uid = ::geteuid();
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // pw_dir points into `buf` and is copied while `buf` lives. A user without an entry gives 0
    // with `found` null, so both are tested.
    if (::getpwuid_r(in.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        in.passwd_home = fs::path(found->pw_dir);
    std::error_code ec;
    in.temp = fs::temp_directory_path(ec);
    if (ec || in.temp.empty()) in.temp = "/tmp";
    return in;
}

DataRoots resolve(const ResolveInputs& in) {
    DataRoots r;
    r.home = absolute_var(in.env, "HOME");
    std::error_code ec;
    // The passwd home only stands in for a missing HOME, and must be an existing folder other than
    // the root. HOME is not tested for existence.
    if (!r.home && in.passwd_home && in.passwd_home->is_absolute() && *in.passwd_home != "/" &&
        fs::is_directory(*in.passwd_home, ec))
        r.home = in.passwd_home;

    std::optional<fs::path> base;  // made only when something needs it
    auto private_folder = [&]() -> const fs::path& {
        // Kept after the first use: private_base may pick a random name each time, and all roots
        // that fall back must share one folder.
        if (!base) base = private_base(in.temp, in.uid);
        return *base;
    };

    auto xdg = [&](std::string_view var, const char* under_home, const char* private_name) {
        if (auto v = absolute_var(in.env, var)) return *v;
        if (r.home) return *r.home / under_home;
        return private_folder() / private_name;
    };
    r.config = xdg("XDG_CONFIG_HOME", ".config", "config");
    r.data = xdg("XDG_DATA_HOME", ".local/share", "data");
    r.state = xdg("XDG_STATE_HOME", ".local/state", "state");

    // A set `base` means the folder is yet to be made private. private_folder may then settle on
    // another name, so place.runtime is not used.
    if (auto place = runtime_place(in); !place.base)
        r.runtime = place.runtime;
    else
        r.runtime = private_folder() / "run";
    return r;
}

// Names a place and creates nothing. For uid 1000 without a private XDG_RUNTIME_DIR it gives
// murmel-1000/run under temp, with murmel-1000 as base.
RuntimePlace runtime_place(const ResolveInputs& in) {
    auto run = absolute_var(in.env, "XDG_RUNTIME_DIR");
    if (run && is_private_dir(*run, in.uid)) return {*run / "murmel", std::nullopt};
    fs::path base = in.temp / ("murmel-" + std::to_string(in.uid));
    return {base / "run", base};
}

DataRoots resolve() {
    return resolve(process_inputs());
}

fs::path settings_file(const DataRoots& r) {
    return r.config / kAppId / "settings.json";
}
fs::path widget_file(const DataRoots& r) {
    return r.config / kAppId / "widget.json";
}
fs::path recents_file(const DataRoots& r) {
    return r.data / kAppId / "recents.json";
}
fs::path logs_dir(const DataRoots& r) {
    return r.state / kAppId / "logs";
}
fs::path diagnostics_dir(const DataRoots& r) {
    return r.data / kAppId / "diagnostics";
}
fs::path conversations_dir(const DataRoots& r) {
    return r.data / kAppId / "conversations";
}
fs::path key_prints_file(const DataRoots& r) {
    return r.data / kAppId / "key-prints.json";
}
// Needs a home even when XDG_DATA_HOME or the private folder supplied the data root.
std::optional<fs::path> product_dir(const DataRoots& r) {
    if (!r.home) return std::nullopt;
    return r.data / "murmel";
}
fs::path runtime_dir(const DataRoots& r) {
    return r.runtime;
}

// a/settings.json with stamp 7 becomes a/settings.json.broken-7. A path that names a folder, such
// as "a/", gets the default name inside it: a/settings.json.broken-7.
fs::path broken_copy_path(const fs::path& path, std::uint64_t stamp) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") name = "settings.json";
    fs::path dir = path.has_filename() ? path.parent_path() : path;
    if (path.filename() == "..") dir = path;  // "a/.." names a folder: the copy goes inside it
    return dir / (name + ".broken-" + std::to_string(stamp));
}

// The copy stays in the same folder, so a rename is enough. rename replaces an existing file, so a
// stamp used twice for one path loses the earlier copy.
std::expected<fs::path, std::error_code> move_aside(const fs::path& path, std::uint64_t stamp) {
    fs::path to = broken_copy_path(path, stamp);
    std::error_code ec;
    fs::rename(path, to, ec);
    if (ec) return std::unexpected(ec);
    return to;
}

}  // namespace mrm::platform::paths
