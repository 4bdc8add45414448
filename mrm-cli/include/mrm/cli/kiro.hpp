// `mrm kiro …`: the start-up of a wrapped Kiro CLI session and what it hands to the session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::cli {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment; a variable set to the empty string is present.
std::optional<std::string> env_lookup(std::string_view name);

struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // none: removed from the child's environment
    bool operator==(const EnvChange&) const = default;
};

// A start-up failure with its kind: "not found" decides exit code 127.
struct StartError {
    bool not_found = false;
    std::string text;
};

struct KiroCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// `kiro-cli` on PATH (absolute entries), then in ~/.local/bin, where its installer puts it.
std::expected<KiroCommand, StartError> find_kiro_cli(const std::vector<std::string>& args,
                                                     const EnvLookup& env);

// What the child must not inherit (another agent's session markers, a multiplexer's pane), then the
// four variables by which the Kiro CLI reports readiness and turns to us.
std::vector<EnvChange> child_env(const std::vector<std::string>& environment,
                                 const std::filesystem::path& ready_file, std::string_view token,
                                 const std::filesystem::path& turns_dir, pid_t pid);
// 32 lowercase hexadecimal digits from the system's random source.
std::string ready_token();

// The per-process work folder <runtime folder>/<pid> (0700, checked to be ours). Dropping it
// closes the log and removes the folder, unless MRM_KEEP_WORKDIR is set or it existed before.
class WorkDir {
  public:
    static std::expected<WorkDir, std::string> create(const EnvLookup& env, pid_t pid);
    WorkDir(WorkDir&&) noexcept;
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path turns() const { return path_ / "turns"; }
    std::filesystem::path ready_file() const { return path_ / "ready"; }
    std::filesystem::path log_file() const { return path_ / "mrm.log"; }
    // What dropping it does, as a function that holds no reference to it: for a way out that never
    // reaches the drop (the process dies of a hang-up).
    std::function<void()> remover() const;
    // Makes the folder, its turns folder and the log again when they were removed under us (their
    // runtime folder went), with the checks of `create`; the error says why it could not.
    std::expected<void, std::string> restore() const;

  private:
    WorkDir(std::filesystem::path p, bool created, EnvLookup env)
        : path_(std::move(p)), created_(created), env_(std::move(env)) {}
    // Set once the folder is dropped; from then on `restore` makes nothing (the drop may run on
    // the signal thread while the watch finds the folder gone).
    struct Ending {
        std::mutex mu;
        bool done = false;
    };
    std::filesystem::path path_;
    bool created_ = false;
    EnvLookup env_;
    std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
};

// Our private folder where murmel keeps its sockets (murmel's rule: $XDG_RUNTIME_DIR/murmel when the
// runtime folder is ours alone, else <temp>/murmel-<uid>/run): created 0700, or refused when it is
// not a folder of ours that only we can enter.
std::expected<std::filesystem::path, std::string> private_runtime_dir(const EnvLookup& env);
std::expected<std::filesystem::path, std::string> private_runtime_dir(const EnvLookup& env,
                                                                      const std::filesystem::path& temp);

// Where the pipe client will find murmel (the client itself comes later).
struct PipeClientConfig {
    std::filesystem::path socket;
    std::filesystem::path expected_server;              // murmel next to our own executable
    std::optional<std::filesystem::path> app_to_start;  // none with MRM_NO_APP_START or no such file
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds retry_jitter{250};
};

struct TermInfo {
    std::optional<std::string> program;  // TERM_PROGRAM
    bool wt = false;                     // WT_SESSION present
};

struct WrapperConfig {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<EnvChange> env;
    std::filesystem::path ready_file;
    std::string ready_token;
    std::filesystem::path turns_dir;
    std::string args_text;  // for the hello record
    std::chrono::milliseconds ready_fallback{10'000};
    std::optional<PipeClientConfig> pipe;
    // Called when the turns folder is gone; none: nothing is made again.
    std::function<void()> restore_work_dir;
    TermInfo term;
    std::uint16_t columns = 120, rows = 30;
    // How long a lost line to murmel may stay lost before the terminal says so: a reconnect within
    // it (murmel taking the session back, say) is not worth a word.
    std::chrono::milliseconds line_lost_grace{3000};
    // The banner said the session goes on without the voice bridge (murmel could not be started):
    // murmel taking the session after all is told.
    bool bridge_said_off = false;
};

std::optional<PipeClientConfig> pipe_client_config(const EnvLookup& env,
                                                   const std::filesystem::path& own_exe);

}  // namespace mrm::cli
