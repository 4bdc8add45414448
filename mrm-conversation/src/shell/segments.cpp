/*
 * Breaks a shell line into the commands it would run, each as a list of unquoted words that starts
 * with its program. A line is split at separators, each segment is cut into words, and leading
 * assignments and launchers such as sudo are removed. If the program is a shell with an inline
 * script, that script is read the same way in its place, down to a depth limit. Scripts that
 * cannot be read leave the shell command itself in the result and set a flag. The remaining code
 * works on such word lists, above all to tell what a make run is for.
 */
#include "shell/segments.hpp"

#include <algorithm>
#include <array>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::shell {

// Quotes are tracked so that separators inside them do not split, and they stay in the text
// because tokenize_command needs them afterwards. `echo "a;b" && ls` gives two segments. A single
// & is no separator here, which keeps "2>&1" whole. A quote that is not closed carries the segment
// to the end of the line.
std::vector<std::string> split_segments(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    auto finish = [&] {
        auto t = types::unicode::trim(cur);
        // Drops blank segments, so ";;" or a trailing newline adds nothing.
        if (!t.empty()) out.emplace_back(t);
        cur.clear();
    };
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            cur += c;
        } else if (c == ';' || c == '\n' || c == '\r') {
            finish();
        } else if (c == '|') {
            // Takes the second bar of "||" along, so both forms end the segment once.
            if (i + 1 < line.size() && line[i + 1] == '|') ++i;
            finish();
        } else if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
            ++i;
            finish();
        } else {
            cur += c;
        }
    }
    finish();
    return out;
}

// Quotes are removed and join with the text around them: `a"b c"d` is one word, "ab cd". A
// backslash is ordinary text, so a Windows path stays intact.
Words tokenize_command(std::string_view command) {
    Words out;
    std::string cur;
    bool had_quotes = false;
    char32_t quote = 0;
    for (const auto& c : types::unicode::decode(command)) {
        if (quote) {
            if (c.cp == quote)
                quote = 0;
            else
                cur.append(command, c.begin, c.end - c.begin);
            continue;
        }
        if (c.cp == U'"' || c.cp == U'\'') {
            quote = c.cp;
            had_quotes = true;
        } else if (types::unicode::is_white_space(c.cp)) {
            // had_quotes keeps an empty quoted argument as a word: `git commit -m ""` has four
            // words. Without it the later arguments would move up one place.
            if (!cur.empty() || had_quotes) out.push_back(std::move(cur));
            cur.clear();
            had_quotes = false;
        } else {
            cur.append(command, c.begin, c.end - c.begin);
        }
    }
    if (!cur.empty() || had_quotes) out.push_back(std::move(cur));
    return out;
}

// Gives the form that program names are compared in: "C:\Tools\NPM.CMD" and "npm" both give "npm".
// A word that ends in a slash gives an empty name.
std::string program_name(std::string_view word) {
    while (!word.empty() && word.front() == '&') word.remove_prefix(1);
    word = types::unicode::trim(word);
    if (const auto pos = word.find_last_of("/\\"); pos != std::string_view::npos) word.remove_prefix(pos + 1);
    std::string p = types::unicode::ascii_lower(word);
    if (p.ends_with(".exe")) p.resize(p.size() - 4);
    if (p.ends_with(".cmd")) p.resize(p.size() - 4);
    return p;
}

// Accepts NAME=value and PowerShell's $env: form. A leading "-" rules out options such as "-DX=1",
// "=x" has no name, and a name with other characters, such as "a.b=c", is an ordinary word.
bool is_env_assignment(std::string_view word) {
    if (types::unicode::starts_with_ci_ascii(word, "$env:")) return true;
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || word.starts_with('-') || eq == 0) return false;
    for (const auto& c : types::unicode::decode(word.substr(0, eq)))
        if (!(c.cp == U'_' || types::unicode::is_alphabetic(c.cp) || types::unicode::is_numeric(c.cp)))
            return false;
    return true;
}

