// The voice rules in Kiro's steering folder and OpenCode's AGENTS.md, over a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <utility>

#include "kiro_store/fake_store.hpp"
#include "voice_rule.hpp"
#include "voice_rule/atomic_file.hpp"

namespace mrm::agents::voice_rule {
namespace {

// Binary mode keeps carriage returns and stray bytes as they are, which the CRLF and non-UTF-8
// cases depend on.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Creates missing parent folders and overwrites the whole file. The stream is a temporary, so it
// is closed, and its data written out, before the next statement reads the file.
void put(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
// Counts the names ending in ".tmp" directly inside the folder, each comparison adding 0 or 1. The
// folder must exist, or the iterator throws.
std::size_t leftovers(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().ends_with(".tmp");
    return n;
}

// Pins the body by byte count, line breaks and both ends, so an accidental edit of the text shows
// up here. With 27 line breaks and none at the end it has 28 lines; whoever writes it to a file
// adds the last line feed.
TEST(VoiceRuleBody, ExactText) {
    const auto body = rule_body();
    EXPECT_EQ(body.size(), 1853u);
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 27);
    EXPECT_FALSE(body.ends_with('\n'));
    EXPECT_TRUE(body.starts_with("Some user messages start with `[voice]`."));
    EXPECT_TRUE(body.ends_with("without `[voice]` get no `<say>` block."));
    EXPECT_NE(body.find("\n   code block. Only the text inside it is spoken.\n"), std::string_view::npos);
}

class KiroRule : public ::testing::Test {
  protected:
    testing::FakeKiroStore tmp;  // a temporary folder that stands in for the home
    // Members are initialised in the order they are declared: home needs tmp, and path needs home,
    // so keep them in this order.
    fs::path home = tmp.root() / "home";
    fs::path path = kiro::rule_path(home);
};

// Walks one rule file through its life: created, left alone when current, rewritten when it
// differs, then removed. The steps build on each other, since each outcome depends on what the
// step before left on disk.
TEST_F(KiroRule, InstallReinstallUninstall) {
    EXPECT_EQ(path, home / ".kiro" / "steering" / "murmel-voice.md");
    EXPECT_EQ(kiro::install(home), kiro::Outcome::Created);
    const std::string want =
        "---\ninclusion: always\n---\n<!-- murmel:voice-rule v1 \u2014 installed by murmel; safe to "
        "delete -->\n\n# Voice replies (murmel)\n\n" +
        std::string(rule_body()) + "\n";
    EXPECT_EQ(slurp(path), want);
    EXPECT_EQ(kiro::status(home), (kiro::Status{kiro::Status::Kind::Ours, true}));
    // The unchanged modification time shows that UpToDate means no write at all, not a rewrite
    // with the same bytes.
    const auto before = fs::last_write_time(path);
    EXPECT_EQ(kiro::install(home), kiro::Outcome::UpToDate);
    EXPECT_EQ(fs::last_write_time(path), before);

    // Three files that still count as ours: the current text with its final full stop turned into
    // X, a bare marker of an older version, and a marker that comes after bytes that are not
    // UTF-8. So neither the version, the position of the marker nor a valid encoding decides
    // ownership.
    for (std::string edited :
         {want.substr(0, want.size() - 2) + "X\n", std::string("<!-- murmel:voice-rule v0 old -->\n"),
          std::string("\xff\xfe <!-- murmel:voice-rule v1")}) {
        put(path, edited);
        EXPECT_EQ(kiro::install(home), kiro::Outcome::Updated) << edited;
        EXPECT_EQ(slurp(path), want);
    }
    EXPECT_EQ(leftovers(path.parent_path()), 0u);
    EXPECT_EQ(kiro::uninstall(home), kiro::Outcome::Removed);
    EXPECT_FALSE(fs::exists(path));
    // Uninstalling takes away the file but leaves the steering folder, which may hold the user's
    // own files.
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_EQ(kiro::uninstall(home), kiro::Outcome::NotInstalled);
}

// Without the marker the file belongs to the user: both install and uninstall answer Foreign and
// leave its bytes alone.
TEST_F(KiroRule, ForeignFileLeftAlone) {
    put(path, "# my own steering\n");
    EXPECT_EQ(kiro::install(home), kiro::Outcome::Foreign);
    EXPECT_EQ(kiro::uninstall(home), kiro::Outcome::Foreign);
    EXPECT_EQ(slurp(path), "# my own steering\n");
    EXPECT_EQ(kiro::foreign_message(home),
              path.string() + " exists and was not written by murmel; leaving it alone");
}

TEST(AtomicWrite, NeverThroughALinkNorOverAGuessedName) {
    testing::FakeKiroStore tmp;
    const auto target = tmp.root() / "dir" / "file.md";
    // This first write also makes sure the folder exists, which the link planted next needs.
    ASSERT_TRUE(write_atomic(target, "one"));
    // A planted link at a predictable temporary name is never followed.
    fs::create_symlink(tmp.root() / "victim", tmp.root() / "dir" / ".file.md.murmel-tmp");
    ASSERT_TRUE(write_atomic(target, "two"));
    EXPECT_EQ(slurp(target), "two");
    // The planted link dangles, so a write through it would have created "victim". The link's own
    // name ends in "-tmp", not ".tmp", so the leftover count does not include it.
    EXPECT_FALSE(fs::exists(tmp.root() / "victim"));
    EXPECT_EQ(leftovers(target.parent_path()), 0u);
    // A folder that cannot be written: an error, and the old file stays whole.
    ::chmod(target.parent_path().c_str(), 0500);
    // Root may write to a folder whatever its mode bits say, so the refusal can only be tested as
    // another user.
    if (::geteuid() != 0) {
        auto failed = write_atomic(target, "three");
        EXPECT_FALSE(failed);
        EXPECT_EQ(slurp(target), "two");
    }
    ::chmod(target.parent_path().c_str(), 0700);
    // A bare file name has no parent folder in its path, and the write reports an error for it.
    EXPECT_FALSE(write_atomic("relative-without-folder", "x"));
}

// Replacing a user's file keeps who may read it; reading never waits on what is not a file.
TEST(AtomicWrite, KeepsTheModeOfTheFileItReplacesAndReadsOnlyFiles) {
    testing::FakeKiroStore tmp;
    const auto target = tmp.root() / "dir" / "AGENTS.md";
    put(target, "mine\n");
    // Several modes are tried because one alone could match what a new file gets by default: under
    // a umask of 022 that would be 0644.
    for (mode_t mode : {0600, 0640, 0644}) {
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(write_atomic(target, "mine, with a block\n"));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask drops the file type bits that stat also reports: 0100640 becomes 0640.
        EXPECT_EQ(st.st_mode & 0777, mode);
    }
    const auto fifo = tmp.root() / "dir" / "fifo.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a named pipe for reading normally blocks until a writer comes, and none does here,
    // so a plain open would hang the test. The mode 0600 rules out missing permission as the cause
    // of the error.
    auto read = read_file(fifo);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "cannot read " + fifo.string() + ": it is not a regular file");
}

class OpenCodeRule : public ::testing::Test {
  protected:
    testing::FakeKiroStore tmp;
    fs::path path = tmp.root() / ".config" / "opencode" / "AGENTS.md";

