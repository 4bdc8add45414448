#include "speakable/rules.hpp"

#include <algorithm>

#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/lexicon.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable {
namespace {

using regex::LazyRegex;
using regex::Match;

constexpr std::string_view kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                                      "five",    "six",     "seven",     "eight",    "nine",
                                      "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                      "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::string_view kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                                      "fifty", "sixty", "seventy", "eighty", "ninety"};

constinit const LazyRegex DIFF_STAT{R"((^|\s)\+(\d+)\s*[−\-–](\d+)\b)"};
constinit const LazyRegex PKG_VERSION{R"(\b([A-Za-z][\w.-]*)@v?(\d+(?:\.\d+)*))"};
constinit const LazyRegex V_VERSION{R"(\bv(\d+(?:\.\d+)*)\b)"};
constinit const LazyRegex HEX{R"(\b[0-9a-f]{7,40}\b)"};
constinit const LazyRegex TILDE_NUM{R"(~\s?(\d))"};
constinit const LazyRegex TIMES{R"(\b(\d+(?:\.\d+)?)x\b)"};
constinit const LazyRegex HTTP_STATUS{
    R"((?i)\b(a|an|the|returns?|returned|got|status|error|with|http|throws?|code)\s+([1-5][0-9]{2})\b)"};
constinit const LazyRegex UNITS{
    R"(\b(\d+(?:\.\d+)?)(?:\s?(ms|secs?|mins?|hrs?|[kKMGT][bB]|px|fps|[kK]?[hH]z)|(s|h|k))\b)"};
constinit const LazyRegex SNAKE{R"(\b[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+\b)"};

// Cheap tests of what a pattern cannot match without, so that a text that
// lacks it skips the regular expression. \d finds Unicode digits, so any byte
// outside ASCII may belong to one.
bool may_be_digit(char c) {
    return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}
bool has_digit(std::string_view t) {
    return std::any_of(t.begin(), t.end(), may_be_digit);
}
// Some `c` followed by a byte that may be a digit.
bool digit_after(std::string_view t, char c) {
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
constexpr UnitWord kLowerUnits[] = {
    {"kb", "kilobyte", "kilobytes"}, {"mb", "megabyte", "megabytes"},   {"gb", "gigabyte", "gigabytes"},
    {"tb", "terabyte", "terabytes"}, {"khz", "kilohertz", "kilohertz"}, {"hz", "hertz", "hertz"},
};

const UnitWord* unit_word(std::string_view unit) {
    for (const auto& u : kExactUnits)
        if (u.unit == unit) return &u;
    const std::string lower = types::unicode::ascii_lower(unit);
    for (const auto& u : kLowerUnits)
        if (u.unit == lower) return &u;
    return nullptr;
}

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
        case 0x200D:
        case 0xFE0E:
        case 0xFE0F:
            return "";
        default:
            break;
    }
    if ((c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) ||
        (c >= 0xE0020 && c <= 0xE007F))
        return " ";
    keep = true;
    return {};
}

}  // namespace

std::string number_words(std::uint64_t n) {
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

std::string diff_stat(std::string_view t) {
    if (!digit_after(t, '+')) return std::string(t);
    return DIFF_STAT->replace_all_with(t, [](const Match& m, std::string& out) {
        out.append(m.group(1));
        out.append(m.group(2));
        out += m.group(2) == "1" ? " line" : " lines";
        out += " added, ";
        out.append(m.group(3));
        out += " removed";
    });
}

std::string pkg_version(std::string_view t) {
    if (t.find('@') == std::string_view::npos) return std::string(t);
    return PKG_VERSION->replace_all(t, "$1 version $2");
}

std::string v_version(std::string_view t) {
    if (!digit_after(t, 'v')) return std::string(t);
    return V_VERSION->replace_all(t, "version $1");
}

std::string hex_ids(std::string_view t) {
    // Only ids mixing digits and letters are removed.
    if (t.find_first_of("0123456789") == std::string_view::npos || !has_run(t, 7, is_hex_lower))
        return std::string(t);
    return HEX->replace_all_with(t, [](const Match& m, std::string& out) {
        bool digit = false, letter = false;
        for (char c : m.whole()) (c >= '0' && c <= '9' ? digit : letter) = true;
        if (!(digit && letter)) out.append(m.whole());
    });
}

std::string literals(std::string_view t) {
    std::string s(t);
    types::unicode::replace_all(s, "->", " to ");
    types::unicode::replace_all(s, "=>", " to ");
    types::unicode::replace_all(s, ">=", " at least ");
    types::unicode::replace_all(s, "<=", " at most ");
    types::unicode::replace_all(s, " - ", ", ");
    types::unicode::replace_all(s, "\u2026", "...");
    return s;
}

std::string symbol_words(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        const auto d = types::unicode::decode_at(t, i);
        bool keep = false;
        const std::string_view w = symbol_word(d.cp, keep);
        if (keep)
            out.append(t.substr(i, d.len));
        else
            out.append(w);
        i += d.len;
    }
    return out;
}

