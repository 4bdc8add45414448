/*
 * Decides whether sound or words heard during playback should pause, resume or cut the persona's
 * speech. In legacy mode a voice onset opens a candidate and pauses at once; words then confirm
 * it, or silence, a backchannel or a deadline releases it. Outside legacy mode an onset only
 * records when speech began, and the words decide. The methods change the detector's fields and
 * return actions for the caller to carry out. No timer is armed here: deadlines() lists the times
 * at which on_timer has work.
 */
#include "mrm/conv/engine/barge_in.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/normalize.hpp"
#include "mrm/conv/engine/dedup.hpp"

namespace mrm::conv::engine {
namespace {

constexpr std::array<std::string_view, 18> kBackchannels{"uh huh", "mm hmm", "mhm",  "mm",     "hmm",  "yeah",
                                                         "yep",    "right",  "okay", "got it", "sure", "cool",
                                                         "nice",   "i see",  "uh",   "um",     "oh",   "ah"};

// classify compares these with one word at a time, so an entry of two words would not match.
constexpr std::array<std::string_view, 9> kStopWords{"stop",  "wait",  "hold",   "hush",  "pause",
                                                     "quiet", "shush", "enough", "cancel"};

// Shared by classify and dedup::is_backchannel, so both use the same phrase list.
bool is_backchannel_words(const std::vector<std::string>& words) {
    return commands::is_phrase_sequence(words, kBackchannels);
}

bool only_fillers(const std::vector<std::string>& words) {
    // An empty list counts as only fillers, since all_of is true on no elements.
    return std::all_of(words.begin(), words.end(),
                       [](const std::string& w) { return echo_filter::is_filler(w); });
}

// Voice probability that opens a legacy candidate; none in class 2.
std::optional<float> voice_threshold(std::uint8_t cls) {
    switch (cls) {
        case 0:
            return 0.7f;
        case 1:
            return 0.85f;
        case 2:
            return std::nullopt;
        default:
            // Classes from 3 up open a candidate most easily, at 0.5.
            return 0.5f;
    }
}

TimeMs quiet_tail_ms(std::uint8_t cls) {
    static constexpr std::array<TimeMs, 4> kTail{250, 400, 600, 100};
    // Classes above 3 share the last entry: class 7 is clamped to index 3 and waits 100 ms.
    return kTail[std::min<std::size_t>(cls, kTail.size() - 1)];
}

// Stops at zero, so a window reaching back before time 0 does not wrap or go negative: minus(300,
// 500) is 0.
TimeMs minus(TimeMs a, TimeMs b) noexcept {
    return a > b ? a - b : 0;
}

}  // namespace

// A confirm of utterance 7 that also resumes reads "Confirm u7 Resume"; an empty list gives an
// empty string.
std::string describe(const BargeActions& actions) {
    std::string out;
    for (const auto& a : actions) {
        if (!out.empty()) out += ' ';
        if (std::holds_alternative<barge::Pause>(a))
            out += "Pause";
        else if (std::holds_alternative<barge::Resume>(a))
            out += "Resume";
        else
            out += fmt::format("Confirm u{}", std::get<barge::Confirm>(a).utt.value);
    }
    return out;
}

// Depends on the audio class alone; whether barge-in is enabled is not considered.
std::optional<float> BargeInDetector::onset_threshold() const noexcept {
    return voice_threshold(audio_class);
}

void BargeInDetector::start_candidate(TimeMs at_ms, TimeMs now_ms, BargeActions& out) {
    candidate = true;
    sustained = false;
    voice_active = true;
    // Remembered apart from utt, because another utterance may start playing before the words
    // arrive.
    candidate_utt = utt;
    // An onset stamped later than now is pulled back to now. Both deadlines count from this start,
    // not from the call: an onset at 1000 reported at 1040 counts from 1000.
    candidate_start_ms = std::min(now_ms, at_ms);
    pause_check_ms = candidate_start_ms + timings.pause_check_ms;
    give_up_ms = candidate_start_ms + timings.give_up_ms;
    out.push_back(barge::Pause{});
}

void BargeInDetector::release(BargeActions& out) {
    candidate = false;
    out.push_back(barge::Resume{});
}

void BargeInDetector::confirm(UttId id, BargeActions& out) {
    // Read before the flag is cleared, because it decides on the Resume below. Without legacy mode
    // and without a candidate nothing was paused here, so Confirm goes out alone.
    const bool had_candidate = candidate;
    candidate = false;
    speech_started = false;
    out.push_back(barge::Confirm{id});
    if (legacy() || had_candidate) out.push_back(barge::Resume{});
}

BargeActions BargeInDetector::set_class(std::uint8_t cls) {
    BargeActions out;
    audio_class = cls;
    if ((cls == 2 || !enabled) && candidate) release(out);
    return out;
}

BargeActions BargeInDetector::configure(bool enabled_now, std::uint32_t min_words_now) {
    BargeActions out;
    // Tested against the old setting and again against the new one. release clears the flag, so at
    // most one Resume comes out.
    if ((audio_class == 2 || !enabled) && candidate) release(out);
    enabled = enabled_now;
    if ((audio_class == 2 || !enabled) && candidate) release(out);
    min_words = min_words_now;
    speech_started = false;
    return out;
}

BargeActions BargeInDetector::on_voice(float probability, TimeMs at_ms, TimeMs now_ms) {
    BargeActions out;
    if (state == BargeState::Idle) return out;
    if (!legacy()) {
        // Only the first onset is kept, so later voice frames do not move the time that classify
        // measures echo from. The probability plays no part in this mode.
        if (enabled && audio_class != 2 && !speech_started) {
            speech_started = true;
            speech_started_ms = std::min(now_ms, at_ms);
        }
        return out;
    }
    const auto threshold = voice_threshold(audio_class);
    if (enabled && threshold && probability >= *threshold) {
        if (candidate)
            voice_active = true;
        else
            start_candidate(at_ms, now_ms, out);
    } else if (!candidate) {
        // Repeated for every frame that opens nothing while no candidate is open, so the receiver
        // must accept a Resume when nothing is paused. A weak frame during a candidate changes
        // nothing.
        out.push_back(barge::Resume{});
    }
    return out;
}

BargeActions BargeInDetector::on_voice_end(TimeMs now_ms) {
    BargeActions out;
    if (!candidate) return out;
    voice_active = false;
    // Before the pause check the candidate stays open, so that words can still confirm it;
    // on_timer then releases it. After the check, the end of the voice releases it at once.
    if (sustained || now_ms >= pause_check_ms) release(out);
    return out;
}

BargeActions BargeInDetector::on_speech_start(TimeMs at_ms, TimeMs now_ms) {
    BargeActions out;
    if (state == BargeState::Idle || !enabled || audio_class == 2) return out;
    if (!legacy()) {
        if (!speech_started) {
            speech_started = true;
            speech_started_ms = std::min(now_ms, at_ms);
        }
    } else if (candidate) {
        voice_active = true;
    } else {
        start_candidate(at_ms, now_ms, out);
    }
    return out;
}

OverlapClass BargeInDetector::classify(std::string_view text, const echo_filter::EchoRing& echo,
                                       TimeMs now_ms) const {
    // Echo is judged from when the user began to speak, not from when the text arrived. With no
    // known onset, now has to serve.
    TimeMs reference = now_ms;
    if (candidate)
        reference = candidate_start_ms;
    else if (legacy() || state == BargeState::Idle)
        return OverlapClass::Ignore;
    else if (speech_started)
        reference = speech_started_ms;

    auto words = echo_filter::words(text);
    if (words.empty() || only_fillers(words)) return OverlapClass::Ignore;
    // In these classes played words are taken out one by one, so the user's own words survive when
    // mixed with echo. In the others the whole text is either echo or not.
    if (audio_class == 1 || audio_class == 2) {
        const auto played = echo.spoken_words_since(minus(reference, timings.echo_window_ms));
        std::erase_if(words, [&](const std::string& w) { return played.contains(w); });
    } else if (echo_filter::is_echo(echo, text, reference, now_ms, audio_class).is_echo) {
        return OverlapClass::Ignore;
    }
    // Checked again because removing the echo may have left nothing but fillers.
    if (words.empty() || only_fillers(words)) return OverlapClass::Ignore;
    if (is_backchannel_words(words)) return OverlapClass::Backchannel;
    if (legacy()) return OverlapClass::Interrupt;
    // One stop word is enough, whatever min_words says. It is searched for after the echo removal,
    // so a "stop" the persona has just said does not count in class 1.
    for (const auto& w : words)
        if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end())
            return OverlapClass::Interrupt;
    const auto real = std::count_if(words.begin(), words.end(),
                                    [](const std::string& w) { return !echo_filter::is_filler(w); });
    // With min_words at 3, two words that are not fillers are ignored and three interrupt.
    return static_cast<std::uint32_t>(real) >= min_words ? OverlapClass::Interrupt : OverlapClass::Ignore;
}

