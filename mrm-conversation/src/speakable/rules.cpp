/*
 * Turns the notation of developer text into words through independent rewrite rules over one
 * string. An in-place rule first tests the bytes for something its pattern needs and returns at
 * once if it is absent; otherwise a regular expression or a hand-written scan builds the new text,
 * which then replaces the old. The functions that return a string copy their input and run the
 * same in-place rule. The rules share no mutable state, but each consumes characters another may
 * look for: once markup_chars has run, no "=>" is left for literals and no underscore for snake.
 */
#include "speakable/rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/lexicon.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable {
namespace {

using regex::LazyRegex;
using regex::Match;

// Indexed by value up to 19, because the teens have no regular form to build from parts.
// status_words also reads single digits here.
constexpr std::string_view kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                                      "five",    "six",     "seven",     "eight",    "nine",
                                      "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                      "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries are placeholders: number_words takes everything
// below 20 from kOnes.
constexpr std::string_view kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                                      "fifty", "sixty", "seventy", "eighty", "ninety"};

// Group 1 holds the white space before the plus so that the replacement can put it back. Requiring
// it, or the start, keeps sums such as "a+1-2" out. The dash may be a minus sign, a hyphen or an
// en dash.
constinit const LazyRegex DIFF_STAT{R"((^|\s)\+(\d+)\s*[−\-–](\d+)\b)"};
// The optional "v" lies outside group 2 and so is dropped. A digit must follow the "@", which
// leaves "user@example" alone.
constinit const LazyRegex PKG_VERSION{R"(\b([A-Za-z][\w.-]*)@v?(\d+(?:\.\d+)*))"};
constinit const LazyRegex V_VERSION{R"(\bv(\d+(?:\.\d+)*)\b)"};
// The boundaries make the length limits hold for the whole word: a run of 41 hex digits is not
// matched in part. Plain numbers and words do match, and hex_ids puts them back.
constinit const LazyRegex HEX{R"(\b[0-9a-f]{7,40}\b)"};
// Only the first digit is captured; the rest of the number stays behind the match, so "~ 50"
// becomes "about 50".
constinit const LazyRegex TILDE_NUM{R"(~\s?(\d))"};
// The boundary after the "x" leaves "1920x1080" and "0x1F" alone, since a word character follows
// the "x" there.
constinit const LazyRegex TIMES{R"(\b(\d+(?:\.\d+)?)x\b)"};
// A bare three-digit number is too ambiguous to be read as a status, so one of these words must
// stand before it.
constinit const LazyRegex HTTP_STATUS{
    R"((?i)\b(a|an|the|returns?|returned|got|status|error|with|http|throws?|code)\s+([1-5][0-9]{2})\b)"};
// Longer units may follow a space (group 2), while "s", "h" and "k" must touch the number (group
// 3): "5s" matches and "5 s" does not.
constinit const LazyRegex UNITS{
    R"(\b(\d+(?:\.\d+)?)(?:\s?(ms|secs?|mins?|hrs?|[kKMGT][bB]|px|fps|[kK]?[hH]z)|(s|h|k))\b)"};
// Needs a leading letter and single underscores between the parts. "__init__" and "foo__bar" do
// not match, as an underscore is itself a word character and gives no boundary.
constinit const LazyRegex SNAKE{R"(\b[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+\b)"};

// Cheap tests of what a pattern cannot match without, so that a text that
// lacks it skips the regular expression. \d finds Unicode digits, so any byte
// outside ASCII may belong to one.
bool may_be_digit(char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail
    // the comparison.
    return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}
