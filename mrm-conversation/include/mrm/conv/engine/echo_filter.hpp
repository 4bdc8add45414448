#pragma once
// The echo record: the words of the last few utterances the persona played,
// with their playback times, and the test whether a heard transcript is
// mostly the persona's own voice picked up by the microphone. A plain value:
// every operation takes the time it needs.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/types/ids.hpp>
#include "mrm/conv/time.hpp"

namespace mrm::conv::echo_filter {

using types::ids::UttId;

struct PlayedUtterance {
    UttId id;
    std::optional<TimeMs> started_at;  // first playback start
    std::optional<TimeMs> ended_at;    // finished or cut
    std::vector<std::string> words;
};

struct EchoVerdict {
    std::uint64_t words = 0;  // heard words, fillers left out
    float overlap = 0;        // share of heard words that were played recently
    bool is_echo = false;
    bool tested = false;  // something was audible recently
    bool operator==(const EchoVerdict&) const = default;
};

// The windows and threshold of one echo class (the audio route, 0..3).
struct EchoClassLimits {
    float threshold;
    TimeMs before_speech_ms;  // window start before the heard speech began
    TimeMs before_now_ms;     // window start before now, without a speech start
    TimeMs after_end_with_start_ms;
    TimeMs after_end_ms;
};
const EchoClassLimits& class_limits(std::uint8_t echo_class) noexcept;

inline constexpr std::size_t kRingSize = 8;
inline constexpr std::size_t kMaxEchoWords = 6;  // longer transcripts are never echoes
// Estimated speaking pace of a played utterance: its first word this long
// after playback starts, then one word per step.
inline constexpr TimeMs kFirstWordMs = 1000;
inline constexpr TimeMs kWordStepMs = 650;

struct EchoRing {
    std::deque<PlayedUtterance> entries;  // oldest first, at most kRingSize

    // The entry of `id`, appended when missing (pushing out the oldest).
    PlayedUtterance& entry(UttId id);
    // Text sent to synthesis for `id`: its words join the entry's.
    void record_text(UttId id, std::string_view text);
    // Playback of `id` started: the first start is kept, an end mark cleared.
    void mark_started(UttId id, TimeMs now);
    // Playback of `id` finished, was cut or failed; unknown, unstarted or
    // already ended entries are left alone.
    void mark_finished(UttId id, TimeMs now);

    bool recently_audible(std::optional<TimeMs> speech_start, TimeMs now, std::uint8_t echo_class) const;
    // Words estimated to have been spoken at or after `window_start`.
    std::set<std::string, std::less<>> spoken_words_since(TimeMs window_start) const;
    // Whether `id` could still be heard by speech that began at `speech_start`:
    // it had started by then and had not ended longer ago than the class allows.
    bool audible_at(UttId id, TimeMs speech_start, std::uint8_t echo_class) const;
};

// The words of an utterance as the echo test, the barge-in classifier and the
// yes/no answers compare them: normalised words cut at hyphens, without
// apostrophes, "ok" spelled "okay".
std::vector<std::string> words(std::string_view text);
// words() without the fillers um, uh, er, mm, ah, oh, erm, hmm, mmm.
std::vector<std::string> heard_words(std::string_view text);
bool is_filler(std::string_view word) noexcept;

// Where the echo test's window starts: before the heard speech began, else before now.
TimeMs window_start(std::optional<TimeMs> speech_start, TimeMs now, std::uint8_t echo_class) noexcept;

// Whether the heard words (fillers aside) are nothing but one unbroken run of
// `played`, as a microphone picks up the persona's words. No heard words is no
// fragment.
bool is_fragment(std::string_view heard, const std::vector<std::string>& played);

EchoVerdict is_echo(const EchoRing& ring, std::string_view heard, std::optional<TimeMs> speech_start,
                    TimeMs now, std::uint8_t echo_class);

}  // namespace mrm::conv::echo_filter