BargeActions BargeInDetector::on_words(std::string_view text, const echo_filter::EchoRing& echo,
                                       TimeMs now_ms) {
    BargeActions out;
    // Words alone never stop the persona when barge-in is off or the route
    // plays straight into the microphone.
    if (!enabled || audio_class == 2) return out;
    // An open candidate names the utterance it paused: if it opened on u4 and u5 is playing by
    // now, u4 is confirmed.
    const UttId target = candidate ? candidate_utt : utt;
    switch (classify(text, echo, now_ms)) {
        case OverlapClass::Interrupt:
            confirm(target, out);
            break;
        case OverlapClass::Backchannel:
            // During a permission question a "yeah" is an answer, not a murmur,
            // once the question has had time to be heard.
            if (state == BargeState::PlayingQuestion &&
                minus(now_ms, playback_started_ms) >= timings.question_grace_ms)
                confirm(target, out);
            else if (candidate)
                release(out);
            break;
        case OverlapClass::Ignore:
            // An open candidate stays open here, so later words may still confirm it before a
            // deadline releases it.
            break;
    }
    return out;
}

BargeActions BargeInDetector::on_playback_started(UttId id, bool is_question, TimeMs now_ms) {
    playback_started_ms = now_ms;
    utt = id;
    state = is_question ? BargeState::PlayingQuestion : BargeState::Playing;
    // An onset from before this utterance must not date words spoken over it. An open candidate is
    // kept.
    speech_started = false;
    return {};
}

