// Classes of shell commands for progress narration: which command of a chain
// matters, behind which wrappers, and what it does.
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "mrm/conv/narrate/shell_class.hpp"
#include "mrm/types/unicode.hpp"
#include "shell/segments.hpp"
#include "speakable/paths.hpp"

namespace mrm::conv::templates {
namespace {

using Words = std::vector<std::string>;
using List = std::initializer_list<std::string_view>;

// Turns a shell command line into a ShellPhrase: a class with its weight, a sentence and a short
// slot text. classify_at splits the line into segments, walks them from the last to the first and
// keeps the first one that is not empty or a mere pipe filter. Wrappers in front are stripped, and
// an inline script given to a shell is classified in place of the shell. The remaining words then
// pass a fixed sequence of checks in which the first match wins, so the order of those checks is
// part of the behaviour. Default texts and weights come from one table indexed by class.
struct ClassRow {
    std::string_view key;
    std::uint8_t weight;
    std::string_view sentence;
    std::string_view slot;
};

// Indexed by Cls, so rows and enumerators must stay in the same order; a row inserted in one place
// alone shifts the classes after it.
constexpr std::array<ClassRow, kShellClassCount> kClasses{{
    {"bash_test", 2, "Running the tests.", "the tests"},
    {"bash_push", 2, "Pushing to git.", "a git push"},
    {"bash_commit", 1, "Committing.", "a git commit"},
    {"bash_sync", 2, "Syncing with git.", "a git pull"},
    {"bash_git_inspect", 0, "Checking git.", "a git check"},
    {"bash_install", 2, "Installing dependencies.", "dependencies"},
    {"bash_build", 2, "Building.", "a build"},
    {"bash_run", 1, "Starting the app.", "the app"},
    {"bash_system", 2, "Changing a system setting.", "a system setting change"},
    {"bash_list", 0, "Listing files.", "a file listing"},
    {"bash_find", 0, "Searching for files.", "a file search"},
    {"bash_grep", 0, "Searching the code.", "a code search"},
    {"bash_read", 0, "Reading a file.", "a file read"},
    {"bash_remove", 1, "Removing files.", "some files"},
    {"bash_copy", 0, "Copying files.", "a copy"},
    {"bash_move", 0, "Moving files.", "a move"},
    {"bash_mkdir", 0, "Creating a folder.", "a new folder"},
    {"bash_curl", 1, "Fetching from the web.", "a web request"},
    {"bash_ssh", 1, "Connecting over SSH.", "an SSH connection"},
    {"bash_docker", 1, "Working with Docker.", "a Docker command"},
    {"bash_kill", 1, "Stopping a process.", "stopping a process"},
    {"bash_script", 0, "Running a script.", "a script"},
    {"bash_generic", 0, "Running a command.", "a command"},
}};

// Unscoped on purpose of use as a plain index: the values convert to the std::uint8_t that
// from_table and class_index take. List_ has its underscore because List already names the alias
// above.
enum Cls : std::uint8_t {
    Test,
    Push,
    Commit,
    Sync,
    GitInspect,
    Install,
    Build,
    Run,
    System,
    List_,
    Find,
    Grep,
    Read,
    Remove,
    Copy,
    Move,
    Mkdir,
    Curl,
    Ssh,
    Docker,
    Kill,
    Script,
    Generic
};

// Programs whose arguments must not be searched for test, git, install, build or app-start words.
// Without this, "rm -rf build" would count as a build because of its third word, and "echo npm
// test" as a test run.
constexpr std::string_view kSimple[] = {"ls",          "dir",           "get-childitem",
                                        "gci",         "tree",          "find",
                                        "where",       "get-command",   "gcm",
                                        "fd",          "grep",          "rg",
                                        "findstr",     "select-string", "sls",
                                        "ag",          "ack",           "cat",
                                        "head",        "tail",          "less",
                                        "more",        "type",          "get-content",
                                        "gc",          "bat",           "rm",
                                        "del",         "erase",         "rmdir",
                                        "rd",          "remove-item",   "ri",
                                        "cp",          "copy",          "copy-item",
                                        "cpi",         "xcopy",         "robocopy",
                                        "mv",          "move",          "ren",
                                        "rename",      "move-item",     "mi",
                                        "rename-item", "rni",           "mkdir",
                                        "md",          "new-item",      "ni",
                                        "cd",          "set-location",  "pushd",
                                        "popd",        "echo",          "write-host",
                                        "write-output"};
// Programs that merely shape the output of the stage before them. After a pipe they are passed
// over, so "npm test | tail -20" is classified by "npm test".
constexpr std::string_view kFilters[] = {"wc",
                                         "ft",
                                         "tee",
                                         "cut",
                                         "sls",
                                         "grep",
                                         "head",
                                         "tail",
                                         "sort",
                                         "uniq",
                                         "less",
                                         "more",
                                         "select",
                                         "findstr",
                                         "out-null",
                                         "out-host",
                                         "out-string",
                                         "where-object",
                                         "format-table",
                                         "select-string",
                                         "select-object",
                                         "measure-object"};
// Entries are lower case with single spaces, because contains_seq splits them at each space and
// compares whole words with the lower-cased command. They may match at a later position, not just
// at the front.
constexpr std::string_view kTests[] = {
    "pytest",    "jest",        "vitest",        "rspec",           "ctest",     "invoke-pester",
    "go test",   "cargo test",  "cargo nextest", "cargo t",         "npm test",  "npm t",
    "pnpm test", "pnpm t",      "yarn test",     "bun test",        "deno test", "dotnet test",
    "mvn test",  "gradle test", "gradlew test",  "playwright test", "phpunit",   "mocha"};
constexpr std::string_view kBuilds[] = {
    "cargo build",    "cargo b",     "vite build",    "tsc",      "msbuild",      "dotnet build",
    "dotnet publish", "ninja",       "cmake --build", "go build", "gradle build", "gradlew build",
    "mvn package",    "mvn compile", "next build",    "webpack",  "esbuild"};
// Checked after tests, installs and builds. A bare "vite" is handled separately in classify_at.
constexpr std::string_view kAppStarts[] = {
    "npm run dev", "npm start",  "npm run start", "pnpm dev",   "pnpm run dev", "pnpm start",
    "yarn dev",    "yarn start", "bun run dev",   "bun dev",    "cargo run",    "cargo r",
    "next dev",    "vite dev",   "vite preview",  "dotnet run", "go run"};

bool in(List set, std::string_view w) {
    return std::find(set.begin(), set.end(), w) != set.end();
}
// Serves the constant arrays, which convert to a span; braced lists take the overload above.
bool in(std::span<const std::string_view> set, std::string_view w) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

std::string lower(std::string_view s) {
    return types::unicode::to_lower(s);
}

// Whether the space-separated words of seq occur consecutively in w.
bool contains_seq(const Words& w, std::string_view seq) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto sp = seq.find(' ', start);
        // For the last part sp is npos, so the length runs past the text and substr stops at its
        // end.
        parts.push_back(seq.substr(start, sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    // Adding on the left avoids an unsigned wrap when w has fewer words than the sequence.
    for (std::size_t p = 0; p + parts.size() <= w.size(); ++p)
        if (std::equal(parts.begin(), parts.end(), w.begin() + static_cast<std::ptrdiff_t>(p))) return true;
    return false;
}

bool contains_any(const Words& w, std::span<const std::string_view> seqs) {
    return std::any_of(seqs.begin(), seqs.end(), [&](std::string_view s) { return contains_seq(w, s); });
}

// Environment assignments, sudo-like prefixes and launchers in front of the real program.
// Skipped words are counted, not erased one by one, so a long run of them costs
// its length once. A shell and its script (cmd /c, PowerShell -Command, bash -c)
// are read by the caller.
Words clean_front(Words words) {
    std::size_t b = 0;  // the first word still kept
    const auto left = [&] { return words.size() - b; };
    while (b < words.size()) {
        const auto& first = words[b];
        // An equals sign marks an assignment such as "CI=1", unless the word is an option like
        // "--mode=fast".
        if (first.find('=') != std::string::npos && !first.starts_with('-')) {
            ++b;
            continue;
        }
        const auto lw = lower(first);
        if (in({"&", "."}, lw)) {
            ++b;
            continue;
        }
        if (const auto n = shell::launcher_words(words, b)) {
            b += n;
            continue;
        }
        const auto prog = normalize_program(first);
        // For "pnpm dlx tool" both words must go: the first step drops "pnpm", and the check after
        // it drops "dlx". The left() test guards the look at the following word.
        if (in({"bunx", "npx", "uvx", "dlx"}, prog) ||
            (prog == "pnpm" && left() > 1 && lower(words[b + 1]) == "dlx")) {
            ++b;
            if (b < words.size() && lower(words[b]) == "dlx") ++b;
            continue;
        }
        break;
    }
    // If every word was skipped, the result is empty and classify_at goes on to the segment
    // before.
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(b));
    return words;
}

// Reads the row without a bounds check, so cls must be a Cls value. Callers override single fields
// afterwards when they know more than the table does.
ShellPhrase from_table(std::uint8_t cls, std::string program) {
    const auto& row = kClasses[cls];
    ShellPhrase p;
    p.sentence = std::string(row.sentence);
    p.slot = std::string(row.slot);
    p.program = std::move(program);
    p.weight = row.weight;
    p.class_index = cls;
    p.machine_wide = cls == System;
    return p;
}

// Takes the first word after "git" that is no option as the subcommand. An unlisted one gives
// nullopt, and the later checks in classify_at still get their turn.
std::optional<std::uint8_t> git_class(const Words& w) {
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i].starts_with('-')) {
            // The words are lower-cased, so this covers both -C with a directory and -c with a
            // setting: in "git -C repo status" the word "repo" is skipped and "status" decides.
            if (w[i] == "-c") ++i;
            continue;
        }
        const auto& sub = w[i];
        if (sub == "push") return Push;
        if (sub == "pull" || sub == "fetch") return Sync;
        if (sub == "commit") return Commit;
        if (in({"status", "diff", "show", "log"}, sub)) return GitInspect;
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_test(const Words& w) {
    if (contains_any(w, kTests)) return true;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        const auto& a = w[i];
        // A prefix test, so "npm run test:e2e" counts as well as "npm run test".
        if (in({"npm", "pnpm", "yarn", "bun"}, a) && i + 2 < w.size() && w[i + 1] == "run" &&
            w[i + 2].starts_with("test"))
            return true;
        // npm is left out here because it needs "run" to start a script of that name.
        if (in({"bun", "pnpm", "yarn"}, a) && w[i + 1].starts_with("test:")) return true;
    }
    return false;
}

