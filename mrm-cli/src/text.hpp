// UTF-8 helpers of the companion: lossy decoding, the Unicode White_Space set, full lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::cli {

// Scalar values of `s`, each invalid byte sequence becoming U+FFFD.
std::vector<char32_t> decode_lossy(std::string_view s);
std::string utf8_lossy(std::string_view s);
void append_utf8(std::string& out, char32_t c);
bool is_white_space(char32_t c) noexcept;
std::string trim_white_space(std::string_view s);
// The first `n` scalar values of valid UTF-8 text.
std::string take_chars(std::string_view s, std::size_t n);
std::size_t count_chars(std::string_view s);
// The full Unicode lower-case mapping (root locale).
std::string to_lower_full(std::string_view s);
// Writes everything, retrying after signals; a failing write is given up (best effort).
void write_all(int fd, std::string_view s);

}  // namespace mrm::cli
