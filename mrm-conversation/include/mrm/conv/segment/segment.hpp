#pragma once
// Where a spoken sentence ends, and cutting complete sentences off a buffer
// that may still grow.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::segment {

// Byte index just past the first complete sentence of text, or nullopt when
// no end can be decided yet. `final` says no more text will be appended.
// Decimal points, dotted names, abbreviations, initials and a full stop
// followed by a lower-case word do not end a sentence; a blank line does.
std::optional<std::size_t> next_sentence_end(std::string_view text, bool final);

// Cuts every complete sentence off the front of buffer and returns them
// trimmed, empty ones dropped. With flush the unfinished rest is returned as
// the last sentence and the buffer emptied; without it the rest stays,
// leading white space included.
std::vector<std::string> split_sentences(std::string& buffer, bool flush);

}  // namespace mrm::conv::segment

namespace mrm::conv::floor {

// Every sentence of a finished text, in order, the unfinished tail last.
std::vector<std::string> sentences(std::string_view text);

}  // namespace mrm::conv::floor
