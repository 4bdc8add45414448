#pragma once
// Child processes and the process table, on Linux.
//
// A child runs in a session and process group of its own, gets SIGKILL when murmel dies
// (PR_SET_PDEATHSIG, armed from one long-lived spawner thread so it is not tied to a short-lived
// caller thread), inherits none of our descriptors, and is torn down as a whole: its group first,
// then every descendant that left the group. This is what a kill-on-close job gives elsewhere.
// Each child carries a mark in its environment (MRM_PROCESS_TREE) that its descendants inherit:
// once murmel is a child subreaper, a descendant that lost its parent and left the group (setsid)
// is reparented to us and still found by that mark. A guard process, forked at the first spawn,
// kills every process with our mark once murmel is gone without an exit path (SIGKILL, a crash).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mrm/platform/fd.hpp"

namespace mrm::platform {

/// The environment variable that marks a spawned child and its descendants.
inline constexpr std::string_view kTreeMarkVar = "MRM_PROCESS_TREE";

/// One row of the process table.
struct ProcessInfo {
    std::string image;  // the command name (/proc/<pid>/comm)
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot; tells a reused pid from the original
    bool operator==(const ProcessInfo&) const = default;
};

/// The process table read from a proc file system (/proc, or a copy of its shape in tests). None of
/// the queries fails: a process that cannot be read is absent, and absent means not alive.
class ProcFs {
  public:
    explicit ProcFs(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

    /// Every process, in the order the folder lists them.
    std::vector<ProcessInfo> snapshot() const;
    /// The process `pid` first, then its descendants breadth-first, from one snapshot. A process
    /// whose parent is itself is not its own child, and a pid seen once is not walked again, so a
    /// table with reused pids forming a cycle still ends. Unknown pid: empty.
    std::vector<ProcessInfo> tree_of(std::uint32_t pid) const;
    /// The start time of a live process (clock ticks after boot); none for a zombie or a gone pid.
    std::optional<std::uint64_t> start_time(std::uint32_t pid) const;
    /// Liveness comes from the table alone, never from an exit code: a zombie is dead, pid 0 too.
    bool is_alive(std::uint32_t pid) const { return start_time(pid).has_value(); }
    /// The start time in milliseconds since 1970 (boot time plus the start ticks).
    std::optional<std::int64_t> start_time_ms(std::uint32_t pid) const;
    /// The executable the process runs (the target of <root>/<pid>/exe); an error when the process is
    /// gone or not ours to inspect.
    std::expected<std::filesystem::path, std::error_code> exe(std::uint32_t pid) const;
    /// The TCP ports the process listens on where a client on this machine reaches it (bound to a
    /// loopback or the any address), from its own descriptors and its network namespace's tables,
    /// lowest first. Empty when the process is gone or its descriptors are not ours to read (another
    /// user's), so only our own processes are ever found listening.
    std::vector<std::uint16_t> listening_ports(std::uint32_t pid) const;
    /// One variable of the process's environment as it was started; none when unset, gone or not ours.
    std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name) const;

  private:
    std::filesystem::path root_;
};

/// The same queries on this machine's /proc.
std::vector<ProcessInfo> process_snapshot();
std::vector<ProcessInfo> tree_of(std::uint32_t pid);
bool is_process_alive(std::uint32_t pid);
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
std::optional<std::int64_t> process_start_time_ms(std::uint32_t pid);
std::expected<std::filesystem::path, std::error_code> process_exe(std::uint32_t pid);
/// Our own executable.
std::expected<std::filesystem::path, std::error_code> current_exe();

/// True for the command names of the programs a Kiro session runs under ("bun", "node", "kiro",
/// "kiro-cli"), in any ASCII case; anything else is false.
bool is_agent_image_name(std::string_view name);

/// True while `p` is still the very process that was listed: alive, with the same start time. A pid
/// that was reused meanwhile belongs to another process and answers false.
bool is_same_process(const ProcessInfo& p);

/// SIGKILL to `p` only while it is the process that was listed (pid and start time); true when the
/// signal was sent. The check and the signal go through one pidfd where the kernel has them, so the
/// pid cannot change hands between the two.
bool kill_if_same(const ProcessInfo& p);

/// An executable found on a PATH-style list of folders. A name with a "/" is taken relative to the
/// current folder; otherwise each absolute entry of `path_list` (":"-separated; empty and relative
/// entries are skipped, a leading "~" is the home folder), then each of `extra_dirs`, first match wins.
/// A candidate is accepted when it is a regular file (links followed) that we may execute.
std::optional<std::filesystem::path> find_executable(
    std::string_view name, std::string_view path_list,
    const std::vector<std::filesystem::path>& extra_dirs = {});
/// Same, with the PATH of this process.
std::optional<std::filesystem::path> find_executable(
    std::string_view name, const std::vector<std::filesystem::path>& extra_dirs = {});

struct SpawnSpec {
    std::filesystem::path program;                         // started as given: no search
    std::vector<std::string> args;                         // after argv[0], which is the program path
    std::vector<std::pair<std::string, std::string>> env;  // added to, or replacing, our environment
    std::filesystem::path cwd;                             // empty: ours
};

struct SpawnError {
    std::string program;
    int error = 0;             // errno of the failed step
    std::string text() const;  // "failed to start {program}: {system text}"
};

struct ExitStatus {
    std::optional<int> code;    // set when the child called exit
    std::optional<int> signal;  // set when a signal ended it
    bool operator==(const ExitStatus&) const = default;
};

/// A started child. Dropping it tears down the child and all its descendants and reaps it.
class Child {
  public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::uint32_t pid() const noexcept { return pid_; }
    /// Pipe ends, each taken once.
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }
    /// Readable once the child has ended (a pidfd); -1 when the kernel gives none.
    int exit_fd() const noexcept { return pidfd_.get(); }

