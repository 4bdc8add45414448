/*
 * Starts a child program on a new pseudo-terminal or on our own terminal, and turns its end into
 * one exit code. Both ways build the arguments and environment before fork, then read a
 * close-on-exec pipe: an errno means the start failed, end of file means exec succeeded. A child
 * that could not start is reaped at once and reported as a StartError instead of an exit code. On
 * the pseudo-terminal way the caller gets an object that owns the master descriptor and the
 * process.
 */
#include "mrm/cli/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace mrm::cli {
namespace {

// Everything exec needs, built before fork: nothing may allocate in the child.
struct Prepared {
    std::string program;
    std::vector<std::string> argv_store, env_store;
    // These point into argv_store and env_store and end with a null pointer for execve. The stores
    // must not change afterwards, and a copy of the struct would still point into the strings of
    // the first one.
    std::vector<char*> argv, envp;
    // Empty means that the child stays in the folder it inherits.
    std::string cwd;
};

Prepared prepare(const ChildSpec& spec) {
    Prepared p;
    p.program = spec.program.string();
    p.argv_store.push_back(p.program);
    p.argv_store.insert(p.argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        const auto eq = kv.find('=');
        // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const EnvChange& c : spec.env) {
        // Every entry of that name goes first, so a change replaces the variable rather than
        // doubling it, and a change without a value unsets it.
        std::erase_if(env, [&](const auto& kv) { return kv.first == c.name; });
        if (c.value) env.emplace_back(c.name, *c.value);
    }
    for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
    // Pointers are taken only once the stores are complete, because a growing vector would move
    // its strings and leave them dangling.
    for (auto& a : p.argv_store) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    // The folder we are in is inherited, not entered again by its path: a path past the system's
    // limit (deep folders) cannot be entered, though the folder itself serves.
    std::error_code ec;
    if (spec.cwd != "." && !(spec.cwd.is_absolute() && spec.cwd == std::filesystem::current_path(ec)))
        p.cwd = spec.cwd.string();
    return p;
}

// For errno 2 the flag is true and the text ends in "(os error 2)". A working folder that cannot
// be found sets the flag too, since chdir and execve report through the same int.
StartError error_of(int err) {
    return {err == ENOENT || err == ENOTDIR, fmt::format("{} (os error {})", std::strerror(err), err)};
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const Prepared& p, int errpipe) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // our guards block signals the agent must see
    // Ignored signals stay ignored across exec, and run_plain ignores SIGINT and SIGQUIT before it
    // forks; without this reset the program would never react to them.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    int err = 0;
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) err = errno;
    // The descriptors are marked rather than closed, so errpipe can still carry the errno when
    // execve fails.
    if (!err) {
        // Nothing of ours leaks into the agent; the error pipe closes with a successful exec.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
        err = errno;
    }
    [[maybe_unused]] auto n = ::write(errpipe, &err, sizeof err);
    ::_exit(127);
}

// Reads what the child said before exec: nothing means it runs.
int exec_result(int read_end) {
    int err = 0;
    for (;;) {
        // This ends only when every write end is closed, so the caller must close its own copy
        // before calling.
        const ssize_t n = ::read(read_end, &err, sizeof err);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof err) ? err : 0;
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    // A signal that interrupts the wait only repeats it; any other failure counts as exit code 1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return exit_code_of(status);
}

// An empty code_ means the child is not reaped yet. Once it is set, the pid is neither signalled
// nor waited for here, as the system may have given the number to another process.
class Child final : public PtyChild {
  public:
    Child(pid_t pid, int master) : pid_(pid), master_(master) {}
    ~Child() override {
        // forkpty made the child a session leader, so -pid_ reaches its whole process group. It
        // has about half a second (50 polls, 10 ms apart) to end after SIGHUP before SIGKILL.
        if (!code_) {
            ::kill(-pid_, SIGHUP);
            for (int i = 0; i < 50 && !try_wait(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!code_) {
                ::kill(-pid_, SIGKILL);
                code_ = wait_for(pid_);
            }
        }
        ::close(master_);
    }
    pid_t pid() const override { return pid_; }
    void resize(std::uint16_t columns, std::uint16_t rows) override {
        winsize ws{};
        ws.ws_col = std::max<std::uint16_t>(columns, 1);
        ws.ws_row = std::max<std::uint16_t>(rows, 1);
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    // Both directions share the master descriptor, which the destructor closes; callers must not
    // close it.
    int output_fd() const override { return master_; }
    int input_fd() const override { return master_; }
    std::optional<int> try_wait() override {
        if (code_) return code_;
        int status = 0;
        // waitpid gives 0 while the child still runs, which leaves code_ empty.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) code_ = exit_code_of(status);
        return code_;
    }
    int wait() override {
        if (!code_) code_ = wait_for(pid_);
        return *code_;
    }

  private:
    pid_t pid_;
    int master_;
    std::optional<int> code_;
};

}  // namespace

// As in a shell, death by a signal is 128 plus its number: SIGKILL (9) gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::expected<std::unique_ptr<PtyChild>, StartError> PseudoTerminalSpawner::spawn(const ChildSpec& spec) {
    if (spec.columns > 32767 || spec.rows > 32767)
        return std::unexpected(StartError{false, "invalid console size"});
    const Prepared p = prepare(spec);
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return std::unexpected(error_of(errno));
    winsize ws{};
    ws.ws_col = std::max<std::uint16_t>(spec.columns, 1);
    ws.ws_row = std::max<std::uint16_t>(spec.rows, 1);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        // Saved first, because the close calls may overwrite errno.
        const int err = errno;
        ::close(errpipe[0]);
        ::close(errpipe[1]);
        return std::unexpected(error_of(err));
    }
    if (pid == 0) exec_child(p, errpipe[1]);
    ::close(errpipe[1]);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    const int err = exec_result(errpipe[0]);
    ::close(errpipe[0]);
    if (err) {
        // No Child object exists yet to reap the process, so it is done here.
        wait_for(pid);
        ::close(master);
        return std::unexpected(error_of(err));
    }
    return std::make_unique<Child>(pid, master);
}

std::expected<int, StartError> run_plain(const ChildSpec& spec) {
    const Prepared p = prepare(spec);
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return std::unexpected(error_of(errno));
    // Like a shell: the terminal's interrupt is the child's to act on.
    struct sigaction ign {
    }, old_int{}, old_quit{};
    // Ignored from before the fork until the child has ended, so an interrupt typed at the
    // terminal does not end us while we wait; the former handlers are put back afterwards.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &old_int);
    ::sigaction(SIGQUIT, &ign, &old_quit);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(p, errpipe[1]);
    const int fork_err = pid < 0 ? errno : 0;
    ::close(errpipe[1]);
    // After a failed fork the pipe would only show end of file, which reads as success, so the
    // saved errno is used instead.
    const int err = pid < 0 ? fork_err : exec_result(errpipe[0]);
    ::close(errpipe[0]);
    int code = 0;
    // Also reaps a child whose exec failed; its 127 is then dropped in favour of the error.
    if (pid > 0) code = wait_for(pid);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    if (err) return std::unexpected(error_of(err));
    return code;
}

}  // namespace mrm::cli
