// UTF-8 helpers of the companion: lossy decoding, the Unicode White_Space set, full lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mrm::cli {

enum class Utf8 { Complete, Incomplete, Invalid };
// Reads `b` (1 to 4 bytes) as one UTF-8 character: complete (in `out`), a valid start that needs
// more bytes, or broken.
Utf8 utf8_step(std::string_view b, char32_t& out) noexcept;
// Scalar values of `s`, each broken sequence (its longest valid start) becoming one U+FFFD.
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
// Text from outside as it may go to the user's terminal among our own words: broken UTF-8 as
// U+FFFD, every control character (C0, DEL, C1) as "\xNN", so it cannot move the cursor, clear the
// screen or start a sequence.
std::string terminal_safe(std::string_view s);
// Writes everything, retrying after signals and partial writes; the first failure is returned.
std::error_code write_all(int fd, std::string_view s);

}  // namespace mrm::cli
