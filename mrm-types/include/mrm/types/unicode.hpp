#pragma once
// UTF-8 walking and the Unicode character properties the speech texts and agent records rely on.
// Property data comes from ICU; nothing here allocates unless it returns a string.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::types::unicode {

struct Decoded {
    char32_t cp;      // U+FFFD for a malformed byte
    std::size_t len;  // bytes consumed, at least 1
};

// Decodes the character starting at byte i (i < s.size()). A malformed or
// truncated sequence decodes as U+FFFD of length 1, so walks always advance.
Decoded decode_at(std::string_view s, std::size_t i) noexcept;
// Start of the character that ends just before byte i (0 < i <= s.size()).
std::size_t prev_boundary(std::string_view s, std::size_t i) noexcept;
// The largest character boundary not greater than n.
std::size_t floor_boundary(std::string_view s, std::size_t n) noexcept;
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s) noexcept;
// Copy with every malformed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);
std::size_t count_chars(std::string_view s) noexcept;
// The first `n` characters of `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n) noexcept;

// One character of a decoded walk and the bytes it spans.
struct CodePoint {
    char32_t cp;        // U+FFFD for a malformed byte
    std::size_t begin;  // offset of its first byte
    std::size_t end;    // offset just past it
};
// Every character of `s`, malformed bytes decoded as by `decode_at`.
std::vector<CodePoint> decode(std::string_view s);

bool is_white_space(char32_t cp) noexcept;  // White_Space property
bool is_alphabetic(char32_t cp) noexcept;   // Alphabetic property
bool is_numeric(char32_t cp) noexcept;      // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp) noexcept;
bool is_lowercase(char32_t cp) noexcept;  // Lowercase property
bool is_uppercase(char32_t cp) noexcept;  // Uppercase property

// Full case mappings, locale independent.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool starts_with_ci_ascii(std::string_view s, std::string_view prefix) noexcept;

// Trimming of Unicode white space; the results are slices of the input.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// Splits at runs of Unicode white space; no empty words; slices of the input.
std::vector<std::string_view> split_white_space(std::string_view s);
// Replaces every occurrence of `from` (not empty) by `to`, left to right.
void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace mrm::types::unicode
