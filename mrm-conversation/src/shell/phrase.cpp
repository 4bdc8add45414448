/*
 * Turns a shell command line into a short spoken phrase such as "run the tests" or "delete 3
 * items". The line is first read into separate commands, trailing output filters and setup
 * commands are dropped, and the last command left gives the phrase. Its words then pass through an
 * ordered list of rules where the first match wins, so narrow rules stand before broad ones. Words
 * are compared in lower case with the program reduced to its bare name, while package and file
 * names are taken from the words as typed.
 */
#include "mrm/conv/shell/phrase.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <optional>

#include "mrm/conv/perm/phrasing.hpp"
#include "mrm/types/unicode.hpp"
#include "shell/segments.hpp"

namespace mrm::conv::text {

// Padding both texts with a space makes the match fall on whole words and lets it succeed at
// either end: "npm test" is found in "npx npm test" but not in "npm tests". An empty phrase would
// become two spaces, so it is refused first.
bool contains_phrase(std::string_view text, std::string_view phrase) {
    if (phrase.empty()) return false;
    std::string hay;
    hay.reserve(text.size() + 2);
    hay.append(" ").append(text).append(" ");
    std::string needle;
    needle.reserve(phrase.size() + 2);
    needle.append(" ").append(phrase).append(" ");
    return hay.find(needle) != std::string::npos;
}

}  // namespace mrm::conv::text

namespace mrm::conv::shell {
namespace {

using namespace std::string_view_literals;

// machine_wide says that the install reaches beyond the project even without a global flag; the
// phrase then ends in "on your machine".
struct Installer {
    std::string_view prefix;
    bool machine_wide;
};

// Rows are tried from the top and compared by whole words, so "npm i" does not catch "npm
// install". The empty prefix marks the end of the table: installer_phrase stops there, and a row
// placed after it would not be reached.
constexpr std::array<Installer, 32> kInstallers{{
    {"npm install", false},
    {"npm i", false},
    {"npm ci", false},
    {"npm add", false},
    {"pnpm add", false},
    {"pnpm install", false},
    {"pnpm i", false},
    {"yarn add", false},
    {"yarn install", false},
    {"bun add", false},
    {"bun install", false},
    {"bun i", false},
    {"python -m pip install", false},
    {"py -m pip install", false},
    {"uv pip install", false},
    {"pip install", false},
    {"pip3 install", false},
    {"uv add", false},
    {"uv sync", false},
    {"cargo add", false},
    {"cargo install", true},
    {"winget install", true},
    {"choco install", true},
    {"scoop install", true},
    {"pipx install", true},
    {"dotnet add package", false},
    {"dotnet tool install", false},
    {"go get", false},
    {"go install", true},
    {"gem install", false},
    {"bundle install", false},
    {"", false},
}};

// These are searched for at word boundaries anywhere in the command, not just at its start, so
// "npx jest" and "python -m pytest" count as test runs.
constexpr std::array kTestPhrases{
    "pytest"sv,         "jest"sv,      "vitest"sv,        "go test"sv,         "cargo test"sv,
    "cargo nextest"sv,  "rspec"sv,     "npm test"sv,      "npm t"sv,           "pnpm test"sv,
    "yarn test"sv,      "bun test"sv,  "npm run test"sv,  "pnpm run test"sv,   "yarn run test"sv,
    "bun run test"sv,   "deno test"sv, "dotnet test"sv,   "mvn test"sv,        "gradle test"sv,
    "./gradlew test"sv, "ctest"sv,     "invoke-pester"sv, "playwright test"sv,
};

// The desktop framework's own build and dev commands are left out: this
// product has no such tool, and its name is not one agents here would use.
constexpr std::array kBuildPrefixes{
    "cargo build"sv,   "npm run build"sv,   "pnpm run build"sv, "pnpm build"sv,
    "yarn build"sv,    "yarn run build"sv,  "bun run build"sv,  "vite build"sv,
    "tsc"sv,           "msbuild"sv,         "dotnet build"sv,   "go build"sv,
    "gradle build"sv,  "./gradlew build"sv, "mvn package"sv,    "mvn install"sv,
    "cmake --build"sv,
};

constexpr std::array kRunPrefixes{
    "npm run dev"sv, "pnpm dev"sv,  "pnpm run dev"sv, "yarn dev"sv,      "bun run dev"sv,
    "bun dev"sv,     "cargo run"sv, "npm start"sv,    "npm run start"sv,
};

struct ProgramClass {
    std::initializer_list<std::string_view> programs;
    std::string_view phrase;
};

// Programs are compared with the output of program_name, so a new entry must be lower case and
// have no path. These rows are tried after the finer rules: "python -m pip install x" has become
// an install and "bun test" a test run before the last row could call them a script.
const std::array<ProgramClass, 13>& program_classes() {
    static const std::array<ProgramClass, 13> k{{
        {{"setx", "set-executionpolicy"}, "change a system setting"},
        {{"ls", "dir", "get-childitem", "gci", "tree"}, "list files"},
        {{"find", "where", "where.exe", "get-command", "fd"}, "search for files"},
        {{"grep", "rg", "findstr", "select-string", "sls", "ag"}, "search the code"},
        {{"cat", "head", "tail", "less", "more", "type", "get-content", "gc"}, "read a file"},
        {{"cp", "copy", "copy-item", "xcopy", "robocopy"}, "copy files"},
        {{"mv", "move", "ren", "move-item", "rename-item"}, "move files"},
        {{"mkdir", "md", "new-item"}, "create a folder"},
        {{"curl", "wget", "iwr", "irm", "invoke-webrequest", "invoke-restmethod"}, "make a web request"},
        {{"ssh", "scp"}, "open an SSH connection"},
        {{"docker", "podman"}, "run a Docker command"},
        {{"kill", "taskkill", "stop-process", "pkill"}, "stop a process"},
        {{"node", "python", "python3", "py", "deno", "bun", "pwsh", "powershell"}, "run a script"},
    }};
    return k;
}

// Programs that merely shape the output of the command before them. They are dropped from the end
// of a line so that the phrase names the real work.
constexpr std::array kOutputFilters{
    "wc"sv,           "ft"sv,      "jq"sv,       "tee"sv,        "sls"sv,          "grep"sv,
    "head"sv,         "tail"sv,    "sort"sv,     "more"sv,       "less"sv,         "uniq"sv,
    "select"sv,       "findstr"sv, "out-null"sv, "out-string"sv, "format-table"sv, "select-string"sv,
    "select-object"sv};

constexpr std::array kDeletePrograms{"rm"sv,    "rd"sv,    "ri"sv,     "del"sv,
                                     "erase"sv, "rmdir"sv, "unlink"sv, "remove-item"sv};

template <class C>
bool listed(const C& c, std::string_view v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

// Each single space is a cut, so the result holds at least one part, even for an empty text, and a
// double space would give an empty part. The table rows must therefore be written with single
// spaces.
std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto pos = s.find(' ');
        out.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) break;
        s.remove_prefix(pos + 1);
    }
    return out;
}

