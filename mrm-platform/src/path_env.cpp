/*
 * Looks after one symbolic link, ~/.local/bin/mrm, by which a shell finds the program: makes it,
 * removes it, reports its state and tells the user when its folder is not on PATH. The operations
 * on the link derive its place from the home folder in the data roots, then use lstat to see what
 * holds the name before they change anything. A link that resolves to the given mrm is ours, and
 * an unreachable one whose target is named mrm may be replaced; whatever else has the name is left
 * alone. Nothing is remembered between calls, so the disk is looked at anew.
 */
#include "mrm/platform/path_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_util.hpp"
#include "mrm/log/log.hpp"

namespace mrm::platform::path_env {

namespace fs = std::filesystem;

namespace {

const log::Logger& lg() {
    static const log::Logger l("mrm_platform::path_env");
    return l;
}

PathEnvError error_of(PathEnvError::Kind k, fs::path p, std::error_code ec = {}) {
    return PathEnvError{k, ec, std::move(p)};
}

// Whether the link at `link` leads to the same file as `mrm`.
bool points_at(const fs::path& link, const fs::path& mrm) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    // A relative target counts from the folder that holds the link, not from the working
    // directory: `../opt/mrm` in /h/.local/bin means /h/.local/opt/mrm.
    if (target.is_relative()) target = link.parent_path() / target;
    // weakly_canonical resolves what exists and accepts a missing tail, so a link to our path
    // still matches after the program was deleted, and remove_link can clear it.
    auto a = fs::weakly_canonical(target, ec);
    if (ec) return false;
    auto b = fs::weakly_canonical(mrm, ec);
    return !ec && a == b;
}

// A symbolic link (as `lstat` saw it) named for an mrm that cannot be reached: gone, in a loop or
// behind a folder closed to the user, so it runs nothing for them.
bool stale_mrm_link(const fs::path& link, const struct stat& seen) {
    if (!S_ISLNK(seen.st_mode)) return false;
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec || target.filename() != "mrm") return false;
    // stat follows the link where lstat did not. Its failure, whatever the errno, is what makes
    // the link stale; a link to another working mrm succeeds here and is kept.
    struct stat st {};
    return ::stat(link.c_str(), &st) != 0;
}

}  // namespace

std::string PathEnvError::text() const {
    switch (kind) {
        case Kind::File:
            return "PATH link error: " + (path.empty() ? "" : path.string() + ": ") + error.message();
        case Kind::NoHome:
            return "no home folder: mrm cannot be put on PATH";
        case Kind::NotOwnFolder:
            return path.string() +
                   " is not a folder of yours that only you can change; mrm is not linked there";
        case Kind::Occupied:
            return path.string() + " exists and does not point at this murmel's mrm; it is left as it is";
    }
    return {};
}

std::optional<fs::path> link_path(const DataRoots& roots) {
    if (!roots.home) return std::nullopt;
    return *roots.home / ".local" / "bin" / "mrm";
}

// True means a link was made or replaced, false that it already led to mrm. The checks go from the
// target to the folder to the name, which is touched last; a failed call may still have created
// the folder.
std::expected<bool, PathEnvError> add_link(const DataRoots& roots, const fs::path& mrm) {
    auto link = link_path(roots);
    if (!link) return std::unexpected(error_of(PathEnvError::Kind::NoHome, {}));
    // A symlink keeps its text as given, so a relative mrm would be looked up from the link's
    // folder and not from the caller's.
    if (!mrm.is_absolute())
        return std::unexpected(
            error_of(PathEnvError::Kind::File, mrm, std::make_error_code(std::errc::invalid_argument)));
    struct stat st {};
    if (::stat(mrm.c_str(), &st) != 0)
        return std::unexpected(error_of(PathEnvError::Kind::File, mrm, detail::last_error()));
    // stat went through links, so mrm may itself be a symlink as long as it ends at a regular
    // file.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            error_of(PathEnvError::Kind::File, mrm, std::make_error_code(std::errc::invalid_argument)));

    fs::path dir = link->parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(error_of(PathEnvError::Kind::File, dir, ec));
    // The folder must be ours, and no one else may write in it: a link there would otherwise run
    // whatever another user put in its place.
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(error_of(PathEnvError::Kind::File, dir, detail::last_error()));
    // 0022 is the write bit of group and others: mode 0755 passes, 0775 is refused. `st` was just
    // refilled and describes the folder now, no longer mrm.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
        return std::unexpected(error_of(PathEnvError::Kind::NotOwnFolder, dir));

    // lstat succeeds on a dangling link too, so such a link is handled here as an existing entry
    // and not as a free name.
    if (::lstat(link->c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && points_at(*link, mrm)) return false;
        if (!stale_mrm_link(*link, st)) return std::unexpected(error_of(PathEnvError::Kind::Occupied, *link));
        // Replaced in one step, so the name never points nowhere and nothing else is touched.
        fs::path fresh = dir / ".mrm.link-new";
        ::unlink(fresh.c_str());
        // symlink fails on a name that exists, hence the unlink of a leftover first. The side name
        // is in the same folder because rename cannot cross filesystems.
        if (::symlink(mrm.c_str(), fresh.c_str()) != 0)
            return std::unexpected(error_of(PathEnvError::Kind::File, fresh, detail::last_error()));
        if (::rename(fresh.c_str(), link->c_str()) != 0) {
            // Kept before the unlink, which may overwrite errno.
            auto err = detail::last_error();
            ::unlink(fresh.c_str());
            return std::unexpected(error_of(PathEnvError::Kind::File, *link, err));
        }
        lg().info("stale mrm link replaced", log::kv("link", link->string()),
                  log::kv("target", mrm.string()));
        return true;
    }
    // errno still comes from the lstat above. Only a name that is surely missing goes on to be
    // created.
    if (errno != ENOENT)
        return std::unexpected(error_of(PathEnvError::Kind::File, *link, detail::last_error()));
    if (::symlink(mrm.c_str(), link->c_str()) != 0) {
        // Something took the name after the lstat. symlink does not overwrite, so the newcomer
        // stays and is reported.
        if (errno == EEXIST) return std::unexpected(error_of(PathEnvError::Kind::Occupied, *link));
        return std::unexpected(error_of(PathEnvError::Kind::File, *link, detail::last_error()));
    }
    lg().info("mrm linked on PATH", log::kv("link", link->string()), log::kv("target", mrm.string()));
    return true;
}

