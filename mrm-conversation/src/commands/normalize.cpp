/*
 * Turns spoken text into lower-case words and reduces them to the bare request. strip_politeness
 * runs normalize_text once, then peels the persona's name, fillers and polite endings off the
 * words, noting in addressed whether the name was there. is_phrase_sequence tests such words
 * against a phrase list. It compares exactly, so phrases must be written the way normalize_text
 * gives words, in lower case with straight apostrophes. No state is kept between calls.
 */
#include "commands/normalize.hpp"

#include <array>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::commands {
namespace {

constexpr std::string_view kPersona = "wisp";

// Apostrophes and hyphens hold a word together, so "don't" and "hands-free" are one word each.
bool is_word_char(char32_t c) {
    return c == U'\'' || c == U'-' || types::unicode::is_alphabetic(c) || types::unicode::is_numeric(c);
}

template <std::size_t N>
bool one_of(const std::string& w, const std::array<std::string_view, N>& set) {
    for (auto s : set)
        if (w == s) return true;
    return false;
}

}  // namespace

std::vector<std::string> normalize_text(std::string_view text) {
    std::string mapped;
    mapped.reserve(text.size());
    for (const auto& c : types::unicode::decode(text)) {
        switch (c.cp) {
            case 0x2018:
            case 0x2019:
            case 0x0060:
            case 0x00B4:
            case 0x02BC:
                mapped += '\'';
                break;
            case 0x2010:
            case 0x2011:
                mapped += '-';
                break;
            default:
                types::unicode::append_utf8(mapped, c.cp);
        }
    }
    // Lower-casing can change how many bytes a character takes, so the result is decoded afresh
    // and the offsets below index lower, not text.
    const std::string lower = types::unicode::to_lower(mapped);
    std::vector<std::string> words;
    std::string cur;
    for (const auto& c : types::unicode::decode(lower)) {
        if (is_word_char(c.cp)) {
            cur.append(lower, c.begin, c.end - c.begin);
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

bool is_phrase_sequence(std::span<const std::string> words, std::span<const std::string_view> phrases) {
    if (words.empty()) return false;
    std::vector<std::vector<std::string_view>> split;
    split.reserve(phrases.size());
    for (auto p : phrases) {
        auto w = types::unicode::split_white_space(p);
        // A phrase without words would cover nothing, so dropping it means each match moves at
        // least one word ahead.
        if (!w.empty()) split.push_back(std::move(w));
    }
    // reachable[i]: the first i words are covered.
    std::vector<bool> reachable(words.size() + 1, false);
    reachable[0] = true;
    // One forward pass is enough, as a match at i only marks later positions. Trying all phrases
    // matters: for "cancel that", "cancel" marks 1, a dead end, while "cancel that" marks 2, the
    // end.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!reachable[i]) continue;
        for (const auto& p : split) {
            if (i + p.size() > words.size()) continue;
            bool match = true;
            for (std::size_t k = 0; k < p.size() && match; ++k) match = words[i + k] == p[k];
            if (match) reachable[i + p.size()] = true;
        }
    }
    return reachable[words.size()];
}

StrippedUtterance strip_politeness(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kGreetings{"hey", "hi", "ok", "okay"};
    static constexpr std::array<std::string_view, 12> kFillers{
        "um", "uh", "er", "oh", "so", "ok", "erm", "hmm", "hey", "well", "okay", "alright"};
    struct Tail {
        std::array<std::string_view, 2> words;
        std::size_t n;
    };
    // "right now" has to stand before "now", or "stop right now" would be cut to "stop right".
    static constexpr std::array<Tail, 7> kTails{{{{"thank", "you"}, 2},
                                                 {{"for", "me"}, 2},
                                                 {{"right", "now"}, 2},
                                                 {{"please", ""}, 1},
                                                 {{"thanks", ""}, 1},
                                                 {{"now", ""}, 1},
                                                 {{"then", ""}, 1}}};
    StrippedUtterance r;
    auto& w = r.words;
    w = normalize_text(text);
    // Every change removes a word, so the loop ends. One removal can uncover another: "um hey wisp
    // stop please" loses "um" and "please" in the first pass, and only then does "hey wisp" stand
    // in front to be removed in the second.
    for (bool changed = true; changed;) {
        changed = false;
        // 1. leading name, with a greeting before it
        if (w.size() >= 2 && w[1] == kPersona && one_of(w[0], kGreetings)) {
            w.erase(w.begin(), w.begin() + 2);
            r.addressed = changed = true;
        } else if (!w.empty() && w[0] == kPersona) {
            w.erase(w.begin());
            r.addressed = changed = true;
        }
        // 2. trailing name, with a "hey" right before it
        if (!w.empty() && w.back() == kPersona) {
            w.pop_back();
            r.addressed = changed = true;
            if (!w.empty() && w.back() == "hey") w.pop_back();
        }
        // 3. one leading filler while more than one word remains
        if (w.size() > 1 && one_of(w[0], kFillers)) {
            w.erase(w.begin());
            changed = true;
        }
        // 4. the first trailing politeness phrase that leaves a word behind
        for (const auto& t : kTails) {
            if (w.size() <= t.n) continue;
            bool match = true;
            for (std::size_t i = 0; i < t.n; ++i)
                if (w[w.size() - t.n + i] != t.words[i]) match = false;
            if (!match) continue;
            // The size check above guarantees a word before "now". "not now" is kept whole because
            // "not" alone would lose the meaning.
            if (t.n == 1 && t.words[0] == "now" && w[w.size() - 2] == "not") continue;
            w.resize(w.size() - t.n);
            changed = true;
            break;
        }
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i) r.text += ' ';
        r.text += w[i];
    }
    return r;
}

}  // namespace mrm::conv::commands
