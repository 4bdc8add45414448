#pragma once
// Loosely typed numbers of the service's messages: a float member may come as a number, as a
// string holding a decimal literal ("2.40", " 1e3 ", "nan"), or as null. A string that holds no
// number reads as 0 (NumOrStr) or absent (OptNumOrStr); true, false, an array or an object make
// the message unreadable ("data did not match any variant of untagged enum NumOrStr").
#include <optional>
#include <string_view>

#include <mrm/json.hpp>

namespace mrm::voice::speech::wire {

struct NumOrStr {
    double value = 0;
    constexpr operator double() const noexcept { return value; }  // NOLINT: a number, read leniently
    friend bool operator==(const NumOrStr&, const NumOrStr&) = default;
};

struct OptNumOrStr {
    std::optional<double> value;
    friend bool operator==(const OptNumOrStr&, const OptNumOrStr&) = default;
};

// A whole decimal floating-point literal after trimming white space (sign, digits, fraction,
// exponent, or inf / infinity / nan in any case); none otherwise.
std::optional<double> parse_decimal_literal(std::string_view text) noexcept;

inline constexpr std::string_view kNumOrStrMismatch =
    "data did not match any variant of untagged enum NumOrStr";

namespace detail {
template <json::Source S>
json::Result<std::optional<double>> read_loose(S& src) {
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    switch (*p) {
        case json::Peek::Null: {
            if (auto r = src.read_null(); !r) return std::unexpected(std::move(r.error()));
            return std::optional<double>{};
        }
        case json::Peek::Number: {
            auto n = src.read_number();
            if (!n) return std::unexpected(std::move(n.error()));
            return std::optional<double>(n->kind == json::Number::U64   ? static_cast<double>(n->u)
                                         : n->kind == json::Number::I64 ? static_cast<double>(n->i)
                                                                        : n->f);
        }
        case json::Peek::String: {
            auto s = src.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return parse_decimal_literal(*s);
        }
        default:
            return std::unexpected(src.positioned_error(json::Error::custom(std::string(kNumOrStrMismatch))));
    }
}
}  // namespace detail

template <json::Source S>
json::Result<void> mrm_json_read(S& src, NumOrStr& out) {
    auto v = detail::read_loose(src);
    if (!v) return std::unexpected(std::move(v.error()));
    out.value = v->value_or(0.0);
    return {};
}
template <json::Source S>
json::Result<void> mrm_json_read(S& src, OptNumOrStr& out) {
    auto v = detail::read_loose(src);
    if (!v) return std::unexpected(std::move(v.error()));
    out.value = *v;
    return {};
}
inline void mrm_json_write(json::Writer& w, const NumOrStr& v) {
    w.f64(v.value);
}
inline void mrm_json_write(json::Writer& w, const OptNumOrStr& v) {
    if (v.value)
        w.f64(*v.value);
    else
        w.null();
}
inline void mrm_json_debug(json::DebugSink& s, const NumOrStr& v) {
    s.f64(v.value);
}
inline void mrm_json_debug(json::DebugSink& s, const OptNumOrStr& v) {
    if (!v.value) return s.raw("None");
    s.raw("Some(");
    s.f64(*v.value);
    s.raw(")");
}

}  // namespace mrm::voice::speech::wire