bool has_digit(std::string_view t) {
    return std::any_of(t.begin(), t.end(), may_be_digit);
}
// Some `c` followed by a byte that may be a digit.
bool digit_after(std::string_view t, char c) {
    // Goes on past a `c` without a digit, since a later one may qualify: in "a+b +3" only the
    // second plus does.
    for (auto i = t.find(c); i != std::string_view::npos; i = t.find(c, i + 1))
        if (i + 1 < t.size() && may_be_digit(t[i + 1])) return true;
    return false;
}
// Some `c` after a byte that may end a digit.
bool digit_before(std::string_view t, char c) {
    for (auto i = t.find(c); i != std::string_view::npos; i = t.find(c, i + 1))
        if (i > 0 && may_be_digit(t[i - 1])) return true;
    return false;
}
// A run of at least `len` bytes that all pass `in`.
template <class In>
bool has_run(std::string_view t, std::size_t len, In in) {
    std::size_t run = 0;
    for (char c : t)
        if (!in(c))
            run = 0;
        else if (++run >= len)
            return true;
    return false;
}
bool is_hex_lower(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

struct UnitWord {
    std::string_view unit, singular, plural;
};

// Compared with case as written, and searched before kLowerUnits.
constexpr UnitWord kExactUnits[] = {
    {"h", "hour", "hours"},
    {"hr", "hour", "hours"},
    {"hrs", "hour", "hours"},
    {"s", "second", "seconds"},
    {"sec", "second", "seconds"},
    {"secs", "second", "seconds"},
    {"min", "minute", "minutes"},
    {"mins", "minute", "minutes"},
    {"ms", "millisecond", "milliseconds"},
    {"px", "pixel", "pixels"},
    {"fps", "frames per second", "frames per second"},
    {"k", "thousand", "thousand"},
};
// Compared after lowering the unit, so "KB", "kB" and "kb" share one row.
constexpr UnitWord kLowerUnits[] = {
    {"kb", "kilobyte", "kilobytes"}, {"mb", "megabyte", "megabytes"},   {"gb", "gigabyte", "gigabytes"},
    {"tb", "terabyte", "terabytes"}, {"khz", "kilohertz", "kilohertz"}, {"hz", "hertz", "hertz"},
};

// The pointer leads into a constant table and stays valid. Null means no row fits, and the units
// rule then leaves the match as it was.
const UnitWord* unit_word(std::string_view unit) {
    for (const auto& u : kExactUnits)
        if (u.unit == unit) return &u;
    const std::string lower = types::unicode::ascii_lower(unit);
    for (const auto& u : kLowerUnits)
        if (u.unit == lower) return &u;
    return nullptr;
}

// An empty result has two meanings, told apart by `keep`: false deletes the character, true leaves
// it in the text. The words carry their own spaces, so "5%" gives "5 percent" and "a&b" gives "a
// and b".
std::string_view symbol_word(char32_t c, bool& keep) {
    keep = false;
    switch (c) {
        case 0x25:
            return " percent";
        case 0x26:
            return " and ";
        case 0x7C:
            return ", ";
        case 0xB1:
            return " plus or minus ";
        case 0xD7:
            return " times ";
        case 0x2013:
        case 0x2014:
            return ", ";
        case 0x2192:
        case 0x21D2:
        case 0x279C:
        case 0x27A1:
        case 0x27F6:
            return " to ";
        case 0x2264:
            return " at most ";
        case 0x2265:
            return " at least ";
        case 0x26A0:
            return " warning ";
        case 0x2705:
        case 0x2611:
        case 0x2713:
        case 0x2714:
            return " done ";
        case 0x2717:
        case 0x2718:
        case 0x274C:
        case 0x274E:
            return " failed ";
        // Joiners and variation selectors vanish without a space, so a warning sign followed by
        // U+FE0F is spoken just as the sign alone.
        case 0x200D:
        case 0xFE0E:
        case 0xFE0F:
            return "";
        default:
            break;
    }
    // Must follow the switch: these ranges also cover the check marks, crosses and some arrows
    // that have words above. A space, rather than nothing, keeps the words on both sides apart.
    if ((c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) ||
        (c >= 0xE0020 && c <= 0xE007F))
        return " ";
    keep = true;
    return {};
}

}  // namespace

std::string number_words(std::uint64_t n) {
    // Bounds both table lookups: n / 10 is at most 9 afterwards. 142 gives "forty-two" and 100
    // gives "zero".
    n %= 100;
    if (n < 20) return std::string(kOnes[n]);
    std::string out(kTens[n / 10]);
    if (n % 10 != 0) {
        out += '-';
        out += kOnes[n % 10];
    }
    return out;
}

