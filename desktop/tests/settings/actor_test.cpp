/*
 * Runs a settings actor on a live runtime and checks that its reply, the file on disk and what
 * subscribers and the hub's page see agree after an update. A test spawns the actor, sends JSON
 * patches through the handle and blocks on the reply, so later assertions see a finished update.
 * Disk trouble comes from a folder in the way of the temporary file, a swapped read function or a
 * hand-built load result.
 */
#include "settings/actor.hpp"

#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

namespace mrm::desktop::settings {
namespace {

namespace fs = std::filesystem;
using desktop::testing::open_page;
using desktop::testing::Page;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are built top to bottom and destroyed in reverse: file needs dir, page needs hub, and
// the runtime goes after both.
struct SettingsActor : ::testing::Test {
    fs::path dir =
        fs::path(::testing::TempDir()) / ("actor-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path file = dir / "settings.json";
    rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<Hub> hub = std::make_shared<Hub>(Settings{});
    std::shared_ptr<Page> page = open_page(*hub, "main");

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Does not call load itself, so a test that writes a file first must pass a LoadedSettings
    // that matches it.
    SettingsHandle start(LoadedSettings loaded = {}, ReadFile read = read_file) {
        return spawn_actor(
            {.runtime = &rt, .file = file, .loaded = std::move(loaded), .hub = hub, .read = std::move(read)});
    }
    // The patch must be valid JSON, since the parse result is unwrapped unchecked. A refusal comes
    // back inside the Reply, not as an exception.
    Reply update(SettingsHandle const& h, std::string_view patch) {
        return boost::asio::co_spawn(rt.executor(), h.update(*json::parse(patch)), boost::asio::use_future)
            .get();
    }
    Reply get(SettingsHandle const& h) {
        return boost::asio::co_spawn(rt.executor(), h.get(), boost::asio::use_future).get();
    }
    std::size_t settings_events() const {
        std::lock_guard lock(page->mu);
        return static_cast<std::size_t>(std::count_if(
            page->events.begin(), page->events.end(),
            [](UiEvent const& e) { return std::holds_alternative<types::ui::ev::Settings>(e); }));
    }
};

TEST_F(SettingsActor, AChangeIsSavedThenShownEverywhere) {
    auto h = start();
    auto view = h.subscribe();
    auto got = update(h, R"({"tts":{"speed":1.2}})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_FLOAT_EQ(got->tts.speed, 1.2f);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    EXPECT_EQ(load(file, {}).settings, *got) << "on disk when update returns";
    EXPECT_EQ(settings_events(), 1u);
    EXPECT_TRUE(view.has_changed());
    EXPECT_EQ(*view.borrow_and_update(), *got);
    EXPECT_EQ(get(h).value(), *got);
    EXPECT_EQ(hub->with_state([](SessionSnapshot const& s) { return s.settings->tts.speed; }), 1.2f);
}

TEST_F(SettingsActor, AnUnchangedPatchWritesNothingAndWakesNobody) {
    auto h = start();
    auto view = h.subscribe();
    // 1.0 is already the default speed and noSuch is unknown, so the patch is accepted but leaves
    // the tree equal to the old one.
    ASSERT_TRUE(update(h, R"({"tts":{"speed":1.0},"noSuch":1})"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(settings_events(), 0u);
    EXPECT_FALSE(view.has_changed());
}

TEST_F(SettingsActor, ASaveThatFailsChangesNothing) {
    auto h = start();
    auto view = h.subscribe();
    ASSERT_TRUE(update(h, R"({"tts":{"speed":1.2}})"));
    // Clears the first change, so has_changed below speaks only of the failed save.
    view.mark_seen();
    // A folder at the temporary path makes the save fail even for root, whom file permissions
    // would not stop.
    fs::create_directory(dir / "settings.json.tmp");
    auto got = update(h, R"({"tts":{"speed":1.3}})");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), StartsWith("could not save settings: "));
    EXPECT_FLOAT_EQ(get(h)->tts.speed, 1.2f);
    EXPECT_FALSE(view.has_changed());
    EXPECT_EQ(settings_events(), 1u);
    EXPECT_FLOAT_EQ(load(file, {}).settings.tts.speed, 1.2f);
}

TEST_F(SettingsActor, RefusedPatchesAnswerWithTheirText) {
    auto h = start();
    EXPECT_EQ(update(h, "[]").error(), "settings patch must be an object");
    EXPECT_EQ(update(h, R"({"tts":{"speed":9}})").error(), "tts.speed must be between 0.5 and 1.5");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsActor, UpdatesAreAppliedOneAfterTheOther) {
    auto h = start();
    auto a = boost::asio::co_spawn(rt.executor(), h.update(*json::parse(R"({"tts":{"speed":1.2}})")),
                                   boost::asio::use_future);
    // Sent before a is awaited, so both may be in flight. If each started from the defaults, the
    // later save would drop the other's value; as the patches touch different sections, either
    // order must end with 1.2 and 0.8.
    auto b = boost::asio::co_spawn(rt.executor(), h.update(*json::parse(R"({"turn":{"patience":0.8}})")),
                                   boost::asio::use_future);
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    auto on_disk = load(file, {}).settings;
    EXPECT_FLOAT_EQ(on_disk.tts.speed, 1.2f);
    EXPECT_FLOAT_EQ(on_disk.turn.patience, 0.8f);
}

TEST_F(SettingsActor, AnUnreadableFileIsNeverSavedOverUntilItReads) {
    std::ofstream(file) << R"({"tts":{"speed":1.4}})";
    // Atomic because the test thread flips it while the actor may call read from a worker.
    std::atomic<bool> locked{true};
    ReadFile read = [&](fs::path const& p) -> ReadResult {
        if (locked) return std::unexpected("Resource temporarily unavailable");
        return read_file(p);
    };
    auto loaded = load(file, {}, read);
    ASSERT_TRUE(loaded.unreadable);
    auto h = start(std::move(loaded), read);
    auto got = update(h, R"({"turn":{"patience":0.8}})");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr("could not be read"));
    EXPECT_FLOAT_EQ(load(file, {}).settings.tts.speed, 1.4f) << "the file is untouched";

    locked = false;
    // The same patch now makes the actor read the file again: 1.4 comes from disk and 0.8 from the
    // patch, where a save built on the defaults would have lost the 1.4.
    got = update(h, R"({"turn":{"patience":0.8}})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_FLOAT_EQ(got->tts.speed, 1.4f) << "the change lands on what the file held";
    EXPECT_FLOAT_EQ(got->turn.patience, 0.8f);
    auto on_disk = load(file, {}).settings;
    EXPECT_FLOAT_EQ(on_disk.tts.speed, 1.4f);
    EXPECT_FLOAT_EQ(on_disk.turn.patience, 0.8f);
}

// A damaged file whose copy could not be made at start: the first change keeps the copy before it
// saves over the file.
TEST_F(SettingsActor, ADamagedFileIsCopiedBeforeAChangeGoesOverIt) {
    const std::string text = R"({"tts":{"speed":"fast"},"turn":{"patience":0.8}})";
    std::ofstream(file) << text;
    // Built by hand to match the text above: tts was reset, patience kept its 0.8, and no_copy
    // says why no copy exists.
    LoadedSettings loaded;
    loaded.settings.turn.patience = 0.8f;
    loaded.reset_sections = {"tts"};
    loaded.no_copy = "No space left on device";
    auto h = start(std::move(loaded));
    auto got = update(h, R"({"tts":{"speed":1.2}})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_FLOAT_EQ(got->turn.patience, 0.8f);
    std::vector<fs::path> copies;
    for (auto const& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("settings.json.broken-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream in(copies[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_FLOAT_EQ(load(file, {}).settings.tts.speed, 1.2f);
}

}  // namespace
}  // namespace mrm::desktop::settings
