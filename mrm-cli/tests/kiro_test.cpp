/*
 * Exercises what is needed to start kiro-cli and reach murmel: the changes to the child's
 * environment, the ready token, the program search, the private work folder and the socket
 * client's settings. Environment variables come from maps through env_of, while folders, modes and
 * links are real ones inside a temporary folder. Several tests build on what their earlier steps
 * left on disk, so the order of their blocks matters.
 */
#include "mrm/cli/kiro.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <mrm/platform/paths.hpp>

#include "temp_dir.hpp"

namespace mrm::cli {
namespace {
namespace fs = std::filesystem;

// The returned lookup owns the map, so it can outlive the argument. A missing name gives nullopt,
// while a name with an empty value still counts as set.
EnvLookup env_of(std::map<std::string, std::string> m) {
    return [m = std::move(m)](std::string_view k) -> std::optional<std::string> {
        auto it = m.find(std::string(k));
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
}

void make_program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, before the execute permission is
    // added.
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
}

TEST(Kiro, ChildEnvironment) {
    const std::vector<std::string> env = {
        "Claude_Code_Entry=x", "tmux=1",    "CLAUDE_CODEX=keep",       "TMUX_PANE_ID=keep",
        "KIRO_SESSION_ID=s",   "PATH=/bin", "KIRO_TUI_READY_TOKEN=old"};
    const auto got = child_env(env, "/w/ready", "tok", "/w/turns", 42);
    // The result lists changes, not a whole environment: nullopt removes a name and a value sets
    // it. Names to remove are matched without regard to case and returned as they were spelled, so
    // "tmux" goes, while CLAUDE_CODEX and TMUX_PANE_ID stay because a shared beginning is not
    // enough. The old ready token needs no removal, since it is set anew.
    const std::vector<EnvChange> want = {
        {"Claude_Code_Entry", std::nullopt},
        {"tmux", std::nullopt},
        {"KIRO_SESSION_ID", std::nullopt},
        {"KIRO_TUI_READY_FILE", "/w/ready"},
        {"KIRO_TUI_READY_TOKEN", "tok"},
        {"KIRO_TURN_MARKER_DIR", "/w/turns"},
        {"MURMEL_MRM_PID", "42"},
    };
    EXPECT_EQ(got, want);
}

TEST(Kiro, ReadyTokensDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const std::string t = ready_token();
        EXPECT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    // A set drops duplicates, so four entries mean that no two tokens were equal.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Kiro, FindsTheCliOnPathFirst) {
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin", home = dir.path() / "home";
    make_program(home / ".local/bin/kiro-cli");
    fs::create_directories(bin / "kiro-cli");  // a folder of that name is skipped
    // PATH holds a folder that does not exist, an empty entry and a folder with no usable program,
    // so the search has to pass all three before it falls back to HOME.
    auto env =
        env_of({{"PATH", (dir.path() / "none").string() + "::" + bin.string()}, {"HOME", home.string()}});
    auto got = find_kiro_cli({"--help"}, env);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->program, home / ".local/bin/kiro-cli");
    EXPECT_EQ(got->args, std::vector<std::string>{"--help"});

    make_program(dir.path() / "bin2/kiro-cli");
    env = env_of({{"PATH", (dir.path() / "bin2").string()}, {"HOME", home.string()}});
    // The copy under HOME still exists, so this shows that PATH is searched first.
    EXPECT_EQ(find_kiro_cli({}, env)->program, dir.path() / "bin2/kiro-cli");

