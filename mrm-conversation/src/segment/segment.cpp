#include "mrm/conv/segment/segment.hpp"

#include <array>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::segment {
namespace {

using types::unicode::decode_at;

bool is_terminator(char32_t c) {
    return c == '.' || c == '!' || c == '?' || c == 0x2026;
}

bool is_closer(char32_t c) {
    switch (c) {
        case '.':
        case '!':
        case '?':
        case '"':
        case '\'':
        case ')':
        case ']':
        case 0x2026:
        case 0x2019:
        case 0x201D:
            return true;
        default:
            return false;
    }
}

constexpr std::array<std::string_view, 17> kAbbreviations = {"eg",  "ie",  "vs",  "mr",   "ms",    "dr",
                                                             "st",  "cf",  "al",  "e.g",  "i.e",   "mrs",
                                                             "fig", "min", "max", "incl", "approx"};

bool is_abbreviation(std::string_view word) {
    // Lower-casing never shortens a text, so a word of more than six characters
    // cannot become one of the abbreviations.
    if (word.empty() || word.size() > 24 || types::unicode::count_chars(word) > 6) return false;
    const std::string lower = types::unicode::to_lower(word);
    for (auto a : kAbbreviations)
        if (a == lower) return true;
    return false;
}

}  // namespace

namespace {

// A character whose bytes are not all there yet: a lead byte followed only by
// continuation bytes, fewer than it announces, up to the end of the text.
bool cut_at(std::string_view t, std::size_t i) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0xC2 || b > 0xF4) return false;
    const std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    if (i + need < t.size()) return false;
    for (std::size_t k = i + 1; k < t.size(); ++k)
        if ((static_cast<unsigned char>(t[k]) & 0xC0) != 0x80) return false;
    return true;
}

std::optional<std::size_t> scan_end(std::string_view t, bool final, SentenceScan& s) {
    const std::size_t n = t.size();
    // The word before a full stop is the run of letters, digits and full stops
    // ending right before it; tracked while scanning so that long dotted runs
    // stay linear. core_end is the end of its last letter or digit.
    // A run of closers is shared by every terminator inside it: remember where
    // it ends (cached_e) and where the next non-space character is (cached_n).
    // Where the text so far cannot decide (it ends inside such a run, on a line
    // feed or inside a character), the scan stops and later resumes there.
    while (s.i < n) {
        const std::size_t i = s.i;
        if (!final && cut_at(t, i)) return std::nullopt;
        const auto d = decode_at(t, i);
        const char32_t cp = d.cp;
        if (cp == '\n') {
            if (i + 1 < n) {
                if (t[i + 1] == '\n') return i + 1;
            } else if (!final) {
                return std::nullopt;
            }
        }
        if (is_terminator(cp)) {
            if (s.phase == SentenceScan::Phase::Idle && i >= s.cached_e) {
                s.phase = SentenceScan::Phase::Closers;
                s.ahead = i;
            }
            if (s.phase == SentenceScan::Phase::Closers) {
                while (s.ahead < n) {
                    if (!final && cut_at(t, s.ahead)) return std::nullopt;
                    const auto c = decode_at(t, s.ahead);
                    if (!is_closer(c.cp)) break;
                    s.ahead += c.len;
                }
                if (s.ahead == n) {
                    if (!final) return std::nullopt;
                    s.phase = SentenceScan::Phase::Idle;
                    return n;
                }
                s.cached_e = s.ahead;
                if (types::unicode::is_white_space(decode_at(t, s.ahead).cp)) {
                    s.phase = SentenceScan::Phase::Spaces;
                } else {
                    s.cached_n = s.ahead;
                    s.phase = SentenceScan::Phase::Idle;
                }
            }
            if (s.phase == SentenceScan::Phase::Spaces) {
                while (s.ahead < n) {
                    const auto c = decode_at(t, s.ahead);
                    if (!types::unicode::is_white_space(c.cp)) break;
                    s.ahead += c.len;
                }
                if (s.ahead == n) {
                    if (!final) return std::nullopt;
                    s.phase = SentenceScan::Phase::Idle;
                    return s.cached_e;
                }
                s.cached_n = s.ahead;
                s.phase = SentenceScan::Phase::Idle;
            }
            const std::size_t e = s.cached_e;
            const std::size_t next = s.cached_n;
            if (next != e) {  // white space follows the run
                if (cp != '.') return e;
                bool guard = types::unicode::is_lowercase(decode_at(t, next).cp);
                if (!guard && s.word_start < i) {
                    const std::string_view word = t.substr(s.word_start, i - s.word_start);
                    const auto first = decode_at(word, 0);
                    if (first.len == word.size() && types::unicode::is_uppercase(first.cp))
                        guard = true;  // an initial
                    if (!guard && s.core_end > s.word_start)
                        guard = is_abbreviation(t.substr(s.word_start, s.core_end - s.word_start));
                }
                if (!guard) return e;
            }
        }
        if (cp == '.') {
            // stays in the word; core_end unchanged
        } else if (types::unicode::is_alphanumeric(cp)) {
            s.core_end = i + d.len;
        } else {
            s.word_start = s.core_end = i + d.len;
        }
        s.i = i + d.len;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> next_sentence_end(std::string_view t, bool final) {
    SentenceScan scan;
    return scan_end(t, final, scan);
}

std::vector<std::string> split_sentences(std::string& buffer, bool flush, SentenceScan* resume) {
    std::vector<std::string> out;
    const std::string_view all(buffer);
    SentenceScan fresh;
    SentenceScan& scan = resume ? *resume : fresh;
    std::size_t off = 0;
    while (off < all.size()) {
        const auto end = scan_end(all.substr(off), flush, scan);
        if (!end || *end == 0) break;
        scan = SentenceScan{};
        const std::string_view piece = types::unicode::trim(all.substr(off, *end));
        if (!piece.empty()) out.emplace_back(piece);
        off += *end;
    }
    if (flush) {
        const std::string_view piece = types::unicode::trim(all.substr(off));
        if (!piece.empty()) out.emplace_back(piece);
        buffer.clear();
        scan = SentenceScan{};
    } else {
        buffer.erase(0, off);
    }
    return out;
}

}  // namespace mrm::conv::segment

namespace mrm::conv::floor {

std::vector<std::string> sentences(std::string_view text) {
    std::string buffer(text);
    auto out = segment::split_sentences(buffer, false);
    for (auto& s : segment::split_sentences(buffer, true)) out.push_back(std::move(s));
    return out;
}

}  // namespace mrm::conv::floor
