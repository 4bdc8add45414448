/*
 * Decides whether a narration line may be spoken now and in which wording. The gate runs the line
 * through ordered checks against the history kept in NarrationGate and returns the text to speak
 * or the reason of the first check that refused it. Lines are compared both as normalised wording
 * and as sets of content words. Speech that did not pass the gate can be recorded with
 * note_spoken, so that later lines are measured against it too.
 */
#include "mrm/conv/engine/dedup.hpp"

#include <algorithm>
#include <array>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::dedup {

namespace {

// Matched against lower-cased text, so entries must be lower case; the array size has to grow with
// the list.
constexpr std::array<std::string_view, 36> kStopWords = {
    "that", "this",  "with", "from", "into", "have",  "just",     "here",  "there", "now",   "the",  "and",
    "for",  "are",   "was",  "were", "been", "being", "then",     "still", "also",  "only",  "what", "which",
    "your", "yours", "sir",  "good", "news", "found", "checking", "doing", "going", "looks", "like", "some"};

// A time later than `now` counts as zero elapsed, so the subtraction cannot wrap or go negative.
TimeMs since(TimeMs now, TimeMs t) {
    return now > t ? now - t : 0;
}

bool word_char(char32_t cp) {
    return cp == U'\'' || types::unicode::is_alphabetic(cp) || types::unicode::is_numeric(cp);
}

template <class T>
void push_capped(std::deque<T>& q, T v, std::size_t cap) {
    q.push_back(std::move(v));
    while (q.size() > cap) q.pop_front();
}

// Only moves forward: an earlier `now` leaves the stored time alone.
void note_time(NarrationGate& g, TimeMs now) {
    if (!g.last_spoken_ms || *g.last_spoken_ms < now) g.last_spoken_ms = now;
}

}  // namespace

std::string_view suppress_name(NarrationSuppress r) noexcept {
    switch (r) {
        case NarrationSuppress::Repeat:
            return "Repeat";
        case NarrationSuppress::Burst:
            return "Burst";
        case NarrationSuppress::DuplicateLine:
            return "DuplicateLine";
        case NarrationSuppress::NearDuplicate:
            return "NearDuplicate";
        case NarrationSuppress::TooSoon:
            return "TooSoon";
        case NarrationSuppress::RateCap:
            return "RateCap";
    }
    return "?";
}

// Collapses white space and lowers case but keeps punctuation: " Running\n tests" becomes "running
// tests", while "done." and "done" stay different.
std::string normalise(std::string_view s) {
    std::string joined;
    std::size_t i = 0;
    bool in_word = false;
    while (i < s.size()) {
        const auto d = types::unicode::decode_at(s, i);
        if (types::unicode::is_white_space(d.cp)) {
            in_word = false;
        } else {
            if (!in_word && !joined.empty()) joined += ' ';
            in_word = true;
            joined.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    return types::unicode::to_lower(joined);
}

// "Now on parser. Checking the failing tests" gives {failing, tests}: the lead-in is cut at its
// full stop, "the" is too short and "checking" is a stop word.
WordSet content_words(std::string_view input) {
    const std::string lower = types::unicode::to_lower(input);
    std::string_view s = lower;
    if (s.starts_with("now on ")) {
        const auto stop = s.find('.', 7);
        if (stop != std::string_view::npos) s = s.substr(stop + 1);
    }
    WordSet out;
    // Apostrophes count as word characters, so "don't" stays whole; quotes around a word are
    // stripped here.
    auto keep = [&](std::string_view w) {
        while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
        while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
        if (types::unicode::count_chars(w) < 4) return;
        if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) return;
        out.emplace(w);
    };
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const auto d = types::unicode::decode_at(s, i);
        if (!word_char(d.cp)) {
            keep(s.substr(start, i - start));
            start = i + d.len;
        }
        i += d.len;
    }
    // The last word has no separator after it; if the text ended in one, this piece is empty and
    // dropped.
    keep(s.substr(start));
    return out;
}

// Shared words over all distinct words: sets of 2 and 3 words sharing 2 give 2 / (2 + 3 - 2),
// about 0.67. Two empty sets give 0.
float similarity(const WordSet& a, const WordSet& b) {
    std::size_t both = 0;
    for (const auto& w : a) both += b.count(w);
    const std::size_t either = a.size() + b.size() - both;
    return either == 0 ? 0.0f : static_cast<float>(both) / static_cast<float>(either);
}

