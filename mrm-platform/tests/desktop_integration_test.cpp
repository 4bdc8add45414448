// The autostart entry and the PATH link, over a temporary home.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "mrm/platform/autostart.hpp"
#include "mrm/platform/path_env.hpp"

namespace fs = std::filesystem;
using namespace mrm::platform;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Fills in the default XDG layout below the given home. Only the paths are set; no folder is
// created, so a test that needs one must make it or leave that to the call under test.
DataRoots roots_in(const fs::path& home) {
    DataRoots r;
    r.home = home;
    r.config = home / ".config";
    r.data = home / ".local/share";
    r.state = home / ".local/state";
    r.runtime = home / "run";
    return r;
}

// What a desktop session runs from the entry: GLib reads the key file (string escapes), expands
// "%%" and splits the line by the shell quoting rules the Desktop Entry format takes.
std::vector<std::string> exec_argv(const fs::path& entry) {
    g_autoptr(GKeyFile) kf = g_key_file_new();
    g_autoptr(GError) err = nullptr;
    EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &err))
        << (err ? err->message : "");
    g_autofree gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    if (exec == nullptr) {
        ADD_FAILURE() << (err ? err->message : "no Exec");
        return {};
    }
    // A doubled percent sign counts as one, so "100%%" in the key becomes "100%" in the line. This
    // has to come after GLib has undone the key file escapes and before the shell split, because
    // each layer was quoted on top of the next. A single percent sign is kept as it stands.
    std::string line;
    for (const char* c = exec; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == '%') ++c;
        line += *c;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, &err)) << line;
    // The strings are copied out before the GLib array is freed. If the split fails, argc stays 0
    // and argv null, which gives an empty vector, and g_strfreev accepts null.
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    return out;
}

}  // namespace

TEST(Autostart, ExecLineRunsExactlyOurPath) {
    TempDir home;
    auto roots = roots_in(home.path);
    // The paths go from plain, to ones with spaces, to one holding quotes, a percent sign, a
    // dollar, a backtick, a backslash, a semicolon and an ampersand. Comparing the whole argument
    // vector shows that nothing is split, expanded or dropped, and that --background stays a
    // separate argument.
    for (std::string exe :
         {"/opt/murmel/murmel", "/home/u/My Apps/mur mel", "/x/\"q\"/it's/100%/a$b`c`\\d;e&f"}) {
        ASSERT_TRUE(autostart::enable(roots, exe)) << exe;
        EXPECT_EQ(exec_argv(autostart::entry_path(roots)), (std::vector<std::string>{exe, "--background"}))
            << exe;
    }
    // A newline, a tab and a byte that is not valid UTF-8 are refused as Unsafe instead of being
    // escaped into the entry.
    for (std::string bad : {std::string("/a\nb"), std::string("/a\tb"), std::string("/a\xff")}) {
        auto r = autostart::enable(roots, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, autostart::AutostartError::Kind::Unsafe);
    }
    // A relative path gets a different error kind, so callers can tell a wrong program path from
    // one that cannot be written.
    EXPECT_EQ(autostart::enable(roots, "relative/murmel").error().kind, autostart::AutostartError::Kind::Exe);
    // A refused path left the last good entry as it was.
    EXPECT_EQ(exec_argv(autostart::entry_path(roots))[0], "/x/\"q\"/it's/100%/a$b`c`\\d;e&f");
}

