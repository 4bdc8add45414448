#pragma once
// The narration gate: whether a progress line is spoken, in which words, or
// why it is suppressed. It remembers recent wordings and content words, when
// the persona last spoke, the rate of progress lines and bursts of small
// edits. Pure: the caller passes the time.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <mrm/types/settings/settings.hpp>
#include "mrm/conv/time.hpp"

namespace mrm::conv::dedup {

using types::settings::Verbosity;

enum class NarrationSuppress : std::uint8_t { Repeat, Burst, DuplicateLine, NearDuplicate, TooSoon, RateCap };
std::string_view suppress_name(NarrationSuppress r) noexcept;

struct NarrationLine {
    std::string key;     // what the line is about, for repeat counting
    std::string text;    // as it would be spoken
    bool once = false;   // a second occurrence in a turn is refused, not rephrased
    bool burst = false;  // takes part in burst collapsing
};

struct DedupConfig {
    TimeMs duplicate_window_ms = 25000;
    std::size_t duplicate_lines = 12;
    std::size_t word_sets = 8;
    std::size_t near_min_words = 4;
    TimeMs min_gap_ms = 4000;
    std::size_t cap_milestones = 4;
    std::size_t cap_chatty = 10;
    std::size_t burst_count = 4;
    TimeMs burst_window_ms = 8000;
    TimeMs burst_hold_ms = 20000;
    float near_threshold = 0.45f;
};

inline constexpr TimeMs kRateWindowMs = 60000;
inline constexpr std::string_view kBurstLine = "Making a batch of changes.";

using WordSet = std::set<std::string>;

struct RecentLine {
    std::string wording;  // normalised
    TimeMs at = 0;
};

struct NarrationGate {
    std::optional<TimeMs> last_spoken_ms;
    std::deque<TimeMs> spoken_times;
    std::optional<TimeMs> burst_until_ms;
    std::deque<TimeMs> burst_times;
    std::deque<RecentLine> recent_lines;
    std::deque<WordSet> recent_word_sets;
    std::map<std::string, std::uint32_t, std::less<>> repeat_counts;
    DedupConfig config;
};

// The text to speak, or why the line is suppressed.
std::expected<std::string, NarrationSuppress> narration_gate(NarrationGate& gate, const NarrationLine& line,
                                                             Verbosity verbosity, TimeMs now);
// A line spoken for another reason (a reply, an urgent line).
void note_spoken(NarrationGate& gate, std::string_view text, TimeMs now);
// A new agent turn: repeat counts and burst state start over.
void reset_turn(NarrationGate& gate);

// Word-set helpers shared with the code that compares spoken lines.
std::string normalise(std::string_view text);
WordSet content_words(std::string_view text);
float similarity(const WordSet& a, const WordSet& b);
std::string again_form(std::string_view text);

// Whether an utterance is only an acknowledgement ("uh huh", "okay", "got it").
bool is_backchannel(std::string_view text);

}  // namespace mrm::conv::dedup