BargeActions BargeInDetector::on_playback_finished(UttId id, TimeMs now_ms) {
    BargeActions out;
    // A late finish for an earlier utterance is dropped, so it cannot mark the one now playing as
    // idle.
    if (state == BargeState::Idle || id != utt) return out;
    state = BargeState::Idle;
    speech_started = false;
    finished_at_ms = now_ms;
    if (candidate && candidate_utt == id) release(out);
    return out;
}

BargeActions BargeInDetector::on_timer(TimeMs now_ms) {
    BargeActions out;
    if (!candidate) return out;
    // Tested first, so the give-up time ends the pause even while the voice goes on.
    if (now_ms >= give_up_ms)
        release(out);
    else if (now_ms >= pause_check_ms && !voice_active)
        release(out);
    else if (now_ms >= pause_check_ms)
        sustained = true;
    return out;
}

BargeActions BargeInDetector::interrupt() {
    BargeActions out;
    if (state == BargeState::Idle) return out;
    // Skips classify, the enabled flag and the audio class, and names the current utterance, not
    // the candidate's.
    confirm(utt, out);
    return out;
}

std::vector<std::pair<TimerKind, TimeMs>> BargeInDetector::deadlines() const {
    std::vector<std::pair<TimerKind, TimeMs>> out;
    if (candidate) {
        if (!sustained) out.emplace_back(TimerKind::BargePauseCheck, pause_check_ms);
        out.emplace_back(TimerKind::BargeGiveUp, give_up_ms);
    }
    if (state == BargeState::Idle && finished_at_ms)
        out.emplace_back(TimerKind::BargeQuietTail, *finished_at_ms + quiet_tail_ms(audio_class));
    return out;
}

}  // namespace mrm::conv::engine

namespace mrm::conv::dedup {

bool is_backchannel(std::string_view text) {
    // Takes the text as heard, with no echo removed, so it can differ from what classify decides.
    return engine::is_backchannel_words(echo_filter::words(text));
}

}  // namespace mrm::conv::dedup
