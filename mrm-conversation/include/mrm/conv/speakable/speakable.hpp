#pragma once
// Turns agent text written for a screen (Markdown, links, URLs, code spans,
// identifiers, paths, versions, units, emoji) into plain speakable sentences.
#include <cstddef>
#include <string>
#include <string_view>

#include "mrm/conv/speakable/lexicon.hpp"

namespace mrm::conv::speakable {

// The transform: single spaces between words, no white space, comma,
// semicolon or colon at either end. Total: every input gives a text, and a
// malformed UTF-8 byte is read as U+FFFD.
std::string to_speakable(std::string_view text, const Lexicon& lexicon);
// The same with the process-wide default lexicon.
std::string to_speakable_default(std::string_view text);
// The lexicon of the 20 default respellings, built once on first use.
const Lexicon& default_lexicon();
// The spoken name of a URL: its host, "localhost port N" or "a link".
std::string speak_url(std::string_view url);
// The final tidying of spaces and punctuation.
std::string tidy(std::string_view text);

// Clipping and sentence ends.

// At most max bytes (at least "." when max is 0 or 1), cut at a natural
// break and closed with a full stop; never inside a character.
std::string clip_to_length(std::string_view text, std::size_t max);
// The text ended by sentence punctuation, or empty.
std::string ensure_full_stop(std::string_view text);
// At most max characters, else cut at a space and ended with "…".
std::string truncate_chars(std::string_view text, std::size_t max);
// True when a reply only says there is nothing to say ("None.", "(skip)").
bool is_silence_marker(std::string_view text);

}  // namespace mrm::conv::speakable
