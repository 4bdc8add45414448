#pragma once
// Reading shell command lines (PowerShell, cmd or POSIX) as agents send them.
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

// Words of each segment with wrappers (&, assignments, env, sudo, call, time,
// gsudo, cmd /c) stripped from the front; segments left empty are dropped.
std::vector<Words> segment_words(const std::vector<std::string>& segments);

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
