/*
 * Judges whether heard words are likely the program's own speech picked up again. EchoRing
 * remembers recent utterances with their words and their start and end times, filled in by
 * record_text, mark_started and mark_finished. is_echo first asks the ring whether anything was
 * audible near the heard speech, then compares the heard words with those estimated to have been
 * spoken inside a time window. The echo class selects the limits for each of these steps.
 */
#include "mrm/conv/engine/echo_filter.hpp"

#include <algorithm>
#include <array>

#include "commands/normalize.hpp"

namespace mrm::conv::echo_filter {
namespace {

// Difference that stops at 0 instead of going below it: minus(1000, 4500) is 0.
TimeMs minus(TimeMs a, TimeMs b) noexcept {
    return a > b ? a - b : 0;
}

}  // namespace

// A class beyond the table uses the last row, so class 9 reads index 3.
const EchoClassLimits& class_limits(std::uint8_t echo_class) noexcept {
    static constexpr std::array<EchoClassLimits, 4> kLimits{{
        {0.8f, 2000, 4500, 500, 2500},
        {0.6f, 2000, 4500, 500, 2500},
        {0.5f, 2000, 4600, 600, 2600},
        {0.8f, 2000, 4500, 500, 2500},
    }};
    return kLimits[std::min<std::size_t>(echo_class, kLimits.size() - 1)];
}

// Both played and heard text pass through here, so they compare in one form. Given the normalized
// words wi-fi and don't, it returns wi, fi and dont.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& w : commands::normalize_text(text)) {
        std::size_t from = 0;
        // The bound includes w.size() so a trailing hyphen ends cleanly: it yields one empty
        // piece, which is dropped, and then from passes the end.
        while (from <= w.size()) {
            std::size_t to = w.find('-', from);
            if (to == std::string::npos) to = w.size();
            std::string piece;
            for (std::size_t i = from; i < to; ++i)
                if (w[i] != '\'') piece += w[i];
            if (piece == "ok") piece = "okay";
            if (!piece.empty()) out.push_back(std::move(piece));
            from = to + 1;
        }
    }
    return out;
}

bool is_filler(std::string_view word) noexcept {
    static constexpr std::array<std::string_view, 9> kFillers{"um", "uh",  "er",  "mm", "ah",
                                                              "oh", "erm", "hmm", "mmm"};
    return std::find(kFillers.begin(), kFillers.end(), word) != kFillers.end();
}

// Fillers are dropped on the heard side only, so they don't lower the overlap. Text made up of
// fillers alone gives an empty list.
std::vector<std::string> heard_words(std::string_view text) {
    auto w = words(text);
    std::erase_if(w, [](const std::string& s) { return is_filler(s); });
    return w;
}

// Finds or creates the entry, dropping the oldest ones beyond kRingSize. An id that was dropped
// and comes back starts afresh, without words or times.
PlayedUtterance& EchoRing::entry(UttId id) {
    for (auto& e : entries)
        if (e.id == id) return e;
    entries.push_back(PlayedUtterance{id, std::nullopt, std::nullopt, {}});
    while (entries.size() > kRingSize) entries.pop_front();
    return entries.back();
}

// Appends, so an utterance may arrive in chunks. They must come in spoken order, because a word's
// position sets its estimated time.
void EchoRing::record_text(UttId id, std::string_view text) {
    auto& e = entry(id);
    for (auto& w : words(text)) e.words.push_back(std::move(w));
}

// Keeps the first start but clears the end, so a restarted utterance counts as playing: start
// 1000, finish 3000, start 3500 leaves start 1000 and no end.
void EchoRing::mark_started(UttId id, TimeMs now) {
    auto& e = entry(id);
    if (!e.started_at) e.started_at = now;
    e.ended_at.reset();
}

// Does nothing for an unknown, unstarted or already finished utterance, so a repeated call can't
// move the end.
void EchoRing::mark_finished(UttId id, TimeMs now) {
    for (auto& e : entries)
        if (e.id == id && e.started_at && !e.ended_at) e.ended_at = now;
}

