#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "mrm/platform/process.hpp"

extern char** environ;

namespace mrm::platform {

namespace {
// The live `Child` handles by pid: their owners reap them, nobody else may. `reaping`: its handle
// is reaping it now, so its pid may be free at any moment.
struct LiveChild {
    std::string mark;
    bool reaping = false;
};
std::mutex children_mu;
std::map<std::uint32_t, LiveChild>& children() {
    static std::map<std::uint32_t, LiveChild> live;
    return live;
}
void register_child(std::uint32_t pid, std::string mark) {
    std::lock_guard lock(children_mu);
    children().insert_or_assign(pid, LiveChild{std::move(mark), false});
}
void mark_reaping(std::uint32_t pid) {
    std::lock_guard lock(children_mu);
    if (auto it = children().find(pid); it != children().end()) it->second.reaping = true;
}
void unregister_child(std::uint32_t pid) {
    std::lock_guard lock(children_mu);
    children().erase(pid);
}

// SIGKILL to the group of a child that is not reaped yet, then to every process of its tree.
void kill_tree_of(std::uint32_t pid, const std::string& mark) {
    auto tree = tree_of(pid);
    for (const auto& adopted : adopted_with_mark(mark)) {
        for (auto& p : tree_of(adopted.pid))
            if (std::find(tree.begin(), tree.end(), p) == tree.end()) tree.push_back(std::move(p));
    }
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    for (const auto& p : tree)
        if (p.pid != pid) kill_if_same(p);
}
}  // namespace

std::size_t kill_all_children() {
    std::lock_guard lock(children_mu);
    std::size_t n = 0;
    for (const auto& [pid, child] : children()) {
        if (child.reaping) continue;  // its own handle has killed it already
        kill_tree_of(pid, child.mark);
        ++n;
    }
    return n;
}

namespace {
// Reaps `pid` if it is an ended child that no live `Child` owns; never waits. Whether it reaped.
bool reap_unowned(std::uint32_t pid) {
    if (pid == 0) return false;
    {
        std::lock_guard lock(children_mu);
        if (children().contains(pid)) return false;
    }
    int status = 0;  // not our child: ECHILD, nothing happens
    return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid);
}
}  // namespace

void reap_if_ended_child(const ProcessInfo& p) {
    (void)reap_unowned(p.pid);
}

void reap_adopted_zombies() {
    for (auto pid : ended_children_of_other_sessions()) (void)reap_unowned(pid);
}

std::size_t OrphanSweep::sweep() {
    auto now = ended_children();
    std::sort(now.begin(), now.end());
    std::size_t reaped = 0;
    std::vector<std::uint32_t> left;
    for (auto pid : now) {
        if (!std::binary_search(seen_.begin(), seen_.end(), pid)) {
            left.push_back(pid);  // give its own reaper until the next sweep
            continue;
        }
        if (reap_unowned(pid)) ++reaped;
    }
    seen_ = std::move(left);
    return reaped;
}

std::string SpawnError::text() const {
    return "failed to start " + program + ": " + std::strerror(error);
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

void ignore_file_size_signal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

namespace {

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, so every fork happens on this one
// thread, which lives as long as the process.
class Spawner {
  public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: children must not outlive it
        return *s;
    }
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto fut = task.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return fut.get();
    }

  private:
    Spawner() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "mrm-spawn");
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [this] { return !queue_.empty(); });
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

struct Pipe {
    UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Whether the environment block read from /proc/<pid>/environ has an entry starting with `prefix`,
// fed piece by piece; only async-signal-safe work (the guard runs it in a fork of a threaded process).
struct EnvPrefixMatch {
    const char* prefix;
    std::size_t length;
    std::size_t at = 0;   // how much of the prefix the current entry has matched
    bool missed = false;  // the current entry is not it
    bool found = false;
    void feed(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n && !found; ++i) {
            if (p[i] == '\0') {
                at = 0;
                missed = false;
            } else if (!missed) {
                if (p[i] == prefix[at]) {
                    if (++at == length) found = true;
                } else {
                    missed = true;
                }
            }
        }
    }
};

