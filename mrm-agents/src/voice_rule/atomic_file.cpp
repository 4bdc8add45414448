/*
 * Reads, replaces and deletes single files, reporting each failure as text that callers can show.
 * A write first makes sure the folder exists, then lets write_target settle which file is really
 * replaced, and then picks the permissions from that file before the platform layer does the
 * replacement. Reads and writes follow a link at the name, while deletion acts on the link itself.
 */
#include "voice_rule/atomic_file.hpp"

#include <mrm/platform/files.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace mrm::agents::voice_rule {

namespace {

std::string failure(std::string_view what, const fs::path& p, int err) {
    return fmt::format("cannot {} {}: {}", what, p.string(), std::strerror(err));
}

// Where the text goes: the name itself, or the final target of a link at the name.
std::expected<fs::path, std::string> write_target(const fs::path& path) {
    if (!is_link(path)) return path;
    std::error_code ec;
    // The direct target is read only for the error messages; a failure here shows as "?" and
    // doesn't stop the write.
    const auto points_at = fs::read_symlink(path, ec);
    const std::string shown = ec ? std::string("?") : points_at.string();
    // realpath follows the whole chain of links and returns a malloc'ed string, so it has to be
    // released with free once copied.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        // errno is saved first because building the message may overwrite it.
        const int err = errno;
        if (err == ENOENT)
            return std::unexpected(fmt::format(
                "cannot write {}: it is a symbolic link to {}, which does not exist; nothing was changed",
                path.string(), shown));
        return std::unexpected(
            fmt::format("cannot write {}: it is a symbolic link to {} that cannot be followed: {}",
                        path.string(), shown, std::strerror(err)));
    }
    const fs::path target(real);
    std::free(real);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::unexpected(failure("write", target, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format(
            "cannot write {}: it is a symbolic link to {}, which is not a regular file; nothing was changed",
            path.string(), target.string()));
    // The effective user is compared, since that is the identity under which the replacement file
    // is created.
    if (st.st_uid != ::geteuid())
        return std::unexpected(fmt::format(
            "cannot write {}: it is a symbolic link to {}, a file of another user; nothing was changed",
            path.string(), target.string()));
    return target;
}

}  // namespace

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view text) {
    const auto dir = path.parent_path();
    if (dir.empty()) return std::unexpected("cannot write " + path.string() + ": the path has no folder");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    auto target = write_target(path);
    if (!target) return std::unexpected(target.error());

    // The file we replace keeps its permissions: a private AGENTS.md must not become readable by
    // everyone because a block was added to it.
    unsigned mode = 0644;
    // The lookup uses the resolved target, not the link. A 0600 file stays 0600; the mask drops
    // set-user-ID, set-group-ID and sticky bits, and a file that doesn't exist yet gets 0644.
    if (struct stat old{}; ::lstat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode))
        mode = old.st_mode & 0777;
    if (auto w = platform::files::write_atomic(*target, text,
                                               {.mode = mode, .temp = platform::files::Temp::Hidden});
        !w)
        return std::unexpected(failure(w.error().step, w.error().path, w.error().error.value()));
    return {};
}

std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path, std::size_t limit) {
    auto got = platform::files::read_if_present(path, {.limit = limit});
    if (!got) return std::unexpected(got.error().text());
    return std::move(*got);
}

std::expected<bool, std::string> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    // A file that vanished before the call counts as success with false, so callers can tell
    // "nothing to delete" from a real failure.
    if (errno == ENOENT) return false;
    return std::unexpected(failure("delete", path, errno));
}

}  // namespace mrm::agents::voice_rule