// The row's words equal the first words of `lower`; the row's first word in
// program-word form. `exact` asks for the same count of words.
bool prefix_matches(std::string_view row, const std::vector<std::string>& lower, bool exact) {
    const auto parts = split_spaces(row);
    if (lower.size() < parts.size() || (exact && lower.size() != parts.size())) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first word of `lower` has already lost its path, so the row's first word must lose
        // it too: "./gradlew build" is compared as "gradlew", "build".
        const std::string want = i == 0 ? program_name(parts[0]) : std::string(parts[i]);
        if (lower[i] != want) return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i) out += ' ';
        out += w[i];
    }
    return out;
}

// Returns nothing when no installer row fits. Example: "npm install -g typescript" fits "npm
// install", -g sets the machine flag, the option itself is passed over, and the result is "install
// typescript on your machine". `words` and `lower` must run in parallel, as the prefix length
// found in one is used as an index into the other.
std::optional<std::string> installer_phrase(const Words& words, const std::vector<std::string>& lower) {
    for (const auto& row : kInstallers) {
        if (row.prefix.empty()) break;
        const auto parts = split_spaces(row.prefix);
        if (!prefix_matches(row.prefix, lower, false)) continue;
        bool machine = row.machine_wide;
        // The flag is looked for among all words because it may stand before or after the package
        // names.
        for (const auto& w : words) {
            const auto l = types::unicode::ascii_lower(w);
            if (l == "--global" || l == "-g") machine = true;
        }
        std::vector<std::string> packages;
        for (std::size_t i = parts.size(); i < words.size(); ++i) {
            const std::string l = types::unicode::to_lower(words[i]);
            static constexpr std::array kWithValue{"-r"sv,           "-c"sv,         "--requirement"sv,
                                                   "--constraint"sv, "--registry"sv, "--source"sv,
                                                   "-s"sv,           "--version"sv,  "-v"sv,
                                                   "--index-url"sv,  "-i"sv};
            if (listed(kWithValue, l)) {
                // Skips the option's value, which would otherwise be counted as a package. "pip
                // install -r requirements.txt" thus leaves no packages and becomes "install the
                // dependencies".
                ++i;
            } else if (l == "-n" || l == "--name" || l == "--id") {
                // Here the option's value is itself the name to speak, so it is kept; the bounds
                // check covers an option that ends the line.
                if (i + 1 < words.size()) packages.push_back(words[i + 1]);
                ++i;
            } else if (l == "-e" || l == "--user" || l == "--exact") {
            } else if (l.starts_with('-') || l.starts_with('/')) {
            } else {
                // Takes the word as typed, not its lower-cased copy, because it may be spoken.
                packages.push_back(words[i]);
            }
        }
        const std::string ending = machine ? " on your machine" : "";
        if (packages.empty()) return "install the dependencies";
        if (packages.size() == 1) return fmt::format("install {}{}", packages[0], ending);
        return fmt::format("install {} packages{}", packages.size(), ending);
    }
    return std::nullopt;
}

