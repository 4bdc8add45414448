// Diagnostic text of declared types, for log fields: Name { a: 1, b: None },
// Name(5), Variant, Some(..), [..]; a pretty multi-line form on request.
// Never parsed, never JSON. Declared types are fmt-formattable ("{}" one
// line, "{:#}" pretty), so a log line formats them only when it is written.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/json/detail/traits.hpp>
#include <mrm/json/error.hpp>
#include <mrm/json/number.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mrm::json {

// Text sink with the pretty flag. Appends to a caller-owned string.
class DebugSink {
  public:
    explicit DebugSink(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    bool pretty() const noexcept { return pretty_; }
    std::string& out() noexcept { return out_; }

    void raw(std::string_view s) { out_ += s; }
    // A text, quoted and escaped.
    void text(std::string_view s);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void boolean(bool b) { out_ += b ? "true" : "false"; }

    // Structure: open/close a "Name {" record, a "Name(" tuple or a "[" list;
    // item() starts each member, value or element.
    void open(std::string_view opener);  // " { ", "(" or "["
    void item();                         // before each entry
    void field(std::string_view name) {
        item();
        out_ += name;
        out_ += ": ";
    }
    void close(std::string_view closer);  // " }", ")" or "]"

  private:
    void newline() {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_) * 4, ' ');
    }

    std::string& out_;
    bool pretty_;
    int indent_ = 0;
    std::vector<bool> first_;
};

template <class T>
void debug(DebugSink& s, T const& v);

// A generic value as compact JSON (bytes copied as they are, never throws).
std::string debug_value_text(nlohmann::ordered_json const& v);

// A type may print itself: void mrm_json_debug(DebugSink&, T const&) by ADL.
template <class T>
concept HasDebugHook = requires(DebugSink& s, T const& v) {
    mrm_json_debug(s, v);
};

namespace detail {

template <class T>
void debug_record(DebugSink& s, T const& v) {
    auto const& a = attrs_of<T>();
    auto const& names = names_of<T>();
    constexpr std::size_t N = boost::mp11::mp_size<members_of<T>>::value;
    s.raw(a.name);
    if constexpr (N == 0) {
        return;
    } else if (a.shape == Shape::Tuple) {
        s.open("(");
        boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
            s.item();
            debug(s, v.*d.pointer);
        });
        s.close(")");
    } else {
        s.open(" { ");
        std::size_t i = 0;
        boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
            s.field(names.declared[i++]);
            debug(s, v.*d.pointer);
        });
        s.close(" }");
    }
}

}  // namespace detail

template <class T>
void debug(DebugSink& s, T const& v) {
    if constexpr (HasDebugHook<T>) {
        mrm_json_debug(s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        s.boolean(v);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        if constexpr (std::is_signed_v<T>)
            s.i64(v);
        else
            s.u64(v);
    } else if constexpr (std::is_same_v<T, float>) {
        s.f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        s.f64(v);
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        s.raw(debug_value_text(v));
    } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
        s.text(std::string_view(v));
    } else if constexpr (detail::is_optional<T>::value) {
        if (!v) {
            s.raw("None");
        } else {
            s.raw("Some");
            s.open("(");
            s.item();
            debug(s, *v);
            s.close(")");
        }
    } else if constexpr (detail::is_expected<T>::value) {
        // An outcome: Ok(value) or Err(error), like a variant with one value.
        s.raw(v ? "Ok" : "Err");
        s.open("(");
        s.item();
        if (v) {
            if constexpr (std::is_void_v<typename T::value_type>)
                s.raw("()");
            else
                debug(s, *v);
        } else {
            debug(s, v.error());
        }
        s.close(")");
    } else if constexpr (detail::is_box<T>::value) {
        if (v)
            debug(s, *v);
        else
            s.raw("None");
    } else if constexpr (detail::is_vector<T>::value) {
        s.open("[");
        for (auto const& e : v) {
            s.item();
            debug(s, e);
        }
        s.close("]");
    } else if constexpr (detail::is_string_map<T>::value) {
        s.open("{");
        for (auto const& [k, e] : v) {
            s.item();
            s.text(k);
            s.raw(": ");
            debug(s, e);
        }
        s.close("}");
    } else if constexpr (DescribedEnum<T>) {
        int i = enum_index(v);
        if (i >= 0)
            s.raw(names_of<T>().declared[static_cast<std::size_t>(i)]);
        else
            s.i64(static_cast<std::int64_t>(v));
    } else if constexpr (DescribedUnion<T>) {
        std::visit([&](auto const& alt) { debug(s, alt); }, detail::variant_base(v));
    } else if constexpr (DescribedRecord<T>) {
        detail::debug_record(s, v);
    } else {
        static_assert(sizeof(T) == 0,
                      "no diagnostic text for this type: declare it with MRM_RECORD/MRM_ENUM/MRM_UNION");
    }
}

// The reader error's own diagnostic text: Error("text", line: L, column: C).
void mrm_json_debug(DebugSink& s, Error const& e);

template <class T>
std::string debug_string(T const& v, bool pretty = false) {
    std::string out;
    DebugSink s(out, pretty);
    debug(s, v);
    return out;
}

// Wraps any printable value for fmt: fmt::format("{}", mrm::json::dbg(x)).
template <class T>
struct Dbg {
    T const& value;
};
template <class T>
Dbg<T> dbg(T const& v) {
    return {v};
}

namespace detail {
struct DebugFormatterBase {
    bool pretty = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            pretty = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a diagnostic text");
        return it;
    }
};
}  // namespace detail

}  // namespace mrm::json

template <class T>
struct fmt::formatter<mrm::json::Dbg<T>> : mrm::json::detail::DebugFormatterBase {
    template <class Ctx>
    auto format(mrm::json::Dbg<T> const& d, Ctx& ctx) const {
        auto text = mrm::json::debug_string(d.value, pretty);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

// "{}" of a reader error is its full message, position included.
template <>
struct fmt::formatter<mrm::json::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(mrm::json::Error const& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

template <mrm::json::HasAttrs T>
struct fmt::formatter<T> : mrm::json::detail::DebugFormatterBase {
    template <class Ctx>
    auto format(T const& v, Ctx& ctx) const {
        auto text = mrm::json::debug_string(v, pretty);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