bool is_build(const Words& w) {
    if (contains_any(w, kBuilds)) return true;
    // Looks at no more than three words, enough for "npm run build", so that a later argument
    // named "build" does not decide the class.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, w.size()); ++i)
        if (in({"build", "compile", "bundle"}, w[i]) || w[i].starts_with("build:")) return true;
    return false;
}

// Expects lower-cased words, since the registry prefixes and the environment call are compared in
// lower case. For "reg" the subcommand must be one that writes; "reg query" does not match.
bool is_system(const std::string& program, const Words& w) {
    if (program == "setx" || program == "set-executionpolicy") return true;
    if (program == "reg" && w.size() > 1 && in({"add", "delete", "import"}, w[1])) return true;
    if (in({"sp", "set-itemproperty", "new-itemproperty", "remove-itemproperty"}, program) &&
        std::any_of(w.begin(), w.end(),
                    [](const std::string& x) { return x.starts_with("hk") || x.starts_with("registry::"); }))
        return true;
    // The call may sit inside a longer word, with its arguments attached, so the joined text is
    // searched rather than single words.
    std::string joined;
    for (const auto& x : w) joined += (joined.empty() ? "" : " ") + x;
    return joined.find("[environment]::setenvironmentvariable") != std::string::npos;
}

// The length tests are shortcuts: a name of three characters can match a three-character ending
// but not one of four.
bool is_script_file(std::string_view program) {
    const auto chars = types::unicode::count_chars(program);
    if (chars <= 2) return false;
    for (std::string_view end : {".sh", ".py", ".js", ".ts", ".rb"})
        if (program.ends_with(end)) return true;
    if (chars == 3) return false;
    for (std::string_view end : {".ps1", ".mjs", ".bat", ".cmd"})
        if (program.ends_with(end)) return true;
    return false;
}

