#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "mrm/platform/process.hpp"

namespace fs = std::filesystem;
using namespace mrm::platform;

namespace {

std::string read_all(int fd) {
    // The pipe is non-blocking: poll until end of stream.
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else if (errno == EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else
            break;
    }
    return out;
}

std::string read_line(int fd) {
    std::string out;
    char c;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            out.push_back(c);
        } else if (n == 0)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

bool eventually_dead(std::uint32_t pid) {
    for (int i = 0; i < 2000; ++i) {
        if (!is_process_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Child must_spawn(SpawnSpec spec) {
    auto c = spawn(spec);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return std::move(*c);
}

using test_support::TempDir;
using test_support::write_file;

// Started again as a parent about to be killed outright: it spawns an agent that starts a process in
// its group and one out of it, prints the three pids, and waits to be killed.
constexpr const char* kDyingParentVar = "MRM_TEST_DYING_PARENT";
[[maybe_unused]] const bool dying_parent_role = [] {
    if (::getenv(kDyingParentVar) == nullptr) return false;
    auto agent =
        spawn({"/bin/sh", {"-c", "sleep 60 & echo $!; setsid sleep 60 & echo $!; exec sleep 60"}, {}, {}});
    if (!agent) ::_exit(2);
    auto out = agent->take_stdout();
    const std::string in_group = read_line(out.get());
    const std::string own_session = read_line(out.get());
    const std::string line = std::to_string(agent->pid()) + " " + in_group + " " + own_session + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    for (;;) ::pause();
}();

}  // namespace

TEST(Spawn, PipesEnvironmentFolderAndExitCode) {
    TempDir dir;
    auto child = must_spawn({"/bin/sh",
                             {"-c", "read line; echo \"$line/$MRM_PROBE/$(pwd)\"; echo oops >&2; exit 3"},
                             {{"MRM_PROBE", "seen"}},
                             dir.path});
    auto in = child.take_stdin();
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    in.reset();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    EXPECT_EQ(read_all(out.get()), "hello/seen/" + fs::canonical(dir.path).string() + "\n");
    EXPECT_EQ(read_all(err.get()), "oops\n");
    EXPECT_EQ(child.wait(), (ExitStatus{3, std::nullopt}));
    EXPECT_TRUE(child.exit_fd() >= 0);
}

TEST(Spawn, MissingProgramOrFolderIsAnErrorValue) {
    auto missing = spawn({"/nonexistent/agent", {}, {}, {}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "failed to start /nonexistent/agent: No such file or directory");

    auto bad_cwd = spawn({"/bin/true", {}, {}, "/nonexistent-folder"});
    ASSERT_FALSE(bad_cwd.has_value());
    EXPECT_EQ(bad_cwd.error().error, ENOENT);
}

TEST(Spawn, NoDescriptorOfOursReachesTheChild) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto child = must_spawn({"/bin/sleep", {"30"}, {}, {}});
    std::set<std::string> fds;
    for (int i = 0; i < 200 && fds.size() != 3; ++i) {
        fds.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec))
            fds.insert(e.path().filename().string());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    ::close(leaky);
}

TEST(Spawn, TeardownEndsGrandchildrenInAndOutOfTheGroup) {
    // One grandchild stays in the agent's group, one leaves it with a session of its own.
    auto child = must_spawn(
        {"/bin/sh", {"-c", "sleep 60 & echo $!; setsid sleep 60 & echo $!; exec sleep 60"}, {}, {}});
    auto out = child.take_stdout();
    auto in_group = static_cast<std::uint32_t>(std::stoul(read_line(out.get())));
    auto own_session = static_cast<std::uint32_t>(std::stoul(read_line(out.get())));
    // setsid(1) may fork once more before it runs sleep; wait until the tree shows both.
    for (int i = 0; i < 400 && tree_of(child.pid()).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto tree = tree_of(child.pid());
    ASSERT_GE(tree.size(), 3u);
    EXPECT_EQ(tree.front().pid, child.pid());
    auto agent = child.pid();
    { Child gone = std::move(child); }
    EXPECT_TRUE(eventually_dead(agent));
    EXPECT_TRUE(eventually_dead(in_group));
    for (const auto& p : tree) EXPECT_TRUE(eventually_dead(p.pid)) << p.image << " " << p.pid;
    EXPECT_TRUE(eventually_dead(own_session));
}

// What the exit does to the children still running: each whole tree is killed at once, the launcher
// that forks, what stays in its group and what left it; their handles still reap them.
TEST(Spawn, KillAllChildrenEndsEveryTreeStillRunning) {
    auto launcher =
        must_spawn({"/bin/sh", {"-c", "sleep 60 & echo $!; setsid sleep 60 & echo $!; wait"}, {}, {}});
    auto out = launcher.take_stdout();
    auto in_group = static_cast<std::uint32_t>(std::stoul(read_line(out.get())));
    auto own_session = static_cast<std::uint32_t>(std::stoul(read_line(out.get())));
    for (int i = 0; i < 400 && tree_of(launcher.pid()).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto plain = must_spawn({"/bin/sleep", {"60"}, {}, {}});
    auto ended = must_spawn({"/bin/true", {}, {}, {}});
    const auto ended_pid = ended.pid();
    ended.wait();
    { Child gone = std::move(ended); }  // reaped by its handle: nothing of it is left to kill

    EXPECT_EQ(kill_all_children(), 2u);
    EXPECT_TRUE(eventually_dead(in_group));
    EXPECT_TRUE(eventually_dead(own_session));
    EXPECT_EQ(launcher.wait(), (ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_EQ(plain.wait(), (ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_FALSE(is_process_alive(ended_pid));
}

// A parent killed outright runs no exit path: its agent dies by the death signal, and what the agent
// started, in its group or out of it, is ended by the guard.
TEST(Spawn, WhatAnAgentStartedDiesWithAParentKilledOutright) {
    auto parent = must_spawn({current_exe().value(), {}, {{kDyingParentVar, "1"}}, {}});
    auto out = parent.take_stdout();
    std::istringstream pids(read_line(out.get()));
    std::uint32_t agent = 0, in_group = 0, own_session = 0;
    pids >> agent >> in_group >> own_session;
    ASSERT_NE(own_session, 0u);
    ::kill(static_cast<pid_t>(parent.pid()), SIGKILL);
    EXPECT_EQ(parent.wait(), (ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_TRUE(eventually_dead(agent));
    EXPECT_TRUE(eventually_dead(in_group));
    EXPECT_TRUE(eventually_dead(own_session));
    for (auto pid : {agent, in_group, own_session}) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(ProcessTable, TreeOfAndLiveness) {
    EXPECT_TRUE(tree_of(0).empty());
    EXPECT_FALSE(is_process_alive(0));
    auto self = tree_of(static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front().pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(::getpid())));

    // An ended child that is not reaped yet is a zombie, and a zombie is not alive.
    auto child = must_spawn({"/bin/true", {}, {}, {}});
    EXPECT_EQ(child.wait(), (ExitStatus{0, std::nullopt}));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child.pid())));
    EXPECT_FALSE(is_process_alive(child.pid()));

    auto killed = must_spawn({"/bin/sleep", {"30"}, {}, {}});
    EXPECT_FALSE(killed.try_wait().has_value());
    killed.kill_tree();
    EXPECT_EQ(killed.wait(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(ProcessTable, KillOnlyTheProcessThatWasListed) {
    auto child = must_spawn({"/bin/sleep", {"30"}, {}, {}});
    auto start = process_start_time(child.pid());
    ASSERT_TRUE(start);
    // The same pid with another start time stands for a process that ended and whose pid was reused.
    const ProcessInfo reused{"sleep", child.pid(), 0, *start + 1};
    EXPECT_FALSE(is_same_process(reused));
    EXPECT_FALSE(kill_if_same(reused));
    EXPECT_FALSE(child.try_wait().has_value());

    const ProcessInfo listed{"sleep", child.pid(), 0, *start};
    EXPECT_TRUE(is_same_process(listed));
    EXPECT_TRUE(kill_if_same(listed));
    EXPECT_EQ(child.wait(), (ExitStatus{std::nullopt, SIGKILL}));
    // Ended (a zombie until reaped): no longer the listed process, and nothing is sent.
    EXPECT_FALSE(is_same_process(listed));
    EXPECT_FALSE(kill_if_same(listed));
    EXPECT_FALSE(kill_if_same(ProcessInfo{}));
}

TEST(FindExecutable, SearchOrderAndAcceptance) {
    TempDir a, b, extra;
    write_file(a.path / "agent", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(b.path / "agent", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(a.path / "plain", "text", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(b.path / "folder");
    write_file(extra.path / "only-extra", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(extra.path / "agent", "#!/bin/sh\n", fs::perms::owner_all);

    const std::string path = "::relative/bin:" + a.path.string() + ":" + b.path.string();
    struct Case {
        std::string name;
        std::optional<fs::path> want;
    } cases[] = {
        {"agent", a.path / "agent"},  // first PATH entry wins, before the extra folder
        {"plain", std::nullopt},      // not executable
        {"folder", std::nullopt},     // a folder is not a program
        {"only-extra", extra.path / "only-extra"},
        {"missing", std::nullopt},
        {"", std::nullopt},
        {(b.path / "agent").string(), b.path / "agent"},  // a path is taken as given
    };
    for (const auto& c : cases) EXPECT_EQ(find_executable(c.name, path, {extra.path}), c.want) << c.name;

    // Empty and relative entries are never searched, even when the current folder has the program.
    auto old = fs::current_path();
    fs::current_path(a.path);
    EXPECT_EQ(find_executable("agent", ":.:relative", {}), std::nullopt);
    fs::current_path(old);
}

namespace {
bool is_ended_child(std::uint32_t pid) {
    auto e = ended_children();
    return std::find(e.begin(), e.end(), pid) != e.end();
}
bool wait_until(auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}
}  // namespace

// As the subreaper we adopt an orphan that a double fork left behind; once it ends, the sweep reaps
// it at its second sight, and never the zombie of a live handle, whose owner reaps it.
TEST(OrphanSweep, ReapsAnAdoptedOrphanButNotALiveHandlesChild) {
    ASSERT_TRUE(become_child_subreaper());
    auto owned = spawn(SpawnSpec{.program = "/bin/true", .args = {}, .env = {}, .cwd = {}});
    ASSERT_TRUE(owned) << owned.error().text();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t mid = ::fork();
    ASSERT_GE(mid, 0);
    if (mid == 0) {  // a launcher that double-forks and leaves
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            ::usleep(100'000);
            ::_exit(0);
        }
        (void)!::write(pipe_fds[1], &orphan, sizeof orphan);
        ::_exit(0);
    }
    pid_t orphan = 0;
    ASSERT_EQ(::read(pipe_fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(mid, &status, 0), mid);  // the launcher's parent reaps the launcher

    const auto orphan_pid = static_cast<std::uint32_t>(orphan);
    ASSERT_TRUE(wait_until([&] { return is_ended_child(orphan_pid); })) << "the orphan was not adopted";
    ASSERT_TRUE(wait_until([&] { return is_ended_child(owned->pid()); }));
    OrphanSweep sweep;
    EXPECT_EQ(sweep.sweep(), 0u);  // first sight: its own reaper may still come
    EXPECT_TRUE(is_ended_child(orphan_pid));
    EXPECT_EQ(sweep.sweep(), 1u);
    EXPECT_FALSE(is_ended_child(orphan_pid));
    EXPECT_TRUE(is_ended_child(owned->pid()));  // left to its handle
    EXPECT_EQ(owned->wait().code, 0);
}
