#pragma once
// The barge-in detector: from voice activity, the recogniser's start of
// speech and transcripts, playback reports and its own deadlines it decides
// when the persona's speech is paused, resumed, or stopped because the user
// really talks. A plain value owned by the engine; each operation returns the
// actions for the engine to apply in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <mrm/types/ids.hpp>

#include "mrm/conv/engine/echo_filter.hpp"
#include "mrm/conv/engine/timer_kind.hpp"

namespace mrm::conv::engine {

using types::ids::UttId;

namespace barge {
struct Pause {
    bool operator==(const Pause&) const = default;
};
struct Resume {
    bool operator==(const Resume&) const = default;
};
struct Confirm {
    UttId utt;
    bool operator==(const Confirm&) const = default;
};
}  // namespace barge

using BargeAction = std::variant<barge::Pause, barge::Resume, barge::Confirm>;
using BargeActions = std::vector<BargeAction>;
// "Pause", "Resume", "Confirm u7"; a list joined by single spaces.
std::string describe(const BargeActions& actions);

// The verdict on words heard while the persona speaks.
enum class OverlapClass : std::uint8_t { Ignore = 0, Backchannel = 1, Interrupt = 2 };

enum class BargeState : std::uint8_t {
    Playing = 0,          // a normal utterance plays
    PlayingQuestion = 1,  // the playing utterance carries a permission key
    Idle = 2,
};

struct BargeTimings {
    TimeMs pause_check_ms = 600;     // a legacy candidate must still sound by then
    TimeMs give_up_ms = 1200;        // and be confirmed by a word by then
    TimeMs question_grace_ms = 300;  // a backchannel right after a question starts is no answer
    TimeMs echo_window_ms = 2000;    // played words this long before the reference are removed
};

struct BargeInDetector {
    bool enabled = true;
    std::uint32_t min_words = 2;  // 0: legacy mode (pause on sound, confirm by a word)
    std::uint8_t audio_class = 1;
    BargeState state = BargeState::Idle;
    UttId utt;
    TimeMs playback_started_ms = 0;
    std::optional<TimeMs> finished_at_ms;
    bool speech_started = false;
    TimeMs speech_started_ms = 0;
    bool candidate = false;
    UttId candidate_utt;
    TimeMs candidate_start_ms = 0;
    TimeMs pause_check_ms = 0;
    TimeMs give_up_ms = 0;
    bool voice_active = false;
    bool sustained = false;
    BargeTimings timings{};

    bool legacy() const noexcept { return min_words == 0; }
    // The voice probability that opens a legacy candidate in the present class; none in class 2.
    std::optional<float> onset_threshold() const noexcept;

    BargeActions set_class(std::uint8_t cls);
    // New settings: an open candidate closes when barge-in is now off or the
    // class is 2; the speech-start mark is cleared.
    BargeActions configure(bool enabled_now, std::uint32_t min_words_now);
    BargeActions on_voice(float probability, TimeMs at_ms, TimeMs now_ms);
    BargeActions on_voice_end(TimeMs now_ms);
    BargeActions on_speech_start(TimeMs at_ms, TimeMs now_ms);
    BargeActions on_words(std::string_view text, const echo_filter::EchoRing& echo, TimeMs now_ms);
    BargeActions on_playback_started(UttId id, bool is_question, TimeMs now_ms);
    BargeActions on_playback_finished(UttId id, TimeMs now_ms);
    BargeActions on_timer(TimeMs now_ms);
    // The push-to-talk key went down while something plays: the playing
    // utterance is interrupted at once. Empty while idle.
    BargeActions interrupt();
    // (timer kind, due time) pairs at which on_timer must run.
    std::vector<std::pair<TimerKind, TimeMs>> deadlines() const;

    OverlapClass classify(std::string_view text, const echo_filter::EchoRing& echo, TimeMs now_ms) const;

  private:
    void start_candidate(TimeMs at_ms, TimeMs now_ms, BargeActions& out);
    void release(BargeActions& out);
    void confirm(UttId id, BargeActions& out);
};

}  // namespace mrm::conv::engine