std::string tilde_num(std::string_view t) {
    if (t.find('~') == std::string_view::npos) return std::string(t);
    return TILDE_NUM->replace_all(t, "about $1");
}

std::string times(std::string_view t) {
    if (!digit_before(t, 'x')) return std::string(t);
    return TIMES->replace_all(t, "$1 times");
}

std::string http_status(std::string_view t) {
    if (!has_run(t, 3, [](char c) { return c >= '0' && c <= '9'; })) return std::string(t);
    return HTTP_STATUS->replace_all_with(t, [t](const Match& m, std::string& out) {
        const std::size_t e = m.end();
        if (e + 1 < t.size() && (t[e] == ',' || t[e] == '.') && t[e + 1] >= '0' && t[e + 1] <= '9') {
            out.append(m.whole());  // the number goes on: "got 100,000"
            return;
        }
        const std::string_view code = m.group(2);
        const unsigned n =
            static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
        out.append(m.group(1));
        out += ' ';
        out += status_words(n);
    });
}

std::string units(std::string_view t) {
    if (!has_digit(t)) return std::string(t);
    return UNITS->replace_all_with(t, [](const Match& m, std::string& out) {
        const std::string_view unit = m.matched(2) ? m.group(2) : m.group(3);
        const UnitWord* w = unit_word(unit);
        if (!w) {
            out.append(m.whole());
            return;
        }
        out.append(m.group(1));
        out += ' ';
        out.append(m.group(1) == "1" ? w->singular : w->plural);
    });
}

std::string snake(std::string_view t) {
    if (t.find('_') == std::string_view::npos) return std::string(t);
    return SNAKE->replace_all_with(t, [](const Match& m, std::string& out) {
        bool first = true;
        const std::string_view w = m.whole();
        std::size_t i = 0;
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
std::string camel_words(std::string_view t) {
    auto is_word = [](char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
    };
    std::string out;
    out.reserve(t.size() + t.size() / 8);
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_word(t[i])) {
            const std::size_t j = i;
            while (i < t.size() && !is_word(t[i])) ++i;
            out.append(t.substr(j, i - j));
            continue;
        }
        std::size_t j = i;
        bool underscore = false;
        for (; j < t.size() && is_word(t[j]); ++j)
            if (t[j] == '_') underscore = true;
        const std::string_view word = t.substr(i, j - i);
        const bool letter = (word[0] | 0x20) >= 'a' && (word[0] | 0x20) <= 'z';
        // A word is only cut before a capital after its first letter: without
        // one there is nothing to split, and no need to ask.
        const bool inner_capital =
            std::any_of(word.begin() + 1, word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (letter && !underscore && inner_capital) {
            if (auto spoken = ident::speak_camel_case(word))
                out += *spoken;
            else
                out.append(word);
        } else {
            out.append(word);
        }
        i = j;
    }
    return out;
}

std::string markup_chars(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        switch (c) {
            case '#':
            case '*':
            case '<':
            case '=':
            case '>':
            case '\\':
            case '^':
            case '_':
                out += ' ';
                break;
            case '(':
            case ')':
            case '[':
            case ']':
            case '{':
            case '}':
                out += ", ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace rules
}  // namespace mrm::conv::speakable