namespace {

bool is_cmd_switch(std::string_view w, bool keep_open) {
    if (w.size() != 2 || w[0] != '/') return false;
    // Setting bit 0x20 lower-cases an ASCII letter: 'C' is 0x43 and becomes 0x63, 'c'.
    const char c = static_cast<char>(w[1] | 0x20);
    return c == 'c' || (keep_open && c == 'k');
}

}  // namespace

// Returns how many words, counted from `from`, belong to a launcher and its options, or 0 when the
// word there is no launcher. `from` must be a valid index. For "timeout -k 5 10 npm test" the
// result is 4: the launcher, -k with its value, and the duration.
std::size_t launcher_words(const Words& w, std::size_t from) {
    const auto prog = program_name(w[from]);
    static constexpr std::array<std::string_view, 8> kPlain{"sudo",  "call", "time",    "gsudo",
                                                            "nohup", "exec", "command", "builtin"};
    if (std::find(kPlain.begin(), kPlain.end(), prog) != kPlain.end()) return 1;
    std::size_t i = from + 1;
    // Reads the word at the current `i`, so it may be called only while `i` is in range.
    auto takes_value = [&](std::initializer_list<std::string_view> opts) {
        return std::find(opts.begin(), opts.end(), w[i]) != opts.end();
    };
    if (prog == "env") {
        // env -i, -u NAME, -C DIR, --unset=NAME …; its assignments are stripped as any others
        while (i < w.size() && w[i].starts_with('-') && w[i] != "-" && w[i] != "--") {
            if (takes_value({"-u", "--unset", "-C", "--chdir"})) ++i;
            ++i;
        }
        if (i < w.size() && (w[i] == "-" || w[i] == "--")) ++i;
        // An option at the very end can push `i` past the last word: "env -u" has two words but
        // reaches 3. The limit keeps the count usable for erasing.
        return std::min(i, w.size()) - from;
    }
    if (prog == "nice") {
        while (i < w.size() && w[i].starts_with('-')) {
            if (takes_value({"-n", "--adjustment"})) ++i;
            ++i;
        }
        return std::min(i, w.size()) - from;
    }
    if (prog == "timeout") {
        while (i < w.size() && w[i].starts_with('-')) {
            if (takes_value({"-s", "--signal", "-k", "--kill-after"})) ++i;
            ++i;
        }
        if (i < w.size()) ++i;  // the duration
        return std::min(i, w.size()) - from;
    }
    return 0;
}

namespace {

// The words that come before the program: assignments, & and launchers.
std::size_t leading_wrappers(const Words& w) {
    // Wrappers can be stacked in any order, so the loop tries again after each one. "sudo env A=1
    // npm test" skips sudo, env and A=1 and stops at npm with 3. A launcher takes at least one
    // word, so the loop ends.
    std::size_t skip = 0;
    while (skip < w.size()) {
        if (w[skip] == "&" || is_env_assignment(w[skip])) {
            ++skip;
            continue;
        }
        const std::size_t n = launcher_words(w, skip);
        if (n == 0) break;
        skip += n;
    }
    return skip;
}

// Gives an empty text when `from` is at or past the end, which callers rely on for a missing
// argument. Words are joined by single spaces and without their former quotes.
std::string join_from(const Words& w, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < w.size(); ++i) {
        if (i > from) out += ' ';
        out += w[i];
    }
    return out;
}

bool is_posix_shell(std::string_view prog) {
    static constexpr std::array<std::string_view, 9> kShells{"sh",  "bash", "zsh",  "dash", "ksh",
                                                             "ash", "mksh", "yash", "fish"};
    return std::find(kShells.begin(), kShells.end(), prog) != kShells.end();
}

// A redirection ("<", "2>&1", "<<EOF"); `bare` when its file is the next word.
bool is_redirect(std::string_view w, bool& bare) {
    // Example: in "2>&1" the digit and then ">&" are passed, "1" is left, and `bare` is false. For
    // ">" alone nothing is left, so the file is the next word. `bare` is set only when the result
    // is true.
    std::size_t i = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    if (i >= w.size() || (w[i] != '<' && w[i] != '>')) return false;
    while (i < w.size() && (w[i] == '<' || w[i] == '>' || w[i] == '&' || w[i] == '|')) ++i;
    bare = i == w.size();
    return true;
}

