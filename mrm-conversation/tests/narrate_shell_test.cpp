/*
 * Checks how a shell command line, or a title written in words, is sorted into a class and given a
 * spoken sentence and a shorter slot text. classify_shell_command does the whole job; the
 * splitting, naming and path helpers are also checked alone, so a wrong class can be traced to the
 * step that caused it. Installs have their own table because they carry package names as well.
 * Classes are compared by key and not by index, so reordering them does not break the
 * expectations.
 */
#include <gtest/gtest.h>

#include "mrm/conv/narrate/shell_class.hpp"

namespace mrm::conv::templates {
namespace {

struct Case {
    const char* command;
    const char* key;
    const char* sentence;  // nullptr: not checked
    const char* slot;      // nullptr: not checked
};

TEST(ShellClass, ClassesOfCommandLines) {
    // The last segment that is not a piped filter decides: "cargo build; cd .." is cd, but "cargo
    // test | tail -5" is still a test run. Assignments and launchers such as sudo or npx are
    // peeled off, and what follows "pwsh -c" or "cmd /c" is read again as a command line, through
    // several levels. In "pwsh -c pwsh -c 'echo a && git push'" two shells come off, the chain is
    // split and git push wins. A program named elsewhere in the line does not count, so "echo npm
    // test" stays generic.
    const Case cases[] = {
        {"cd app && cargo test", "bash_test", "Running the tests.", "the tests"},
        {"cargo test | tail -5", "bash_test", nullptr, nullptr},
        {"grep foo file.txt", "bash_grep", "Searching the code.", "a code search"},
        {"cat log | grep error", "bash_read", "Reading a file.", "a file read"},
        {"cargo build; cd ..", "bash_generic", "Running cd.", "cd"},
        {"FOO=1 sudo npx jest --watch", "bash_test", nullptr, nullptr},
        {"A=1 B=2 sudo env time npx pnpm dlx vitest", "bash_test", nullptr, nullptr},
        {"pwsh -c pwsh -c cmd /c A=1 npm test", "bash_test", nullptr, nullptr},
        {"pwsh -c 'pwsh -c \"npm test\"'", "bash_test", nullptr, nullptr},
        {"pwsh -c pwsh -c 'echo a && git push'", "bash_push", nullptr, nullptr},
        {"pnpm dlx vitest", "bash_test", nullptr, nullptr},
        {"powershell -NoProfile -Command \"Get-ChildItem src\"", "bash_list", "Listing files.", nullptr},
        {"python -m pytest", "bash_test", nullptr, nullptr},
        {"python3 app.py", "bash_script", "Running a script.", nullptr},
        {"./deploy.sh", "bash_script", nullptr, nullptr},
        {"npm run test:unit", "bash_test", nullptr, nullptr},
        {"yarn test:e2e", "bash_test", nullptr, nullptr},
        {"npm run lint", "bash_generic", "Running npm.", "npm"},
        {"git -C repo status", "bash_git_inspect", "Checking git.", nullptr},
        {"git clone x", "bash_generic", "Running git.", nullptr},
        {"git push origin main", "bash_push", "Pushing to git.", "a git push"},
        {"git commit -m \"fix\"", "bash_commit", "Committing.", nullptr},
        {"git pull", "bash_sync", nullptr, nullptr},
        {"npm run build", "bash_build", "Building.", "a build"},
        {"make test", "bash_test", "Running the tests.", "the tests"},
        {"make check", "bash_test", nullptr, nullptr},
        {"make", "bash_build", nullptr, nullptr},
        {"yarn build:prod", "bash_build", nullptr, nullptr},
        {"npm run dev", "bash_run", "Starting the app.", "the app"},
        {"vite", "bash_run", nullptr, nullptr},
        {"echo npm test", "bash_generic", "Running echo.", nullptr},
        // Titles written in words, when the agent gives no command.
        {"Run rm -rf build", "bash_remove", nullptr, "build"},
        {"Run the build script", "bash_build", "Building.", nullptr},
        {"Run the checker", "bash_generic", "Running a command.", "a command"},
        {"Execute npm test", "bash_test", nullptr, nullptr},
        {"run", "bash_generic", "Running run.", nullptr},
        {"reg add HKCU\\Software\\X /v Y /d 1", "bash_system", "Changing a system setting.", nullptr},
        {"setx PATH x", "bash_system", nullptr, nullptr},
        {"reg query x", "bash_generic", "Running reg.", nullptr},
        {"New-Item -ItemType Directory out", "bash_mkdir", "Creating a folder.", "a new folder"},
        {"ni notes.txt", "bash_mkdir", "Creating a file.", "a new file"},
        {"curl https://example.com", "bash_curl", nullptr, nullptr},
        {"docker ps", "bash_docker", nullptr, nullptr},
        {"taskkill /F /IM x.exe", "bash_kill", nullptr, nullptr},
        {"", "bash_generic", "Running a command.", "a command"},
        {"sudo", "bash_generic", "Running a command.", "a command"},
        {"C:\\tools\\NPM.CMD test", "bash_test", nullptr, nullptr},
        {"ls -la | wc -l", "bash_list", nullptr, nullptr},
        {"wc -l file", "bash_generic", "Running wc.", nullptr},  // a filter that is not piped counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto p = classify_shell_command(c.command);
        EXPECT_EQ(class_key(p.class_index), c.key);
        EXPECT_EQ(p.weight, class_weight(p.class_index));
        if (c.sentence) {
            EXPECT_EQ(p.sentence, c.sentence);
        }
        if (c.slot) {
            EXPECT_EQ(p.slot, c.slot);
        }
    }
}

TEST(ShellClass, FieldsOfTheResult) {
    auto p = classify_shell_command("python -m pytest");
    EXPECT_EQ(p.program, "python");
    EXPECT_EQ(p.weight, 2);

    p = classify_shell_command("reg add HKCU\\X");
    // The flag follows the subcommand and not the program: reg add changes the machine, reg query
    // only reads.
    EXPECT_TRUE(p.machine_wide);
    EXPECT_FALSE(classify_shell_command("reg query x").machine_wide);

    // The switch is matched in upper case too, and class, target and slot come from the inner del
    // command.
    p = classify_shell_command("cmd /C del build");
    EXPECT_EQ(class_key(p.class_index), "bash_remove");
    EXPECT_EQ(p.target, "build");
    EXPECT_NE(p.slot, "some files");
    EXPECT_FALSE(p.slot.empty());

    // With options alone there is no path to name, so the slot falls back to a general phrase.
    EXPECT_EQ(classify_shell_command("rm -rf").slot, "some files");
    EXPECT_EQ(classify_shell_command("robocopy /mir a b").target, "/mir");
    EXPECT_EQ(classify_shell_command("xcopy /s a b").target, "a");
    // The option is passed over, and the target is the source, not the destination.
    EXPECT_EQ(classify_shell_command("mv -f a b").target, "a");
    EXPECT_EQ(classify_shell_command("cat a").target, std::nullopt);
    EXPECT_EQ(classify_shell_command("").program, "");
}

TEST(ShellClass, ChainsWordsAndPrograms) {
    using S = std::vector<CommandSegment>;
    // The flag is true only for a segment fed by a pipe, here c. "||" separates like "&&" and is
    // not taken for a pipe, and a single "&" does not split.
    EXPECT_EQ(split_command_chain("a && b | c; d || e\nf & g"),
              (S{{"a", false}, {"b", false}, {"c", true}, {"d", false}, {"e", false}, {"f & g", false}}));
    // Separators inside quotes are plain text, and the quotes stay in the segment; split_words is
    // what removes them.
    EXPECT_EQ(split_command_chain("echo 'x | y' && \"a;b\""),
              (S{{"echo 'x | y'", false}, {"\"a;b\"", false}}));
    EXPECT_EQ(split_command_chain("  ;; | "), S{});

    using V = std::vector<std::string>;
    // An empty quoted word is still a word; dropping it would shift the arguments after it.
    EXPECT_EQ(split_words("echo \"a b\" ''"), (V{"echo", "a b", ""}));
    EXPECT_EQ(split_words("x 'open rest"), (V{"x", "open rest"}));

    EXPECT_EQ(normalize_program("C:\\bin\\Git.EXE"), "git");
    EXPECT_EQ(normalize_program("/usr/bin/pnpm.cmd"), "pnpm");
    // The .cmd ending goes from pnpm but stays here, where it is part of a script's own name.
    EXPECT_EQ(normalize_program("build.cmd"), "build.cmd");

    // -Recurse takes no value, so the path comes from -Path; a path option with nothing after it
    // gives no path.
    EXPECT_EQ(path_argument(V{"Remove-Item", "-Recurse", "-Path", "out"}), "out");
    EXPECT_EQ(path_argument(V{"Remove-Item", "-LiteralPath"}), std::nullopt);
    EXPECT_EQ(path_argument(V{"rm"}), std::nullopt);
}

struct InstallCase {
    const char* command;
    const char* sentence;
    const char* slot;
    bool machine_wide;
    std::vector<std::string> packages;
};

TEST(ShellInstall, PackageManagers) {
    // Version marks are cut before repeats are removed, so "requests==2.31 flask>=2 requests"
    // gives two packages. The value after -r or --registry is skipped, while the one after --id is
    // the package. A single package is named. Several are only counted in the slot, and the
    // sentence counts them for the machine-wide npm case but says "dependencies" for the pip one.
    const InstallCase cases[] = {
        {"npm ci", "Installing dependencies.", "npm ci", false, {}},
        {"npm i", "Installing dependencies.", "npm i", false, {}},
        {"pip install -r requirements.txt", "Installing dependencies.", "pip install", false, {}},
        {"npm install -g alpha beta",
         "Installing 2 packages on your machine.",
         "npm install with 2 packages",
         true,
         {"alpha", "beta"}},
        {"pip install requests==2.31 flask>=2 requests",
         "Installing dependencies.",
         "pip install with 2 packages",
         false,
         {"requests", "flask"}},
        {"cargo install ripgrep",
         "Installing ripgrep on your machine.",
         "cargo install ripgrep",
         true,
         {"ripgrep"}},
        {"cargo add foo", "Installing foo.", "cargo add foo", false, {"foo"}},
        {"winget install --id Git.Git -e",
         "Installing Git.Git on your machine.",
         "winget install Git.Git",
         true,
         {"Git.Git"}},
        {"uv pip install x", "Installing x.", "uv pip install x", false, {"x"}},
        {"yarn global add serve",
         "Installing serve on your machine.",
         "yarn global add serve",
         true,
         {"serve"}},
        {"dotnet add package Foo.Bar",
         "Installing Foo.Bar.",
         "dotnet add package Foo.Bar",
         false,
         {"Foo.Bar"}},
        {"go install tool@latest", "Installing tool on your machine.", "go install tool", true, {"tool"}},
        {"npm install --save-dev --registry https://r.example typescript",
         "Installing typescript.",
         "npm install typescript",
         false,
         {"typescript"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto p = classify_shell_command(c.command);
        EXPECT_EQ(class_key(p.class_index), "bash_install");
        EXPECT_EQ(p.weight, 2);
        EXPECT_EQ(p.sentence, c.sentence);
        EXPECT_EQ(p.slot, c.slot);
        EXPECT_EQ(p.machine_wide, c.machine_wide);
        EXPECT_EQ(p.packages, c.packages);
        // Package names go to packages, so target stays empty for these installs.
        EXPECT_EQ(p.target, std::nullopt);
    }
}

TEST(ShellInstall, NotAnInstall) {
    // The option before the subcommand keeps this from being read as an install, and then no
    // package may be reported.
    const auto p = classify_shell_command("npm --prefix app install");
    EXPECT_NE(class_key(p.class_index), "bash_install");
    EXPECT_TRUE(p.packages.empty());
    EXPECT_EQ(install_phrase({"npm"}, {"npm"}, "npm"), std::nullopt);
    // A flag is not a subcommand, so there is no phrase to build.
    EXPECT_EQ(install_phrase({"npm", "-g"}, {"npm", "-g"}, "npm"), std::nullopt);
}

}  // namespace
}  // namespace mrm::conv::templates