    /// Reaps this child only (never waitpid(-1)); empty while it still runs.
    std::optional<ExitStatus> try_wait();
    /// Blocks until this child has ended.
    ExitStatus wait();
    /// SIGKILL to the child's process group, then to every descendant still alive that is the same
    /// process we saw (pid and start time), so a reused pid is never hit; adopted ones too.
    void kill_tree();
    /// SIGTERM to the child's process group (nothing once the child has been reaped).
    void terminate_group();
    /// The child, its descendants (`tree_of`), and every process reparented to us that carries this
    /// child's mark, with their descendants.
    std::vector<ProcessInfo> tree() const;
    /// The value of MRM_PROCESS_TREE in this child's environment.
    const std::string& mark() const noexcept { return mark_; }

  private:
    friend std::expected<Child, SpawnError> spawn(const SpawnSpec&);
    Child() = default;
    void drop() noexcept;

    std::uint32_t pid_ = 0;
    std::uint64_t start_time_ = 0;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_, stdout_, stderr_, pidfd_;
    std::string mark_;
};

/// Starts `spec` with its three standard streams piped (non-blocking, close-on-exec on our side).
std::expected<Child, SpawnError> spawn(const SpawnSpec& spec);

/// SIGKILL to every live `Child`'s whole tree (its group, its descendants and what was reparented
/// to us with its mark), as a kill-on-close job does when its owner ends: for the program's exit,
/// after its agents had their chance to stop. Their handles still reap them. How many it killed.
std::size_t kill_all_children();

/// Makes this process the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER): a process
/// whose parent ends is reparented to us instead of init, so teardown can still reach it. False
/// with the system's error when the kernel refuses.
std::expected<void, std::error_code> become_child_subreaper();

/// Our children (by parent pid) whose environment holds MRM_PROCESS_TREE=`mark`.
std::vector<ProcessInfo> adopted_with_mark(std::string_view mark);

/// Reaps `p` if it is a child of ours that has ended (an adopted descendant); never waits. Not for
/// a `Child`'s own pid, which its handle reaps.
void reap_if_ended_child(const ProcessInfo& p);

/// Our ended children (zombies) that are in a session other than ours: descendants of a child that
/// were reparented to us (every child starts a session of its own; what we start otherwise stays
/// in ours).
std::vector<std::uint32_t> ended_children_of_other_sessions();

/// Reaps every such zombie that is no live `Child`'s own: an adopted descendant that ended on its
/// own is never found by its mark again (a zombie has no environment).
void reap_adopted_zombies();

/// Our ended children (zombies), in any session.
std::vector<std::uint32_t> ended_children();

/// Reaps adopted orphans that ended on their own, whatever their session (a program a library
/// started that double-forked, say). A zombie child still unreaped at the next sweep has no other
/// reaper, since a library waiting for its own child reaps it at once; a live `Child`'s own pid is
/// never touched. Call `sweep` now and then (a second or more apart) from one thread.
class OrphanSweep {
  public:
    /// How many it reaped.
    std::size_t sweep();

  private:
    std::vector<std::uint32_t> seen_;
};

/// Ignore SIGPIPE for the whole process once (a write to a dead agent's pipe then fails with EPIPE);
/// children get the default disposition back.
void ignore_sigpipe();

/// Ignore SIGXFSZ for the whole process: under a file-size limit (`ulimit -f` in a login shell) a
/// write past it then fails with EFBIG, which every writer reports, instead of ending the program.
/// Children get the default disposition back.
void ignore_file_size_signal();

}  // namespace mrm::platform
