#pragma once
// A short spoken summary of an agent reply that carried no say line, built
// deterministically from its Markdown, and the lines spoken while the agent
// works for long without a word.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/conv/speakable/lexicon.hpp"

namespace mrm::conv::floor {

// Lengths in bytes: at most `max_sentences` lead sentences within `max_chars`,
// and with a trailing question within `hard_cap`.
struct FloorLimits {
    std::uint32_t max_sentences = 0;
    std::uint32_t max_chars = 0;
    std::uint32_t hard_cap = 0;
};
inline constexpr FloorLimits kTaskLimits{6, 800, 900};         // the prompt asked for work
inline constexpr FloorLimits kChatLimits{15, 2000, 2200};      // a question or a discussion
inline constexpr FloorLimits kRepeatLimits{2, 240, 330};       // "repeat" with nothing to replay
inline constexpr FloorLimits kReadFullLimits{12, 1500, 1600};  // "read it all"

struct FloorSummary {
    std::string text;                    // the sentences joined, or the fallback line
    std::vector<std::string> sentences;  // empty when the fallback is used
    std::uint32_t tables = 0;
    bool had_code = false;
    bool fallback = false;
};

FloorSummary summarize(std::string_view markdown, const FloorLimits& limits,
                       const speakable::Lexicon& lexicon);

// One of the still-working lines; counts the call in `counter`.
std::string still_working_line(std::uint32_t& counter, std::string_view turn_id);

// Lower-cased words of letters, digits and apostrophes, one space around each.
std::string phrase_text(std::string_view text);
// Whole-word match of any phrase in phrase_text(text).
bool mentions_any(std::string_view text, std::span<const std::string_view> phrases);
// Something besides white space, and at least half of it letters.
bool mostly_letters(std::string_view text);

}  // namespace mrm::conv::floor
