#include "mrm/conv/regex.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::regex {
namespace {

// Class bodies (without brackets) built from ICU's property data once.
std::string ranges_of(const char* set_pattern) {
    // ICU calls return at once when the status they are given already holds a failure, so it has
    // to start as success.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(set_pattern, -1, US_INV), status);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "murmel: bad Unicode set %s\n", set_pattern);
        std::abort();
    }
    std::string out;
    std::array<char, 32> buf{};
    // Range ends are inclusive: digits 0 to 9 come out as \x{30}-\x{39}, a lone underscore as
    // \x{5F}. The longest entry, \x{10FFFF}-\x{10FFFF}, has 21 characters and fits the buffer.
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        const auto lo = static_cast<unsigned>(set.getRangeStart(i));
        const auto hi = static_cast<unsigned>(set.getRangeEnd(i));
        if (lo == hi)
            std::snprintf(buf.data(), buf.size(), "\\x{%X}", lo);
        else
            std::snprintf(buf.data(), buf.size(), "\\x{%X}-\\x{%X}", lo, hi);
        out += buf.data();
    }
    return out;
}

// The bodies carry no brackets so that translate can splice them into a class that is already
// open, as in [\d_], or wrap them itself.
struct Classes {
    std::string digit = ranges_of("[:Nd:]");
    std::string space = ranges_of("[:White_Space:]");
    std::string word = ranges_of("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
};

// Built on the first call, which the language makes thread-safe. It is not freed, so code running
// during static destruction can still use it.
const Classes& classes() {
    static const Classes* c = new Classes();  // shared read-only until exit
    return *c;
}

// Setting bit 0x20 folds upper case onto lower, so 'F' (0x46) is tested as 'f' (0x66).
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

}  // namespace

// One pass from left to right, where each branch consumes its own bytes and advances i. What needs
// no rewriting is copied as it stands and left for RE2 to judge. On failure the reason goes to
// error, if given, and the result is nullopt.
std::optional<std::string> translate(std::string_view p, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    const Classes& cls = classes();
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    std::size_t class_body = 0;  // index of the first character of the class body
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return fail("trailing backslash");
            const char e = p[i + 1];
            const std::string* body = nullptr;
            if (e == 'd' || e == 'D') body = &cls.digit;
            if (e == 's' || e == 'S') body = &cls.space;
            if (e == 'w' || e == 'W') body = &cls.word;
            if (body) {
                const bool negated = e == 'D' || e == 'S' || e == 'W';
                if (in_class) {
                    // The body is a list of ranges, and a complement cannot be added to such a
                    // list by appending text.
                    if (negated) return fail("negated class escape inside a character class");
                    out += *body;
                    // "[\w-.]": a hyphen after a class escape is a literal, not a range
                    // from the last code point of the expansion.
                    if (i + 2 < p.size() && p[i + 2] == '-') {
                        out += "\\-";
                        i += 3;
                        continue;
                    }
                } else {
                    out += negated ? "[^" : "[";
                    out += *body;
                    out += ']';
                }
                i += 2;
                continue;
            }
            if (e == 'u') {
                std::size_t j = i + 2;
                if (j >= p.size() || p[j] != '{') return fail("\\u needs {hex digits}");
                ++j;
                const std::size_t hex_start = j;
                while (j < p.size() && is_hex(p[j])) ++j;
                if (j == hex_start || j >= p.size() || p[j] != '}') return fail("\\u needs {hex digits}");
                out += "\\x{";
                out.append(p.substr(hex_start, j - hex_start));
                out += '}';
                i = j + 1;
                continue;
            }
            // Other escapes are copied whole. The escaped character is measured as a code point so
            // that a multi-byte one is not split, and skipping it here keeps \] and \[ from
            // opening or closing a class.
            const std::size_t len = types::unicode::decode_at(p, i + 1).len;
            out.append(p.substr(i, 1 + len));
            i += 1 + len;
            continue;
        }
        if (in_class) {
            // A ']' in first position is a literal: in []a] and [^]a] the class ends at the second
            // one.
            if (c == ']' && i > class_body) {
                in_class = false;
            } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
                // A named class such as [:alpha:] is copied in one go, or its ']' would end the
                // enclosing class. Without a closing ":]" the '[' is an ordinary character.
                const std::size_t close = p.find(":]", i + 2);
                if (close != std::string_view::npos) {
                    out.append(p.substr(i, close + 2 - i));
                    i = close + 2;
                    continue;
                }
            }
            out += c;
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            ++i;
            // The '^' must be consumed before class_body is set, or a ']' right after it would
            // count as the end.
            if (i < p.size() && p[i] == '^') out += p[i++];
            class_body = i;
            continue;
        }
        out += c;
        ++i;
    }
    if (in_class) return fail("unterminated character class");
    return out;
}

