// The bounded exit path and the uninstall clean-up's steps.
#include <mrm/platform/autostart.hpp>
#include <mrm/rt/runtime.hpp>
#include "app/actors.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mrm::desktop::app {
namespace {

using namespace std::chrono_literals;

// A session actor that never answers its shutdown message.
class StuckSession final : public SessionLink {
  public:
    // The timer's hour is far beyond the 100ms budget the test gives, so the session's answer
    // cannot be what ends the wait.
    rt::Task<void> shutdown() override {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
};
class QuickSession final : public SessionLink {
  public:
    // Atomic because the coroutine may run on a worker of the runtime while the test thread reads
    // the count.
    std::atomic<int> calls{0};
    rt::Task<void> shutdown() override {
        ++calls;
        co_return;
    }
};

// Gives each test its own temporary directory, so whether recents.json exists there tells if the
// flush wrote it. Members are destroyed in reverse order, so the actors go before the hub and the
// runtime, whose address the settings actor was given.
struct ExitFixture : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/murmel-exit-test-XXXXXX";
        dir = ::mkdtemp(t);
        auto loaded = settings::load(dir / "settings.json", rt::WallClock::now());
        hub = std::make_shared<Hub>(loaded.settings);
        actors_.emplace(
            Actors{.recents = Recents::empty(dir / "recents.json"),
                   .settings = settings::spawn_actor(
                       {.runtime = &runtime, .file = dir / "settings.json", .loaded = loaded, .hub = hub})});
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::filesystem::path dir;
    std::shared_ptr<Hub> hub;
    // Empty until SetUp, because the settings actor needs the directory, the loaded settings and
    // the hub first.
    std::optional<Actors> actors_;
    Actors& actors() { return *actors_; }
};

TEST_F(ExitFixture, AStuckSessionActorEndsTheWaitAtTheBudget) {
    actors().session = std::make_shared<StuckSession>();
    // Remembers across calls that an exit has run: the second call below passes the same object
    // and gets ran == false.
    ExitState state;
    bool widget_saved = false;
    auto r = run_exit(
        state, runtime, actors(), [&] { widget_saved = true; }, 100ms);
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.budget_exceeded);
    // Only a lower bound is checked: the wait may not give up early, while a slow machine cannot
    // fail this line.
    EXPECT_GE(r.elapsed, 100ms);
    EXPECT_TRUE(widget_saved);
    EXPECT_FALSE(std::filesystem::exists(dir / "recents.json"));  // the flush never got its turn
    // A second run does nothing.
    EXPECT_FALSE(run_exit(state, runtime, actors(), {}, 100ms).ran);
}

TEST_F(ExitFixture, AnIdleSessionStopsAndRecentsAreWritten) {
    auto s = std::make_shared<QuickSession>();
    actors().session = s;
    // SetUp starts from an empty list and no file, so this entry gives the flush something to
    // write.
    actors().recents.upsert("s1", AgentBrand::Kiro, "/p", std::nullopt, 5);
    ExitState state;
    // Here the budget is a ceiling and not a delay: the call returns once the session has answered
    // and the flush is done.
    auto r = run_exit(state, runtime, actors(), {}, 5s);
    EXPECT_FALSE(r.budget_exceeded);
    EXPECT_EQ(s->calls, 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "recents.json"));
    // Without a session actor the flush still runs.
    actors().session.reset();
    // A fresh state is needed, since a second run on the used one does nothing and would prove
    // nothing about the flush.
    ExitState again;
    EXPECT_FALSE(run_exit(again, runtime, actors(), {}, 5s).budget_exceeded);
}

TEST(UninstallCleanup, EveryStepRunsWhateverFailedBefore) {
    std::vector<std::string> ran;
    CleanupSteps s;
    // Each step records its name before it returns, so the vector shows both which steps ran and
    // in what order. The first two fail, which must not keep the later ones from running.
    s.path_unregister = [&]() -> std::expected<std::string, std::string> {
        ran.push_back("path");
        return std::unexpected("io: PATH link error");
    };
    s.autostart_off = [&]() -> std::expected<std::string, std::string> {
        ran.push_back("autostart");
        return std::unexpected("io: autostart file error");
    };
    s.kiro_hook_off = [&]() -> std::expected<std::string, std::string> {
        ran.push_back("hook");
        // A step's success text becomes the end of its report line, just as an error's text does.
        return std::string("not installed");
    };
    s.remove_key = [&]() -> std::expected<void, std::string> {
        ran.push_back("key");
        return {};
    };
    // The second argument decides about the key: with false, remove_key is set but not called, and
    // the report has no line for it.
    auto report = uninstall_cleanup(s, false);
    EXPECT_EQ(ran, (std::vector<std::string>{"path", "autostart", "hook"}));
    // What the terminal is told: every step, failures with their reason.
    EXPECT_EQ(report.lines, (std::vector<std::string>{"uninstall: PATH link: io: PATH link error",
                                                      "uninstall: autostart: io: autostart file error",
                                                      "uninstall: kiro ide hook: not installed"}));
    // One failed step is enough to make the whole report not ok, even though the hook step
    // succeeded.
    EXPECT_FALSE(report.ok);
    ran.clear();
    report = uninstall_cleanup(s, true);
    EXPECT_EQ(ran, (std::vector<std::string>{"path", "autostart", "hook", "key"}));
    EXPECT_EQ(report.lines.back(), "uninstall: deepgram key removed");
    s.remove_key = nullptr;  // no credential store: said, nothing else
    report = uninstall_cleanup(s, true);
    EXPECT_EQ(report.lines.back(), "uninstall: credential store: the system keyring is unavailable");
}

// The steps on a real (private) home: what each one says when it removed murmel's own file and
// when there was nothing of murmel's there.
TEST(UninstallCleanup, PlatformStepsSayWhatTheyRemoved) {
    // The process id keeps test runs in parallel apart; the removal below clears what an earlier
    // process with the same id may have left.
    auto home = std::filesystem::temp_directory_path() / ("mrm-uninstall-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    platform::DataRoots roots;
    roots.home = home;
    roots.config = home / ".config";
    roots.data = home / ".local/share";
    // Without an entry to remove, the first clean-up could not show its "removed" text, so a
    // failure here ends the test.
    ASSERT_TRUE(platform::autostart::enable(roots, "/opt/murmel/murmel"));
    auto steps = platform_cleanup_steps(roots);
    // A null step is skipped without a line, which is why two lines are expected below and not
    // three.
    steps.kiro_hook_off = nullptr;
    auto first = uninstall_cleanup(steps, false);
    ASSERT_EQ(first.lines.size(), 2u);
    // No link was ever made in this home. Finding nothing is not a failure, so ok stays true.
    EXPECT_EQ(first.lines[0],
              "uninstall: PATH link: none of murmel's at " + (home / ".local/bin/mrm").string());
    EXPECT_EQ(first.lines[1],
              "uninstall: autostart: removed " + platform::autostart::entry_path(roots).string());
    EXPECT_TRUE(first.ok);
    // The same steps again: the first pass took the entry away, so the autostart line changes from
    // "removed" to "none".
    auto again = uninstall_cleanup(steps, false);
    EXPECT_EQ(again.lines[1],
              "uninstall: autostart: none of murmel's at " + platform::autostart::entry_path(roots).string());
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace mrm::desktop::app
