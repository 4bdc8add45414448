// The `mrm` program itself, run as users run it.
#include "cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <mrm/testing/paths.hpp>
#include "mrm/cli/pty.hpp"
#include "script_server.hpp"
#include "temp_dir.hpp"

namespace mrm::cli {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Runs mrm with standard input from /dev/null (not a terminal) and the given environment additions,
// in the folder `cwd_fd` names when one is given.
Outcome run_mrm(std::vector<std::string> args, std::vector<std::string> env = {}, int cwd_fd = -1) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    args.insert(args.begin(), MRM_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (auto& e : env) ::putenv(e.data());
        if (cwd_fd >= 0 && ::fchdir(cwd_fd) != 0) ::_exit(98);
        ::execv(MRM_EXE, argv.data());
        ::_exit(99);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    r.out = slurp(out[0]);
    r.err = slurp(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = exit_code_of(status);
    return r;
}

TEST(Mrm, CommandLine) {
    const std::string usage = std::string(kUsage) + "\n";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"-V"}, 0, "mrm 0.1.0\n", ""}, {{"--version", "extra"}, 0, "mrm 0.1.0\n", ""},
        {{"-h"}, 0, usage, ""},         {{}, 2, "", usage},
        {{"KIRO"}, 2, "", usage},       {{"-v"}, 2, "", usage},
        {{"--Help"}, 2, "", usage},     {{"-help"}, 2, "", usage},
        {{"\xff"}, 2, "", usage},       {{"hook"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        const Outcome r = run_mrm(c.args);
        EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    const Outcome reset = run_mrm({"--reset-terminal"});
    EXPECT_EQ(reset.code, 0);
    EXPECT_TRUE(reset.out.ends_with("mrm: terminal modes reset.\n")) << reset.out;
}

// Under a file-size limit (`ulimit -f` in the user's login shell) a write past it fails, and mrm
// goes on: here its version, printed into a file that may not grow at all.
TEST(Mrm, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProgram) {
    test::TempDir tmp;
    const auto out = tmp.path() / "version.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_DFL);  // as a login shell leaves it
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(90);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit none{0, lim.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(91);
        char* argv[] = {const_cast<char*>(MRM_EXE), const_cast<char*>("--version"), nullptr};
        ::execv(MRM_EXE, argv);
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(Mrm, UsageColumns) {
    std::vector<std::string> lines;
    std::string s(kUsage);
    for (std::size_t at = 0; at != std::string::npos;) {
        const auto nl = s.find('\n', at);
        lines.push_back(s.substr(at, nl == std::string::npos ? nl : nl - at));
        at = nl == std::string::npos ? nl : nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].find("run Kiro"), 35u + 2);  // the ellipsis is three bytes, one column
    EXPECT_EQ(lines[1].find("Kiro Stop"), 37u);
    EXPECT_EQ(lines[2].find("restore"), 37u);
    EXPECT_EQ(lines[3], "       mrm --version");
}

// All a program in a pseudo-terminal wrote, to its end.
std::string read_screen(int fd) {
    std::string screen;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        screen.append(buf, static_cast<std::size_t>(n));
    }
    return screen;
}

EnvChange env_change(const std::string& name_value) {
    const auto eq = name_value.find('=');
    return {name_value.substr(0, eq), name_value.substr(eq + 1)};
}

class MrmKiro : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        runtime_ = dir_.path() / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
    }
    void fake_kiro(const std::string& body) {
        std::ofstream(bin_ / "kiro-cli") << body;
        fs::permissions(bin_ / "kiro-cli", fs::perms::owner_all);
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) {
        more.push_back("PATH=" + bin_.string() + ":/usr/bin:/bin");
        more.push_back("HOME=" + (dir_.path() / "home").string());
        more.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
        more.push_back("MRM_NO_APP_START=");
        return more;
    }
    bool work_folders_left() const {
        return fs::exists(runtime_ / "murmel") && !fs::is_empty(runtime_ / "murmel");
    }
    test::TempDir dir_;
    fs::path bin_, runtime_;
};

TEST_F(MrmKiro, MissingCliIs127AndLeavesNothing) {
    const Outcome r = run_mrm({"kiro"}, env());
    EXPECT_EQ(r.code, 127);
    EXPECT_EQ(r.err,
              "mrm: kiro-cli not found on PATH or in ~/.local/bin. Install Kiro CLI "
              "(https://kiro.dev/docs/cli/installation/) or add it to PATH.\n");
    EXPECT_FALSE(work_folders_left());
    const Outcome kept = run_mrm({"kiro"}, env({"MRM_KEEP_WORKDIR="}));
    EXPECT_EQ(kept.code, 127);
    EXPECT_TRUE(work_folders_left());
}