bool is_ascii_alpha_word(std::string_view w) {
    if (w.empty()) return false;
    return std::all_of(w.begin(), w.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

// The first word is the program and is passed over. A slash word counts as an option just when it
// has two characters, so "/q" is skipped while "/tmp" is a path to delete. "del /s /q a b c" gives
// "delete 3 items".
std::string delete_phrase(const std::vector<std::string>& words) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w.starts_with('-') || (w.size() == 2 && w[0] == '/')) continue;
        names.push_back(perm_phrasing::describe_file(w));
    }
    switch (names.size()) {
        case 0:
            return "delete some files";
        case 1:
            return fmt::format("delete {}", names[0]);
        case 2:
            return fmt::format("delete {} and {}", names[0], names[1]);
        default:
            return fmt::format("delete {} items", names.size());
    }
}

namespace {

// What a make run does, as its targets name it.
std::string make_phrase(MakeGoal goal, const Words& words) {
    switch (goal) {
        case MakeGoal::Build:
            return "build the project";
        case MakeGoal::Clean:
            return "clean the build";
        case MakeGoal::Test:
            return "run the tests";
        case MakeGoal::Install:
            return "install the project";
        case MakeGoal::Lint:
            return "run the linter";
        case MakeGoal::Format:
            return "format the code";
        case MakeGoal::Other:
            break;
    }
    // Reached for a goal of Other, where at least one target has no known meaning; the first such
    // target may be spoken.
    const std::string target = make_target(words);
    // A target is spoken only if it is short and made of lower-case letters, digits, "-" or "_".
    // "make deploy" gives "run make deploy"; a target such as "$(name)" gives just "run make".
    const bool plain =
        !target.empty() && target.size() <= 20 && std::all_of(target.begin(), target.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    return plain ? fmt::format("run {} {}", program_name(words[0]), target)
                 : fmt::format("run {}", program_name(words[0]));
}

}  // namespace

namespace {

// The phrase of one command's words; `named_only` is set when no rule knew it and the phrase only
// names its program.
std::string phrase_words(const Words& words, bool& named_only);

}  // namespace

// Example: "cd app && npm test | tail -5" is read as three commands. The filter tail goes from the
// end, cd goes as setup, and "npm test" gives "run the tests". The filter loop keeps at least one
// command, so a lone "grep foo" is still named as a search.
std::string phrase_command(std::string_view command) {
    // A shell's inline script is read in place of the shell (bash -lc 'rm x' deletes x).
    auto segs = read_commands(command).commands;
    while (segs.size() > 1 && listed(kOutputFilters, program_name(segs.back().front()))) segs.pop_back();
    drop_setup_segments(segs);
    // Nothing is left when the line was blank or held setup alone, as in "cd app".
    if (segs.empty() || segs.back().empty()) return "run a command";
    bool named_only = false;
    const Words& words = segs.back();
    // A title written as words ("Run the build script", "Execute a long command") names no
    // program: the rest is read as the command, and what no rule knows is just a command.
    const std::string first = types::unicode::to_lower(words[0]);
    // "Run the build script" is looked up as "the build script", where the word "build" gives
    // "build the project". "Execute a long command" reaches the fallback, and named_only turns
    // "run a long" into "run a command".
    if (first == "run" || first == "execute") {
        if (words.size() < 2) return "run a command";
        std::string phrase = phrase_words(Words(words.begin() + 1, words.end()), named_only);
        return named_only ? "run a command" : phrase;
    }
    return phrase_words(words, named_only);
}

namespace {

// Needs at least one word. The order of the rules is part of the result, since many commands would
// fit more than one.
std::string phrase_words(const Words& words, bool& named_only) {
    const std::string prog = program_name(words[0]);
    std::vector<std::string> lower;
    lower.reserve(words.size());
    lower.push_back(prog);
    for (std::size_t i = 1; i < words.size(); ++i) lower.push_back(types::unicode::to_lower(words[i]));
    const std::string joined = join(lower);

    // a. git
    if (prog == "git") {
        // git is settled before the keyword searches, because its arguments can hold free text: a
        // commit message with the word "pytest" in it must not be heard as a test run.
        if (lower.size() < 2) return "run git";
        const auto& sub = lower[1];
        if (sub == "log" || sub == "diff" || sub == "show" || sub == "status") return "run a git check";
        if (sub == "push") return "run a git push";
        if (sub == "pull" || sub == "fetch") return "run a git pull";
        if (sub == "commit") return "run a git commit";
        return fmt::format("run git {}", sub);
    }
    // b. installers
    if (auto p = installer_phrase(words, lower)) return *p;
    // A deletion is named as one before the keyword rules: "rm -rf build"
    // must not be heard as "build the project".
    if (listed(kDeletePrograms, prog)) return delete_phrase(words);
    // A shell still here runs a script that cannot be read.
    if (shell_script(words)) return "run a script";
    // make goes before the keyword rules because they know nothing of its targets: "make deploy
    // build" would be called a build for its third word, where the make rule says "run make
    // deploy".
    if (auto goal = make_goal(words)) return make_phrase(*goal, words);
    // c. tests, anywhere in the command
    for (auto t : kTestPhrases) {
        if (text::contains_phrase(joined, t)) return "run the tests";
        // A phrase with a path in its first word needs a second try: the command starts with
        // "gradlew" after program_name, so "./gradlew test" is found only in the form "gradlew
        // test".
        const auto sp = t.find(' ');
        if (sp != std::string_view::npos) {
            const std::string alt = program_name(t.substr(0, sp)) + std::string(t.substr(sp));
            if (text::contains_phrase(joined, alt)) return "run the tests";
        }
    }
    // d, e. build
    for (auto b : kBuildPrefixes)
        if (prefix_matches(b, lower, false)) return "build the project";
    // Looks no further than the third word, which covers "python setup.py build" without taking a
    // later argument that happens to be "build". The minimum keeps shorter commands in range.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, lower.size()); ++i)
        if (lower[i] == "build" || lower[i] == "bundle" || lower[i] == "compile") return "build the project";
    // f. run the app
    for (auto r : kRunPrefixes)
        if (prefix_matches(r, lower, false)) return "run the app";
    // g. by program word
    if (prog == "reg" && lower.size() > 1 && lower[1] == "add") return "change a system setting";
    // Only the bare command starts the app here; "vite build" was taken by the build prefixes
    // above.
    if (prog == "vite" && lower.size() == 1) return "run the app";
    // `joined` is lower-cased, so a registry path such as HKCU: or HKLM: is found through "hk".
    if (prog == "set-itemproperty" && joined.find("hk") != std::string::npos)
        return "change a system setting";
    // h. program classes
    for (const auto& row : program_classes())
        for (auto p : row.programs)
            if (p == prog) return std::string(row.phrase);
    // i. fallback
    named_only = true;
    // The second word is spoken only if it is short and purely letters: "terraform plan" gives
    // "run terraform plan", but an option, path or number leaves just the program name.
    if (words.size() > 1 && words[1].size() <= 12 && is_ascii_alpha_word(words[1]))
        return fmt::format("run {} {}", prog, lower[1]);
    return fmt::format("run {}", prog);
}

}  // namespace

}  // namespace mrm::conv::shell