// Both stages report through error: translate for its own syntax, RE2 for the rest. RE2's logging
// is off because the caller gets the message.
std::optional<Regex> Regex::try_compile(std::string_view pattern, std::string* error) {
    auto translated = translate(pattern, error);
    if (!translated) return std::nullopt;
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(RE2::Options::EncodingUTF8);
    // Unicode classes make large programs; give RE2 room so the DFA rarely
    // has to fall back to the (still linear) NFA.
    opts.set_max_mem(int64_t{64} << 20);
    auto re = std::make_shared<const RE2>(re2::StringPiece(translated->data(), translated->size()), opts);
    // RE2 does not throw on a bad pattern; ok() is the sign that the program can be used.
    if (!re->ok()) {
        if (error) *error = re->error();
        return std::nullopt;
    }
    Regex r;
    r.re_ = std::move(re);
    r.source_ = std::string(pattern);
    r.translated_ = std::move(*translated);
    return r;
}

// For patterns that must compile: a failure ends the process instead of reaching the caller. The
// pattern is printed with an explicit length because a string_view need not end in a NUL.
Regex Regex::builtin(std::string_view pattern) {
    std::string error;
    auto r = try_compile(pattern, &error);
    if (!r) {
        std::fprintf(stderr, "murmel: built-in pattern %.*s does not compile: %s\n",
                     static_cast<int>(pattern.size()), pattern.data(), error.c_str());
        std::abort();
    }
    return std::move(*r);
}

// Group 0, the whole match, is not counted.
std::size_t Regex::groups() const noexcept {
    return static_cast<std::size_t>(re_->NumberOfCapturingGroups());
}

// At the end of the text this still moves on by one, so a loop stepping over an empty match there
// passes the size, and search then returns false.
std::size_t Regex::next_char(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return pos + 1;
    return pos + types::unicode::decode_at(text, pos).len;
}

bool Regex::search(std::string_view text, std::size_t pos, std::size_t end, bool anchored, Match& m,
                   std::size_t ngroups) const {
    // Bounds out of order or past the text count as no match, not as an error.
    if (pos > end || end > text.size()) return false;
    if (text.data() == nullptr)
        text = std::string_view("", 0);  // keeps "took part" distinguishable from "empty"
    // Slot 0 is the whole match. Asking for 5 groups of a pattern with 2 gives n = 3; up to 11
    // groups fit the array without a heap allocation.
    const int n = 1 + static_cast<int>(std::min(ngroups, groups()));
    std::array<re2::StringPiece, 12> small;
    std::vector<re2::StringPiece> big;
    re2::StringPiece* sp = small.data();
    if (n > static_cast<int>(small.size())) {
        big.resize(static_cast<std::size_t>(n));
        sp = big.data();
    }
    if (!re_->Match(re2::StringPiece(text.data(), text.size()), pos, end,
                    anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, sp, n))
        return false;
    m.groups_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        m.groups_[static_cast<std::size_t>(i)] =
            sp[i].data() == nullptr ? std::string_view{} : std::string_view(sp[i].data(), sp[i].size());
    }
    // RE2 was given the whole text with bounds, not a slice, so this offset counts from the start
    // of the text and not from pos.
    m.start_ = static_cast<std::size_t>(sp[0].data() - text.data());
    return true;
}

bool Regex::find(std::string_view text, std::size_t pos, Match& m, std::size_t ngroups) const {
    return search(text, pos, text.size(), false, m, ngroups);
}

bool Regex::find_in(std::string_view text, std::size_t pos, std::size_t end, Match& m,
                    std::size_t ngroups) const {
    return search(text, pos, end, false, m, ngroups);
}

// The match has to begin exactly at pos but may end anywhere after it.
bool Regex::match_at(std::string_view text, std::size_t pos, Match& m, std::size_t ngroups) const {
    return search(text, pos, text.size(), true, m, ngroups);
}

// Asking for no submatches lets RE2 answer without locating the match.
bool Regex::is_match(std::string_view text) const {
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr,
                      0);
}

// In the template $$ is a dollar sign and $ with digits is a group; a '$' before anything else
// stays as written.
std::string Regex::replace_all(std::string_view text, std::string_view tmpl) const {
    // Captures cost a second pass over each match; skip them when unused.
    std::size_t needed = 0;
    for (std::size_t i = 0; i + 1 < tmpl.size(); ++i)
        if (tmpl[i] == '$' && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') needed = groups();
    auto expand = [tmpl](const Match& m, std::string& out) {
        for (std::size_t i = 0; i < tmpl.size();) {
            if (tmpl[i] == '$' && i + 1 < tmpl.size()) {
                if (tmpl[i + 1] == '$') {
                    out += '$';
                    i += 2;
                    continue;
                }
                if (tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
                    std::size_t j = i + 1;
                    std::size_t g = 0;
                    // Digits are taken greedily, so $10 is group 10. The bound stops g from
                    // overflowing: of $12345 it reads 1234 and leaves the 5 as text.
                    while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9' && g < 1000)
                        g = g * 10 + static_cast<std::size_t>(tmpl[j++] - '0');
                    out.append(m.group(g));
                    i = j;
                    continue;
                }
            }
            out += tmpl[i++];
        }
    };
    return replace_groups(text, needed, expand);
}

}  // namespace mrm::conv::regex
