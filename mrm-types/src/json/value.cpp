/*
 * Gets an unsigned number out of a Value leniently: value_as_u64 accepts integers, floats and
 * strings of digits, and has trim_white_space drop Unicode white space around a string first.
 */
#include <mrm/json/value.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace mrm::json {

std::string_view trim_white_space(std::string_view s) noexcept {
    auto const* b = reinterpret_cast<uint8_t const*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < n) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(b, i, n, c);
        // Ill-formed bytes make c negative; they end the trimming and stay in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = i;
    }
    int32_t end = n;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(b, start, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::optional<std::uint64_t> value_as_u64(Value const& v) noexcept {
    using T = Value::value_t;
    switch (v.type()) {
        case T::number_unsigned:
            return v.get<std::uint64_t>();
        case T::number_integer: {
            auto i = v.get<std::int64_t>();
            if (i < 0) return std::nullopt;
            return static_cast<std::uint64_t>(i);
        }
        case T::number_float: {
            double d = v.get<double>();
            if (!(d >= 0)) return std::nullopt;  // negative or NaN
            // The bound is 2^64, which no longer fits, and casting it would be undefined. Smaller
            // values lose their fraction: 3.9 gives 3.
            if (d >= 18446744073709551616.0) return UINT64_MAX;
            return static_cast<std::uint64_t>(d);
        }
        case T::string: {
            auto s = trim_white_space(v.get_ref<std::string const&>());
            // from_chars takes no plus sign, so one is dropped here: "+7" gives 7, while "+" and
            // "++7" give nothing.
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            if (s.empty()) return std::nullopt;
            for (char c : s)
                if (c < '0' || c > '9') return std::nullopt;
            std::uint64_t out = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), out);
            // Digits beyond 64 bits give nothing, whereas a float that large is clamped.
            if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
            return out;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace mrm::json
