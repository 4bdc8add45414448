#pragma once
// Imperative titles ("Run tests") in the progressive ("Running tests").
#include <string>
#include <string_view>

namespace mrm::conv::templates {

// Empty for a blank title; unchanged when the title does not start with a verb.
std::string progressive_phrase(std::string_view title);
std::string progressive_verb(std::string_view word);
std::string strip_hyphens(std::string_view text);
bool is_vowel(char32_t c) noexcept;  // a, e, i, o, u in lower case only

}  // namespace mrm::conv::templates
