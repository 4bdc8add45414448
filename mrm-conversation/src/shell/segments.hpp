#pragma once
// Reading shell command lines (PowerShell, cmd or POSIX) as agents send them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::shell {

using Words = std::vector<std::string>;

// The simple commands of a line: cut at ; | || && and line breaks outside
// quotes; each trimmed, empty ones dropped. Quotes stay in the text.
std::vector<std::string> split_segments(std::string_view command);

// Words split at white space outside single or double quotes; quotes are
// removed and a quoted stretch joins its word. No escape character.
Words tokenize_command(std::string_view command);

// Normalised program word: leading '&' dropped, trimmed, last path
// component, ASCII lower-case, then ".exe" and ".cmd" removed.
std::string program_name(std::string_view word);

// Whether a word only sets an environment variable ($env:X or NAME=value).
bool is_env_assignment(std::string_view word);

// The words of one simple command with the wrappers in front of its program
// stripped: a lone &, assignments, env and its options, sudo, call, time,
// gsudo, nohup, exec, command, nice and timeout with theirs.
Words command_words(std::string_view segment);
// How many words from `w[from]` on are a launcher (env, sudo, nohup, timeout …)
// with its options; 0 when w[from] is none.
std::size_t launcher_words(const Words& w, std::size_t from);

// command_words of each segment, with cmd /c stripped too; segments left
// empty are dropped.
std::vector<Words> segment_words(const std::vector<std::string>& segments);

// The script a command hands to a shell. `text` is empty when it cannot be read.
struct ShellScript {
    std::string text;
    bool readable = true;
    friend bool operator==(const ShellScript&, const ShellScript&) = default;
};

// When the words of one command (as command_words gives them) run a shell on
// a script, that script: sh, bash, zsh and their kin with -c (alone or in a
// cluster such as -lc) take the word after their options, followed by the
// words after it (the script's own arguments, which may name what it touches);
// cmd /c or /k, PowerShell's -Command and eval take the rest of the words as
// one line. A shell that reads its script from its input, is given none or an
// encoded one, cannot be read. Nothing when the words run no inline script
// (a plain command, or a shell running a script file).
std::optional<ShellScript> shell_script(const Words& words);

// The commands a line runs: its segments' words with wrappers stripped, and in
// place of a shell that runs an inline script, the commands of that script (to
// a depth of kMaxScriptDepth). `unreadable` when some script cannot be read.
inline constexpr int kMaxScriptDepth = 8;
struct Commands {
    std::vector<Words> commands;
    bool unreadable = false;
};
Commands read_commands(std::string_view line);

// What a make command does, by the targets it names: nothing names a build,
// and so do all, build, release and file targets; clean, the test and check
// targets, install, lint and format say so. A target of none of these kinds
// is Other (a build is said only for a build). Nothing when the words are not
// a make command.
enum class MakeGoal : std::uint8_t { Build, Clean, Test, Install, Lint, Format, Other };
std::optional<MakeGoal> make_goal(const Words& words);
// The first target of a make command that says nothing of what it does,
// lower-cased; empty when there is none.
std::string make_target(const Words& words);

// Removes segments that only change folder or set variables.
void drop_setup_segments(std::vector<Words>& segments);

// True when a word is exactly "-g".
bool has_global_flag(const Words& words);

struct ShellPhraseEntry {
    std::string phrase;
    std::string_view class_key;
};
ShellPhraseEntry phrase_entry(std::string_view class_key, std::string_view phrase);

}  // namespace mrm::conv::shell
