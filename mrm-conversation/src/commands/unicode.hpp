#pragma once
// Thin helpers over the shared UTF-8 and Unicode code for the permission,
// shell and command text code: decoded walks and white-space splitting.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::uni {

struct CodePoint {
    char32_t cp;
    std::size_t begin;  // byte offset of the first byte
    std::size_t end;    // byte offset just past it
};

std::vector<CodePoint> decode(std::string_view s);
void append(std::string& out, char32_t cp);

bool is_alpha(char32_t c);    // Unicode Alphabetic
bool is_numeric(char32_t c);  // Nd, Nl, No
bool is_space(char32_t c);    // Unicode White_Space
bool is_upper(char32_t c);    // Uppercase property
bool is_lower(char32_t c);    // Lowercase property

std::string to_lower(std::string_view s);  // full Unicode lower-casing
std::string to_upper(std::string_view s);  // full Unicode upper-casing
std::string ascii_lower(std::string_view s);

std::string_view trim(std::string_view s);  // Unicode white space at both ends
std::size_t char_count(std::string_view s);
// The first `n` characters of `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n);

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix);

}  // namespace mrm::conv::uni
