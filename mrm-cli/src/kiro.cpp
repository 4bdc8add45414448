/*
 * Locates kiro-cli, prepares the environment changes for it and manages the private folders that
 * the sockets, the log and the turn markers live in. private_runtime_dir yields the base folder,
 * and WorkDir::create puts a folder named after the process id inside it. restore makes that
 * folder again if it disappears, while the destructor, or a function obtained from remover, closes
 * the log and may delete the folder. These share ending_, whose mutex and done flag keep restore
 * from bringing the folder back once the end has begun.
 */
#include "mrm/cli/kiro.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "mrm/platform/paths.hpp"
#include "mrm/platform/process.hpp"

namespace mrm::cli {
namespace fs = std::filesystem;

std::optional<std::string> env_lookup(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable that is set but empty comes back as an empty string, not as none.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::expected<KiroCommand, StartError> find_kiro_cli(const std::vector<std::string>& args,
                                                     const EnvLookup& env) {
    std::vector<fs::path> extra;
    // An empty HOME is skipped because the path would become the relative .local/bin and be looked
    // up in the current folder.
    if (auto home = env("HOME"); home && !home->empty()) extra.push_back(fs::path(*home) / ".local" / "bin");
    const std::string path = env("PATH").value_or("");
    if (auto found = platform::find_executable("kiro-cli", path, extra)) return KiroCommand{*found, args};
    return std::unexpected(StartError{true, "kiro-cli not found on PATH or in ~/.local/bin"});
}

// The result is a list of changes, not a whole environment: a name without a value means that the
// variable is to be removed. Removals come first, then the four values for this run.
std::vector<EnvChange> child_env(const std::vector<std::string>& environment, const fs::path& ready_file,
                                 std::string_view token, const fs::path& turns_dir, pid_t pid) {
    std::vector<EnvChange> out;
    for (const std::string& entry : environment) {
        const std::string name = entry.substr(0, entry.find('='));
        // Names are matched without regard to case but removed as spelled: "tmux=1" matches as
        // TMUX, and the change names tmux.
        std::string key = name;
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (key.empty()) continue;
        if (key == "KIRO_SESSION_ID" || key.starts_with("CLAUDE_CODE_") || key == "TMUX_PANE" ||
            key == "TMUX")
            out.push_back({name, std::nullopt});
    }
    out.push_back({"KIRO_TUI_READY_FILE", ready_file.string()});
    out.push_back({"KIRO_TUI_READY_TOKEN", std::string(token)});
    out.push_back({"KIRO_TURN_MARKER_DIR", turns_dir.string()});
    out.push_back({"MURMEL_MRM_PID", std::to_string(pid)});
    return out;
}

std::string ready_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on behind what it
        // already has.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // the kernel's random source does not fail on Linux 3.17+
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // Two digits for each byte, so 0x0a gives "0a" and the token is always 32 characters long.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

namespace {
// A folder we made or one that is ours alone: a real folder (no link), our uid, no access for others.
std::expected<void, std::string> ensure_private_dir(const fs::path& p, bool* created) {
    if (created) *created = false;
    // Creating first and examining only on EEXIST leaves no gap between a test and the creation.
    // mkdir makes one level, so the parent must exist.
    if (::mkdir(p.c_str(), 0700) == 0) {
        if (created) *created = true;
        return {};
    }
    if (errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", p.string(), std::strerror(errno)));
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is refused rather than followed.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(fmt::format("cannot examine {}", p.string()));
    // No permission bit may be set for group or others: 0700 passes, while 0750 leaves 050 under
    // the mask and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} is not a private folder of this user", p.string()));
    return {};
}
}  // namespace

std::expected<fs::path, std::string> private_runtime_dir(const EnvLookup& env, const fs::path& temp) {
    // murmel's own rule, so that both find the same sockets: a runtime folder that is not ours
    // alone (or none, as in a bare ssh login) gives way to a per-user folder in the temporary one.
    ::mrm::platform::paths::ResolveInputs in;
    in.env = env;
    in.temp = temp;
    in.uid = ::geteuid();
    // A base, when there is one, has to be made and checked before the runtime folder that needs
    // it.
    const auto place = ::mrm::platform::paths::runtime_place(in);
    if (place.base)
        if (auto ok = ensure_private_dir(*place.base, nullptr); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_private_dir(place.runtime, nullptr); !ok) return std::unexpected(ok.error());
    return place.runtime;
}

std::expected<fs::path, std::string> private_runtime_dir(const EnvLookup& env) {
    return private_runtime_dir(env, ::mrm::platform::paths::process_inputs().temp);
}

std::expected<WorkDir, std::string> WorkDir::create(const EnvLookup& env, pid_t pid) {
    auto base = private_runtime_dir(env);
    if (!base) return std::unexpected(base.error());
    const fs::path p = *base / std::to_string(pid);
    bool created = false;
    if (auto ok = ensure_private_dir(p, &created); !ok) return std::unexpected(ok.error());
    if (!created) {
        // Left by an earlier run under our process id, which is gone (it was killed): its agent's
        // turn markers and ready file would read as a turn in flight and a ready agent. Its log stays.
        std::error_code ec;
        // The entries are collected before the first is deleted, because deleting while a
        // directory iterator runs may or may not affect what it returns. symlink_status keeps a
        // link named turns from leading the removal into another folder.
        std::vector<fs::path> stale;
        if (fs::is_directory(fs::symlink_status(p / "turns", ec)))
            for (fs::directory_iterator it(p / "turns", ec), end; !ec && it != end; it.increment(ec))
                stale.push_back(it->path());
        for (const auto& entry : stale) fs::remove_all(entry, ec);
        fs::remove(p / "ready", ec);
    }
    // A folder that was found rather than made is remembered as such, and remover then leaves it
    // in place.
    return WorkDir(p, created, env);
}

std::expected<void, std::string> WorkDir::restore() const {
    std::lock_guard lock(ending_->mu);
    if (ending_->done) return std::unexpected(std::string("the companion is ending"));
    struct stat st {};
    if (::lstat(turns().c_str(), &st) == 0) return {};
    // The runtime folder may have vanished along with ours, so the path is rebuilt from the top:
    // runtime folder, work folder, turns.
    auto base = private_runtime_dir(env_);
    if (!base) return std::unexpected(base.error());
    if (auto ok = ensure_private_dir(path_, nullptr); !ok) return ok;
    if (auto ok = ensure_private_dir(turns(), nullptr); !ok) return ok;
    // The descriptor still open belongs to the deleted file; without a new open, further lines
    // would go where nobody can read them.
    log::open(log_file());
    log::line("work folder made again: it had been removed");
    return {};
}

// The source ends with an empty path, which its destructor takes as nothing to do; otherwise it
// would close the log and delete the folder under the new owner. ending_ is copied, so removers
// handed out earlier still share the lock and flag with the new object.
WorkDir::WorkDir(WorkDir&& o) noexcept
    : path_(std::move(o.path_)),
      created_(std::exchange(o.created_, false)),
      env_(std::move(o.env_)),
      ending_(o.ending_) {
    o.path_.clear();
}

// Whether to delete is decided now, and the function holds copies of all it needs, so it may
// outlive this object. Calling it again does no harm: a path that is already gone is not an error
// for remove_all.
std::function<void()> WorkDir::remover() const {
    const bool remove = !path_.empty() && created_ && !(env_ && env_("MRM_KEEP_WORKDIR"));
    return [path = path_, remove, ending = ending_] {
        std::lock_guard lock(ending->mu);
        ending->done = true;
        log::close();
        if (!remove) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    };
}

WorkDir::~WorkDir() {
    if (path_.empty()) return;
    remover()();
}

// No configuration results when the runtime folder is unusable or our own path has no parent,
// since the server is expected beside our executable. app_to_start stays unset when
// MRM_NO_APP_START is set or no regular file is there.
std::optional<PipeClientConfig> pipe_client_config(const EnvLookup& env, const fs::path& own_exe) {
    auto runtime = private_runtime_dir(env);
    if (!runtime || own_exe.empty() || !own_exe.has_parent_path()) return std::nullopt;
    PipeClientConfig c;
    c.socket = *runtime / "companion-v1.sock";
    c.expected_server = own_exe.parent_path() / "murmel";
    std::error_code ec;
    if (!env("MRM_NO_APP_START") && fs::is_regular_file(c.expected_server, ec))
        c.app_to_start = c.expected_server;
    return c;
}

}  // namespace mrm::cli
