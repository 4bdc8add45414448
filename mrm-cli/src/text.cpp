/*
 * Decodes, encodes and measures UTF-8 text and makes it fit to print on a terminal. The strict
 * `utf8_step` judges one character; `decode_lossy` applies it along a string and puts U+FFFD for
 * what fails, and the conversions, trimming and escaping build on that. Counting and cutting look
 * at lead bytes alone and leave the bytes unchanged.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mrm::cli {

// Judges all of `b` as one character; `b` must not be empty, and `out` is written only on
// `Complete`. E2 82 is `Incomplete`, E2 82 AC gives U+20AC.
Utf8 utf8_step(std::string_view b, char32_t& out) noexcept {
    const auto c0 = static_cast<unsigned char>(b[0]);
    if (c0 < 0x80) {
        out = c0;
        return b.size() == 1 ? Utf8::Complete : Utf8::Invalid;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 2, cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 3, cp = c0 & 0x0F;
        // Narrowing the second byte rejects overlong forms such as E0 80 80; the F4 limit below
        // keeps the result within U+10FFFF.
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 4, cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return Utf8::Invalid;
    }
    if (b.size() > need) return Utf8::Invalid;
    for (std::size_t i = 1; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return Utf8::Invalid;
        // For E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Tested after the bytes, so a short but already wrong sequence is `Invalid`.
    if (b.size() < need) return Utf8::Incomplete;
    out = cp;
    return Utf8::Complete;
}

// Each broken stretch becomes one U+FFFD and decoding resumes at the byte that broke it: E2 82 41
// gives U+FFFD and then 'A'.
std::vector<char32_t> decode_lossy(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t k = 1;
        Utf8 st = utf8_step(s.substr(i, 1), cp);
        while (st == Utf8::Incomplete && i + k < s.size()) {
            const Utf8 next = utf8_step(s.substr(i, k + 1), cp);
            if (next == Utf8::Invalid) break;  // the valid start ends before this byte
            st = next;
            ++k;
        }
        out.push_back(st == Utf8::Complete ? cp : U'\uFFFD');
        i += k;
    }
    return out;
}

// Does not validate: `c` has to be a real code point, as those from `decode_lossy` are.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    for (char32_t c : decode_lossy(s)) append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Ill-formed bytes come back as U+FFFD even if nothing is trimmed.
std::string trim_white_space(std::string_view s) {
    const auto cs = decode_lossy(s);
    std::size_t b = 0, e = cs.size();
    while (b < e && is_white_space(cs[b])) ++b;
    while (e > b && is_white_space(cs[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) append_utf8(out, cs[i]);
    return out;
}

// Does not split a well-formed character: two characters of "a€b" are four bytes.
std::string take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, seen = 0;
    while (i < s.size() && seen < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return std::string(s.substr(0, i));
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    // Continuation bytes, 10xxxxxx, add nothing.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string to_lower_full(std::string_view s) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the user's language settings.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Line breaks and tabs are escaped too, so the result stays on one line. ESC becomes the four
// characters \x1B.
std::string terminal_safe(std::string_view s) {
    std::string out;
    for (const char32_t c : decode_lossy(s)) {
        // The upper range matters because a terminal may take U+009B as the start of a control
        // sequence.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            // Two digits suffice, as `c` is at most 0x9F here.
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else
            append_utf8(out, c);
    }
    return out;
}

}  // namespace mrm::cli
