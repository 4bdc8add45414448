// The hook file following the Kiro IDE voice setting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kiro_store/fake_store.hpp"
#include "mrm/agents/kiro/hook_file.hpp"
#include "mrm/agents/kiro/ide_setting.hpp"

namespace mrm::agents::kiro {
namespace {

class IdeSetting : public ::testing::Test {
  protected:
    testing::FakeKiroStore tmp;
    fs::path companion = tmp.root() / "bin" / "mrm";
    EnvLookup env = [this](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "KIRO_HOME") return tmp.home().string();
        return std::nullopt;
    };
    void SetUp() override {
        fs::create_directories(companion.parent_path());
        std::ofstream(companion) << "#!/bin/sh\n";
    }
};

TEST_F(IdeSetting, OutcomeTexts) {
    // These four calls build on each other: each outcome depends on the file the previous call
    // left behind.
    EXPECT_EQ(sync_install(true, companion, env), "installed");
    EXPECT_EQ(sync_install(true, companion, env), "up to date");
    EXPECT_EQ(sync_install(false, companion, env), "removed");
    EXPECT_EQ(sync_install(false, companion, env), "not installed");
    // The file now holds content the sync did not write, so both directions must refuse to touch
    // it.
    std::ofstream(hook_path(tmp.home())) << "{\"mine\":true}";
    EXPECT_EQ(sync_install(true, companion, env), "left a hand-written murmel.json alone");
    EXPECT_EQ(sync_install(false, companion, env), "left a hand-written murmel.json alone");
    // A directory does not count as the companion. The hand-written hook is still in place, so
    // this error also takes precedence over leaving it alone.
    EXPECT_EQ(sync_install(true, tmp.root() / "bin", env).error(), "mrm is missing next to murmel");
    EXPECT_EQ(sync_install(true, companion, [](const char*) { return std::optional<std::string>(); }).error(),
              "user home is unavailable");
}

TEST_F(IdeSetting, OneUpdatePerObservedChangeAndAToastOnFailure) {
    rt::Runtime rt;
    auto [tx, rx] = rt::watch<types::settings::Settings>(types::settings::Settings{});
    std::mutex mu;
    std::vector<types::ui::Toast> toasts;
    QueueToast toast = [&](types::ui::Toast t) {
        // The callback may run on a runtime thread while the test thread polls the list.
        std::lock_guard lock(mu);
        toasts.push_back(std::move(t));
    };
    auto done = boost::asio::co_spawn(rt.executor(), apply_setting_task(rx, false, companion, toast, env),
                                      boost::asio::use_future);
    auto set = [&](bool on) {
        types::settings::Settings s;
        s.agents.kiro.ide_voice = on;
        tx.send(s);
    };
    auto eventually = [&](auto pred) {
        // Gives up after about 10 s (2000 polls of 5 ms).
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pred();
    };
    set(true);
    EXPECT_TRUE(eventually([&] { return fs::exists(hook_path(tmp.home())); }));
    set(false);
    EXPECT_TRUE(eventually([&] { return !fs::exists(hook_path(tmp.home())); }));
    // With the companion gone, the next switch-on has to fail and raise a toast.
    fs::remove(companion);
    set(true);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !toasts.empty();
    }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(toasts[0], hook_toast(true, "mrm is missing next to murmel"));
        EXPECT_EQ(toasts[0].title, "Couldn't set up Kiro IDE voice");
        EXPECT_EQ(toasts[0].ttl_ms, 8000u);
    }
    { auto gone = std::move(tx); }
    // Dropping the sender closes the watch, which must end the task.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(hook_toast(false, "x").title, "Couldn't remove the Kiro IDE hook");
}

}  // namespace
}  // namespace mrm::agents::kiro
