/*
 * Walks, checks and converts UTF-8 text, with ICU supplying the Unicode properties and case
 * mappings. Nearly all the walking rests on decode_at, which gives a code point and its byte
 * length and turns a malformed byte into U+FFFD with length 1. Loops therefore move on by at least
 * one byte whatever the input. ASCII takes a shorter path in the property tests and case mappings,
 * which then need no ICU call.
 */
#include "mrm/types/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace mrm::types::unicode {

// i must lie inside s. A real U+FFFD in the text has length 3, so length 1 together with U+FFFD
// marks a malformed byte. E2 82 AC starts with cp 0x2, which grows to 0x82 and then to 0x20AC,
// length 3.
Decoded decode_at(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    char32_t min;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    // i + need is the index of the last byte of the sequence, so it must be below the size.
    if (i + need >= s.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are no characters
    // in UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, need + 1};
}

// i must be above 0 and at most the size of s.
std::size_t prev_boundary(std::string_view s, std::size_t i) noexcept {
    // Step back over at most three continuation bytes, then check that the
    // sequence found really spans up to i; otherwise the last byte stands alone.
    std::size_t j = i - 1;
    std::size_t steps = 0;
    while (j > 0 && steps < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j, ++steps;
    // For C3 A9 and i = 2, j goes back to 0 and length 2 reaches i, so 0 is returned. For the
    // letter a followed by a lone A9, length 1 falls short and the answer is 1.
    if (j + decode_at(s, j).len == i) return j;
    return i - 1;
}

// Gives the last boundary at or before n, so cutting there splits no character.
std::size_t floor_boundary(std::string_view s, std::size_t n) noexcept {
    if (n >= s.size()) return s.size();
    std::size_t i = 0;
    // Every byte that is not a continuation byte is a boundary, so walk forward
    // from the nearest such byte at or before n - 4.
    std::size_t start = n >= 4 ? n - 4 : 0;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    for (i = start; i < n;) {
        const std::size_t len = decode_at(s, i).len;
        // The character reaches past n and is left out: for a letter followed by a three-byte
        // character, n = 2 gives 1.
        if (i + len > n) return i;
        i += len;
    }
    return i;
}

// cp must be at most 0x10FFFF and no surrogate, as neither is checked here. U+00E9 takes the
// two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_at(s, i);
        if (d.cp == 0xFFFD && d.len == 1) return false;
        i += d.len;
    }
    return true;
}

// Valid sequences are copied byte for byte and each malformed byte becomes its own U+FFFD, so a
// cut-off E2 82 turns into two. As U+FFFD takes three bytes, the result can outgrow the reserved
// size.
std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Decoded d = decode_at(s, i);
        if (d.cp == 0xFFFD && d.len == 1) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

// A malformed byte counts as one character, here and in prefix_chars.
std::size_t count_chars(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
    return n;
}

std::string_view prefix_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_at(s, i).len;
    return s.substr(0, i);
}

std::vector<CodePoint> decode(std::string_view s) {
    std::vector<CodePoint> out;
    // The byte count is an upper bound, since a code point takes at least one byte.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        out.push_back({d.cp, i, i + d.len});
        i += d.len;
    }
    return out;
}

bool is_white_space(char32_t cp) noexcept {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) noexcept {
    // Setting bit 0x20 folds upper case onto lower case. The neighbours stay outside: @ becomes
    // 0x60, below a, and [ becomes 0x7B, above z.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_numeric(char32_t cp) noexcept {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    const auto t = u_charType(static_cast<UChar32>(cp));
    // Wider than the decimal digits: fractions and Roman numeral characters count as well.
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) noexcept {
    return is_alphabetic(cp) || is_numeric(cp);
}

bool is_lowercase(char32_t cp) noexcept {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z';
    return u_isULowercase(static_cast<UChar32>(cp));
}

bool is_uppercase(char32_t cp) noexcept {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
    return u_isUUppercase(static_cast<UChar32>(cp));
}

namespace {
bool is_ascii(std::string_view s) noexcept {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

template <class F>
std::string icu_map(std::string_view s, F&& f) {
    // ICU wants valid UTF-16; malformed bytes become U+FFFD on the way in.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // f edits the UTF-16 text in place and may change its length.
    f(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Folds A to Z only; bytes from 0x80 up must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) return ascii_lower(s);
    return icu_map(s, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    // The result can be longer in characters, as the German sharp s becomes SS.
    return icu_map(s, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const Decoded d = decode_at(s, i);
        // A malformed byte reads as U+FFFD, which is not white space, so trimming stops there.
        if (!is_white_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
    std::size_t e = s.size();
    while (e > 0) {
        const std::size_t p = prev_boundary(s, e);
        if (!is_white_space(decode_at(s, p).cp)) break;
        e = p;
    }
    return s.substr(0, e);
}

std::string_view trim(std::string_view s) noexcept {
    return trim_end(trim_start(s));
}

// The parts are views into s and must not outlive its bytes. Runs of white space, also at either
// end, produce no empty parts.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        if (is_white_space(d.cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// The result is built apart and swapped in last, so from and to may point into s. Inserted text is
// not searched again, and matches do not overlap: aaa with aa replaced by b gives ba.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty() || s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos);
    s.swap(out);
}

}  // namespace mrm::types::unicode