TEST_F(MrmKiro, WithoutATerminalRunsAPlainChild) {
    fake_kiro(
        "#!/bin/sh\n"
        "[ -d \"$KIRO_TURN_MARKER_DIR\" ] && [ ${#KIRO_TUI_READY_TOKEN} = 32 ] && echo \"args:$*\"\n"
        "exit 3\n");
    const Outcome r = run_mrm({"kiro", "--help", "x y"}, env());
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "args:--help x y\n");  // no banner
    EXPECT_FALSE(work_folders_left());

    fake_kiro("#!/nonexistent/interpreter\n");
    const Outcome bad = run_mrm({"kiro"}, env());
    EXPECT_EQ(bad.code, 127);
    EXPECT_EQ(bad.err, "mrm: could not start " + (bin_ / "kiro-cli").string() +
                           ": No such file or directory (os error 2)\n");
}

// The agent starts in the folder the user is in, also one whose path is past the system's limit
// for a path (a deep folder): it is inherited, never entered again by its path.
TEST_F(MrmKiro, TheAgentRunsInTheUsersFolderHoweverDeep) {
    fake_kiro("#!/bin/sh\nls\n");
    const std::string part(200, 'd');
    int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<int> chain{fd};
    for (int i = 0; i < 25; ++i) {  // 5 KB of path
        ASSERT_EQ(::mkdirat(chain.back(), part.c_str(), 0700), 0);
        const int next = ::openat(chain.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        chain.push_back(next);
    }
    ::close(::openat(chain.back(), "in-the-deep-folder", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const Outcome r = run_mrm({"kiro"}, env(), chain.back());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "in-the-deep-folder\n");
    // Taken down from the inside, as no path reaches the deepest folders.
    ::unlinkat(chain.back(), "in-the-deep-folder", 0);
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
        ::close(chain[i]);
        ::unlinkat(chain[i - 1], part.c_str(), AT_REMOVEDIR);
    }
    ::close(chain[0]);
}

// In a terminal: the agent runs in a pseudo-terminal of its own, its output passes through, its
// approval prompt is noticed, the terminal is restored and the agent's exit code is ours.
TEST_F(MrmKiro, InATerminalWrapsTheAgent) {
    fake_kiro(
        "#!/bin/sh\n"
        "printf 'working\\r\\n\\033[1mShell command requires approval\\033[0m\\r\\n'\n"
        "sleep 0.1\n"
        "printf '\\033[2J\\033[Hdone\\r\\n'\n"
        "exit 5\n");
    std::vector<EnvChange> changes;
    for (const std::string& e : env({"MRM_KEEP_WORKDIR="})) {
        const auto eq = e.find('=');
        changes.push_back({e.substr(0, eq), e.substr(eq + 1)});
    }
    PseudoTerminalSpawner spawner;
    auto mrm = spawner.spawn(ChildSpec{MRM_EXE, {"kiro"}, dir_.path(), changes, 100, 30});
    ASSERT_TRUE(mrm) << mrm.error().text;
    const std::string screen = read_screen((*mrm)->output_fd());
    EXPECT_EQ((*mrm)->wait(), 5);
    EXPECT_NE(screen.find("murmel \u25B8 wrapping kiro-cli"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Shell command requires approval"), std::string::npos);
    EXPECT_NE(screen.find("\x1b[?25h"), std::string::npos);  // the terminal was put back
    std::ifstream log(runtime_ / "murmel" / std::to_string((*mrm)->pid()) / "mrm.log");
    const std::string lines((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(lines.find(" approval prompt: Shell command requires approval\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" approval prompt gone\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" child exited with 5\n"), std::string::npos) << lines;
}

// The terminal window closed (a hang-up) or the session ended (termination) while the agent runs:
// mrm puts the terminal back and dies of the signal, and its work folder goes with it as at a normal
// end, so no turn marker of the dead agent is left for a later mrm that gets the same process id.
// Also when mrm started murmel itself (a thread of its own waits for that murmel), and when its input
// is no terminal, so that it runs the agent as a plain child.
TEST_F(MrmKiro, AHangUpPutsTheTerminalBackAndRemovesTheWorkFolder) {
    fake_kiro(
        "#!/bin/sh\n"
        "printf %s \"$KIRO_TUI_READY_TOKEN\" > \"$KIRO_TUI_READY_FILE\"\n"
        ": > \"$KIRO_TURN_MARKER_DIR/$$-1.json\"\n"
        "sleep 30\n");
    const fs::path app = dir_.path() / "app", murmel_pid = dir_.path() / "murmel.pid";
    fs::create_directories(app);
    fs::copy_file(MRM_EXE, app / "mrm");
    // A murmel that runs but never serves its socket: mrm watches it for its first moments, then goes on.
    std::ofstream(app / "murmel") << "#!/bin/sh\necho $$ > '" << murmel_pid.string() << "'\nexec sleep 30\n";
    fs::permissions(app / "murmel", fs::perms::owner_all);
    const struct {
        int sig;
        bool starts_murmel, plain;
    } cases[] = {{SIGHUP, false, false}, {SIGTERM, false, false}, {SIGHUP, true, false},
                 {SIGTERM, true, false}, {SIGHUP, false, true},   {SIGTERM, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.sig << (c.starts_murmel ? ", murmel started" : "")
                                          << (c.plain ? ", plain child" : ""));
        std::vector<EnvChange> changes;
        for (const std::string& e : env())
            if (!c.starts_murmel || !e.starts_with("MRM_NO_APP_START=")) changes.push_back(env_change(e));
        PseudoTerminalSpawner spawner;
        auto mrm =
            c.plain ? spawner.spawn(ChildSpec{"/bin/sh",
                                              {"-c", "exec '" + (app / "mrm").string() + "' kiro </dev/null"},
                                              dir_.path(),
                                              changes,
                                              100,
                                              30})
                    : spawner.spawn(ChildSpec{app / "mrm", {"kiro"}, dir_.path(), changes, 100, 30});
        ASSERT_TRUE(mrm) << mrm.error().text;
        const fs::path work = runtime_ / "murmel" / std::to_string((*mrm)->pid());
        for (int i = 0; i < 1000 && !fs::exists(work / "turns"); ++i) std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 1000 && !fs::exists(work / "ready"); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(work / "ready"));
        ASSERT_EQ(::kill((*mrm)->pid(), c.sig), 0);
        const std::string screen = read_screen((*mrm)->output_fd());
        EXPECT_EQ((*mrm)->wait(), 128 + c.sig);
        if (!c.plain) {
            EXPECT_NE(screen.find("\x1b[?25h"), std::string::npos) << screen;
        }
        EXPECT_FALSE(fs::exists(work));
        if (c.starts_murmel) {
            int pid = 0;
            std::ifstream(murmel_pid) >> pid;
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGKILL);
        }
    }
}

// Started in a folder that murmel cannot follow (deleted under the shell, or one its folder rule
// refuses: a path past 1024 bytes, a control character in a name): the agent runs there, as a shell
// would run it, and the banner says why there is no voice bridge, in place of promising one.
TEST_F(MrmKiro, InAFolderMurmelCannotFollowTheBannerSaysThereIsNoBridge) {
    fake_kiro("#!/bin/sh\necho agent-ran\nexit 4\n");
    fs::path deep = dir_.path();
    while (deep.native().size() <= 1024) deep /= std::string(200, 'd');
    const struct {
        const char* what;
        fs::path folder;
        bool deleted;
        std::string said;
    } cases[] = {
        {"deleted", dir_.path() / "gone", true,
         "the current folder cannot be read (No such file or directory), so murmel cannot follow this "
         "session"},
        {"too long", deep, false,
         "murmel cannot follow a session in this folder (folder is longer than 1024 bytes)"},
        {"a control character", dir_.path() / "tab\there", false,
         "murmel cannot follow a session in this folder (folder must not hold control characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.folder);
        std::vector<EnvChange> changes;
        for (const std::string& e : env()) changes.push_back(env_change(e));
        PseudoTerminalSpawner spawner;
        const std::string script = "cd '" + c.folder.string() + "' && " +
                                   (c.deleted ? "rmdir '" + c.folder.string() + "' && " : std::string()) +
                                   "exec '" + std::string(MRM_EXE) + "' kiro";
        auto mrm = spawner.spawn(ChildSpec{"/bin/sh", {"-c", script}, dir_.path(), changes, 250, 30});
        ASSERT_TRUE(mrm) << mrm.error().text;
        const std::string screen = read_screen((*mrm)->output_fd());
        EXPECT_EQ((*mrm)->wait(), 4) << screen;
        EXPECT_NE(screen.find("murmel \u25B8 wrapping kiro-cli \u00B7 " + c.said +
                              " \u00B7 going on without the voice bridge"),
                  std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("connects in the background"), std::string::npos) << screen;
        EXPECT_NE(screen.find("agent-ran"), std::string::npos) << screen;
    }
}

// The runtime folder is removed while the agent runs and what stands in its place is not ours: the
// watch finds the work folder gone four times a second, and its log says once that it cannot be
// made again, not at every look.
TEST_F(MrmKiro, AWorkFolderThatCannotBeMadeAgainIsToldOnce) {
    fake_kiro(
        "#!/bin/sh\n"
        "printf %s \"$KIRO_TUI_READY_TOKEN\" > \"$KIRO_TUI_READY_FILE\"\n"
        "sleep 30\n");
    std::vector<EnvChange> changes;
    for (const std::string& e : env()) changes.push_back(env_change(e));
    PseudoTerminalSpawner spawner;
    auto mrm = spawner.spawn(ChildSpec{MRM_EXE, {"kiro"}, dir_.path(), changes, 100, 30});
    ASSERT_TRUE(mrm) << mrm.error().text;
    const fs::path work = runtime_ / "murmel" / std::to_string((*mrm)->pid());
    for (int i = 0; i < 1000 && !fs::exists(work / "ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(work / "ready"));
    // The watch's passes, each a sleep of its thread: its voluntary context switches count them. Its
    // thread may start a moment after the agent is ready.
    const std::string pid = std::to_string((*mrm)->pid());
    fs::path watch_status;
    for (int i = 0; i < 1000 && watch_status.empty(); ++i) {
        for (const auto& t : fs::directory_iterator(fs::path("/proc") / pid / "task")) {
            std::string name;
            std::getline(std::ifstream(t.path() / "comm"), name);
            if (name == "mrm-watch") watch_status = t.path() / "status";
        }
        if (watch_status.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(watch_status.empty());
    test::TempDir other;
    // The watch may make the folder again between the removal and the link, or while the removal
    // runs (then a folder it removes is not empty): try until the link wins.
    std::error_code linked;
    for (int i = 0; i < 100; ++i) {
        std::error_code removed;
        fs::remove_all(runtime_ / "murmel", removed);
        fs::create_directory_symlink(other.path(), runtime_ / "murmel", linked);
        if (!linked) break;
    }
    ASSERT_FALSE(linked) << linked.message();
    // The log is read through mrm's own descriptor: its file went with the folder. Found only now, as
    // a folder made again in the meantime has a log file of its own, which takes the later lines.
    int log = -1;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / pid / "fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).filename().native().starts_with("mrm.log"))
            log = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(log, 0);
    auto told = [&] {
        std::string lines(1 << 16, '\0');
        const ssize_t n = ::pread(log, lines.data(), lines.size(), 0);
        lines.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        std::size_t count = 0;
        for (auto at = lines.find("cannot make the work folder again"); at != std::string::npos;
             at = lines.find("cannot make the work folder again", at + 1))
            ++count;
        return std::pair{count, lines};
    };
    auto watch_passes = [&] {
        std::ifstream in(watch_status);
        for (std::string l; std::getline(in, l);)
            if (l.starts_with("voluntary_ctxt_switches:")) return std::stoul(l.substr(24));
        return 0ul;
    };
    for (int i = 0; i < 3000 && told().first == 0; ++i) std::this_thread::sleep_for(10ms);
    // Then some six more looks of the watch (five passes a look) find the folder still gone.
    const unsigned long seen = watch_passes();
    for (int i = 0; i < 3000 && watch_passes() < seen + 30; ++i) std::this_thread::sleep_for(10ms);
    const auto [count, lines] = told();
    ::close(log);
    EXPECT_EQ(count, 1u) << lines;
    ::kill((*mrm)->pid(), SIGTERM);
    (void)read_screen((*mrm)->output_fd());
    (*mrm)->wait();
    EXPECT_TRUE(fs::is_empty(other.path()));
    fs::remove(runtime_ / "murmel");
}

// murmel missing beside mrm, or ending at once (no display): the banner says murmel could not be
// started and why, in place of promising a voice bridge, and the agent runs on without it.
TEST_F(MrmKiro, SaysWhenMurmelCouldNotStartAndGoesOn) {
    fake_kiro("#!/bin/sh\necho agent-ran\nexit 5\n");
    const fs::path app = dir_.path() / "app";
    fs::create_directories(app);
    fs::copy_file(MRM_EXE, app / "mrm");
    struct Case {
        const char* murmel;  // none: not installed
        std::string said;
    } cases[] = {
        {nullptr, (app / "murmel").string() + " was not found"},
        {"#!/bin/sh\necho 'murmel: cannot open the display' >&2\nexit 1\n",
         "it exited at once: murmel: cannot open the display"},
        // Its error line stays text on the user's screen.
        {"#!/bin/sh\nprintf 'murmel: \\033[2Jgone\\n' >&2\nexit 1\n",
         "it exited at once: murmel: \\x1B[2Jgone"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.said);
        if (c.murmel) {
            std::ofstream(app / "murmel") << c.murmel;
            fs::permissions(app / "murmel", fs::perms::owner_all);
        }
        std::vector<EnvChange> changes;
        for (const std::string& e : env())
            if (!e.starts_with("MRM_NO_APP_START=")) changes.push_back(env_change(e));
        PseudoTerminalSpawner spawner;
        auto mrm = spawner.spawn(ChildSpec{app / "mrm", {"kiro"}, dir_.path(), changes, 200, 30});
        ASSERT_TRUE(mrm) << mrm.error().text;
        const std::string screen = read_screen((*mrm)->output_fd());
        EXPECT_EQ((*mrm)->wait(), 5);
        EXPECT_NE(screen.find("murmel \u25B8 wrapping kiro-cli \u00B7 murmel could not be started: " +
                              c.said + " \u00B7 going on without the voice bridge"),
                  std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("connects in the background"), std::string::npos) << screen;
        EXPECT_NE(screen.find("agent-ran"), std::string::npos) << screen;
    }
}

// The whole program with murmel on its socket: the hello and the ready report arrive, a spoken
// prompt is typed into the agent and acknowledged, and the agent's exit is reported.
TEST_F(MrmKiro, ReportsToMurmelAndTypesItsPrompt) {
    fake_kiro(
        "#!/bin/sh\n"
        "stty -echo\n"
        "printf %s \"$KIRO_TUI_READY_TOKEN\" > \"$KIRO_TUI_READY_FILE\"\n"
        "read line\n"
        "printf 'heard:%s\\r\\n' \"$line\"\n"
        "sleep 0.3\n"
        "exit 4\n");
    // murmel beside the mrm we run is this very test program, so that mrm admits our server.
    const fs::path app = dir_.path() / "app";
    fs::create_directories(app);
    fs::copy_file(MRM_EXE, app / "mrm");
    fs::create_symlink(test::self_exe(), app / "murmel");
    fs::create_directories(runtime_ / "murmel");
    fs::permissions(runtime_ / "murmel", fs::perms::owner_all);
    std::vector<std::string> seen;
    std::mutex mu;
    std::atomic<bool> served{false};
    test::ScriptServer server(runtime_ / "murmel" / "companion-v1.sock", [&](test::Conn& c) {
        if (served.exchange(true)) return;
        auto until = [&](std::string_view prefix) {
            for (;;) {
                std::string l = c.line(8000ms);
                if (l.empty()) return false;
                std::lock_guard lock(mu);
                seen.push_back(l);
                if (l.starts_with(prefix)) return true;
            }
        };
        if (!until("{\"t\":\"ready\"")) return;
        c.write("{\"t\":\"inject\",\"id\":\"p1\",\"text\":\"spoken words\",\"submit\":true}\n");
        (void)until("{\"t\":\"exit\"");
    });
    std::vector<EnvChange> changes;
    for (const std::string& e : env()) {
        const auto eq = e.find('=');
        changes.push_back({e.substr(0, eq), e.substr(eq + 1)});
    }
    PseudoTerminalSpawner spawner;
    auto mrm = spawner.spawn(ChildSpec{app / "mrm", {"kiro"}, dir_.path(), changes, 100, 30});
    ASSERT_TRUE(mrm) << mrm.error().text;
    const std::string screen = read_screen((*mrm)->output_fd());
    EXPECT_EQ((*mrm)->wait(), 4);
    EXPECT_NE(screen.find("heard:\x1b[200~spoken words\x1b[201~"), std::string::npos) << screen;
    // The server's reader may take the last lines a moment after mrm has gone.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(mu);
            if (!seen.empty() && seen.back().starts_with("{\"t\":\"exit\"")) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : seen) all += l + "\n";
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen[0].starts_with("{\"t\":\"hello\",\"v\":1,\"mrmPid\":" + std::to_string((*mrm)->pid())))
        << all;
    EXPECT_NE(all.find("{\"t\":\"ready\"}\n"), std::string::npos) << all;
    EXPECT_NE(all.find("{\"t\":\"ack\",\"id\":\"p1\",\"ok\":true,\"reason\":null}\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("{\"t\":\"exit\",\"code\":4}\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace mrm::cli
