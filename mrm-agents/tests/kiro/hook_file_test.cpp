// The Kiro IDE hook file over a temporary Kiro home.
#include <gtest/gtest.h>

#include <fstream>

#include "kiro_store/fake_store.hpp"
#include "mrm/agents/kiro/hook_file.hpp"

namespace mrm::agents::kiro {
namespace {

// Binary mode keeps the bytes unchanged, so comparing the result with hook_json is exact down to
// the newlines. A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// An output stream doesn't create folders, so the parent is made first. An existing file is
// truncated, and the temporary stream closes at the end of the statement, so the next call sees
// the full text.
void put(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

TEST(HookFile, ExactBytes) {
    const auto text = hook_json("/opt/murmel/mrm");
    ASSERT_TRUE(text);
    // The raw string closes after a line break, so the final newline is part of the expected
    // bytes.
    EXPECT_EQ(*text, R"({
  "version": "v1",
  "hooks": [
    {
      "name": "murmel voice",
      "description": "Added by murmel (Settings > Agents > Kiro IDE voice). When a turn ends, murmel reads you the reply and sends what you say next as your message. Turn the setting off to remove this file.",
      "trigger": "Stop",
      "action": {
        "type": "command",
        "command": "'/opt/murmel/mrm' hook"
      },
      "timeout": 120
    }
  ]
}
)");
}

TEST(HookFile, QuotesEveryPathItCanAndRefusesTheRest) {
    // A POSIX shell has no escape inside single quotes, so an apostrophe closes the quoting, adds
    // \' and opens it again: o'neil becomes 'o'\''neil'.
    EXPECT_EQ(hook_command("/home/o'neil/my apps/mrm"), R"('/home/o'\''neil/my apps/mrm' hook)");
    // Inside single quotes the shell expands neither $HOME nor backticks, so both pass through
    // unescaped.
    EXPECT_EQ(hook_command("/opt/$HOME/`x`/mrm"), "'/opt/$HOME/`x`/mrm' hook");
    EXPECT_EQ(hook_command("/opt/caf\xc3\xa9/mrm"), "'/opt/caf\xc3\xa9/mrm' hook");
    // A lone E9 byte followed by a slash is not valid UTF-8, unlike the C3 A9 pair above, so no
    // command comes back.
    EXPECT_FALSE(hook_command("/opt/caf\xe9/mrm"));
    EXPECT_FALSE(hook_command("/opt/a\nb/mrm"));
    const auto json = hook_json("/home/o'neil/my apps/mrm");
    ASSERT_TRUE(json);
    // Two layers of quoting meet here: the shell's '\'' has its backslash doubled by JSON and is
    // stored as '\\''.
    EXPECT_NE(json->find(R"("command": "'/home/o'\\''neil/my apps/mrm' hook")"), std::string::npos);
    EXPECT_TRUE(is_our_hook_file(*json));  // our own quoting still passes the installed-file test
}

TEST(HookFile, InstalledFileTest) {
    // Ownership needs both the exact hook name and a command that runs mrm with hook. The program
    // name may differ in case, carry .EXE or sit behind a Windows path, while the hook name and
    // the argument are case-sensitive. Leading byte order marks, trailing spaces, unrelated
    // entries and extra keys are tolerated; a non-array "hooks" or text after the closing brace is
    // not.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"hooks":[{"name":"murmel voice","action":{"command":"\"C:\\Tools\\MRM.EXE\" hook"}}]})", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF"
         R"({"hooks":[{"name":"murmel voice","action":{"command":"mrm hook  "}}]})",
         true},
        {R"({"hooks":[{},{"name":"murmel voice","action":{"command":"'/x/mrm' hook"}}],"other":1})", true},
        {R"({"hooks":[{"name":"murmel voice","action":{"command":"'/x/mrm' HOOK"}}]})", false},
        {R"({"hooks":[{"name":"murmel voice","action":{"command":"'/x/other' hook"}}]})", false},
        {R"({"hooks":[{"name":"Murmel voice","action":{"command":"mrm hook"}}]})", false},
        {R"({"hooks":{"name":"murmel voice"}})", false},
        {R"({"hooks":[{"name":"murmel voice","action":{"command":"mrm hook"}}]} x)", false},
        {"not json", false},
    };
    for (const auto& [text, ours] : cases) EXPECT_EQ(is_our_hook_file(text), ours) << text;
}

class HookInstallTest : public ::testing::Test {
  protected:
    // Members initialize in declaration order, so tmp must stay ahead of home, and home ahead of
    // path.
    testing::FakeKiroStore tmp;
    fs::path home = tmp.home();
    fs::path path = hook_path(home);
    // The space and the apostrophe send installs of this path through the shell quoting as well.
    fs::path companion = "/opt/my apps/it's/mrm";
};

TEST_F(HookInstallTest, InstallReinstallUninstall) {
    EXPECT_EQ(path, home / "hooks" / "murmel.json");
    EXPECT_EQ(remove_hook(home), HookFileRemoval::NotInstalled);  // no "hooks" folder yet
    EXPECT_EQ(install_hook(home, companion), HookInstall::Written);
    EXPECT_EQ(slurp(path), *hook_json(companion));
    EXPECT_EQ(install_hook(home, companion), HookInstall::UpToDate);
    // Our own file in another layout (or for a moved companion) is rewritten.
    put(path, R"({"version":"v1","hooks":[{"name":"murmel voice","action":{"command":"'/old/mrm' hook"}}]})");
    // The old file passes the ownership test by name and command but its bytes differ, so the
    // result is Written, neither UpToDate nor LeftForeign.
    EXPECT_EQ(install_hook(home, companion), HookInstall::Written);
    EXPECT_EQ(slurp(path), *hook_json(companion));
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename(), "murmel.json");  // no temporary file left behind
    EXPECT_EQ(remove_hook(home), HookFileRemoval::Removed);
    EXPECT_FALSE(fs::exists(path));
    // The folder outlives the file, so the next NotInstalled comes from a missing file, whereas
    // the first one came from a missing folder.
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_EQ(remove_hook(home), HookFileRemoval::NotInstalled);
    EXPECT_EQ(outcome_text(HookInstall::Written), "installed");
    EXPECT_EQ(outcome_text(HookFileRemoval::NotInstalled), "not installed");
}

TEST_F(HookInstallTest, HandWrittenFileLeftAlone) {
    const std::string mine =
        R"({"version":"v1","hooks":[{"name":"my hook","action":{"command":"notify-send done"}}]})";
    // A well-formed hook file at the very path murmel uses; its hook name and command are what
    // mark it as foreign.
    put(path, mine);
    EXPECT_EQ(install_hook(home, companion), HookInstall::LeftForeign);
    EXPECT_EQ(remove_hook(home), HookFileRemoval::Foreign);
    EXPECT_EQ(slurp(path), mine);
    EXPECT_EQ(outcome_text(HookInstall::LeftForeign), "left a hand-written murmel.json alone");
    EXPECT_EQ(outcome_text(HookFileRemoval::Foreign), "left a hand-written murmel.json alone");
    // The foreign file is still in place, yet the result is empty and not LeftForeign: a path that
    // can't be quoted fails the install either way.
    EXPECT_FALSE(install_hook(home, "/bad\npath/mrm"));
}

}  // namespace
}  // namespace mrm::agents::kiro