// Stands for a script that exists but cannot be seen. It differs from an empty optional, which
// means that there is no inline script at all.
const ShellScript kUnreadable{{}, false};

// Walks the shell's options up to the first plain word. With a c option that word is the script;
// without one it names a script file and the result is empty. For "bash -lc 'rm x'" the option
// sets inline_script and the text is "rm x".
std::optional<ShellScript> posix_script(const Words& w, std::size_t at) {
    bool inline_script = false;
    bool from_input = false;
    std::size_t i = at + 1;
    for (; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (a == "-" || a == "--") {
            ++i;
            break;
        }
        // These options print and exit, so there is no script to read.
        if (a == "--version" || a == "--help") return std::nullopt;
        if (bool bare = false; is_redirect(a, bare)) {
            if (bare) ++i;  // the shell reads its input either way
            continue;
        }
        // Long options must be handled before the letter search below, or "--norc" would count as
        // -c because of its last letter.
        if (a.starts_with("--")) {
            if (a == "--command") inline_script = true;
            if (a.starts_with("--command=")) {
                const std::string rest = join_from(w, i + 1);
                return ShellScript{a.substr(10) + (rest.empty() ? "" : " " + rest)};
            }
            if (a == "--rcfile" || a == "--init-file") ++i;
            continue;
        }
        if ((a.starts_with('-') || a.starts_with('+')) && a.size() > 1) {
            inline_script = inline_script || a.find('c', 1) != std::string::npos;
            from_input = from_input || a.find('s', 1) != std::string::npos;
            // The option's value must be passed over: in "bash -euo pipefail -c 'ls'" the word
            // "pipefail" would otherwise end the loop as a script file.
            if (a.back() == 'o' || a.back() == 'O') ++i;  // -o pipefail
            continue;
        }
        break;
    }
    if (i >= w.size()) return kUnreadable;  // no script: it reads one from its input
    // Tested before from_input, so a group with both letters, such as "-sc", is read as an inline
    // script.
    if (inline_script) {
        const std::string rest = join_from(w, i + 1);
        return ShellScript{w[i] + (rest.empty() ? "" : " " + rest)};
    }
    if (from_input) return kUnreadable;
    return std::nullopt;  // a script file
}

// bare_is_file says how a plain first word is taken: as a script file for pwsh, as the start of a
// command for powershell. Options may start with "-" or "/" and in any letter case.
std::optional<ShellScript> powershell_script(const Words& w, std::size_t at, bool bare_is_file) {
    std::size_t i = at + 1;
    for (; i < w.size(); ++i) {
        const std::string l = types::unicode::ascii_lower(w[i]);
        if (l.size() < 2 || (l[0] != '-' && l[0] != '/')) break;
        const std::string_view opt = std::string_view(l).substr(1);
        // PowerShell accepts shortened option names, so an option matches if it begins the full
        // name and has at least `min` letters: "-comm" is taken for command, "-co" is not.
        auto prefix_of = [&](std::string_view name, std::size_t min) {
            return opt.size() >= min && name.starts_with(opt);
        };
        if (opt == "c" || prefix_of("command", 3)) {
            if (i + 1 >= w.size()) return kUnreadable;
            // All that follows the option belongs to the command, so later words are not checked
            // as options.
            return ShellScript{join_from(w, i + 1)};
        }
        if (opt == "e" || opt == "ec" || prefix_of("encodedcommand", 2)) return kUnreadable;
        if (prefix_of("file", 1)) return std::nullopt;
        static constexpr std::array<std::string_view, 12> kWithValue{
            "ep",           "ex", "executionpolicy",   "w",
            "windowstyle",  "wd", "workingdirectory",  "inputformat",
            "outputformat", "of", "configurationname", "settingsfile"};
        // Steps over the value: in "powershell -ExecutionPolicy Bypass -Command ls" the word
        // "Bypass" would otherwise be taken as the script.
        if (std::find(kWithValue.begin(), kWithValue.end(), opt) != kWithValue.end()) ++i;
    }
    if (i >= w.size()) return kUnreadable;  // commands from its input
    if (bare_is_file) return std::nullopt;
    return ShellScript{join_from(w, i)};
}

