#pragma once
// A shell command line as a few spoken words ("run the tests").
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::shell {

// Lower-case phrase completing "... wants to {}"; "run a command" when
// nothing is recognised.
std::string phrase_command(std::string_view command);

// "delete {}" for the words of a delete command.
std::string delete_phrase(const std::vector<std::string>& words);

}  // namespace mrm::conv::shell

namespace mrm::conv::text {

// Whole-word containment: " text " contains " phrase ". Case-sensitive;
// false for an empty phrase.
bool contains_phrase(std::string_view text, std::string_view phrase);

}  // namespace mrm::conv::text