// One round over /proc: SIGKILL to every process whose environment carries our tree mark. How many.
int kill_marked(const char* prefix, std::size_t length) {
    static char dents[1 << 15];
    static char block[1 << 14];
    int killed = 0;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, dents, sizeof dents);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct Dirent64 {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* d = reinterpret_cast<const Dirent64*>(dents + off);
            off += d->reclen;
            pid_t pid = 0;
            const char* c = d->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 1 || pid == ::getpid()) continue;
            char path[40] = "/proc/";
            std::size_t at = 6;
            for (const char* q = d->name; *q != '\0' && at < 30; ++q) path[at++] = *q;
            for (const char* q = "/environ"; *q != '\0'; ++q) path[at++] = *q;
            path[at] = '\0';
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // gone, or another user's
            EnvPrefixMatch match{prefix, length};
            for (ssize_t got; !match.found && (got = ::read(fd, block, sizeof block)) > 0;)
                match.feed(block, static_cast<std::size_t>(got));
            ::close(fd);
            if (match.found && ::kill(pid, SIGKILL) == 0) ++killed;
        }
    }
    ::close(dir);
    return killed;
}

// The guard: a process of its own that outlives a murmel killed outright (SIGKILL, a crash), which
// no exit path of ours sees. The death signal ends only the agents we started; what they started
// (a tool's shell, a build, a second launcher stage) would run on against the user's folders. The
// guard holds the read end of a pipe only murmel writes to; its end of input means murmel is gone,
// and it kills every process still carrying our tree mark, round after round until none is left.
[[noreturn]] void guard_main(int watch, const char* prefix, std::size_t length) {
    ::setsid();  // out of murmel's terminal group: a Ctrl-C there is murmel's to handle
    ::prctl(PR_SET_NAME, "murmel-guard");
    // None of murmel's descriptors stay open here: not its output (a reader waiting for its end),
    // not the instance lock (a start after the crash must get it).
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (::dup2(watch, 3) < 0) ::_exit(1);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    char byte;
    for (;;) {
        const ssize_t n = ::read(3, &byte, 1);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    for (int round = 0; round < 50 && kill_marked(prefix, length) > 0; ++round) {
        struct timespec pause {
            0, 20'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

[[noreturn]] void child_fail(int errpipe, int err) {
    // Only async-signal-safe calls between fork and exec.
    ssize_t ignored = ::write(errpipe, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Starts the guard once, forked on the spawner thread. The pipe's write end stays ours alone
// (close-on-exec, and closed in the guard), so only murmel's end closes it. Without a guard
// (fork failed) the agents still die with murmel; only what they started may not.
void start_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const std::string prefix = std::string(kTreeMarkVar) + "=" + std::to_string(::getpid()) + "-";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t pid = Spawner::instance().run([&] {
            const pid_t p = ::fork();
            if (p == 0) {
                ::close(fds[1]);
                guard_main(fds[0], prefix.c_str(), prefix.size());
            }
            return p;
        });
        ::close(fds[0]);
        if (pid < 0) ::close(fds[1]);
        // fds[1] stays open for the life of the process: its close is the guard's signal.
    });
}

}  // namespace

std::expected<Child, SpawnError> spawn(const SpawnSpec& spec) {
    const std::string program = spec.program.string();
    auto fail = [&](int err) { return std::unexpected(SpawnError{program, err}); };

    // Everything the child needs is built before fork: no allocation may happen after it.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env_map;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env_map.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : spec.env) env_map.insert_or_assign(k, v);
    static std::atomic<std::uint64_t> next_mark{1};
    const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(next_mark.fetch_add(1));
    env_map.insert_or_assign(std::string(kTreeMarkVar), mark);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env_map) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = spec.cwd.string();

    auto in = make_pipe();
    if (!in) return fail(in.error());
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    auto status = make_pipe();
    if (!status) return fail(status.error());

    struct Forked {
        pid_t pid;
        int error;
    };
    const pid_t parent = ::getpid();
    start_guard();
    Forked forked = Spawner::instance().run([&]() -> Forked {
        pid_t pid = ::fork();
        if (pid < 0) return {pid, errno};
        if (pid > 0) return {pid, 0};
        // Child.
        const int errfd = status->write.get();
        if (::setsid() < 0) child_fail(errfd, errno);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(errfd, errno);
        if (::getppid() != parent) ::_exit(127);  // murmel died before the death signal was armed
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGXFSZ, &dfl, nullptr);
        if (::dup2(in->read.get(), 0) < 0 || ::dup2(out->write.get(), 1) < 0 ||
            ::dup2(err->write.get(), 2) < 0)
            child_fail(errfd, errno);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(errfd, errno);
        // None of our descriptors reach the agent: all of them close at exec (the status pipe too,
        // which tells the parent the exec happened).
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            long max = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
                if (fd != errfd) ::close(fd);
        }
        ::execve(argv[0], argv.data(), envp.data());
        child_fail(errfd, errno);
    });
    if (forked.pid < 0) return fail(forked.error);

    status->write.reset();
    in->read.reset();
    out->write.reset();
    err->write.reset();

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status->read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        while (::waitpid(forked.pid, &st, 0) < 0 && errno == EINTR) {
        }
        return fail(child_errno);
    }

    Child child;
    child.pid_ = static_cast<std::uint32_t>(forked.pid);
    child.start_time_ = process_start_time(child.pid_).value_or(0);
    child.mark_ = mark;
    register_child(child.pid_, mark);
    set_nonblocking(in->write.get());
    set_nonblocking(out->read.get());
    set_nonblocking(err->read.get());
    child.stdin_ = std::move(in->write);
    child.stdout_ = std::move(out->read);
    child.stderr_ = std::move(err->read);
    long pidfd = ::syscall(SYS_pidfd_open, forked.pid, 0);
    if (pidfd >= 0) {
        ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
        child.pidfd_.reset(static_cast<int>(pidfd));
    }
    return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      start_time_(o.start_time_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)),
      mark_(std::move(o.mark_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        drop();
        pid_ = std::exchange(o.pid_, 0);
        start_time_ = o.start_time_;
        status_ = o.status_;
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        pidfd_ = std::move(o.pidfd_);
        mark_ = std::move(o.mark_);
    }
    return *this;
}