    // Installs into a file holding the given text, uninstalls again and checks that the original
    // comes back byte for byte. Returns the text as it was in between, for the caller to inspect.
    // It uses EXPECT because gtest's ASSERT macros only work in functions that return void.
    std::string round_trip(const std::string& original) {
        put(path, original);
        auto pv = opencode::preview(path);
        EXPECT_TRUE(pv);
        EXPECT_TRUE(opencode::install(*pv));
        const std::string installed = slurp(path);
        EXPECT_TRUE(opencode::uninstall(path));
        EXPECT_EQ(slurp(path), original);
        return installed;
    }
};

TEST_F(OpenCodeRule, NoFileCreatedThenDeleted) {
    auto pv = opencode::preview(path);
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->outcome, opencode::Outcome::Created);
    // An absent file gives no text at all, which is kept apart from an empty one: the block made
    // here is marked "new", while an empty file gets "lead=0" and outlives the block.
    EXPECT_FALSE(pv->read_text);
    EXPECT_TRUE(pv->diff.starts_with(
        "--- " + path.string() + "\n+++ " + path.string() +
        " (with the murmel voice rule)\n@@ -1,0 +1,32 @@\n+<!-- murmel:voice-rule:begin v1 new"));
    // Three header lines (---, +++ and @@) and one added line for each of the block's 32.
    EXPECT_EQ(std::count(pv->diff.begin(), pv->diff.end(), '\n'), 3 + 32);
    EXPECT_EQ(opencode::install(*pv), opencode::Outcome::Created);
    EXPECT_EQ(slurp(path), opencode::render_block(std::nullopt, "\n"));
    auto again = opencode::preview(path);
    EXPECT_EQ(again->outcome, opencode::Outcome::Unchanged);
    EXPECT_TRUE(again->diff.ends_with("(no changes)\n"));
    EXPECT_EQ(opencode::install(*again), opencode::Outcome::Unchanged);
    // The file was created for the block and holds nothing else, so removing the block deletes the
    // file too.
    EXPECT_EQ(opencode::uninstall(path), opencode::Outcome::FileDeleted);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(opencode::uninstall(path), opencode::Outcome::NotPresent);
}

