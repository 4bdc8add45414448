// English -ing forms by word endings; the letter case of the input carries over.
#include <algorithm>
#include <array>
#include <vector>

#include "mrm/types/unicode.hpp"
#include "narrate/progressive.hpp"

namespace mrm::conv::templates {
namespace {

// Turns the first word of a title into its -ing form and leaves the rest as it is.
// progressive_phrase trims the title, splits at the first space and returns the title unchanged if
// that word holds non-letters or is listed here; otherwise progressive_verb applies the spelling
// rules. The rules are tested on a lower-cased copy, while the result is built from the word as
// typed.
constexpr std::array<std::string_view, 16> kNotVerbs{"a",     "an",     "no",     "re",    "the",   "one",
                                                     "two",   "all",    "full",   "both",  "quick", "final",
                                                     "first", "sanity", "second", "double"};

std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = types::unicode::decode_at(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

bool is_letter(char32_t c) {
    // ASCII is settled by range; U+00AA is the first alphabetic code point above it, so lower ones
    // need no lookup.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c >= 0xAA && types::unicode::is_alphabetic(c);
}

}  // namespace

bool is_vowel(char32_t c) noexcept {
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

std::string strip_hyphens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '-') out += c;
    return out;
}

std::string progressive_verb(std::string_view word) {
    const auto lw = types::unicode::to_lower(word);
    std::string w(word);
    if (lw.size() >= 3 && lw.ends_with("ing")) return w;
    if (lw.size() >= 2 && lw.ends_with("ie") && w.size() >= 2) return w.substr(0, w.size() - 2) + "ying";
    // Drops a silent e, "make" to "making", but keeps it after e, o or y, as in "seeing" or
    // "dyeing".
    if (lw.ends_with('e') && !lw.ends_with("ee") && !lw.ends_with("oe") && !lw.ends_with("ye") && !w.empty())
        return w.substr(0, w.size() - 1) + "ing";
    const auto c = chars_of(lw);
    const auto n = c.size();
    // Doubles the last consonant of a short word after a single vowel: "run" gives "running",
    // while "read" has two vowels, "fix" ends in x and "open" starts with a vowel. The n == 2 test
    // must come before c[n - 3], which would otherwise index out of range.
    const bool doubled = n >= 2 && n <= 4 && !(n == 4 && is_vowel(c[0])) &&
                         std::u32string_view(U"aeiouwxy").find(c[n - 1]) == std::u32string_view::npos &&
                         is_vowel(c[n - 2]) && (n == 2 || !is_vowel(c[n - 3]));
    if (doubled && !w.empty()) {
        // Copies the whole last code point from the typed word, so its case and its full byte
        // sequence are kept.
        const auto last = types::unicode::prev_boundary(w, w.size());
        w += w.substr(last);
    }
    return w + "ing";
}

std::string progressive_phrase(std::string_view title) {
    const auto t = types::unicode::trim(title);
    if (t.empty()) return {};
    const auto sp = t.find(' ');
    const auto first = t.substr(0, sp);
    const auto letters = strip_hyphens(first);
    const auto cs = chars_of(letters);
    // Hyphens are ignored for this test, so "pre-build" passes; a word made of hyphens alone
    // leaves nothing and the title stays unchanged.
    if (cs.empty() || !std::all_of(cs.begin(), cs.end(), is_letter)) return std::string(t);
    const auto lw = types::unicode::to_lower(first);
    if (std::find(kNotVerbs.begin(), kNotVerbs.end(), lw) != kNotVerbs.end()) return std::string(t);
    auto out = progressive_verb(first);
    if (sp != std::string_view::npos) {
        out += ' ';
        out += t.substr(sp + 1);
    }
    return out;
}

}  // namespace mrm::conv::templates
