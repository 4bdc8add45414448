// Lenient helpers over in-memory values.
#pragma once

#include <mrm/json/reader.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace mrm::json {

// Removes Unicode White_Space characters from both ends (UTF-8 text).
std::string_view trim_white_space(std::string_view s) noexcept;

// A lenient unsigned number: a non-negative integer as itself; a float >= 0
// cut toward zero (saturating at 2^64-1); a string trimmed of white space and
// holding an optional "+" then decimal digits that fit 64 bits; else none.
std::optional<std::uint64_t> value_as_u64(Value const& v) noexcept;

}  // namespace mrm::json