// Expects a name from normalize_program. classify_at comes here after the more specific checks, so
// "docker build ." is already a build and "bun test" a test, while "node server.js" ends up as a
// script.
std::optional<std::uint8_t> program_class(const std::string& p) {
    if (in({"ls", "dir", "gci", "tree", "get-childitem"}, p)) return List_;
    if (in({"fd", "gcm", "find", "where", "get-command"}, p)) return Find;
    if (in({"rg", "ag", "sls", "ack", "grep", "findstr", "select-string"}, p)) return Grep;
    if (in({"gc", "cat", "bat", "head", "tail", "less", "more", "type", "get-content"}, p)) return Read;
    if (in({"rm", "rd", "ri", "del", "erase", "rmdir", "remove-item"}, p)) return Remove;
    if (in({"cp", "cpi", "copy", "xcopy", "robocopy", "copy-item"}, p)) return Copy;
    if (in({"mv", "mi", "ren", "rni", "move", "rename", "move-item", "rename-item"}, p)) return Move;
    if (in({"md", "mkdir", "ni", "new-item"}, p)) return Mkdir;
    if (in({"iwr", "irm", "curl", "wget", "invoke-webrequest", "invoke-restmethod"}, p)) return Curl;
    if (in({"ssh", "scp", "sftp"}, p)) return Ssh;
    if (in({"docker", "podman", "docker-compose"}, p)) return Docker;
    if (in({"kill", "spps", "pkill", "killall", "taskkill", "stop-process"}, p)) return Kill;
    if (in({"py", "sh", "bun", "node", "deno", "pwsh", "ruby", "perl", "bash", "python", "python3",
            "powershell"},
           p))
        return Script;
    return std::nullopt;
}

}  // namespace