// False covers no home, no entry and an entry that is not ours; an error is left for calls that
// really failed.
std::expected<bool, PathEnvError> remove_link(const DataRoots& roots, const fs::path& mrm) {
    auto link = link_path(roots);
    if (!link) return false;
    struct stat st {};
    if (::lstat(link->c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(error_of(PathEnvError::Kind::File, *link, detail::last_error()));
    }
    if (!S_ISLNK(st.st_mode) || !points_at(*link, mrm)) {
        lg().info("PATH entry not pointing at our mrm left alone", log::kv("link", link->string()));
        return false;
    }
    if (::unlink(link->c_str()) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(error_of(PathEnvError::Kind::File, *link, detail::last_error()));
    }
    lg().info("mrm removed from PATH", log::kv("link", link->string()));
    return true;
}

// Changes nothing on disk. `state` keeps its declared default when there is no home or lstat fails
// for whatever reason.
LinkStatus link_status(const DataRoots& roots, const fs::path& mrm) {
    LinkStatus out;
    out.link = link_path(roots);
    if (!out.link) return out;
    struct stat seen {};
    if (::lstat(out.link->c_str(), &seen) != 0) return out;
    if (!S_ISLNK(seen.st_mode)) {
        out.state = LinkState::Other;
        return out;
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(*out.link, ec);
    if (!ec) out.target = target;
    struct stat st {};
    // Reachability is tested before ownership, so a link to our own path counts as Broken while
    // that path cannot be reached. `replaceable` uses the same test as add_link.
    if (::stat(out.link->c_str(), &st) != 0) {
        out.state = LinkState::Broken;
        out.replaceable = stale_mrm_link(*out.link, seen);
    } else {
        out.state = points_at(*out.link, mrm) ? LinkState::Ours : LinkState::Other;
    }
    return out;
}

// Compares text only: /h/.local/bin/ and /h/x/../.local/bin both match /h/.local/bin, but a way
// there through a symlink does not.
bool dir_on_path(const fs::path& dir, std::string_view path_list) {
    auto strip = [](std::string s) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    std::string want = strip(dir.lexically_normal().string());
    std::size_t start = 0;
    // With <= the empty entry after a last colon is visited too: for "/a:" start goes 0, 3, 4 and
    // then stops.
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        std::string entry(path_list.substr(start, end - start));
        start = end + 1;
        // Such entries depend on the working directory. A literal ~/.local/bin is skipped as well,
        // since the tilde is not expanded here.
        if (entry.empty() || entry.front() != '/') continue;
        if (strip(fs::path(entry).lexically_normal().string()) == want) return true;
    }
    return false;
}

std::optional<std::string> path_hint(const DataRoots& roots, std::string_view path_list) {
    auto link = link_path(roots);
    if (!link || dir_on_path(link->parent_path(), path_list)) return std::nullopt;
    // The link's folder is always ~/.local/bin; $HOME keeps the line right whatever the home is.
    return std::string(
        "Terminals will not find mrm yet: ~/.local/bin is not on your PATH. Add this line to "
        "your shell's startup file (~/.bashrc, ~/.zshrc or ~/.profile), then open a new "
        "terminal: export PATH=\"$HOME/.local/bin:$PATH\"");
}

}  // namespace mrm::platform::path_env
