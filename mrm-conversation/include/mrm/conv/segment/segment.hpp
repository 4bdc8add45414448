#pragma once
// Where a spoken sentence ends, and cutting complete sentences off a buffer
// that may still grow.
#include <cstddef>
#include <cstdint>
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

// Where the search for the end of the buffer's first sentence stopped, so
// that text appended later is read once instead of the whole buffer again.
struct SentenceScan {
    enum class Phase : std::uint8_t { Idle, Closers, Spaces };
    std::size_t i = 0;           // the next character to read
    std::size_t word_start = 0;  // the word before a full stop
    std::size_t core_end = 0;
    std::size_t cached_e = 0;   // end of the closer run of the terminators before it
    std::size_t cached_n = 0;   // the first character after the white space past cached_e
    Phase phase = Phase::Idle;  // reading ahead of the terminator at i
    std::size_t ahead = 0;      // how far that reading got
};

// Cuts every complete sentence off the front of buffer and returns them
// trimmed, empty ones dropped. With flush the unfinished rest is returned as
// the last sentence and the buffer emptied; without it the rest stays,
// leading white space included. With resume the search for the first end
// continues where the last call left it; the buffer must only have grown.
std::vector<std::string> split_sentences(std::string& buffer, bool flush, SentenceScan* resume = nullptr);

}  // namespace mrm::conv::segment

namespace mrm::conv::floor {

// Every sentence of a finished text, in order, the unfinished tail last.
std::vector<std::string> sentences(std::string_view text);

}  // namespace mrm::conv::floor