// An inline script's commands take the place of the shell that runs them, in order: `bash -c "cd a
// && rm b"` adds "cd a" and "rm b". At the depth limit the shell's own words are added instead, so
// nested shells cannot recurse without end. No empty word list is added, and phrase_command takes
// the first word of each without a check.
void read_into(std::string_view line, int depth, Commands& out) {
    for (const auto& seg : split_segments(line)) {
        Words w = command_words(seg);
        if (w.empty()) continue;
        if (auto script = shell_script(w)) {
            if (script->readable && depth < kMaxScriptDepth) {
                read_into(script->text, depth + 1, out);
                continue;
            }
            out.unreadable = true;
        }
        out.commands.push_back(std::move(w));
    }
}

}  // namespace

// The result is empty when the segment holds only wrappers, as in "A=1", so callers test for that.
Words command_words(std::string_view segment) {
    Words w = tokenize_command(segment);
    const std::size_t skip = leading_wrappers(w);
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(skip));
    return w;
}

std::vector<Words> segment_words(const std::vector<std::string>& segments) {
    std::vector<Words> out;
    for (const auto& seg : segments) {
        Words w = command_words(seg);
        // Nested "cmd /c" pairs are peeled off one by one, and the wrappers behind each are
        // removed before the next test. /k is not accepted here, unlike in shell_script.
        while (w.size() >= 2 && program_name(w[0]) == "cmd" && is_cmd_switch(w[1], false)) {
            w.erase(w.begin(), w.begin() + 2);
            w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(leading_wrappers(w)));
        }
        if (w.empty()) continue;
        out.push_back(std::move(w));
    }
    return out;
}

// Three outcomes: a readable text, kUnreadable, or nothing when the command is no shell or merely
// runs a script file.
std::optional<ShellScript> shell_script(const Words& w) {
    if (w.empty()) return std::nullopt;
    std::size_t at = 0;
    std::string prog = program_name(w[0]);
    // Moves `at` to the applet's word as well, so that the option walk starts behind "sh" in
    // "busybox sh -c ls".
    if (prog == "busybox" && w.size() > 1) prog = program_name(w[at = 1]);
    if (is_posix_shell(prog)) return posix_script(w, at);
    if (prog == "powershell" || prog == "pwsh") return powershell_script(w, at, prog == "pwsh");
    if (prog == "eval") return ShellScript{join_from(w, at + 1)};
    if (prog == "cmd") {
        // Other switches may come first: "cmd /d /s /c dir" passes two of them and gives "dir". A
        // /c or /k with nothing behind it is unreadable.
        for (std::size_t i = at + 1; i < w.size() && w[i].starts_with('/'); ++i)
            if (is_cmd_switch(w[i], true))
                return i + 1 < w.size() ? ShellScript{join_from(w, i + 1)} : kUnreadable;
        return kUnreadable;  // commands from its input
    }
    return std::nullopt;
}

Commands read_commands(std::string_view line) {
    Commands out;
    read_into(line, 0, out);
    return out;
}