// Runs enable, enable again, disable and disable again over each starting state. Ownership hangs
// on X-Murmel-Managed=true inside the [Desktop Entry] group: the same key set to false, or
// standing in another group, leaves the file foreign.
TEST(Autostart, EnableAndDisableTouchOnlyOurEntry) {
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/murmel --other\n";
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the file there first
        bool enable_ok;
        // The value the first disable returns: true when it deleted our entry, false when there
        // was nothing of ours to delete.
        bool disable_removed;
        bool file_after_disable;
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, true, true, false},
        {"someone else's entry", foreign, false, false, true},
        {"marker set to false", foreign + "X-Murmel-Managed=false\n", false, false, true},
        {"marker in another group", foreign + "[Desktop Action x]\nX-Murmel-Managed=true\n", false, false,
         true},
        {"our older entry", "[Desktop Entry]\nExec=/old/murmel --background\nX-Murmel-Managed=true\n", true,
         true, false},
    };
    for (const auto& c : cases) {
        TempDir home;
        auto roots = roots_in(home.path);
        fs::path entry = autostart::entry_path(roots);
        EXPECT_EQ(entry, home.path / ".config/autostart" / (std::string(kAppId) + ".desktop"));
        if (c.before) write_file(entry, *c.before);
        auto on = autostart::enable(roots, "/opt/murmel/murmel");
        EXPECT_EQ(on.has_value(), c.enable_ok) << c.what;
        // A refused enable must leave the foreign file byte for byte as it was. A row that expects
        // refusal therefore needs a starting text, since c.before is read here.
        if (!on) {
            EXPECT_EQ(on.error().kind, autostart::AutostartError::Kind::NotOurs) << c.what;
            EXPECT_EQ(read_file(entry), *c.before) << c.what;
        } else {
            EXPECT_EQ(read_file(entry), autostart::entry_text("/opt/murmel/murmel").value()) << c.what;
            EXPECT_TRUE(autostart::enable(roots, "/opt/murmel/murmel")) << "twice is fine";
        }
        // Two things are checked apart: that the call did not fail, and whether it removed a file.
        // Meeting a foreign entry is a plain false, not an error.
        auto off = autostart::disable(roots);
        ASSERT_TRUE(off) << c.what;
        EXPECT_EQ(*off, c.disable_removed) << c.what;
        EXPECT_EQ(fs::exists(entry), c.file_after_disable) << c.what;
        // False in every row: by now our entry is already gone, or the file was never ours.
        EXPECT_EQ(autostart::disable(roots), false) << c.what;
    }

    // A link where our entry goes is not ours either, whatever it points at.
    TempDir home;
    auto roots = roots_in(home.path);
    fs::path entry = autostart::entry_path(roots);
    // The target holds exactly the text enable would write, so the refusal below can only come
    // from the entry being a link.
    write_file(home.path / "target.desktop", autostart::entry_text("/opt/murmel/murmel").value());
    fs::create_directories(entry.parent_path());
    fs::create_symlink(home.path / "target.desktop", entry);
    EXPECT_EQ(autostart::enable(roots, "/opt/murmel/murmel").error().kind,
              autostart::AutostartError::Kind::NotOurs);
    EXPECT_EQ(autostart::disable(roots), false);
    EXPECT_TRUE(fs::is_symlink(entry));
}