    // Without HOME there is no fallback folder, and the directory named kiro-cli must not count as
    // a find.
    const auto missing = find_kiro_cli({}, env_of({{"PATH", bin.string()}}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
    EXPECT_EQ(missing.error().text, "kiro-cli not found on PATH or in ~/.local/bin");
}

TEST(Kiro, WorkFolderIsPrivateAndRemovedOnlyWhenOurs) {
    test::TempDir dir;
    auto env = env_of({{"XDG_RUNTIME_DIR", dir.path().string()}});
    // Kept outside the block so that the path can be checked after the WorkDir is destroyed.
    fs::path p;
    {
        auto w = WorkDir::create(env, 4242);
        ASSERT_TRUE(w) << w.error();
        p = w->path();
        EXPECT_EQ(p, dir.path() / "murmel" / "4242");
        EXPECT_EQ(fs::status(dir.path() / "murmel").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
        // Puts something inside the work folder, so its removal has to be recursive.
        fs::create_directories(w->turns());
    }
    EXPECT_FALSE(fs::exists(p));

    {
        auto keep =
            WorkDir::create(env_of({{"XDG_RUNTIME_DIR", dir.path().string()}, {"MRM_KEEP_WORKDIR", ""}}), 7);
        ASSERT_TRUE(keep);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "murmel" / "7"));
    // What a dead run under the same process id left (it was killed): its agent's last turn marker
    // and ready file would read as a turn in flight and the readiness of an agent that is gone.
    const fs::path left = dir.path() / "murmel" / "7";
    // A directory with a marker's name, so that clearing the turns must cope with more than plain
    // files.
    fs::create_directories(left / "turns" / "99-2.json");
    std::ofstream(left / "turns" / "99-1.json") << "{}";
    std::ofstream(left / "ready") << "old token";
    std::ofstream(left / "mrm.log") << "1 an earlier run\n";
    {
        // This environment has no MRM_KEEP_WORKDIR, so the folder survives only because create()
        // found it there. The markers and the ready file are cleared on entry, but the earlier log
        // stays.
        auto again = WorkDir::create(env, 7);  // it existed before: left alone
        ASSERT_TRUE(again);
        EXPECT_TRUE(fs::is_directory(again->turns()));
        EXPECT_TRUE(fs::is_empty(again->turns()));
        EXPECT_FALSE(fs::exists(again->ready_file()));
    }
    EXPECT_TRUE(fs::exists(left / "mrm.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "murmel" / "7"));

    // A shared folder others may enter is refused, and so is a link.
    ::chmod((dir.path() / "murmel").c_str(), 0755);
    auto open = WorkDir::create(env, 9);
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().find("not a private folder"), std::string::npos) << open.error();
    test::TempDir other;
    fs::create_directory_symlink(dir.path() / "murmel", other.path() / "murmel");
    EXPECT_FALSE(WorkDir::create(env_of({{"XDG_RUNTIME_DIR", other.path().string()}}), 9));
}

// mrm looks for murmel's sockets where murmel serves them, whatever the runtime folder is like: ours
// alone, too open, or missing (a bare ssh login). A runtime folder of another account is refused.
TEST(Kiro, RuntimeFolderIsMurmels) {
    test::TempDir dir;
    const fs::path temp = dir.path() / "tmp", own = dir.path() / "own", wide = dir.path() / "wide";
    fs::create_directories(temp);
    fs::create_directory(own);
    fs::permissions(own, fs::perms::owner_all);
    fs::create_directory(wide);
    fs::permissions(wide, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"private runtime folder", {{"XDG_RUNTIME_DIR", own.string()}}},
        {"runtime folder others may enter", {{"XDG_RUNTIME_DIR", wide.string()}}},
        {"no runtime folder", {}},
        {"relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected path is computed by the platform's own resolver from the same variables,
        // temporary folder and user id, so the two sides cannot drift apart unnoticed.
        platform::paths::ResolveInputs in;
        in.env = env_of(c.env);
        in.temp = temp;
        in.uid = ::geteuid();
        const fs::path murmels = platform::paths::resolve(in).runtime;
        // The temporary folder is passed in, so the fallback lands inside the test's own folder
        // rather than in the system's shared one.
        auto ours = private_runtime_dir(env_of(c.env), temp);
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, murmels);
        EXPECT_EQ(fs::status(*ours).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    // The per-user folder in the shared temporary one, made wide: refused, never used.
    const fs::path base = temp / ("murmel-" + std::to_string(::geteuid()));
    fs::permissions(base, fs::perms::all);
    auto refused = private_runtime_dir(env_of({}), temp);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(base.string() + " is not a private folder"), std::string::npos)
        << refused.error();
}

// The runtime folder is removed while mrm kiro runs: its work folder is made again with the same
// checks, or refused when what stands in its place is not ours.
TEST(Kiro, WorkFolderIsMadeAgainAfterItsRuntimeFolderWent) {
    test::TempDir dir;
    auto env = env_of({{"XDG_RUNTIME_DIR", dir.path().string()}});
    auto w = WorkDir::create(env, 4243);
    ASSERT_TRUE(w) << w.error();
    fs::create_directories(w->turns());
    // Takes away the parent as well, so restore() has to rebuild the shared folder, the work
    // folder and the turns folder, each for the owner alone.
    fs::remove_all(dir.path() / "murmel");
    ASSERT_TRUE(w->restore());
    for (const auto& p : {dir.path() / "murmel", w->path(), w->turns()}) {
        // symlink_status does not follow links, so a link to a directory would fail this check.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << p;
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
    // The log file is made again too, not just the folders.
    EXPECT_TRUE(fs::is_regular_file(w->log_file()));

    fs::remove_all(dir.path() / "murmel");
    test::TempDir other;
    fs::create_directory_symlink(other.path(), dir.path() / "murmel");
    EXPECT_FALSE(w->restore());
    // The refusal must come before anything is created, or files would appear behind the link.
    EXPECT_TRUE(fs::is_empty(other.path()));
    // Deletes the link, not its target. w is destroyed after this, and by then its path no longer
    // leads through the link.
    fs::remove(dir.path() / "murmel");
}

TEST(Kiro, PipeClientConfiguration) {
    test::TempDir dir;
    // Only murmel is created; mrm is just a path whose folder tells where to look for its
    // neighbour.
    make_program(dir.path() / "app/murmel");
    auto env = env_of({{"XDG_RUNTIME_DIR", dir.path().string()}});
    auto c = pipe_client_config(env, dir.path() / "app/mrm");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->socket, dir.path() / "murmel/companion-v1.sock");
    EXPECT_EQ(c->expected_server, dir.path() / "app/murmel");
    EXPECT_EQ(c->app_to_start, dir.path() / "app/murmel");
    // Setting MRM_NO_APP_START leaves nothing to start, and so does a folder without murmel in it,
    // as the last check shows.
    EXPECT_EQ(pipe_client_config(env_of({{"XDG_RUNTIME_DIR", dir.path().string()}, {"MRM_NO_APP_START", ""}}),
                                 dir.path() / "app/mrm")
                  ->app_to_start,
              std::nullopt);
    EXPECT_EQ(pipe_client_config(env, dir.path() / "elsewhere/mrm")->app_to_start, std::nullopt);
}

}  // namespace
}  // namespace mrm::cli
