/*
 * Checks how the program's folders are chosen from the environment and how they are created on
 * disk. Each test passes a made-up environment, temporary folder and user id to the resolver, so
 * the real account's variables play no part. The first tests compare the resolved roots, then what
 * happens when the private fallback name is taken. The later ones create real folders and look at
 * their modes, then at the refusal of links and foreign owners. The last is pure path arithmetic.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "mrm/platform/paths.hpp"

namespace fs = std::filesystem;
using namespace mrm::platform;
using test_support::TempDir;

namespace {

paths::ResolveInputs inputs(std::map<std::string, std::string> env, const fs::path& temp,
                            std::optional<fs::path> passwd_home = std::nullopt) {
    paths::ResolveInputs in;
    // The lambda owns its copy of the map, so it stays valid after this function returns. A name
    // that is not in the map reads as unset, which differs from set but empty.
    in.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    in.passwd_home = std::move(passwd_home);
    in.temp = temp;
    in.uid = ::geteuid();
    return in;
}

unsigned mode_of(const fs::path& p) {
    // lstat reports on the name itself, so a link is not mistaken for the folder behind it. The
    // wide mask also keeps the set-id and sticky bits, so comparing with 0700 proves those are
    // clear too.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(Paths, RootsFollowTheXdgRules) {
    TempDir t;
    fs::path run = t.path / "run";
    fs::create_directory(run);
    // The mode is set explicitly because the one create_directory gives depends on the umask.
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    fs::path open_run = t.path / "open-run";
    fs::create_directory(open_run);
    fs::permissions(open_run, fs::perms::all, fs::perm_options::replace);

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        DataRoots want;
    };
    // The private fallback carries the user id: for uid 1000 it is murmel-1000/run below the
    // temporary folder.
    const fs::path fallback_run = t.path / ("murmel-" + std::to_string(::geteuid())) / "run";
    const Case cases[] = {
        {"home only",
         {{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", run.string()}},
         {"/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", run / "murmel",
          fs::path("/home/u")}},
        {"variables win",
         {{"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_RUNTIME_DIR", run.string()}},
         {"/c", "/d", "/s", run / "murmel", fs::path("/home/u")}},
        // A relative value does not count; a runtime folder others may enter is not used.
        {"relative and open values",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_RUNTIME_DIR", open_run.string()}},
         {"/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", fallback_run,
          fs::path("/home/u")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::resolve(inputs(c.env, t.path)), c.want) << c.what;
    }
    // The third row made this folder as a side effect of resolving, so the check has to follow the
    // loop.
    EXPECT_EQ(mode_of(fallback_run.parent_path()), 0700u);

    auto r = paths::resolve(inputs({{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", run.string()}}, t.path));
    EXPECT_EQ(paths::settings_file(r), fs::path("/home/u/.config") / kAppId / "settings.json");
    EXPECT_EQ(paths::widget_file(r), fs::path("/home/u/.config") / kAppId / "widget.json");
    EXPECT_EQ(paths::recents_file(r), fs::path("/home/u/.local/share") / kAppId / "recents.json");
    EXPECT_EQ(paths::conversations_dir(r), fs::path("/home/u/.local/share") / kAppId / "conversations");
    EXPECT_EQ(paths::diagnostics_dir(r), fs::path("/home/u/.local/share") / kAppId / "diagnostics");
    EXPECT_EQ(paths::logs_dir(r), fs::path("/home/u/.local/state") / kAppId / "logs");
    EXPECT_EQ(paths::product_dir(r), fs::path("/home/u/.local/share/murmel"));
}

// With neither HOME nor an account home, all four roots move below one private folder, and
// product_dir has no answer because there is no home to put it in.
TEST(Paths, WithoutAHomeEveryRootIsPrivateAndNothingIsTrusted) {
    TempDir t;
    auto r = paths::resolve(inputs({}, t.path));
    fs::path base = t.path / ("murmel-" + std::to_string(::geteuid()));
    EXPECT_EQ(r.home, std::nullopt);
    EXPECT_EQ(r.config, base / "config");
    EXPECT_EQ(r.data, base / "data");
    EXPECT_EQ(r.state, base / "state");
    EXPECT_EQ(r.runtime, base / "run");
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(paths::product_dir(r), std::nullopt);

    // The account's home stands in for an unset HOME.
    auto with_passwd = paths::resolve(inputs({}, t.path, t.path));
    EXPECT_EQ(with_passwd.home, t.path);
    EXPECT_EQ(with_passwd.config, t.path / ".config");
}

TEST(Paths, ATakenPrivateNameIsNeverUsed) {
    TempDir t;
    // A file in its place, and a folder of another user (a uid that is not the folder's owner).
    for (std::uint32_t uid : {::geteuid(), ::geteuid() + 1000}) {
        TempDir temp;
        fs::path fixed = temp.path / ("murmel-" + std::to_string(uid));
        if (uid == ::geteuid())
            test_support::write_file(fixed, "x");
        else
            fs::create_directory(fixed);
        auto in = inputs({}, temp.path);
        in.uid = uid;
        auto r = paths::resolve(in);
        // The config root sits directly below the private base, so its parent is the base that was
        // really picked. It must be another name in the same temporary folder, again with mode
        // 0700.
        fs::path base = r.config.parent_path();
        EXPECT_NE(base, fixed) << uid;
        EXPECT_EQ(base.parent_path(), temp.path);
        EXPECT_EQ(mode_of(base), 0700u);
    }

    EXPECT_EQ(paths::ensure_private_dir(t.path / "other", ::geteuid() + 1).error(),
              std::make_error_code(std::errc::operation_not_permitted));
    fs::create_directory(t.path / "wide");
    fs::permissions(t.path / "wide", fs::perms::all, fs::perm_options::replace);
    // A folder of our own that is too open is narrowed to 0700 and accepted, not refused.
    EXPECT_TRUE(paths::ensure_private_dir(t.path / "wide", ::geteuid()));
    EXPECT_EQ(mode_of(t.path / "wide"), 0700u);
    // The link leads to a folder that was just accepted, so the refusal is about the link and not
    // about its target.
    fs::create_directory_symlink(t.path / "wide", t.path / "link");
    EXPECT_EQ(paths::ensure_private_dir(t.path / "link", ::geteuid()).error(),
              std::make_error_code(std::errc::not_a_directory));
}

// The folders murmel writes into: made private, the user's folders above them left alone, and a
// planted link or someone else's folder refused rather than written through.
TEST(Paths, OwnFoldersArePrivateAndNeverALink) {
    TempDir t;
    DataRoots r{.config = t.path / "home/.config",
                .data = t.path / "home/.local/share",
                .state = t.path / "home/.local/state",
                .runtime = t.path / "run",
                .home = t.path / "home"};
    // Only .config exists beforehand, and with an open mode, while .local is missing. One call
    // thus covers both an existing folder of the user's and a parent that has to be made.
    fs::create_directories(t.path / "home/.config");
    fs::permissions(t.path / "home/.config", fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(paths::prepare_own_folders(r, ::geteuid()));
    for (const auto& dir : {r.config / kAppId, r.data / kAppId, r.state / kAppId, paths::logs_dir(r),
                            paths::conversations_dir(r), paths::diagnostics_dir(r)})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(t.path / "home/.config"), 0777u) << "the user's own folder is left as it is";
    EXPECT_EQ(mode_of(t.path / "home/.local"), 0700u) << "a missing folder above ours is made private";

    // A link in place of one of ours is refused, and nothing lands where it points.
    fs::create_directory(t.path / "elsewhere");
    // This works because the logs folder was only just made and is still empty; fs::remove would
    // throw on a full one.
    fs::remove(paths::logs_dir(r));
    fs::create_directory_symlink(t.path / "elsewhere", paths::logs_dir(r));
    auto refused = paths::prepare_own_folders(r, ::geteuid());
    ASSERT_FALSE(refused);
    // The error carries the folder that was refused along with the cause, so a caller can name it.
    EXPECT_EQ(refused.error().first, paths::logs_dir(r));
    EXPECT_FALSE(paths::ensure_own_folders(paths::logs_dir(r), 2, ::geteuid()));
    EXPECT_TRUE(fs::is_empty(t.path / "elsewhere"));
    // So is a folder of another account.
    EXPECT_FALSE(paths::ensure_own_folders(paths::diagnostics_dir(r), 2, ::geteuid() + 1));
}

// The copy stays in the same folder, with ".broken-" and the given number added to the name. Where
// the path ends in no usable file name, as in "/" or "/c/..", settings.json stands in, and the
// ".." is kept rather than resolved.
TEST(Paths, BrokenCopyName) {
    struct Case {
        fs::path in;
        fs::path want;
    };
    const Case cases[] = {
        {"/c/app/settings.json", "/c/app/settings.json.broken-1700000000123"},
        {"/c/app/widget.json", "/c/app/widget.json.broken-1700000000123"},
        {"/", "/settings.json.broken-1700000000123"},
        {"/c/..", "/c/../settings.json.broken-1700000000123"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::broken_copy_path(c.in, 1700000000123ULL), c.want) << c.in;
}