std::string status_words(unsigned n) {
    // The second modulo keeps the index within one digit even for a number above 999.
    std::string out(kOnes[(n / 100) % 10]);
    const unsigned r = n % 100;
    if (r == 0) {
        out += " hundred";
    } else if (r < 10) {
        out += " oh ";
        out += kOnes[r];
    } else {
        out += ' ';
        out += number_words(r);
    }
    return out;
}

namespace rules {

// Each rule rewrites the text only when it holds what the rule needs, and
// leaves it untouched (no copy) otherwise.
namespace in_place {

void diff_stat(std::string& t) {
    if (!digit_after(t, '+')) return;
    t = DIFF_STAT->replace_all_with(t, [](const Match& m, std::string& out) {
        out.append(m.group(1));
        out.append(m.group(2));
        out += m.group(2) == "1" ? " line" : " lines";
        out += " added, ";
        out.append(m.group(3));
        out += " removed";
    });
}

void pkg_version(std::string& t) {
    if (t.find('@') == std::string::npos) return;
    t = PKG_VERSION->replace_all(t, "$1 version $2");
}

void v_version(std::string& t) {
    if (!digit_after(t, 'v')) return;
    t = V_VERSION->replace_all(t, "version $1");
}

void hex_ids(std::string& t) {
    // Only ids mixing digits and letters are removed.
    if (std::none_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !has_run(t, 7, is_hex_lower))
        return;
    t = HEX->replace_all_with(t, [](const Match& m, std::string& out) {
        bool digit = false, letter = false;
        // The conditional picks which flag to set. HEX admits only digits and a to f, so what is
        // not a digit is a letter.
        for (char c : m.whole()) (c >= '0' && c <= '9' ? digit : letter) = true;
        // Appending nothing deletes the id; the spaces around it stay. "defaced" and "20240115"
        // lack one of the two kinds and are written back.
        if (!(digit && letter)) out.append(m.whole());
    });
}

void literals(std::string& t) {
    // Every literal holds one of these bytes ("…" opens with 0xE2).
    if (std::none_of(t.begin(), t.end(),
                     [](char c) { return c == '-' || c == '=' || c == '<' || c == '>' || c == '\xE2'; }))
        return;
    types::unicode::replace_all(t, "->", " to ");
    types::unicode::replace_all(t, "=>", " to ");
    types::unicode::replace_all(t, ">=", " at least ");
    types::unicode::replace_all(t, "<=", " at most ");
    // " - " looked for by its dash: a search by its space stops at every word.
    for (auto i = t.find('-'); i != std::string::npos; i = t.find('-', i + 1)) {
        if (i > 0 && i + 1 < t.size() && t[i - 1] == ' ' && t[i + 1] == ' ') {
            types::unicode::replace_all(t, " - ", ", ");
            break;
        }
    }
    types::unicode::replace_all(t, "\u2026", "...");
}

void symbol_words(std::string& t) {
    // Of ASCII only '%', '&' and '|' have words: other bytes below 0x80 are
    // passed over and copied in runs.
    std::string out;
    // Everything before `copied` is already in `out` or replaced. Kept characters just move `i` on
    // and are appended together at the next replacement or at the end.
    std::size_t copied = 0;
    bool changed = false;
    for (std::size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80 && b != '%' && b != '&' && b != '|') {
            ++i;
            continue;
        }
        // Non-ASCII text has to be decoded whole, and `i` then moves by the decoded length, so
        // that the scan does not look at the middle of a character.
        const auto d = types::unicode::decode_at(t, i);
        bool keep = false;
        const std::string_view w = symbol_word(d.cp, keep);
        if (!keep) {
            if (!changed) out.reserve(t.size() + 16);
            changed = true;
            out.append(t, copied, i - copied);
            out.append(w);
            copied = i + d.len;
        }
        i += d.len;
    }
    if (!changed) return;
    out.append(t, copied);
    t.swap(out);
}

void tilde_num(std::string& t) {
    if (t.find('~') == std::string::npos) return;
    t = TILDE_NUM->replace_all(t, "about $1");
}

void times(std::string& t) {
    if (!digit_before(t, 'x')) return;
    t = TIMES->replace_all(t, "$1 times");
}

void http_status(std::string& t) {
    if (!has_run(t, 3, [](char c) { return c >= '0' && c <= '9'; })) return;
    // The callback needs the bytes after the match, which the match itself does not cover. The
    // view holds because `t` is assigned only after the whole replacement has been built.
    const std::string_view text = t;
    t = HTTP_STATUS->replace_all_with(text, [text](const Match& m, std::string& out) {
        const std::size_t e = m.end();
        // A word boundary also lies before a comma or full stop, so the pattern alone cannot see
        // that a number continues. "got 404." at the end of a sentence has no digit after the stop
        // and is still spoken.
        if (e + 1 < text.size() && (text[e] == ',' || text[e] == '.') && text[e + 1] >= '0' &&
            text[e + 1] <= '9') {
            out.append(m.whole());  // the number goes on: "got 100,000"
            return;
        }
        const std::string_view code = m.group(2);
        // The pattern admits exactly three ASCII digits, the first from 1 to 5, so the result lies
        // between 100 and 599.
        const unsigned n =
            static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
        out.append(m.group(1));
        out += ' ';
        out += status_words(n);
    });
}

void units(std::string& t) {
    if (!has_digit(t)) return;
    t = UNITS->replace_all_with(t, [](const Match& m, std::string& out) {
        // Just one of the two unit groups takes part in a match.
        const std::string_view unit = m.matched(2) ? m.group(2) : m.group(3);
        const UnitWord* w = unit_word(unit);
        if (!w) {
            out.append(m.whole());
            return;
        }
        out.append(m.group(1));
        out += ' ';
        // Compares the text, not the value: "1h" gives "1 hour", while "1.0h" and "0h" take the
        // plural.
        out.append(m.group(1) == "1" ? w->singular : w->plural);
    });
}

void snake(std::string& t) {
    if (t.find('_') == std::string::npos) return;
    t = SNAKE->replace_all_with(t, [](const Match& m, std::string& out) {
        bool first = true;
        const std::string_view w = m.whole();
        std::size_t i = 0;
        // Walks the parts between underscores. For "MAX_RETRY", j is 3 and gives "max", then 9,
        // the size, and gives "retry"; i becomes 10 and ends the loop.
        while (i <= w.size()) {
            std::size_t j = w.find('_', i);
            if (j == std::string_view::npos) j = w.size();
            if (j > i) {
                if (!first) out += ' ';
                out += types::unicode::ascii_lower(w.substr(i, j - i));
                first = false;
            }
            i = j + 1;
        }
    });
}

// What \b[A-Za-z][A-Za-z0-9]*\b matched, found by one scan: a maximal run of
// ASCII word characters that starts with a letter and holds no underscore.
// Words left as they are go over in runs.
void camel_words(std::string& t) {
    static constexpr auto kWord = [] {
        std::array<bool, 256> w{};
        for (int c = 0; c < 256; ++c)
            w[static_cast<std::size_t>(c)] =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        return w;
    }();
    auto is_word = [](char c) { return kWord[static_cast<unsigned char>(c)]; };
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_word(t[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        bool underscore = false, inner_capital = false;
        for (++i; i < t.size() && is_word(t[i]); ++i) {
            underscore |= t[i] == '_';
            inner_capital |= t[i] >= 'A' && t[i] <= 'Z';
        }
        // Setting bit 0x20 folds a capital onto its small letter, so one range test serves both
        // cases. Words that start with a digit are passed over.
        const bool letter = (t[start] | 0x20) >= 'a' && (t[start] | 0x20) <= 'z';
        // A word is only cut before a capital after its first letter: without
        // one there is nothing to split, and no need to ask.
        if (!letter || underscore || !inner_capital) continue;
        const std::string_view word = std::string_view(t).substr(start, i - start);
        // The pending text and the split word are written straight into `out` before it is known
        // whether the word splits. If it does not, cutting back to `mark` undoes both, and as
        // `copied` has not moved, the word goes over with the next run.
        const std::size_t mark = out.size();
        out.append(t, copied, start - copied);
        if (ident::append_camel_ascii(word, out)) {
            copied = i;
            changed = true;
        } else {
            out.resize(mark);
        }
    }
    if (!changed) return;
    out.append(t, copied);
    t.swap(out);
}

void markup_chars(std::string& t) {
    // 1: a space, 2: a comma and a space; the rest is copied in runs.
    static constexpr auto kinds = [] {
        std::array<std::uint8_t, 256> k{};
        for (const unsigned char c : std::string_view("#*<=>\\^_")) k[c] = 1;
        for (const unsigned char c : std::string_view("()[]{}")) k[c] = 2;
        return k;
    }();
    // A caret between two operands, right between them or spaced, raises to a power, as "x**2" does.
    auto operand = [](char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
    };
    // Spaced, an operand is a number or a one-letter name ("2 ^ 10", "x ^ n"), not a word ("2 ^ or").
    auto spaced_operand = [&operand](std::string_view s, std::size_t at, int step) {
        const char c = s[at];
        if (c >= '0' && c <= '9') return true;
        // A step of -1 wraps around as an unsigned value, which is well defined. From index 0 it
        // gives the largest size, so the start of the text counts as an edge just as its end does.
        const std::size_t beyond = at + static_cast<std::size_t>(step);
        return operand(c) && (beyond >= s.size() || !operand(s[beyond]));
    };
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::uint8_t k = kinds[static_cast<unsigned char>(t[i])];
        if (k == 0) continue;
        // True only at the first markup character, because `copied` is at least 1 from then on.
        // The same test after the loop tells that none was found.
        if (copied == 0 && out.empty()) out.reserve(t.size() + t.size() / 8);
        out.append(t, copied, i - copied);
        // "x^2" becomes "x to the power of 2". For "2 ^ 10" the next branch looks two bytes to
        // each side, at the "2" and the "1". Any other caret becomes a space.
        if (t[i] == '^' && i > 0 && i + 1 < t.size() && operand(t[i - 1]) && operand(t[i + 1]))
            out += " to the power of ";
        else if (t[i] == '^' && i > 1 && i + 2 < t.size() && t[i - 1] == ' ' && t[i + 1] == ' ' &&
                 spaced_operand(t, i - 2, -1) && spaced_operand(t, i + 2, 1))
            out += "to the power of";  // spaced, "2 ^ 10", between the spaces it keeps
        else
            out += k == 1 ? std::string_view(" ") : std::string_view(", ");
        copied = i + 1;
    }
    if (copied == 0 && out.empty()) return;
    out.append(t, copied);
    t.swap(out);
}

}  // namespace in_place

