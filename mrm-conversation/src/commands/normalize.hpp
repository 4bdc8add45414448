#pragma once
// Word-level normalisation of what the user said, shared by the voice
// commands, the echo filter and the permission answer grammar.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::commands {

// Lower-cased words; curly quotes, backtick, acute accent and U+02BC become an
// apostrophe, U+2010/U+2011 a hyphen. Words are runs of letters, digits,
// apostrophes and hyphens.
std::vector<std::string> normalize_text(std::string_view text);

struct StrippedUtterance {
    std::string text;                // remaining words joined with single blanks
    std::vector<std::string> words;  // remaining words
    bool addressed = false;          // the persona's name was removed
    bool operator==(const StrippedUtterance&) const = default;
};

// Whether the words, in order, can be cut into consecutive pieces that each
// equal one phrase word for word (phrases split at white space, repeating
// freely; phrases without words are ignored). False for no words.
bool is_phrase_sequence(std::span<const std::string> words, std::span<const std::string_view> phrases);

// Normalises, then removes wake words, one filler per pass and trailing
// politeness until nothing changes.
StrippedUtterance strip_politeness(std::string_view text);

}  // namespace mrm::conv::commands