TEST(PathEnv, LinkIsMadeAndRemovedOnlyWhenOurs) {
    TempDir home;
    auto roots = roots_in(home.path);
    // A space, a percent sign and quotes in the path show that the link target is stored raw, with
    // none of the escaping the autostart entry needs.
    fs::path mrm = home.path / "opt dir/100%/\"mrm\"";
    write_file(mrm, "#!/bin/sh\n", fs::perms::owner_all);
    fs::path other = home.path / "other-mrm";
    write_file(other, "#!/bin/sh\n", fs::perms::owner_all);
    fs::path link = home.path / ".local/bin/mrm";
    EXPECT_EQ(path_env::link_path(roots), link);

    // True means a link was made, while false further down means the right one already stood
    // there. Both are successes; a refusal comes back as an error.
    EXPECT_EQ(path_env::add_link(roots, mrm), true);
    EXPECT_EQ(fs::read_symlink(link), mrm);
    EXPECT_EQ(path_env::add_link(roots, mrm), false) << "already there";
    EXPECT_EQ(path_env::remove_link(roots, other), false) << "not the binary it points at";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(path_env::remove_link(roots, mrm), true);
    // symlink_status looks at the link itself. A plain exists would follow it and also report
    // false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(path_env::remove_link(roots, mrm), false);

    struct Case {
        const char* what;
        std::function<void()> place;
    };
    // The lambdas capture link and other by reference and share one home, so each row needs the
    // place to be empty. The remove at the end of the loop sees to that.
    const Case occupied[] = {
        {"someone else's link", [&] { fs::create_symlink(other, link); }},
        {"a program of its own", [&] { write_file(link, "#!/bin/sh\n", fs::perms::owner_all); }},
        {"a dangling link", [&] { fs::create_symlink(home.path / "gone", link); }},
    };
    for (const auto& c : occupied) {
        c.place();
        auto r = path_env::add_link(roots, mrm);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, path_env::PathEnvError::Kind::Occupied) << c.what;
        // Removing is as careful as adding: whatever is not a link to our mrm stays, and the
        // answer is false instead of an error.
        EXPECT_EQ(path_env::remove_link(roots, mrm), false) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(link))) << c.what;
        fs::remove(link);
    }

    // A link to an mrm that was moved away leads nowhere: it is replaced, and only it.
    fs::create_symlink(home.path / "old murmel/mrm", link);
    // The dangling link in the table, to "gone", was refused, while this one is replaced because
    // its missing target is itself named mrm.
    EXPECT_EQ(path_env::add_link(roots, mrm), true);
    EXPECT_EQ(fs::read_symlink(link), mrm);
    // Exactly one name in the folder means that replacing the link left no temporary one beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
}

// Reading what is at the link's place changes nothing there, and a link to our mrm counts as ours
// only while that mrm is there.
TEST(PathEnv, StatusTellsOursFromOthersAndBrokenLinks) {
    TempDir home;
    auto roots = roots_in(home.path);
    fs::path mrm = home.path / "opt/mrm";
    write_file(mrm, "#!/bin/sh\n", fs::perms::owner_all);
    fs::path other = home.path / "other-mrm";
    write_file(other, "#!/bin/sh\n", fs::perms::owner_all);
    fs::path link = home.path / ".local/bin/mrm";
    // Needed before the rows run, because create_symlink and create_directory do not make missing
    // parents.
    fs::create_directories(link.parent_path());
    using S = path_env::LinkState;
    struct Case {
        const char* what;
        std::function<void()> place;
        S state;
        // The link's text as written, not resolved, and nullopt when no link stands there.
        // "../../opt/mrm" starts from .local/bin, climbs to the home and so reaches the same mrm.
        std::optional<fs::path> target;
    };
    const Case cases[] = {
        {"nothing", [] {}, S::None, std::nullopt},
        {"our link", [&] { fs::create_symlink(mrm, link); }, S::Ours, mrm},
        {"our link, written relative", [&] { fs::create_symlink("../../opt/mrm", link); }, S::Ours,
         "../../opt/mrm"},
        {"someone else's link", [&] { fs::create_symlink(other, link); }, S::Other, other},
        {"a program of its own", [&] { write_file(link, "#!/bin/sh\n", fs::perms::owner_all); }, S::Other,
         std::nullopt},
        {"a folder", [&] { fs::create_directory(link); }, S::Other, std::nullopt},
        {"a dangling link", [&] { fs::create_symlink(home.path / "gone", link); }, S::Broken,
         home.path / "gone"},
    };
    for (const auto& c : cases) {
        c.place();
        auto st = path_env::link_status(roots, mrm);
        EXPECT_EQ(st.link, link) << c.what;
        EXPECT_EQ(st.state, c.state) << c.what;
        EXPECT_EQ(st.target, c.target) << c.what;
        // Not even the dangling row may be replaced, since its target is named "gone" and not mrm.
        EXPECT_FALSE(st.replaceable) << c.what;
        EXPECT_EQ(fs::exists(fs::symlink_status(link)), c.state != S::None) << c.what;
        // Clears the place for the next row. It does nothing for the "nothing" row, and it can
        // delete the folder row because that folder is empty.
        fs::remove(link);
    }
    // Our link whose mrm was moved away no longer leads anywhere.
    fs::create_symlink(mrm, link);
    // The link itself is untouched; deleting its target alone turns the state from Ours to Broken.
    fs::remove(mrm);
    EXPECT_EQ(path_env::link_status(roots, mrm).state, S::Broken);
    EXPECT_TRUE(path_env::link_status(roots, mrm).replaceable) << "a link named for a missing mrm";
    // Without a home there is no place for the link, so the status has no path and reads as None.
    EXPECT_EQ(path_env::link_status(DataRoots{}, mrm).link, std::nullopt);
    EXPECT_EQ(path_env::link_status(DataRoots{}, mrm).state, S::None);
}