namespace {

// The rule is a template argument, so each wrapper below is bound to its in-place twin at compile
// time and the two cannot give different results. The caller's text is never changed.
template <void (*Rule)(std::string&)>
std::string copy_through(std::string_view t) {
    std::string s(t);
    Rule(s);
    return s;
}

}  // namespace

std::string diff_stat(std::string_view t) {
    return copy_through<in_place::diff_stat>(t);
}
std::string pkg_version(std::string_view t) {
    return copy_through<in_place::pkg_version>(t);
}
std::string v_version(std::string_view t) {
    return copy_through<in_place::v_version>(t);
}
std::string hex_ids(std::string_view t) {
    return copy_through<in_place::hex_ids>(t);
}
std::string literals(std::string_view t) {
    return copy_through<in_place::literals>(t);
}
std::string symbol_words(std::string_view t) {
    return copy_through<in_place::symbol_words>(t);
}
std::string tilde_num(std::string_view t) {
    return copy_through<in_place::tilde_num>(t);
}
std::string times(std::string_view t) {
    return copy_through<in_place::times>(t);
}
std::string http_status(std::string_view t) {
    return copy_through<in_place::http_status>(t);
}
std::string units(std::string_view t) {
    return copy_through<in_place::units>(t);
}
std::string snake(std::string_view t) {
    return copy_through<in_place::snake>(t);
}
std::string camel_words(std::string_view t) {
    return copy_through<in_place::camel_words>(t);
}
std::string markup_chars(std::string_view t) {
    return copy_through<in_place::markup_chars>(t);
}

}  // namespace rules
}  // namespace mrm::conv::speakable