namespace {

bool is_make(std::string_view prog) {
    return prog == "make" || prog == "gmake" || prog == "nmake" || prog == "mingw32-make";
}

// The targets of a make command, lower-cased: its options, their values and
// the variables it sets are not targets.
std::vector<std::string> make_targets(const Words& w) {
    static constexpr std::array<std::string_view, 10> kWithValue{
        "-C", "-f", "-I", "-o", "-W", "--directory", "--file", "--makefile", "--include-dir", "--old-file"};
    std::vector<std::string> out;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (a.starts_with('-')) {
            // Compared in the case typed, since make's options depend on it. In "make -C sub test"
            // the word "sub" is skipped and only "test" is a target.
            if (std::find(kWithValue.begin(), kWithValue.end(), a) != kWithValue.end()) ++i;
            // -j and -l take an optional number
            if ((a == "-j" || a == "--jobs" || a == "-l" || a == "--load-average") && i + 1 < w.size() &&
                !w[i + 1].empty() && w[i + 1].find_first_not_of("0123456789.") == std::string::npos)
                ++i;
            continue;
        }
        if (is_env_assignment(a)) continue;
        out.push_back(types::unicode::to_lower(a));
    }
    return out;
}

MakeGoal goal_of_target(std::string_view t) {
    auto one_of = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), t) != names.end();
    };
    // A dot or slash marks a file to be built. This test comes first, so "test/main.o" is a build
    // although it starts with "test".
    if (one_of({"all", "build", "compile", "release", "debug", "default"}) ||
        t.find_first_of("./") != std::string_view::npos)
        return MakeGoal::Build;
    if (one_of({"clean", "distclean", "mrproper", "clobber", "realclean", "maintainer-clean", "cleanall",
                "clean-all"}))
        return MakeGoal::Clean;
    if (t.starts_with("test") || one_of({"check", "checks", "unittest", "unittests"}) ||
        t.ends_with("-test") || t.ends_with("-tests") || t.ends_with("_test") || t.ends_with("_tests"))
        return MakeGoal::Test;
    if (one_of({"install", "install-strip"})) return MakeGoal::Install;
    if (t.starts_with("lint") || t == "vet") return MakeGoal::Lint;
    if (t.starts_with("format") || t.starts_with("fmt")) return MakeGoal::Format;
    return MakeGoal::Other;
}

}  // namespace

std::optional<MakeGoal> make_goal(const Words& words) {
    if (words.empty() || !is_make(program_name(words[0]))) return std::nullopt;
    const auto targets = make_targets(words);
    // Without a target make runs its default one, which is taken as a build.
    if (targets.empty()) return MakeGoal::Build;
    std::vector<MakeGoal> goals;
    // Several targets become one goal through the order below: "make clean all" has Clean and
    // Build and is a Build. Clean is returned only when each target is a Clean.
    for (const auto& t : targets) goals.push_back(goal_of_target(t));
    auto has = [&](MakeGoal g) { return std::find(goals.begin(), goals.end(), g) != goals.end(); };
    // A target it cannot name makes the whole run unnamed; else the weightiest goal says it.
    for (MakeGoal g : {MakeGoal::Other, MakeGoal::Test, MakeGoal::Install, MakeGoal::Build, MakeGoal::Format,
                       MakeGoal::Lint})
        if (has(g)) return g;
    return MakeGoal::Clean;
}

// Gives the first target without a known goal, or an empty text; it is lower-cased, as
// make_targets returns it.
std::string make_target(const Words& words) {
    for (auto& t : make_targets(words))
        if (goal_of_target(t) == MakeGoal::Other) return t;
    return {};
}

void drop_setup_segments(std::vector<Words>& segments) {
    static constexpr std::array<std::string_view, 8> kSetup{"cd",    "sl",    "set",    "popd",
                                                            "chdir", "pushd", "export", "set-location"};
    // Removes setup commands wherever they stand, not only at the front, and keeps the order of
    // the rest. An empty word list is kept, because it has no first word to look at.
    std::erase_if(segments, [](const Words& w) {
        if (w.empty()) return false;
        const auto p = program_name(w.front());
        return std::find(kSetup.begin(), kSetup.end(), p) != kSetup.end();
    });
}

// Matches the exact word "-g" in any position; the wider test in installer_phrase also takes
// "--global" and capitals.
bool has_global_flag(const Words& words) {
    return std::find(words.begin(), words.end(), "-g") != words.end();
}

ShellPhraseEntry phrase_entry(std::string_view class_key, std::string_view phrase) {
    return {std::string(phrase), class_key};
}

}  // namespace mrm::conv::shell
