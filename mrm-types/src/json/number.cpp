/*
 * Turns numbers into text, with floating-point values written in the fewest digits that read back
 * to the same value. The digits and the decimal exponent are found first; the exponent then
 * decides between positional and scientific layout. JSON and debug output share this path and
 * differ in their limits, in the plus sign and in how non-finite values appear. The functions that
 * take a buffer return the length and write no terminating null.
 */
#include <mrm/json/number.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace mrm::json {

namespace {

// Shortest round-trip digits of v (finite, non-zero, positive) and the
// decimal exponent of the first digit.
template <class F>
int shortest_digits(F v, char* digits, std::size_t& n) {
    // The scientific form always has one digit before the point, so its exponent belongs to the
    // first digit: 125 is printed as 1.25e+02 and yields the digits 125, n = 3 and exponent 2.
    char tmp[64];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    char* end = r.ptr;
    char* e = static_cast<char*>(std::memchr(tmp, 'e', static_cast<std::size_t>(end - tmp)));
    n = 0;
    for (char* p = tmp; p < e; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
    return exp;
}

std::size_t plain(char* out, bool neg, char const* d, std::size_t n, int e) {
    char* p = out;
    if (neg) *p++ = '-';
    if (e >= 0) {
        // Number of digits before the point. With the digits 125, e = 4 pads to 12500.0 and e = 1
        // splits to 12.5. A whole number still gets `.0`, so it reads as floating point.
        auto ip = static_cast<std::size_t>(e) + 1;
        if (n <= ip) {
            std::memcpy(p, d, n);
            p += n;
            std::memset(p, '0', ip - n);
            p += ip - n;
            *p++ = '.';
            *p++ = '0';
        } else {
            std::memcpy(p, d, ip);
            p += ip;
            *p++ = '.';
            std::memcpy(p, d + ip, n - ip);
            p += n - ip;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        // Zeros between the point and the first digit: 125 with e = -3 gives two of them, 0.00125.
        auto z = static_cast<std::size_t>(-e - 1);
        std::memset(p, '0', z);
        p += z;
        std::memcpy(p, d, n);
        p += n;
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t exponent(char* out, bool neg, char const* d, std::size_t n, int e, bool plus) {
    char* p = out;
    if (neg) *p++ = '-';
    *p++ = d[0];
    // A single digit gets no point, so the result is 1e+16 in JSON style and 1e16 in debug style.
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, d + 1, n - 1);
        p += n - 1;
    }
    *p++ = 'e';
    if (e < 0)
        *p++ = '-';
    else if (plus)
        *p++ = '+';
    // The minus sign is already written, so only the magnitude follows; a double needs at most
    // three digits for it.
    auto r = std::to_chars(p, p + 8, e < 0 ? -e : e);
    return static_cast<std::size_t>(r.ptr - out);
}

std::size_t copy(char* buf, char const* s) {
    std::size_t n = std::strlen(s);
    std::memcpy(buf, s, n);
    return n;
}

enum class Style { Json, Debug };

template <class F>
std::size_t format(F v, char* buf, int lo, int hi, Style style) {
    if (!std::isfinite(v)) {
        // JSON has no notation for NaN or infinity.
        if (style == Style::Json) return copy(buf, "null");
        // NaN must be tested first: it compares false with 0 and would otherwise come out as
        // "inf".
        if (std::isnan(v)) return copy(buf, "NaN");
        return copy(buf, v < 0 ? "-inf" : "inf");
    }
    // Zero has to leave before shortest_digits, which expects a positive value. Negative zero
    // equals 0, so only signbit can tell it apart.
    if (v == 0) return copy(buf, std::signbit(v) ? "-0.0" : "0.0");
    bool neg = v < 0;
    char d[40];
    std::size_t n;
    int e = shortest_digits(neg ? -v : v, d, n);
    if (e >= lo && e <= hi) return plain(buf, neg, d, n, e);
    return exponent(buf, neg, d, n, e, style == Style::Json);
}

}  // namespace

std::size_t format_json_f32(float v, char* buf) noexcept {
    return format(v, buf, -6, 12, Style::Json);
}
std::size_t format_json_f64(double v, char* buf) noexcept {
    // Both limits are inclusive: 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16, and 0.00001
    // stays positional while 0.000001 becomes 1e-6.
    return format(v, buf, -5, 15, Style::Json);
}
std::size_t format_debug_f32(float v, char* buf) noexcept {
    return format(v, buf, -4, 15, Style::Debug);
}
std::size_t format_debug_f64(double v, char* buf) noexcept {
    return format(v, buf, -4, 15, Style::Debug);
}

std::string format_plain_f64(double v) {
    char buf[kNumberBuf];
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    bool neg = v < 0;
    char d[40];
    std::size_t n;
    int e = shortest_digits(neg ? -v : v, d, n);
    // No exponent is used whatever the size, so 1e300 takes 303 characters; kNumberBuf has to
    // cover such lengths.
    return std::string(buf, plain(buf, neg, d, n, e));
}

std::size_t format_u64(std::uint64_t v, char* buf) noexcept {
    // The caller's buffer must offer 24 characters, the bound given to to_chars; the longest
    // 64-bit value, signed or unsigned, takes 20.
    return static_cast<std::size_t>(std::to_chars(buf, buf + 24, v).ptr - buf);
}
std::size_t format_i64(std::int64_t v, char* buf) noexcept {
    return static_cast<std::size_t>(std::to_chars(buf, buf + 24, v).ptr - buf);
}

}  // namespace mrm::json
