/*
 * Tests the path from a raw command line to a short spoken phrase. A line is first split into
 * segments at shell operators, and segments into words. Wrappers, assignments and setup commands
 * are then taken away, so that the command that matters stands first. The phrase table exercises
 * the chain from end to end, while the earlier tests pin the single steps, which makes a wrong
 * phrase easier to trace.
 */
#include <gtest/gtest.h>

#include "mrm/conv/shell/phrase.hpp"
#include "shell/segments.hpp"

namespace mrm::conv::shell {
namespace {

using V = std::vector<std::string>;

TEST(ShellSplit, SegmentsAndWords) {
    // Operators inside quotes do not split, and the quotes stay in the segment because words are
    // cut later.
    EXPECT_EQ(split_segments("echo 'a;b' && ls | wc"), (V{"echo 'a;b'", "ls", "wc"}));
    // The & belongs to a redirection here and must not end the segment.
    EXPECT_EQ(split_segments("cmd 2>&1"), (V{"cmd 2>&1"}));
    // Empty pieces between separators are dropped, so ";; ;" adds nothing.
    EXPECT_EQ(split_segments("a || b\r\nc;; ;d"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(split_segments("   "), V{});

    EXPECT_EQ(tokenize_command(""), V{});
    EXPECT_EQ(tokenize_command("  \t "), V{});
    // Adjacent quoted parts with no blank between them join into one word, as in a shell.
    EXPECT_EQ(tokenize_command("'it''s'"), (V{"its"}));
    // A backslash is kept as a path character and does not escape the blank after it.
    EXPECT_EQ(tokenize_command("C:\\Program Files\\x.exe"), (V{"C:\\Program", "Files\\x.exe"}));
    EXPECT_EQ(tokenize_command("git commit -m \"fix the build\""),
              (V{"git", "commit", "-m", "fix the build"}));
    // Quotes make a word even when nothing is between them, so an empty argument survives.
    EXPECT_EQ(tokenize_command("echo \"\""), (V{"echo", ""}));
    EXPECT_EQ(tokenize_command("a\"b c\"d"), (V{"ab cd"}));
    // An unclosed quote runs to the end of the line instead of failing.
    EXPECT_EQ(tokenize_command("x 'unclosed rest"), (V{"x", "unclosed rest"}));
}

TEST(ShellSplit, ProgramNamesAndAssignments) {
    EXPECT_EQ(program_name("C:\\Tools\\NPM.CMD"), "npm");
    EXPECT_EQ(program_name("&./gradlew"), "gradlew");
    EXPECT_EQ(program_name("  /usr/bin/Python3 "), "python3");
    // The two results fit one pass that removes .exe first and .cmd second: tool.cmd.exe loses
    // both, while tool.exe.cmd does not end in .exe at that point and loses only .cmd.
    EXPECT_EQ(program_name("tool.cmd.exe"), "tool");
    EXPECT_EQ(program_name("tool.exe.cmd"), "tool.exe");
    // The $env: form needs no equals sign, a value may be empty, and a name may hold letters
    // beyond ASCII.
    for (const char* w : {"FOO=1", "$env:DEBUG='1'", "$ENV:X", "_a1=", "naïve=1"})
        EXPECT_TRUE(is_env_assignment(w)) << w;
    for (const char* w : {"=1", "-x=1", "a-b=1", "foo", "a.b=1"}) EXPECT_FALSE(is_env_assignment(w)) << w;
}

TEST(ShellSplit, WrappersAndSetupSegments) {
    // Six segments give four word lists, because env and & alone leave nothing behind. The result
    // therefore cannot be matched to the input by index. Only sudo itself is removed, so its -E
    // flag now leads the list.
    const auto words =
        segment_words({"$env:CI=1 npm test", "sudo -E make", "cmd /C dir", "env", "&", "& node x.js"});
    EXPECT_EQ(words, (std::vector<V>{{"npm", "test"}, {"-E", "make"}, {"dir"}, {"node", "x.js"}}));

    std::vector<V> segs{{"Set-Location", "C:\\proj"},
                        {"export", "PATH=x"},
                        {"setx", "FOO", "1"},
                        {"cd", ".."},
                        {"npm", "test"}};
    // Works in place and keeps the order. The setx segment stays because it is a change worth
    // naming, not mere setup.
    drop_setup_segments(segs);
    EXPECT_EQ(segs, (std::vector<V>{{"setx", "FOO", "1"}, {"npm", "test"}}));

    EXPECT_TRUE(has_global_flag({"npm", "i", "-g", "x"}));
    EXPECT_FALSE(has_global_flag({"npm", "i", "--global", "-G"}));
    EXPECT_EQ(phrase_entry("bash_run", "run the app").phrase, "run the app");
}

TEST(ShellPhrase, CommandsBecomePhrases) {
    struct Case {
        const char* command;
        const char* phrase;
    };
    // Setup such as cd is skipped, and in a pipeline the first command gives the phrase, so cat
    // ... | grep ... | wc -l is "read a file". Flags are not counted as items or packages. The
    // fallback is "run a command", used when nothing is left, as with cd src; cd ...
    const Case cases[] = {
        {"cd src && npm test", "run the tests"},
        {"pytest -q | tail -20", "run the tests"},
        {"grep foo file", "search the code"},
        {"npm install", "install the dependencies"},
        {"npm i -D lodash", "install lodash"},
        {"npm install -g lodash", "install lodash on your machine"},
        {"pip install -r requirements.txt", "install the dependencies"},
        {"winget install --id Git.Git", "install Git.Git on your machine"},
        {"cargo install ripgrep fd-find", "install 2 packages on your machine"},
        {"git", "run git"},
        {"git status", "run a git check"},
        {"git stash", "run git stash"},
        {"git push origin main", "run a git push"},
        {"git fetch", "run a git pull"},
        {"git commit -m 'x'", "run a git commit"},
        {"cargo build --release", "build the project"},
        {"dotnet build", "build the project"},
        {"make test", "run the tests"},
        {"make check", "run the tests"},
        {"make -j4", "build the project"},
        {"npm run bundle", "build the project"},
        {"./gradlew test", "run the tests"},
        {"sh ./gradlew test", "run the tests"},
        {"./gradlew build", "build the project"},
        {"Remove-Item -Recurse -Force .\\dist", "delete dist"},
        {"rm a.txt b.txt c.txt", "delete 3 items"},
        {"rm README.md package.json", "delete the readme and package JSON"},
        {"rm -rf", "delete some files"},
        {"rm -rf build", "delete build"},  // a deletion is never heard as a build or a test run
        {"rm -r ctest", "delete ctest"},
        {"C:\\Tools\\NPM.CMD ci", "install the dependencies"},
        {"$env:DEBUG='1'; node app.js", "run a script"},
        {"FOO=1 BAR=2 make", "build the project"},
        {"reg add HKCU\\Software\\x", "change a system setting"},
        {"reg query x", "run reg query"},
        {"vite", "run the app"},
        {"vite build", "build the project"},
        {"vite preview", "run vite preview"},
        {"npm run dev", "run the app"},
        {"Set-ItemProperty -Path HKCU:\\x -Name y", "change a system setting"},
        {"ls -la", "list files"},
        {"docker ps", "run a Docker command"},
        {"npx prettier --write .", "run npx prettier"},
        {"black --check .", "run black"},
        {"", "run a command"},
        {"cd src; cd ..", "run a command"},
        {"cat log.txt | grep err | wc -l", "read a file"},
        // titles written as words, with no command beside them
        {"Run a very long command line", "run a command"},
        {"Run", "run a command"},
        {"Execute npm test", "run the tests"},
        {"run ls -la", "list files"},
    };
    for (const auto& c : cases) EXPECT_EQ(phrase_command(c.command), c.phrase) << c.command;
}

TEST(ShellPhrase, ContainsPhraseIsWholeWord) {
    // The words must stand next to each other. An empty phrase is not found even in empty text,
    // unlike with a plain substring search.
    EXPECT_FALSE(text::contains_phrase("npm run test", "npm test"));
    EXPECT_TRUE(text::contains_phrase("x npm test y", "npm test"));
    EXPECT_TRUE(text::contains_phrase("npm test", "npm test"));
    EXPECT_FALSE(text::contains_phrase("npm testing", "npm test"));
    EXPECT_FALSE(text::contains_phrase("anything", ""));
    EXPECT_FALSE(text::contains_phrase("", ""));
}

}  // namespace
}  // namespace mrm::conv::shell
