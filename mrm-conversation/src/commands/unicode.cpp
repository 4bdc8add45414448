/*
 * Forwards the text helpers of this namespace to the shared Unicode code, adding only the decoded
 * list with byte offsets, the cut after n characters and the prefix test.
 */
#include "commands/unicode.hpp"

#include "mrm/conv/text/unicode.hpp"

namespace mrm::conv::uni {

std::vector<CodePoint> decode(std::string_view s) {
    std::vector<CodePoint> out;
    // A character takes at least one byte, so the byte count is an upper bound and the vector does
    // not grow in the loop.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decode_at(s, i);
        out.push_back({d.cp, i, i + d.len});
        i += d.len;
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    text::append_utf8(out, cp);
}
bool is_alpha(char32_t c) {
    return text::is_alphabetic(c);
}
bool is_numeric(char32_t c) {
    return text::is_numeric(c);
}
bool is_space(char32_t c) {
    return text::is_white_space(c);
}
bool is_upper(char32_t c) {
    return text::is_uppercase(c);
}
bool is_lower(char32_t c) {
    return text::is_lowercase(c);
}
std::string to_lower(std::string_view s) {
    return text::to_lower(s);
}
std::string to_upper(std::string_view s) {
    return text::to_upper(s);
}
std::string ascii_lower(std::string_view s) {
    return text::ascii_lower(s);
}
std::string_view trim(std::string_view s) {
    return text::trim(s);
}
std::size_t char_count(std::string_view s) {
    return text::count_chars(s);
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Steps over whole characters, so the cut never falls inside one; a text shorter than n
    // characters is returned complete.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += text::decode_at(s, i).len;
    return s.substr(0, i);
}

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix) {
    // The length test comes first so that substr yields exactly as many bytes as the prefix has.
    // An empty prefix matches any text.
    return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace mrm::conv::uni