TEST(PathEnv, RefusedWithoutAHomeOrInAFolderOthersMayChange) {
    // A default DataRoots has no home. Adding then fails with NoHome, while removing simply finds
    // nothing to remove.
    DataRoots homeless;
    EXPECT_EQ(path_env::add_link(homeless, "/opt/murmel/mrm").error().kind,
              path_env::PathEnvError::Kind::NoHome);
    EXPECT_EQ(path_env::remove_link(homeless, "/opt/murmel/mrm"), false);

    TempDir home;
    auto roots = roots_in(home.path);
    fs::path mrm = home.path / "mrm";
    write_file(mrm, "#!/bin/sh\n", fs::perms::owner_all);
    fs::create_directories(home.path / ".local/bin");
    // Mode 0777 lets other accounts swap the link, so add_link must refuse the folder and leave
    // nothing in it.
    fs::permissions(home.path / ".local/bin", fs::perms::all, fs::perm_options::replace);
    auto r = path_env::add_link(roots, mrm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, path_env::PathEnvError::Kind::NotOwnFolder);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path / ".local/bin/mrm")));
    // The folder is still open to all here, yet the error is File: a missing binary is reported
    // ahead of the folder's mode.
    EXPECT_EQ(path_env::add_link(roots, home.path / "missing").error().kind,
              path_env::PathEnvError::Kind::File);
}

TEST(PathEnv, DirOnPathAndWhatTheUserIsToldWhenItIsNot) {
    // Entries are compared as normalised paths, so a trailing slash or a "/./" still matches. An
    // empty entry, a relative one and a literal "~" do not count as the home folder's bin.
    EXPECT_TRUE(path_env::dir_on_path("/home/u/.local/bin", "/usr/bin:/home/u/.local/bin/:/bin"));
    EXPECT_TRUE(path_env::dir_on_path("/home/u/.local/bin", "/home/u/.local/./bin"));
    EXPECT_FALSE(path_env::dir_on_path("/home/u/.local/bin", "/usr/bin::.local/bin:~/.local/bin"));

    DataRoots roots;
    roots.home = "/home/u";
    EXPECT_EQ(path_env::path_hint(roots, "/usr/bin:/home/u/.local/bin"), std::nullopt);
    // None of these names the link's folder: an empty PATH, an unexpanded tilde and the mere
    // parent folder each still bring the hint.
    for (std::string_view path : {"/usr/bin:/bin", "", "~/.local/bin", "/home/u/.local"}) {
        auto hint = path_env::path_hint(roots, path);
        ASSERT_TRUE(hint) << path;
        EXPECT_NE(hint->find("is not on your PATH"), std::string::npos) << *hint;
        EXPECT_NE(hint->find(R"(export PATH="$HOME/.local/bin:$PATH")"), std::string::npos) << *hint;
    }
    roots.home.reset();
    EXPECT_EQ(path_env::path_hint(roots, "/usr/bin"), std::nullopt);  // no home, no link
}