Child::~Child() {
    drop();
}

namespace {

std::optional<ExitStatus> observe(std::uint32_t pid, int flags) {
    // WNOWAIT: the child stays a zombie until we drop it, so its pid and group cannot be reused
    // while we may still signal them.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid == 0) return std::nullopt;
    ExitStatus s;
    if (info.si_code == CLD_EXITED)
        s.code = info.si_status;
    else
        s.signal = info.si_status;
    return s;
}

}  // namespace

std::optional<ExitStatus> Child::try_wait() {
    if (!status_ && pid_ != 0) status_ = observe(pid_, WNOHANG);
    return status_;
}

ExitStatus Child::wait() {
    if (!status_ && pid_ != 0) status_ = observe(pid_, 0);
    return status_.value_or(ExitStatus{});
}

std::vector<ProcessInfo> Child::tree() const {
    if (pid_ == 0) return {};
    auto tree = tree_of(pid_);
    for (const auto& adopted : adopted_with_mark(mark_)) {
        for (auto& p : tree_of(adopted.pid))
            if (std::find(tree.begin(), tree.end(), p) == tree.end()) tree.push_back(std::move(p));
    }
    return tree;
}

void Child::terminate_group() {
    // Not reaped yet (try_wait leaves a zombie), so the group id is still this child's.
    if (pid_ != 0) ::kill(-static_cast<pid_t>(pid_), SIGTERM);
}

void Child::kill_tree() {
    // The child is its group's leader and is not reaped yet, so the group id is still ours; the
    // others only while they are the very process listed (a reused pid has another start time).
    if (pid_ != 0) kill_tree_of(pid_, mark_);
}

void Child::drop() noexcept {
    if (pid_ == 0) return;
    kill_tree();
    mark_reaping(pid_);
    int st = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &st, 0) < 0 && errno == EINTR) {
    }
    unregister_child(pid_);
    pid_ = 0;
}

}  // namespace mrm::platform
