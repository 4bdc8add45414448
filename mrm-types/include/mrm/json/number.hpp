// Exact number layouts shared by the JSON writer, the error texts and the
// debug printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mrm::json {

// Room for any layout below (a float in plain notation may be long).
inline constexpr std::size_t kNumberBuf = 400;

// JSON 32-bit float: shortest round-trip digits; plain for decimal exponents
// -6..12, else 1e-7 / 1.5e+20; integral values keep ".0"; 0.0, -0.0; non-finite
// as "null". Returns the length written into buf (at least kNumberBuf bytes).
std::size_t format_json_f32(float v, char* buf) noexcept;
// JSON 64-bit float: as above with plain notation for exponents -5..15.
std::size_t format_json_f64(double v, char* buf) noexcept;

// Debug layout: plain for magnitudes 1e-4 <= |v| < 1e16 (and zero) with at
// least one fractional digit; otherwise 1e16 / 1.5e-5 (no plus sign); "NaN",
// "inf", "-inf".
std::size_t format_debug_f32(float v, char* buf) noexcept;
std::size_t format_debug_f64(double v, char* buf) noexcept;

// Error-text layout of a float ("floating point `...`"): always plain
// notation with the shortest digits and at least one fractional digit.
std::string format_plain_f64(double v);

std::size_t format_u64(std::uint64_t v, char* buf) noexcept;
std::size_t format_i64(std::int64_t v, char* buf) noexcept;

}  // namespace mrm::json
