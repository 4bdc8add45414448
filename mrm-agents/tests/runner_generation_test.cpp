/*
 * Drives launch, run_generation, exit_grace and teardown against real processes and checks what
 * remains of them afterwards. Gen ties a runner to a temporary directory holding a JSON script,
 * and an environment variable carries the script's path to the fake agent, whose behaviour the
 * script sets. launch is called directly, and its result supplies the child and pid that teardown
 * needs. The coroutines go through Gen::run, which pumps the io_context on the test's own thread.
 * Two teardown tests add foreign processes to the agent's process list to check that a kill
 * depends on a process's identity and not on its pid alone.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mrm/testing/paths.hpp>
#include "acp/commands.hpp"
#include "acp/runner/generation.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace mrm::agents::acp::runner {
namespace {

using namespace std::chrono_literals;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so it needs a writable string of its own.
        std::string tmpl = (fs::temp_directory_path() / "mrm-runner-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Member order matters: clock is built from io's executor, and destruction runs in reverse, so
// runner goes before the clock and io it was set up with, and the directory goes last.
struct Gen {
    TempDir dir;
    asio::io_context io;
    rt::SystemClock clock{io.get_executor()};
    std::optional<AcpRunner> runner;
    rt::Sender<SessionCommand> commands;  // kept open: the driver runs until the agent ends

    Gen(AgentSpec spec, spawn::AgentProgram program, const std::string& script) {
        auto cfg = RunnerConfig::make(spec, std::move(program), dir.path);
        // The temporary stream closes at the end of this statement, so the script is completely on
        // disk before an agent can be launched.
        std::ofstream(dir.path / "script.json") << script;
        cfg.env.emplace_back("MRM_FAKE_ACP_SCRIPT", (dir.path / "script.json").string());
        cfg.times.tick = 10ms;
        auto [tx, rx] = rt::unbounded_channel<SessionCommand>();
        // The weak sender must be made from tx before the next line moves tx into the member.
        auto queue = std::make_shared<CommandQueue>(CommandQueue{std::move(rx), rt::WeakSender(tx)});
        commands = std::move(tx);
        runner.emplace(std::move(cfg), clock, std::move(queue), std::nullopt, RunnerShared::make(spec));
    }
    RunnerStatus status() const { return *runner->shared->subscribe().borrow(); }
    template <class F>
    void run(F&& task) {
        // Set only when the task returns normally. The detached handler drops an exception, so a
        // task that throws also leaves this false and fails the assertion below once the time is
        // up.
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await task();
                done = true;
            },
            asio::detached);
        // Short slices let the loop look at done and at the 20 s limit even while the agent's
        // pending I/O keeps the io_context busy.
        const auto guard = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < guard) io.run_for(10ms);
        ASSERT_TRUE(done);
    }
};

TEST(Generation, MissingKiroIsNotFoundWithoutSpawning) {
    Gen g(spec::Kiro{KiroEngine::Auto}, spawn::ProgramName{"kiro-cli"}, "{}");
    auto r = launch(*g.runner, g.io.get_executor());
    ASSERT_FALSE(r);
    const auto& failed = std::get<generation_end::HandshakeFailed>(r.error());
    EXPECT_EQ(failed.failure, AgentError{agent_error::NotFound{"kiro-cli"}});
    EXPECT_EQ(failed.failure.display(), "kiro-cli was not found");
    // No process ran, so there is no exit code to report.
    EXPECT_FALSE(failed.code);
    EXPECT_EQ(g.status(), RunnerStatus{status::Resolving{}});
}

TEST(Generation, TeardownLeavesNoProcessAndGraceEndsOnExit) {
    Gen g(spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, "");
    // The log path depends on the directory that Gen creates, so the script is written after
    // construction. It replaces the empty one under the same name, which the environment variable
    // already points to.
    std::ofstream(g.dir.path / "script.json") << R"({"log": ")" << (g.dir.path / "log.jsonl").string()
                                              << R"(", "onStart": [{"spawn": "sleep 60"}]})";
    auto r = launch(*g.runner, g.io.get_executor());
    ASSERT_TRUE(r);
    std::uint32_t grandchild = 0;
    const auto guard = std::chrono::steady_clock::now() + 10s;
    // Zero means that the pid has not been logged yet. The file is reopened on each pass because
    // the agent may not have created it or may have added to it. From a line with "grandchild":
    // 4711, stoul starts after the colon and stops at the first non-digit, giving 4711.
    while (grandchild == 0 && std::chrono::steady_clock::now() < guard) {
        std::ifstream log(g.dir.path / "log.jsonl");
        std::string line;
        while (std::getline(log, line))
            if (auto at = line.find("\"grandchild\""); at != std::string::npos)
                grandchild = static_cast<std::uint32_t>(std::stoul(line.substr(line.find(':', at) + 1)));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(grandchild, 0u);
    ASSERT_TRUE(platform::is_process_alive(grandchild));
    // The agent keeps running: the grace runs out, then teardown ends it and its child.
    g.run([&]() { return exit_grace(g.clock, *r->child, 100ms); });
    // Still running shows that the grace ended by its 100 ms limit and not by an exit.
    EXPECT_TRUE(std::holds_alternative<child::Running>(r->child->try_wait()));
    g.run([&]() { return teardown(g.clock, *r->child, r->agent.pid, 2s); });
    EXPECT_FALSE(platform::is_process_alive(grandchild));
    EXPECT_FALSE(platform::is_process_alive(*r->agent.pid));
}

TEST(Generation, TeardownSparesAProcessThatTookAListedPid) {
    Gen g(spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, "{}");
    auto r = launch(*g.runner, g.io.get_executor());
    ASSERT_TRUE(r);
    // Two processes outside the agent's job: one still the process that was listed, and one whose
    // pid the listing had for a process that has ended since (another start time).
    auto start_sleeper = [] {
        auto c = platform::spawn(
            platform::SpawnSpec{.program = "/bin/sleep", .args = {"60"}, .env = {}, .cwd = {}});
        // EXPECT is used because ASSERT returns without a value, which a lambda returning a Child
        // does not allow.
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    };
    platform::Child listed = start_sleeper();
    platform::Child unrelated = start_sleeper();
    auto tree = platform::tree_of(*r->agent.pid);
    ASSERT_FALSE(tree.empty());
    auto info = [](const platform::Child& c) {
        return platform::ProcessInfo{"sleep", c.pid(), 0, platform::process_start_time(c.pid()).value_or(0)};
    };
    tree.push_back(info(listed));
    auto reused = info(unrelated);
    // The pid stays right but the start time no longer fits: if the sleeper started at 5000, the
    // entry says 4999 and so describes a different process.
    reused.start_time -= 1;
    tree.push_back(reused);

    g.run([&]() { return teardown(g.clock, *r->child, std::move(tree), 100ms); });
    EXPECT_FALSE(platform::is_process_alive(*r->agent.pid));
    // The sleeper is a child of this test process, so its end is collected here through its own
    // handle.
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (!listed.try_wait() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
    // The loop has already seen the exit, so this relies on try_wait giving the same result again.
    // A death by signal has no exit code, hence the nullopt.
    EXPECT_EQ(listed.try_wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_TRUE(platform::is_process_alive(unrelated.pid()));
    EXPECT_FALSE(unrelated.try_wait());
}

// The pid changes hands after the last look and before the kill: teardown still saw its process
// (the view says so) and the kill's own check in the same step finds another one. Every kill goes
// through that check, so the process now under the pid (a live sleeper here) survives; a kill by
// number would end it.
TEST(Generation, TeardownSparesAProcessThatTookAPidBetweenTheLookAndTheKill) {
    Gen g(spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, "{}");
    auto r = launch(*g.runner, g.io.get_executor());
    ASSERT_TRUE(r);
    auto sleeper =
        platform::spawn(platform::SpawnSpec{.program = "/bin/sleep", .args = {"60"}, .env = {}, .cwd = {}});
    ASSERT_TRUE(sleeper);
    // Holds the sleeper's real pid and start time, so the platform's own check would accept it;
    // only the replaced view below makes the kill refuse it.
    const platform::ProcessInfo taken{"sleep", sleeper->pid(), 0,
                                      platform::process_start_time(sleeper->pid()).value_or(0)};
    auto tree = platform::tree_of(*r->agent.pid);
    ASSERT_FALSE(tree.empty());
    tree.push_back(taken);

    int kills_refused = 0;
    ProcessView view;
    view.is_same = [&](const platform::ProcessInfo& p) { return p == taken || platform::is_same_process(p); };
    view.kill_if_same = [&](const platform::ProcessInfo& p) {
        // Other entries go to the real kill, so the agent itself does end.
        if (p != taken) return platform::kill_if_same(p);
        ++kills_refused;  // by now another process holds the pid
        return false;
    };
    g.run([&]() { return teardown(g.clock, *r->child, std::move(tree), 100ms, view); });
    // Exactly one shows that teardown reached the kill for this entry and did not try again after
    // the refusal.
    EXPECT_EQ(kills_refused, 1);
    EXPECT_TRUE(platform::is_process_alive(sleeper->pid()));
    EXPECT_FALSE(sleeper->try_wait());
    EXPECT_FALSE(platform::is_process_alive(*r->agent.pid));
}

TEST(Generation, AgentEndingBeforeOrAfterTheSessionOpens) {
    // Before initialize is answered: a failed handshake with the exit code and the stderr tail.
    Gen early(spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT},
              R"({"onStart": [{"stderr": "boom"}, {"sleep": 100}, {"exit": 3}]})");
    std::optional<GenerationEnd> end;
    early.run([&]() -> asio::awaitable<void> { end = co_await run_generation(*early.runner); });
    // The script's exit code 3 is expected twice, inside the failure and beside it, with the
    // stderr text "boom" in the failure.
    GenerationEnd want = generation_end::HandshakeFailed{agent_error::Exited{3, "boom"}, 3};
    EXPECT_EQ(end, want);
    // The session never opened, so no ready time was set.
    EXPECT_FALSE(early.runner->ready_at);

    // After the session opened: a crash that is not a parked one.
    Gen late(
        spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT},
        R"({"handlers": {"session/new": [{"reply": {"sessionId": "S9"}}, {"sleep": 20}, {"exit": 4}]}})");
    late.run([&]() -> asio::awaitable<void> { end = co_await run_generation(*late.runner); });
    want = generation_end::Crashed{4, false};
    EXPECT_EQ(end, want);
    EXPECT_TRUE(late.runner->ready_at);
    // The id from the scripted reply is expected in both the runner and its shared state, and it
    // outlasts the generation, unlike the shared pid.
    EXPECT_EQ(late.runner->session_id, "S9");
    EXPECT_TRUE(late.runner->load_session);
    EXPECT_EQ(late.runner->shared->session_id.get(), "S9");
    EXPECT_FALSE(late.runner->shared->pid.get());  // empty again once the generation ended
}

}  // namespace
}  // namespace mrm::agents::acp::runner