// "Running tests." becomes "Running tests again."; "Trying again!" becomes "Trying again." without
// doubling the word.
std::string again_form(std::string_view s) {
    while (!s.empty() && (s.back() == '.' || s.back() == '!')) s.remove_suffix(1);
    std::string out(s);
    if (types::unicode::to_lower(out).ends_with(" again")) return out + ".";
    return out + " again.";
}

std::expected<std::string, NarrationSuppress> narration_gate(NarrationGate& g, const NarrationLine& line,
                                                             Verbosity verbosity, TimeMs now) {
    const auto& cfg = g.config;
    // 1. Repeat: counted whatever the later checks decide.
    std::uint32_t& count = g.repeat_counts[line.key];
    // A new key starts at zero: the first line goes on as written, the second is reworded or, with
    // `once`, refused, and later ones are refused.
    const std::uint32_t before = count++;
    std::string text = line.text;
    if (before == 1) {
        if (line.once) return std::unexpected(NarrationSuppress::Repeat);
        text = again_form(text);
    } else if (before >= 2) {
        return std::unexpected(NarrationSuppress::Repeat);
    }
    // 2. Burst of small edits.
    if (line.burst) {
        // Lines refused during the hold are not added to burst_times, so they do not prolong it.
        if (g.burst_until_ms && now < *g.burst_until_ms) return std::unexpected(NarrationSuppress::Burst);
        g.burst_until_ms.reset();
        g.burst_times.push_back(now);
        while (!g.burst_times.empty() && since(now, g.burst_times.front()) >= cfg.burst_window_ms)
            g.burst_times.pop_front();
        if (g.burst_times.size() >= cfg.burst_count) {
            // The line that fills the burst is replaced by the summary line, which must still pass
            // the checks below; the hold stays even if they refuse it.
            g.burst_times.clear();
            g.burst_until_ms = now + cfg.burst_hold_ms;
            text = std::string(kBurstLine);
        }
    }
    // 3. Exact wording said recently.
    std::string wording = normalise(text);
    for (const auto& r : g.recent_lines)
        if (r.wording == wording && since(now, r.at) < cfg.duplicate_window_ms)
            return std::unexpected(NarrationSuppress::DuplicateLine);
    // 4. Mostly the same content words.
    WordSet words = content_words(text);
    // Lines with few content words skip this check, since one shared word would weigh too much.
    if (words.size() >= cfg.near_min_words)
        for (const auto& set : g.recent_word_sets)
            if (similarity(words, set) >= cfg.near_threshold)
                return std::unexpected(NarrationSuppress::NearDuplicate);
    // 5. Too close to the last line given to the persona.
    if (g.last_spoken_ms && since(now, *g.last_spoken_ms) < cfg.min_gap_ms)
        return std::unexpected(NarrationSuppress::TooSoon);
    // 6. Rate cap of the verbosity.
    std::size_t cap = 0;
    // Any other verbosity leaves the cap at 0, which refuses every line that gets here.
    if (verbosity == Verbosity::Milestones) cap = cfg.cap_milestones;
    if (verbosity == Verbosity::Chatty) cap = cfg.cap_chatty;
    const auto recent = std::count_if(g.spoken_times.begin(), g.spoken_times.end(),
                                      [&](TimeMs t) { return since(now, t) < kRateWindowMs; });
    if (static_cast<std::size_t>(recent) >= cap) return std::unexpected(NarrationSuppress::RateCap);
    // 7. Accept.
    push_capped(g.recent_lines, RecentLine{std::move(wording), now}, cfg.duplicate_lines);
    // Wording and words enter the history only on acceptance, so a refused line never blocks a
    // later one through them.
    push_capped(g.recent_word_sets, std::move(words), cfg.word_sets);
    note_time(g, now);
    g.spoken_times.push_back(now);
    while (!g.spoken_times.empty() && since(now, g.spoken_times.front()) >= kRateWindowMs)
        g.spoken_times.pop_front();
    return text;
}

// Affects the near-duplicate and minimum-gap checks only; the rate cap and the exact-wording check
// do not see this text.
void note_spoken(NarrationGate& g, std::string_view text, TimeMs now) {
    push_capped(g.recent_word_sets, content_words(text), g.config.word_sets);
    note_time(g, now);
}

// Keys count as new again, but recent wordings, word sets and spoken times stay, so a line said
// just before the reset can still be refused.
void reset_turn(NarrationGate& g) {
    g.repeat_counts.clear();
    g.burst_times.clear();
    g.burst_until_ms.reset();
}

}  // namespace mrm::conv::dedup