// An index outside the table gets the generic key instead of reading past the end.
std::string_view class_key(std::uint8_t class_index) noexcept {
    return class_index < kShellClassCount ? kClasses[class_index].key : kClasses[Generic].key;
}

std::uint8_t class_weight(std::uint8_t class_index) noexcept {
    return class_index < kShellClassCount ? kClasses[class_index].weight : kClasses[Generic].weight;
}

// Splits at newlines, semicolons, "&&", "||" and "|" outside quotes and drops blank segments. The
// piped flag tells whether a segment receives the output of a pipe: "a | b && c" gives a false, b
// true and c false.
std::vector<CommandSegment> split_command_chain(std::string_view command) {
    std::vector<CommandSegment> out;
    std::string cur;
    bool piped = false;
    // Stores the finished segment with the flag set by the separator before it, then records the
    // new separator for the segment that follows. Swapping the two would mark the wrong side of
    // the pipe.
    auto flush = [&](bool next_piped) {
        auto t = types::unicode::trim(cur);
        if (!t.empty()) out.push_back(CommandSegment{std::string(t), piped});
        cur.clear();
        piped = next_piped;
    };
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote) {
            // Only the character that opened the quote closes it, so the apostrophe in "it's"
            // stays text.
            if (c == quote) quote = 0;
            cur += c;
            continue;
        }
        const char next = i + 1 < command.size() ? command[i + 1] : '\0';
        if (c == '\'' || c == '"') {
            quote = c;
            cur += c;
        } else if (c == '\n' || c == ';') {
            flush(false);
        } else if ((c == '&' && next == '&') || (c == '|' && next == '|')) {
            flush(false);
            ++i;
        } else if (c == '|') {
            flush(true);
        } else {
            cur += c;
        }
    }
    // The last segment has no separator behind it, so it is stored here, including one whose quote
    // never closed.
    flush(false);
    return out;
}