TEST_F(OpenCodeRule, UserLinesUntouched) {
    // Pairs a user's text with the lead the begin marker must record: 2 when the text lacks a
    // final line break, 1 when it has one, LF or CRLF alike, and 0 for an empty file.
    struct Case {
        std::string original;
        std::string lead;
    } cases[] = {
        {"abc", "lead=2"},
        {"# mine\nkeep me\n", "lead=1"},
        {"", "lead=0"},
        {"# mine\r\nkeep\r\n", "lead=1"},
    };
    for (const auto& c : cases) {
        const auto installed = round_trip(c.original);
        // Found at position 0 means the user's text is still an unbroken prefix and the block
        // comes after it.
        EXPECT_EQ(installed.find(c.original), 0u) << c.original;
        // The space after the number keeps "lead=1" from also matching a longer number such as
        // "lead=10".
        EXPECT_NE(installed.find("begin v1 " + c.lead + " "), std::string::npos) << c.original;
    }
    put(path, "# mine\r\nkeep\r\n");
    auto pv = opencode::preview(path);
    EXPECT_EQ(opencode::install(*pv), opencode::Outcome::Appended);
    const auto crlf = slurp(path);
    EXPECT_EQ(crlf.find("\n"), crlf.find("\r\n") + 1);  // every line feed has its carriage return
    EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\n'), std::count(crlf.begin(), crlf.end(), '\r'));
    // The empty file stays when the block goes.
    put(path, "");
    // The preview is taken after the file is emptied, since install refuses a preview of any other
    // text.
    ASSERT_TRUE(opencode::install(*opencode::preview(path)));
    EXPECT_EQ(opencode::uninstall(path), opencode::Outcome::BlockRemoved);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(OpenCodeRule, KeptOnceAndReplacedInPlace) {
    ASSERT_TRUE(opencode::install(*opencode::preview(path)));
    const auto created = slurp(path);
    put(path, "before\n" + created.substr(0, 60) + "user edit inside\n" + created.substr(60) + "after\n");
    auto pv = opencode::preview(path);
    EXPECT_EQ(pv->outcome, opencode::Outcome::Replaced);
    ASSERT_TRUE(opencode::install(*pv));
    const auto text = slurp(path);
    EXPECT_EQ(text, "before\n" + created + "after\n");
    // The replaced block still carries no lead, as when the file was created, although text now
    // stands before it.
    EXPECT_EQ(opencode::find_block(text)->lead, std::nullopt);
    // A file created with the block and then added to is kept without the block.
    EXPECT_EQ(opencode::uninstall(path), opencode::Outcome::BlockRemoved);
    EXPECT_EQ(slurp(path), "before\nafter\n");

    // Two begin markers: only the first pair counts; without an end marker there is no block.
    const std::string twice =
        "<!-- murmel:voice-rule:begin v1 lead=3 -->x<!-- murmel:voice-rule:begin lead=9 <!-- "
        "murmel:voice-rule:end "
        "-->\n<!-- murmel:voice-rule:end -->";
    // The span starts at 0 and ends one past the first end marker, so that the line feed after it
    // goes with the block. The lead is 3, from the first begin marker; the 9 of the second is
    // ignored.
    EXPECT_EQ(opencode::find_block(twice),
              (opencode::Span{0, twice.find(opencode::kEndMarker) + opencode::kEndMarker.size() + 1, 3}));
    EXPECT_EQ(opencode::find_block("<!-- murmel:voice-rule:begin v1 lead=1 -->"), std::nullopt);
}

TEST_F(OpenCodeRule, RefusesWhatItMustNotTouch) {
    // In UTF-8 the byte E9 opens a three-byte sequence, so a line feed straight after it makes the
    // text invalid.
    put(path, "caf\xe9\n");
    EXPECT_EQ(opencode::preview(path).error(), "AGENTS.md is not UTF-8; not touching it");
    EXPECT_EQ(opencode::uninstall(path).error(), "AGENTS.md is not UTF-8; not touching it");
    put(path, "mine\n");
    auto pv = opencode::preview(path);
    // The file changes between preview and install. Install must notice that the text is no longer
    // what the diff was made from, and keep the user's edit.
    put(path, "mine, edited\n");
    EXPECT_EQ(opencode::install(*pv).error(), "AGENTS.md changed since the preview; show the diff again");
    EXPECT_EQ(slurp(path), "mine, edited\n");
}

// A rule file the user keeps elsewhere (a dotfiles repository) and links in stays a link: the file it
// ends at is rewritten in its own folder with its mode, and nothing is left beside either name.
TEST(VoiceRuleLinks, TheUsersLinkStaysAndItsFileTakesTheChange) {
    testing::FakeKiroStore tmp;
    const fs::path home = tmp.root() / "home", dotfiles = tmp.root() / "dotfiles";
    const auto agents = home / ".config" / "opencode" / "AGENTS.md";
    const auto agents_file = dotfiles / "AGENTS.md";
    put(agents_file, "# mine\n");
    ASSERT_EQ(::chmod(agents_file.c_str(), 0640), 0);
    fs::create_directories(agents.parent_path());
    // A relative link is resolved from its own folder: three steps up from home/.config/opencode
    // lead to the temporary root, and from there into dotfiles.
    fs::create_symlink("../../../dotfiles/AGENTS.md", agents);  // relative, as dotfiles tools make them

    auto pv = opencode::preview(agents);
    ASSERT_TRUE(pv) << pv.error();
    ASSERT_EQ(opencode::install(*pv), opencode::Outcome::Appended);
    // is_symlink looks at the name itself without following it. Renaming a new file over this name
    // would have turned it into a regular file.
    EXPECT_TRUE(fs::is_symlink(agents));
    // Install must write exactly the text the preview offered, here into the file behind the link.
    EXPECT_EQ(slurp(agents_file), pv->new_text);
    struct stat st {};
    ASSERT_EQ(::stat(agents_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(opencode::uninstall(agents), opencode::Outcome::BlockRemoved);
    EXPECT_TRUE(fs::is_symlink(agents));
    EXPECT_EQ(slurp(agents_file), "# mine\n");

    // A file murmel made and the user then moved into the repository: removing the block keeps
    // the link and the (now empty) file instead of deleting either.
    put(agents_file, opencode::render_block(std::nullopt, "\n"));
    EXPECT_EQ(opencode::uninstall(agents), opencode::Outcome::BlockRemoved);
    EXPECT_TRUE(fs::is_symlink(agents));
    EXPECT_EQ(slurp(agents_file), "");

    // Kiro's steering file, an older rule of ours behind the link: rewritten where it lies.
    const auto steering = kiro::rule_path(home);
    const auto steering_file = dotfiles / "murmel-voice.md";
    put(steering_file, "<!-- murmel:voice-rule v0 old -->\n");
    fs::create_directories(steering.parent_path());
    fs::create_symlink(steering_file, steering);
    EXPECT_EQ(kiro::install(home), kiro::Outcome::Updated);
    EXPECT_TRUE(fs::is_symlink(steering));
    EXPECT_EQ(slurp(steering_file), kiro::expected_content());
    EXPECT_EQ(kiro::install(home), kiro::Outcome::UpToDate);
    // Removing the rule here takes this machine's link away; the repository's file stays.
    EXPECT_EQ(kiro::uninstall(home), kiro::Outcome::Removed);
    // symlink_status does not follow links, so this proves the link itself is gone; a plain exists
    // would also be false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(steering)));
    EXPECT_EQ(slurp(steering_file), kiro::expected_content());
    for (const auto& dir : {dotfiles, agents.parent_path(), steering.parent_path()})
        EXPECT_EQ(leftovers(dir), 0u) << dir;
}

// A link that cannot be written through fails with the reason, and every name stays as it was.
TEST(VoiceRuleLinks, ALinkToWhatIsNotTheUsersFileIsAnErrorAndChangesNothing) {
    struct Case {
        const char* what;
        // Makes what the link points at, given the text a file there holds; nothing: dangling.
        std::function<void(const fs::path& target, std::string_view text)> plant;
        const char* error;
        bool needs_root = false;  // to give a file to another user
    } const cases[] = {
        {"dangling", [](const fs::path&, std::string_view) {}, "which does not exist; nothing was changed"},
        {"a folder", [](const fs::path& t, std::string_view) { fs::create_directories(t); },
         "it is not a regular file"},
        {"a named pipe", [](const fs::path& t, std::string_view) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"another user's file",
         [](const fs::path& t, std::string_view text) {
             put(t, text);
             ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         },
         "a file of another user; nothing was changed", true},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, which would otherwise not tell which round of
        // the loop failed.
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        // A new temporary root for each case, so that what one case plants cannot meet the next.
        testing::FakeKiroStore tmp;
        const fs::path home = tmp.root() / "home", dotfiles = tmp.root() / "dotfiles";
        fs::create_directories(dotfiles);
        struct Named {
            fs::path link, target;
            std::string text;  // what a file behind the link holds: the user's, or an old rule of ours
        };
        const Named names[] = {
            {home / ".config" / "opencode" / "AGENTS.md", dotfiles / "AGENTS.md", "# theirs\n"},
            {kiro::rule_path(home), dotfiles / "murmel-voice.md", "<!-- murmel:voice-rule v0 -->\n"},
        };
        // A link can be made before its target exists, so the dangling case, which plants nothing,
        // goes through the same loop.
        for (const auto& n : names) {
            c.plant(n.target, n.text);
            fs::create_directories(n.link.parent_path());
            fs::create_symlink(n.target, n.link);
        }
        // Recorded before any install. For the dangling case the type is "not found", so the later
        // comparison also proves that no file was created at the target.
        const auto was = fs::symlink_status(names[0].target).type();

        // The refusal may come from the preview or from the install; either is accepted. If
        // neither fails, the text stays empty and the substring check below fails the test.
        std::string error;
        if (auto pv = opencode::preview(names[0].link); !pv)
            error = pv.error();
        else if (auto in = opencode::install(*pv); !in)
            error = in.error();
        EXPECT_THAT(error, ::testing::HasSubstr(c.error));
        // The message must name the link, which is the path the user knows, and not just the file
        // it leads to.
        EXPECT_THAT(error, ::testing::HasSubstr(names[0].link.string()));
        auto kiro_in = kiro::install(home);
        // Asserted rather than expected, because the next line reads the error, which exists only
        // after a failure.
        ASSERT_FALSE(kiro_in);
        EXPECT_THAT(kiro_in.error(), ::testing::HasSubstr(c.error));

        EXPECT_EQ(fs::symlink_status(names[0].target).type(), was);
        for (const auto& n : names) {
            // Reads the path stored in the link without resolving it, so this works for a dangling
            // link too.
            EXPECT_EQ(fs::read_symlink(n.link), n.target);
            // Of the four cases only the other user's file is a regular one; the rest have no text
            // to compare.
            if (fs::is_regular_file(n.target)) {
                EXPECT_EQ(slurp(n.target), n.text);
            }
            EXPECT_EQ(leftovers(n.link.parent_path()), 0u);
        }
        EXPECT_EQ(leftovers(dotfiles), 0u);
    }
}

TEST(UnifiedDiff, OneHunkWithContext) {
    const std::string old_text = "1\n2\n3\n4\n5\n6\n7\n8\n";
    const std::string new_text = "1\n2\n3\n4\nfive\n6\n7\n8\n";
    EXPECT_EQ(
        opencode::unified_diff(old_text, new_text, "f"),
        "--- f\n+++ f (with the murmel voice rule)\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n");
    // The two texts differ only in a carriage return and the final line feed. Lines are compared
    // without their endings, so this counts as no change.
    EXPECT_EQ(opencode::unified_diff("a\r\nb\n", "a\nb", "f"),
              "--- f\n+++ f (with the murmel voice rule)\n(no changes)\n");
}

}  // namespace
}  // namespace mrm::agents::voice_rule
