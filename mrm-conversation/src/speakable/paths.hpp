#pragma once
// Speaking file paths and file names: a path is spoken by its last segment,
// often with the kind of file ("deploy script", "the readme").
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mrm::conv::regex {
class Match;
}

namespace mrm::conv::speakable::paths {

std::string speak_paths(std::string_view text);  // paths with folders
// Paths in quotes or backticks whose names hold spaces ("My Projects/notes.md"); the quotes stay.
std::string speak_quoted_paths(std::string_view text);
std::string speak_bare_files(std::string_view text);  // "index.ts", "UserCard.tsx"
std::string speak_dotfiles(std::string_view text);    // ".env", ".gitignore"
// The three passes in place: a text without a path or file name is left as it is.
// Each looks only where a match of its pattern can lie.
namespace in_place {
void speak_paths(std::string& text);
void speak_quoted_paths(std::string& text);
// Globs ("src/**/*.ts", "`*.md`"), read before the emphasis steps take their stars.
void speak_globs(std::string& text);
// ".." standing alone ("cd ..") is the folder above.
void speak_lone_parents(std::string& text);
// A shell prompt at home, the root or a folder right under it ("user@host:~$", "root@box:/etc#",
// "~$") is said by that folder alone; a deeper one is the path pass's ("user@host:~/src$").
void speak_prompt_folders(std::string& text);
// A route file alone ("[id].tsx", "[...slug].tsx") is said by its name, as it is in a path; an
// index ("a[i].ts") or a class ("[a-z].ts") is no route.
void speak_route_files(std::string& text);
void speak_bare_files(std::string& text);
void speak_dotfiles(std::string& text);
}  // namespace in_place
// For tests: each pass's pattern and what it makes of one match in a text; a pass gives
// what a replace-all of the pattern with that gives.
struct Pass {
    std::string_view pattern;
    void (*replace)(std::string_view text, const regex::Match&, std::string&);
};
Pass path_pass();
Pass quoted_path_pass();
Pass bare_file_pass();
Pass dotfile_pass();

std::string speak_file_name(std::string_view name);
std::string speak_stem_and_extension(std::string_view stem, std::string_view ext);
// Stem and extension; no extension for ".env", "a.", "1.2" or "name".
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name);
// The kind word of a lower-case extension ("sh" -> "script").
std::optional<std::string_view> file_kind(std::string_view ext);
std::string speak_path(std::string_view path);
// Percent escapes decoded where they make a printable character of valid UTF-8; others stay.
std::string percent_decoded(std::string_view s);

bool is_outside_workspace(std::string_view path, std::string_view workspace);
std::string normalize_for_compare(std::string_view path);

}  // namespace mrm::conv::speakable::paths