std::vector<std::string> split_words(std::string_view segment) {
    return shell::tokenize_command(segment);
}

// Reduces a program word to the form the tables use: "/usr/bin/Git.exe" becomes "git".
std::string normalize_program(std::string_view word) {
    const auto slash = word.find_last_of("/\\");
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    auto name = lower(word);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name.ends_with(".cmd")) {
        const auto stem = std::string_view(name).substr(0, name.size() - 4);
        // Just these launchers lose ".cmd"; another name such as "deploy.cmd" keeps it, so that
        // is_script_file can recognise it.
        if (in({"pnpm", "yarn", "bunx", "code", "npm", "npx", "tsc"}, stem)) name.resize(stem.size());
    }
    return name;
}

// Returns the first argument that looks like a path, in its original case; for "cp a b" that is
// the source, "a". A -Path or -LiteralPath option met on the way hands over its next word, or
// nullopt if there is none.
std::optional<std::string> path_argument(const std::vector<std::string>& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w.starts_with('/')) {
            // Short words such as "/s" or "/q" are taken as Windows switches, longer ones as
            // absolute paths.
            if (w.size() > 3) return w;
            continue;
        }
        if (w.starts_with('-')) {
            const auto l = lower(w);
            if (l == "-path" || l == "-literalpath") {
                if (i + 1 < words.size()) return words[i + 1];
                return std::nullopt;
            }
            continue;
        }
        return w;
    }
    return std::nullopt;
}