bool EchoRing::recently_audible(std::optional<TimeMs> speech_start, TimeMs now,
                                std::uint8_t echo_class) const {
    const auto& lim = class_limits(echo_class);
    // With a known speech start, an utterance counts if it began by then and is still playing or
    // ended within the limit before it. If it ended after the speech start, the gap is 0 and it
    // counts.
    if (speech_start) {
        return std::any_of(entries.begin(), entries.end(), [&](const PlayedUtterance& e) {
            return e.started_at && *e.started_at <= *speech_start &&
                   (!e.ended_at || minus(*speech_start, *e.ended_at) <= lim.after_end_with_start_ms);
        });
    }
    std::optional<TimeMs> latest_end;
    for (const auto& e : entries) {
        if (e.started_at && !e.ended_at) return true;
        if (e.ended_at && (!latest_end || *e.ended_at > *latest_end)) latest_end = *e.ended_at;
    }
    // Nothing has ended yet: nothing was audible, however early the session is.
    return latest_end && minus(now, *latest_end) <= lim.after_end_ms;
}

std::set<std::string, std::less<>> EchoRing::spoken_words_since(TimeMs window_start) const {
    std::set<std::string, std::less<>> out;
    for (const auto& e : entries) {
        if (!e.started_at) continue;
        // Only a shortcut: the cap at the end time below would exclude these words anyway.
        if (e.ended_at && *e.ended_at < window_start) continue;
        for (std::size_t i = 0; i < e.words.size(); ++i) {
            // No real word times exist, so they are estimated at a fixed pace from the start. The
            // cap keeps the estimate from running past the actual end; while playing there is no
            // cap.
            TimeMs at = *e.started_at + kFirstWordMs + kWordStepMs * i;
            if (e.ended_at && at > *e.ended_at) at = *e.ended_at;
            if (at >= window_start) out.insert(e.words[i]);
        }
    }
    return out;
}

// The same test as recently_audible with a speech start, limited to one utterance.
bool EchoRing::audible_at(UttId id, TimeMs speech_start, std::uint8_t echo_class) const {
    const auto& lim = class_limits(echo_class);
    return std::any_of(entries.begin(), entries.end(), [&](const PlayedUtterance& e) {
        return e.id == id && e.started_at && *e.started_at <= speech_start &&
               (!e.ended_at || minus(speech_start, *e.ended_at) <= lim.after_end_with_start_ms);
    });
}

TimeMs window_start(std::optional<TimeMs> speech_start, TimeMs now, std::uint8_t echo_class) noexcept {
    const auto& lim = class_limits(echo_class);
    return speech_start ? minus(*speech_start, lim.before_speech_ms) : minus(now, lim.before_now_ms);
}

// Needs the heard words as one unbroken run in played, which must be in the form words returns.
// With turn the light on played, "the light" matches and "light the" doesn't.
bool is_fragment(std::string_view heard, const std::vector<std::string>& played) {
    const auto h = heard_words(heard);
    if (h.empty() || h.size() > played.size()) return false;
    return std::search(played.begin(), played.end(), h.begin(), h.end()) != played.end();
}

EchoVerdict is_echo(const EchoRing& ring, std::string_view heard, std::optional<TimeMs> speech_start,
                    TimeMs now, std::uint8_t echo_class) {
    const auto heard_list = heard_words(heard);
    const bool recent = ring.recently_audible(speech_start, now, echo_class);
    EchoVerdict v;
    // Set before the early return, so a caller can tell an untested result from one with no
    // overlap.
    v.words = heard_list.size();
    v.tested = recent;
    if (!recent || heard_list.empty()) return v;
    const auto& lim = class_limits(echo_class);
    const TimeMs window = window_start(speech_start, now, echo_class);
    const auto played = ring.spoken_words_since(window);
    std::size_t hits = 0;
    // Order is ignored and repeats count each time: yes yes no against a played yes gives 2 of 3.
    for (const auto& w : heard_list) hits += played.contains(w) ? 1 : 0;
    v.overlap = static_cast<float>(hits) / static_cast<float>(heard_list.size());
    // The small margin lets 4 of 5 words meet a threshold of 0.8 despite float rounding. Longer
    // speech is never called an echo, though its overlap is still reported.
    v.is_echo = heard_list.size() <= kMaxEchoWords && v.overlap + 0.000001f >= lim.threshold;
    return v;
}

}  // namespace mrm::conv::echo_filter
