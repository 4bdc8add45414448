// The program's commands behind the real shell server, called from page sockets on loopback.
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/json.hpp>
#include <mrm/platform/paths.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>
#include "app/actors.hpp"
#include "app/commands.hpp"
#include "projector/coalescer.hpp"
#include "settings/actor.hpp"

#include "page_client.hpp"
#include "typed_session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mrm::desktop::app {
namespace {

using testing::Page;

// Gives each test a runtime, folder, hub, settings actor, session and shell of its own, so nothing
// carries over between tests. Calls take the real path: page socket, server, dispatcher, command.
// Only the edges are replaced: there are no windows, no voice side and no assets, and opening a
// folder is merely recorded.
struct CommandsTest : ::testing::Test {
    void SetUp() override {
        // mkdtemp fills in the name inside t; dir takes a copy of it, so t may end with this
        // function.
        char t[] = "/tmp/murmel-cmd-test-XXXXXX";
        dir = ::mkdtemp(t);
        auto loaded = settings::load(dir / "settings.json", rt::WallClock::now());
        hub = std::make_shared<Hub>(loaded.settings);
        auto sh = settings::spawn_actor(
            {.runtime = &runtime, .file = dir / "settings.json", .loaded = loaded, .hub = hub});
        auto [ui, rx] = projector::channel();
        rt::spawn(runtime.make_strand(), projector::run(std::move(rx), hub, runtime.clock()));
        auto session = session::start(
            test_support::typed_session(runtime, sh.subscribe(), ui, hub, dir / "conversations"));
        // The paths are left empty. The commands hold this same shared object, so a test can still
        // set a path after the registration, as the log folder test does.
        actors = std::make_shared<Actors>(Actors{.paths = {},
                                                 .recents = Recents::empty(dir / "recents.json"),
                                                 .settings = sh,
                                                 .session = nullptr});
        // The single row that list_recent_sessions is expected to give back, with 5 as its
        // lastUsedMs.
        actors->recents.upsert("s1", AgentBrand::Kiro, "/p", "T", 5);
        shell::Dispatcher d(runtime.executor());
        register_app_commands(
            d, {.hub = hub,
                .actors = actors,
                .runtime = &runtime,
                .version = "0.1.7",
                .windows = {},
                .companion = {},
                .secrets = {},
                .open_folder = [this](std::filesystem::path const& p) -> std::expected<void, std::string> {
                    // Recorded before the failure is looked at, so a refused opening counts too:
                    // one success and one failure leave two entries.
                    opened.push_back(p);
                    if (open_failure) return std::unexpected(*open_failure);
                    return {};
                },
                .search_path = {}});
        register_ui_commands(d, {.hub = hub, .windows = {}});
        register_settings_commands(d, sh);
        // Built from blank instead of from the system's lookups, and the three places answer with
        // nothing, so sessions on the developer's machine cannot slip into the expected listing.
        ListingDeps listing;
        listing.runtime = &runtime;
        listing.actors = actors;
        listing.kiro_home = [] { return std::optional<std::filesystem::path>(); };
        listing.turn_markers = [] { return std::optional<std::filesystem::path>(); };
        listing.opencode_dirs = [] { return std::optional<agents::opencode::discovery::OpenCodeDirs>(); };
        register_listing_commands(d, std::move(listing));
        register_session_commands(d, {.hub = hub, .session = session, .settings = sh});
        shell::ServerConfig cfg;
        // Port 0 takes any free port, so test programs can run at the same time.
        cfg.port = 0;
        shell = std::move(*shell::HeadlessShell::start(runtime.executor(), cfg,
                                                       shell::AssetSet::from_files({}), d.invoke_handler()));
    }
    // Runs before the members are destroyed, so the runtime is still there while the shell stops,
    // and the shell no longer serves pages when the folder goes.
    void TearDown() override {
        shell->stop();
        std::filesystem::remove_all(dir);
    }
    // Declared first and so destroyed last: the members below run work on its executor.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::filesystem::path dir;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<Actors> actors;
    std::unique_ptr<shell::HeadlessShell> shell;
    std::vector<std::filesystem::path> opened;  // the folders handed to the file manager
    // Empty means that opening works; a text here becomes the error that open_folder returns.
    std::optional<std::string> open_failure;
};

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheSessionSeesThem) {
    Page main(shell->server(), "main");
    struct Case {
        std::string cmd, args, answer;
    } cases[] = {
        {"send_text", R"({"text":"  \n "})", R"({"kind":"invalid","message":"text is empty"})"},
        {"send_text", R"({})",
         R"("invalid args `text` for command `send_text`: command send_text missing required key text")"},
        {"connect", R"({"request":{"agent":"kiro","folder":"rel/p"}})",
         R"({"kind":"invalid","message":"folder must be an absolute path"})"},
        {"connect", R"({"request":{"agent":"kiro","folder":"/p/../etc"}})",
         R"({"kind":"invalid","message":"folder must be an absolute path"})"},
        {"connect", R"({"request":{"agent":"kiro","folder":"/p","resumeSessionId":""}})",
         R"({"kind":"invalid","message":"bad session id"})"},
        {"attach", R"({"request":{"id":"","how":"ide-hook"}})",
         R"({"kind":"invalid","message":"bad session id"})"},
        {"set_agent_config", R"({"configId":"m","value":"a\u0007b"})",
         R"({"kind":"invalid","message":"bad config value"})"},
        {"list_recent_sessions", R"({"include_attachable":true})",
         R"("invalid args `includeAttachable` for command `list_recent_sessions`: command list_recent_sessions missing required key includeAttachable")"},
        {"list_recent_sessions", R"({"includeAttachable":false})",
         R"([{"agent":"kiro","folder":"/p","sessionId":"s1","title":"T","lastUsedMs":5,"agentLabel":null,"startedAs":null}])"},
        {"audio_devices", "{}",
         R"({"kind":"notWired","message":"the voice supervisor is not available yet"})"},
        {"set_widget_mode", R"({"mode":"card"})", R"({"kind":"window","message":"widget window missing"})"},
    };
    for (auto const& c : cases) EXPECT_EQ(main.call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
    auto info = *json::parse(main.call("app_info", "{}"));
    EXPECT_EQ(info["version"], "0.1.7");
    EXPECT_EQ(info.size(), 5u) << info;  // version, commit, builtAt, profile, exe
}

TEST_F(CommandsTest, TheWidgetAnswersOnlyTheShownRequest) {
    Page widget(shell->server(), "widget");
    // A well-formed key gets as far as the look at the pending request, and there is none, so the
    // answer is forbidden. The empty key in the next call is refused earlier, as invalid.
    EXPECT_EQ(widget.call("answer_permission", R"({"key":"p1","choice":{"kind":"allow_once"}})"),
              R"({"kind":"forbidden","message":"no such pending permission"})");
    EXPECT_EQ(widget.call("answer_permission", R"({"key":"","choice":{"kind":"allow_once"}})"),
              R"({"kind":"invalid","message":"bad permission key"})");
    // The arguments are good, so the window's label is the only ground for this refusal.
    EXPECT_EQ(widget.call("send_text", R"({"text":"hi"})"), R"("Command send_text not allowed by ACL")");
}

// An option the shown request does not offer would leave the agent waiting while the page read it
// as answered: refused. Kinds, and answers to another request, are the engine's to map.
TEST(PermissionAnswers, AnOptionIdMustBeOneTheShownRequestOffers) {
    namespace perm = types::permission;
    // check_offered is called directly, without a shell. The shown request p1 offers the ids allow
    // and reject; the id always is on neither option.
    perm::PermissionRequest shown;
    shown.request_id = "p1";
    shown.options = {{"allow", "Allow", perm::PermOptionKind::AllowOnce},
                     {"reject", "Reject", perm::PermOptionKind::RejectOnce}};
    const std::optional<perm::PermissionRequest> pending = shown;
    const perm::PermChoice offered = perm::choice::OptionId{"allow"},
                           other = perm::choice::OptionId{"always"};
    // AllowAlways is the kind of neither option shown, yet it must pass: a kind is not compared
    // with the list.
    const perm::PermChoice kind = perm::choice::Kind{perm::PermOptionKind::AllowAlways};
    EXPECT_TRUE(check_offered(pending, "p1", offered));
    EXPECT_TRUE(check_offered(pending, "p1", kind));
    // The same unoffered id passes when the answer names p2 instead of the shown p1, and also when
    // no request is shown at all.
    EXPECT_TRUE(check_offered(pending, "p2", other));
    EXPECT_TRUE(check_offered(std::nullopt, "p1", other));
    // The one combination that is refused: the shown request, answered by an id, and that id not
    // on its list.
    const auto refused = check_offered(pending, "p1", other);
    // An ASSERT, because error() may be read only when there is no value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrKind::Invalid);
    EXPECT_EQ(refused.error().message, "the agent does not offer this choice");
}

TEST_F(CommandsTest, SetModeSavesTheSettingThenSwitchesTheSession) {
    Page main(shell->server(), "main");
    // A command with nothing to return answers with JSON null; the setting is read back separately
    // to see that it was kept.
    EXPECT_EQ(main.call("set_mode", R"({"mode":"ptt"})"), "null");
    auto s = *json::parse(main.call("settings_get", "{}"));
    EXPECT_EQ(s["input"]["mode"], "ptt");
    // The settings file cannot be written: the mode stays as it was and the failure is shown.
    std::filesystem::remove(dir / "settings.json");
    // A folder now holds the name settings.json.tmp, and a folder cannot be opened for writing as
    // a file. Unlike a cleared permission bit, this also stops a test run as root.
    std::filesystem::create_directory(dir / "settings.json.tmp");
    auto r = *json::parse(main.call("set_mode", R"({"mode":"handsfree"})"));
    EXPECT_EQ(r["kind"], "internal");
    // Still ptt and not handsfree: a save that failed must not show up in what settings_get
    // answers.
    EXPECT_EQ((*json::parse(main.call("settings_get", "{}")))["input"]["mode"], "ptt");
}

TEST_F(CommandsTest, OpenLogShowsTheLogFolderOrSaysWhyNot) {
    // Set before the first call, so no command reads the paths while they change.
    actors->paths.state = dir / "state";
    auto const logs = platform::paths::logs_dir(actors->paths);
    Page main(shell->server(), "main");
    EXPECT_EQ(main.call("open_log", "{}"), "null");
    EXPECT_TRUE(std::filesystem::is_directory(logs));  // made when missing
    // Compares the whole list, so a second opening or another folder would fail as well.
    ASSERT_EQ(opened, std::vector<std::filesystem::path>{logs});
    open_failure = "no application opens folders";
    // No application to open it: the answer says where the folder is.
    auto failed = *json::parse(main.call("open_log", "{}"));
    EXPECT_EQ(failed["kind"], "io");
    EXPECT_EQ(failed["message"], "The log folder is " + logs.string() +
                                     " (it could not be opened here: no application opens folders)");
    // A log folder that cannot be made: the file system's text, and nothing is opened.
    std::filesystem::remove_all(dir / "state");
    { std::ofstream(dir / "state") << "a file where the folder goes"; }
    // Cleared so that the io answer below can come only from making the folder, not from opening
    // it.
    open_failure.reset();
    // The 24 characters are exactly the fixed beginning, up to the quote that opens the message;
    // what follows is the file system's own text, which differs between systems.
    EXPECT_EQ(main.call("open_log", "{}").substr(0, 24), R"({"kind":"io","message":")");
    // One entry from the success and one from the refused opening; the third call failed before it
    // reached open_folder.
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(Page(shell->server(), "widget").call("open_log", "{}"),
              R"("Command open_log not allowed by ACL")");
}

// Which agent programs connect would find: a set path as given, else the name on PATH; the
// programs are only looked at, never started.
TEST_F(CommandsTest, AgentProgramsSaysWhatConnectWouldFindWithoutRunningIt) {
    namespace fs = std::filesystem;
    auto const bin = dir / "bin", other = dir / "other";
    fs::create_directories(bin);
    fs::create_directories(other);
    auto const ran = dir / "ran";
    // Each fake program is a script that creates the file ran when it is started, so that file's
    // absence at the end proves that none was. The stream closes before the mode is set.
    auto const fake = [&](fs::path const& p, fs::perms perms) {
        std::ofstream(p) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
        fs::permissions(p, perms);
    };
    // PATH belongs to the whole process, so it must be put back for the tests that follow, also
    // when an ASSERT leaves this one early. An empty optional records that PATH was not set at
    // all, which is not the same as set to nothing.
    struct PathGuard {
        std::optional<std::string> saved;
        PathGuard() {
            if (char const* p = std::getenv("PATH")) saved = p;
        }
        ~PathGuard() {
            if (saved)
                ::setenv("PATH", saved->c_str(), 1);
            else
                ::unsetenv("PATH");
        }
    } guard;
    // Only the test's folders on PATH (and a relative entry, which is never searched).
    ::setenv("PATH", (bin.string() + ":.:" + other.string() + "/").c_str(), 1);
    Page main(shell->server(), "main");
    // Takes the object that goes under agents: {"kiro":{"path":"  "}} is sent as
    // {"patch":{"agents":{"kiro":{"path":"  "}}}}. An ASSERT inside a lambda needs it to return
    // void and leaves only the lambda.
    auto const set = [&](std::string const& patch) {
        ASSERT_EQ(main.call("settings_set", R"({"patch":{"agents":)" + patch + "}}").substr(0, 1), "{");
    };
    auto const programs = [&] { return *json::parse(main.call("agent_programs", "{}")); };
    // Builds the expected answer. The program is the bare name or the set path as it was given,
    // configured tells which of the two, and path stays null when nothing runnable was found.
    auto const state = [](std::string program, bool configured, std::optional<fs::path> path) {
        json::Value v = {{"program", program}, {"configured", configured}, {"path", nullptr}};
        if (path) v["path"] = path->string();
        return v;
    };

    // The rows build on each other and must keep their order: files and settings stay from one to
    // the next. The last row clears only the kiro path, so it finds the kiro-cli made in the
    // second row and still sees the opencode path set in the third.
    struct Case {
        std::string what;
        // Called just before the programs are asked for, not while the table is built; otherwise
        // the first row would already find the later files.
        std::function<void()> arrange;
        json::Value kiro, opencode;
    } const cases[] = {
        {"neither installed", [] {}, state("kiro-cli", false, {}), state("opencode", false, {})},
        {"kiro-cli on PATH; an opencode that may not be run does not count",
         [&] {
             fake(bin / "kiro-cli", fs::perms::owner_all);
             // Mode 0600 has no execute bit, so the file is on PATH under the right name and must
             // still be passed over.
             fake(other / "opencode", fs::perms::owner_read | fs::perms::owner_write);
         },
         state("kiro-cli", false, bin / "kiro-cli"), state("opencode", false, {})},
        {"set paths: one that points at nothing, one off PATH",
         [&] {
             // Its folder is on PATH, but the name searched for is opencode, so only the set path
             // can lead to this file.
             fake(other / "my-opencode", fs::perms::owner_all);
             set(R"({"kiro":{"path":")" + (dir / "gone" / "kiro-cli").string() +
                 R"("},)"
                 R"("opencode":{"path":")" +
                 (other / "my-opencode").string() + R"("}})");
         },
         state((dir / "gone" / "kiro-cli").string(), true, {}),
         state((other / "my-opencode").string(), true, other / "my-opencode")},
        {"a blank path is no path: the name is searched again", [&] { set(R"({"kiro":{"path":"  "}})"); },
         state("kiro-cli", false, bin / "kiro-cli"),
         state((other / "my-opencode").string(), true, other / "my-opencode")},
    };
    for (auto const& c : cases) {
        c.arrange();
        auto got = programs();
        EXPECT_EQ(got["kiro"], c.kiro) << c.what;
        EXPECT_EQ(got["opencode"], c.opencode) << c.what;
    }
    // Checked once after all rows, since any fake started along the way would have left the file
    // behind.
    EXPECT_FALSE(fs::exists(ran));  // nothing was started to find out
    EXPECT_EQ(Page(shell->server(), "widget").call("agent_programs", "{}"),
              R"("Command agent_programs not allowed by ACL")");
}

}  // namespace
}  // namespace mrm::desktop::app