namespace {

// What a make run does, as its targets name it.
ShellPhrase make_class(shell::MakeGoal goal, const std::string& program) {
    using G = shell::MakeGoal;
    // Replaces the two texts and keeps the weight and index of the table row, so a lint run has
    // its own sentence but still counts as generic.
    auto with = [&](std::uint8_t cls, std::string_view sentence, std::string_view slot) {
        auto p = from_table(cls, program);
        p.sentence = std::string(sentence);
        p.slot = std::string(slot);
        return p;
    };
    switch (goal) {
        case G::Build:
            return from_table(Build, program);
        case G::Test:
            return from_table(Test, program);
        case G::Clean:
            return with(Remove, "Cleaning the build.", "the build output");
        case G::Install:
            return with(Install, "Installing the project.", "an install");
        case G::Lint:
            return with(Generic, "Running the linter.", "the linter");
        case G::Format:
            return with(Generic, "Formatting the code.", "code formatting");
        case G::Other:
            break;
    }
    return with(Generic, fmt::format("Running {}.", program), program);
}

ShellPhrase classify_at(std::string_view command, int depth) {
    const auto chain = split_command_chain(command);
    Words chosen;
    // Goes backwards because the last real step names the work: "cd app && npm test" is classified
    // by "npm test".
    for (std::size_t k = chain.size(); k-- > 0;) {
        auto words = clean_front(split_words(chain[k].text));
        if (words.empty()) continue;
        // A filter that is first in the chain, or that follows "&&" or ";", is a command in its
        // own right and is kept.
        if (k != 0 && chain[k].piped && in(kFilters, normalize_program(words.front()))) continue;
        chosen = std::move(words);
        break;
    }
    if (chosen.empty()) return from_table(Generic, "");
    // A step titled in words ("Run rm -rf build", "Execute the tests") names its command after the
    // verb; a program no rule knows there is just a command, not "Running the".
    bool titled = false;
    if (chosen.size() > 1 && in({"run", "execute"}, lower(chosen.front()))) {
        chosen.erase(chosen.begin());
        titled = true;
    }
    // A shell given an inline script does what the script does.
    if (auto script = shell::shell_script(chosen)) {
        // Classifies the script text as a command line of its own, so bash -c "cd app && npm test"
        // becomes a test run. The depth limit bounds the recursion for shells nested in shells;
        // past it, or when the text is not readable, the shell itself is reported as a script.
        if (script->readable && depth < shell::kMaxScriptDepth) return classify_at(script->text, depth + 1);
        return from_table(Script, normalize_program(chosen.front()));
    }

    auto program = normalize_program(chosen.front());
    Words w;
    w.reserve(chosen.size());
    for (const auto& x : chosen) w.push_back(lower(x));
    // Puts the normalized name in front, so that a full path or an ".exe" ending does not hide the
    // program from the word tables.
    w.front() = program;
    Words o = std::move(chosen);
    // With "python -m pytest" the module becomes the first word and is found as a test. Both lists
    // are cut alike because install_phrase uses one index for both. program still holds the
    // interpreter, and w may now be empty.
    if ((program == "py" || program == "python" || program == "python3") && w.size() > 1 && w[1] == "-m") {
        w.erase(w.begin(), w.begin() + 2);
        o.erase(o.begin(), o.begin() + 2);
    }

    if (auto goal = shell::make_goal(o)) return make_class(*goal, program);
    if (!in(kSimple, program)) {
        if (is_test(w)) return from_table(Test, program);
        if (program == "git")
            if (auto g = git_class(w)) return from_table(*g, program);
        // Must come before is_build: in "pip install build" the third word would otherwise turn
        // the install into a build.
        if (auto inst = install_phrase(w, o, program)) return std::move(*inst);
        if (is_build(w)) return from_table(Build, program);
        // "vite build" has already been returned as a build, so other uses of vite count as
        // starting the app. The check for empty protects front() after a bare "python -m".
        if (contains_any(w, kAppStarts) || (!w.empty() && w.front() == "vite"))
            return from_table(Run, program);
    }
    if (is_system(program, w)) return from_table(System, program);

    if (auto cls = program_class(program)) {
        auto p = from_table(*cls, program);
        // Uses the words as typed, because a lower-cased path could name a different file.
        if (*cls == Remove || *cls == Copy || *cls == Move) p.target = path_argument(o);
        if (*cls == Remove && p.target) {
            auto spoken = speakable::paths::speak_path(*p.target);
            // The spoken path replaces the table's "some files"; an empty result leaves that
            // default in place.
            if (!spoken.empty()) p.slot = std::move(spoken);
        }
        // New-Item creates a file unless told otherwise, whereas mkdir and md make a folder. So
        // "ni notes.txt" gets the file wording, while its class and weight stay those of Mkdir.
        if (*cls == Mkdir && (program == "ni" || program == "new-item")) {
            bool dir = false;
            for (std::size_t i = 0; i + 1 < w.size(); ++i)
                if (w[i] == "-itemtype" && (w[i + 1] == "directory" || w[i + 1] == "dir")) dir = true;
            if (!dir) {
                p.sentence = "Creating a file.";
                p.slot = "a new file";
            }
        }
        return p;
    }
    if (is_script_file(program)) return from_table(Script, program);
    if (titled) return from_table(Generic, "");

    // No rule matched, so the program's name fills the text: "echo hello" gives "Running echo."
    // with the generic weight.
    auto p = from_table(Generic, program);
    p.sentence = fmt::format("Running {}.", program);
    p.slot = program;
    return p;
}

}  // namespace

ShellPhrase classify_shell_command(std::string_view command) {
    return classify_at(command, 0);
}

}  // namespace mrm::conv::templates
