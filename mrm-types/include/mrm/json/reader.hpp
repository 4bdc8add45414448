// Strict readers. One generic reader per declared type works over two
// sources: TextReader (JSON text from outside, errors positioned) and
// ValueReader (an in-memory nlohmann::ordered_json, errors unpositioned).
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/json/detail/traits.hpp>
#include <mrm/json/error.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mrm::json {

using Value = nlohmann::ordered_json;

// Nesting allowed in one document: 127 levels are read, the 128th fails.
inline constexpr int kMaxDepth = 128;

enum class Peek : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
    enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The kind word of a value as error texts spell it: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string kind_word(Number const& n);
std::string kind_word_string(std::string_view s);
std::string kind_word(Value const& v);

struct TextOptions {
    // Invalid UTF-8 and lone surrogate escapes become U+FFFD instead of failing.
    bool lossy_utf8 = false;
};

// Pull scanner over JSON text. Every error carries " at line L column C".
class TextReader {
  public:
    static constexpr bool positioned = true;

    explicit TextReader(std::string_view text, TextOptions opts = {}) : s_(text), opts_(opts) {}

    Result<Peek> peek();
    Result<void> read_null();
    Result<bool> read_bool();
    Result<Number> read_number();
    // Decoded string, valid until the next call on this reader.
    Result<std::string_view> read_string();

    Result<void> begin_array();
    // true: an element follows; false: the closing bracket was consumed.
    Result<bool> next_element();
    Result<void> begin_object();
    // The next member name (its colon consumed), or none at the closing brace.
    Result<std::optional<std::string_view>> next_key();

    Result<void> skip_value();
    // A generic value: one entry per member name, at its first position, with
    // its last value.
    Result<Value> read_value();
    // An object whose member names must be distinct ("duplicate field `x`").
    Result<Value> read_object_unique();

    // Consumes the next value and returns "invalid type: <it>, expected <what>".
    Error invalid_type(std::string_view expected);
    // Gives a reader's own error the current position (kept if it has one).
    Error positioned_error(Error e) const;
    // After the top-level value: only blanks may follow.
    Result<void> finish();
    // After a record's last element: the closing bracket, else "trailing characters" at the next
    // element ("trailing comma" when the bracket follows the comma).
    Result<void> end_array();

    // Helpers for readers that walk the text by hand (enum text form).
    Result<void> expect_colon_in_object();
    Result<void> expect_object_end_after_variant();
    Result<std::string_view> variant_key();
    void leave_nesting() { ++depth_left_; }

    Position position() const noexcept { return pos_of(i_); }

  private:
    friend struct TextReaderAccess;
    Position pos_of(std::size_t idx) const noexcept;
    Error err(ErrorKind k, std::string_view text) const;       // at the current index
    Error peek_err(ErrorKind k, std::string_view text) const;  // at the next character
    bool skip_ws() noexcept;                                   // false at the end of the text
    Result<void> ident(std::string_view rest);
    Result<Number> scan_number();
    Result<void> scan_string();
    Result<void> enter();
    Result<void> read_into(Value& out);

    std::string_view s_;
    std::size_t i_ = 0;
    TextOptions opts_;
    int depth_left_ = kMaxDepth;
    std::string scratch_;
    struct Frame {
        bool first;
    };
    std::vector<Frame> frames_;
};

// Cursor over an in-memory value; errors carry no position. Borrows the value.
class ValueReader {
  public:
    static constexpr bool positioned = false;

    explicit ValueReader(Value const& v) : cur_(&v) {}

    Result<Peek> peek();
    Result<void> read_null() { return {}; }
    Result<bool> read_bool() { return cur_->get<bool>(); }
    Result<Number> read_number();
    Result<std::string_view> read_string() { return std::string_view(cur_->get_ref<std::string const&>()); }

    Result<void> begin_array();
    Result<bool> next_element();
    Result<void> begin_object();
    Result<std::optional<std::string_view>> next_key();

    Result<void> skip_value() { return {}; }
    Result<Value> read_value() { return *cur_; }
    Error invalid_type(std::string_view expected) const;
    Error positioned_error(Error e) const { return e; }
    Result<void> finish() { return {}; }

    Value const& current() const noexcept { return *cur_; }
    void set_current(Value const& v) noexcept { cur_ = &v; }

  private:
    struct Frame {
        Value const* container;
        std::size_t index;         // arrays
        Value::const_iterator it;  // objects
    };
    Value const* cur_;
    std::vector<Frame> frames_;
};

template <class S>
concept Source = std::same_as<S, TextReader> || std::same_as<S, ValueReader>;

// ---- the generic reader -----------------------------------------------------

template <class T, Source S>
Result<void> read(S& src, T& out);

// A type may read itself: Result<void> mrm_json_read(S&, T&) found by ADL,
// usually a template over the source.
template <class T, class S>
concept HasReadHook = requires(S& s, T& v) {
    { mrm_json_read(s, v) } -> std::same_as<Result<void>>;
};

namespace detail {

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else if constexpr (std::is_unsigned_v<T>)
        return "u64";
    else
        return "i64";
}

template <class T>
constexpr std::size_t member_count_r() {
    return boost::mp11::mp_size<members_of<T>>::value;
}

template <class T, Source S>
Result<void> read_integer(S& src, T& out) {
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p != Peek::Number) return std::unexpected(src.invalid_type(int_name<T>()));
    auto n = src.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (n->kind == Number::F64)
        return std::unexpected(src.positioned_error(Error::invalid_type(kind_word(*n), int_name<T>())));
    bool fits;
    if (n->kind == Number::U64) {
        fits = n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (fits) out = static_cast<T>(n->u);
    } else {
        if constexpr (std::is_signed_v<T>) {
            fits = n->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
            if (fits) out = static_cast<T>(n->i);
        } else {
            fits = false;
        }
    }
    if (!fits)
        return std::unexpected(src.positioned_error(Error::invalid_value(kind_word(*n), int_name<T>())));
    return {};
}

template <class T, Source S>
Result<void> read_float(S& src, T& out) {
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p != Peek::Number)
        return std::unexpected(src.invalid_type(std::is_same_v<T, float> ? "f32" : "f64"));
    auto n = src.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    double d = n->kind == Number::U64   ? static_cast<double>(n->u)
               : n->kind == Number::I64 ? static_cast<double>(n->i)
                                        : n->f;
    out = static_cast<T>(d);
    return {};
}

// Looks a variant name up; the "unknown variant" error otherwise.
Result<std::size_t> lookup_variant(NameTable const& names, std::string_view name);

// The enumeration rule: a string, or a one-member object whose value is the
// variant's content; the name is looked up before the content is examined.
// `content(index, src)` reads the content; `unit(index)` says whether the
// variant carries no data (a bare string is refused for one with data).
template <Source S, class Content, class IsUnit>
Result<std::size_t> read_variant(S& src, NameTable const& names, Content&& content, IsUnit&& is_unit) {
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p == Peek::String) {
        auto s = src.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        auto idx = lookup_variant(names, *s);
        if (!idx) return std::unexpected(src.positioned_error(std::move(idx.error())));
        if (!is_unit(*idx))
            return std::unexpected(
                src.positioned_error(Error::invalid_type("unit variant", "newtype variant")));
        return *idx;
    }
    if (*p != Peek::Object) return std::unexpected(src.invalid_type("string or map"));
    if constexpr (S::positioned) {
        auto e = src.begin_object();
        if (!e) return std::unexpected(std::move(e.error()));
        auto key = src.variant_key();
        if (!key) return std::unexpected(std::move(key.error()));
        auto idx = lookup_variant(names, *key);
        if (!idx) return std::unexpected(src.positioned_error(std::move(idx.error())));
        if (auto c = src.expect_colon_in_object(); !c) return std::unexpected(std::move(c.error()));
        if (auto r = content(*idx, src); !r)
            return std::unexpected(src.positioned_error(std::move(r.error())));
        if (auto c = src.expect_object_end_after_variant(); !c) return std::unexpected(std::move(c.error()));
        return *idx;
    } else {
        Value const& obj = src.current();
        if (obj.size() != 1) return std::unexpected(Error::invalid_value("map", "map with a single key"));
        auto it = obj.begin();
        auto idx = lookup_variant(names, it.key());
        if (!idx) return std::unexpected(std::move(idx.error()));
        ValueReader inner(it.value());
        if (auto r = content(*idx, inner); !r) return std::unexpected(std::move(r.error()));
        return *idx;
    }
}

// The content of a unit variant: null only.
template <Source S>
Result<void> read_unit(S& src) {
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p != Peek::Null) return std::unexpected(src.invalid_type("unit"));
    return src.read_null();
}

template <class E, Source S>
Result<void> read_enum(S& src, E& out) {
    auto idx = read_variant(
        src, names_of<E>(), [](std::size_t, auto& s) { return read_unit(s); },
        [](std::size_t) { return true; });
    if (!idx) return std::unexpected(std::move(idx.error()));
    out = enum_at<E>(*idx);
    return {};
}

// Reads member `index` of record T from src into out.
template <class T, Source S>
Result<void> read_member(S& src, T& out, std::size_t index) {
    Result<void> r;
    std::size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
        if (i++ == index) r = read(src, out.*d.pointer);
    });
    return r;
}

template <class T>
constexpr std::array<bool, member_count_r<T>()> optional_members() {
    std::array<bool, member_count_r<T>()> a{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        a[i++] = is_optional<M>::value;
    });
    return a;
}

std::string struct_expectation(std::string_view name);
std::string struct_len_expectation(std::string_view name, std::size_t n, bool tuple);

// Members by name from an object whose opening brace was consumed.
template <class T, Source S>
Result<void> read_fields(S& src, T& out) {
    auto const& names = names_of<T>();
    constexpr std::size_t N = member_count_r<T>();
    std::array<bool, N> seen{};
    for (;;) {
        auto k = src.next_key();
        if (!k) return std::unexpected(std::move(k.error()));
        if (!*k) break;
        int idx = names.find_de(**k);
        if (idx < 0) {
            if (auto s = src.skip_value(); !s) return s;
            continue;
        }
        if (seen[static_cast<std::size_t>(idx)])
            return std::unexpected(src.positioned_error(Error::duplicate_field(**k)));
        seen[static_cast<std::size_t>(idx)] = true;
        if (auto r = read_member(src, out, static_cast<std::size_t>(idx)); !r) return r;
    }
    constexpr auto optional = optional_members<T>();
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !names.def[i] && !optional[i])
            return std::unexpected(src.positioned_error(Error::missing_field(names.de[i])));
    return {};
}

// Members by position from an array whose opening bracket was consumed.
template <class T, Source S>
Result<void> read_elements(S& src, T& out, bool tuple) {
    auto const& names = names_of<T>();
    constexpr std::size_t N = member_count_r<T>();
    for (std::size_t i = 0; i < N; ++i) {
        auto more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            for (std::size_t j = i; j < N; ++j)
                if (!names.def[j])
                    return std::unexpected(src.positioned_error(
                        Error::invalid_length(j, struct_len_expectation(attrs_of<T>().name, N, tuple))));
            return {};
        }
        if (auto r = read_member(src, out, i); !r) return r;
    }
    // Text stops at the first surplus element, as the text reader sees it; a value counts them.
    if constexpr (S::positioned) {
        return src.end_array();
    }
    std::size_t extra = 0;
    for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        ++extra;
        if (auto s = src.skip_value(); !s) return s;
    }
    if (extra)
        return std::unexpected(
            src.positioned_error(Error::invalid_length(N + extra, "fewer elements in array")));
    return {};
}

template <class T, Source S>
Result<void> read_record(S& src, T& out) {
    auto const& a = attrs_of<T>();
    if constexpr (member_count_r<T>() == 1) {
        if (a.tagging == Tagging::Transparent || a.shape == Shape::Tuple) {
            auto const& d = boost::mp11::mp_front<members_of<T>>{};
            return read(src, out.*d.pointer);
        }
    }
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    bool tuple = a.shape == Shape::Tuple;
    if (*p == Peek::Object && !tuple) {
        if (auto b = src.begin_object(); !b) return b;
        return read_fields(src, out);
    }
    if (*p == Peek::Array) {
        if (auto b = src.begin_array(); !b) return b;
        return read_elements(src, out, tuple);
    }
    return std::unexpected(
        src.invalid_type(tuple ? "tuple struct " + std::string(a.name) : struct_expectation(a.name)));
}

template <class U, Source S>
Result<void> read_union(S& src, U& out);

}  // namespace detail

template <class T, Source S>
Result<void> read(S& src, T& out) {
    if constexpr (HasReadHook<T, S>) {
        return mrm_json_read(src, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        auto p = src.peek();
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p != Peek::Bool) return std::unexpected(src.invalid_type("a boolean"));
        auto b = src.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        out = *b;
        return {};
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        return detail::read_integer(src, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::read_float(src, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto p = src.peek();
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p != Peek::String) return std::unexpected(src.invalid_type("a string"));
        auto s = src.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        out.assign(s->data(), s->size());
        return {};
    } else if constexpr (detail::is_optional<T>::value) {
        auto p = src.peek();
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p == Peek::Null) {
            out.reset();
            return src.read_null();
        }
        typename T::value_type v{};
        if (auto r = read(src, v); !r) return r;
        out = std::move(v);
        return {};
    } else if constexpr (detail::is_unique_ptr<T>::value) {
        auto v = std::make_unique<typename T::element_type>();
        if (auto r = read(src, *v); !r) return r;
        out = std::move(v);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        auto p = src.peek();
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p != Peek::Array) return std::unexpected(src.invalid_type("a sequence"));
        if (auto b = src.begin_array(); !b) return b;
        out.clear();
        for (;;) {
            auto more = src.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            typename T::value_type e{};
            if (auto r = read(src, e); !r) return r;
            out.push_back(std::move(e));
        }
    } else if constexpr (detail::is_string_map<T>::value) {
        auto p = src.peek();
        if (!p) return std::unexpected(std::move(p.error()));
        if (*p != Peek::Object) return std::unexpected(src.invalid_type("a map"));
        if (auto b = src.begin_object(); !b) return b;
        out.clear();
        for (;;) {
            auto k = src.next_key();
            if (!k) return std::unexpected(std::move(k.error()));
            if (!*k) return {};
            std::string key(**k);
            typename T::mapped_type e{};
            if (auto r = read(src, e); !r) return r;
            out.insert_or_assign(std::move(key), std::move(e));
        }
    } else if constexpr (std::is_same_v<T, Value>) {
        auto v = src.read_value();
        if (!v) return std::unexpected(std::move(v.error()));
        out = std::move(*v);
        return {};
    } else if constexpr (DescribedEnum<T>) {
        return detail::read_enum(src, out);
    } else if constexpr (DescribedUnion<T>) {
        return detail::read_union(src, out);
    } else if constexpr (DescribedRecord<T>) {
        return detail::read_record(src, out);
    } else {
        static_assert(sizeof(T) == 0,
                      "no JSON reader for this type: declare it with MRM_RECORD/MRM_ENUM/MRM_UNION");
    }
}

namespace detail {

template <class A>
constexpr bool is_unit_alt() {
    return member_count_r<A>() == 0;
}

template <class U, Source S>
Result<void> read_union(S& src, U& out) {
    using V = variant_base_t<U>;
    auto const& a = attrs_of<U>();
    auto const& names = names_of<U>();
    auto emplace_read = [&out](std::size_t index, auto& s) -> Result<void> {
        Result<void> r;
        boost::mp11::mp_with_index<std::variant_size_v<V>>(index, [&](auto I) {
            using A = std::variant_alternative_t<I, V>;
            A alt{};
            if constexpr (is_unit_alt<A>())
                r = read_unit(s);
            else
                r = read(s, alt);
            if (r) variant_base(out).template emplace<I>(std::move(alt));
        });
        return r;
    };
    if (a.tagging != Tagging::Internal) {
        auto is_unit = [](std::size_t index) {
            bool unit = false;
            boost::mp11::mp_with_index<std::variant_size_v<V>>(
                index, [&](auto I) { unit = is_unit_alt<std::variant_alternative_t<I, V>>(); });
            return unit;
        };
        auto idx = read_variant(src, names, emplace_read, is_unit);
        if (!idx) return std::unexpected(std::move(idx.error()));
        boost::mp11::mp_with_index<std::variant_size_v<V>>(*idx, [&](auto I) {
            if constexpr (is_unit_alt<std::variant_alternative_t<I, V>>())
                variant_base(out).template emplace<I>();
        });
        return {};
    }
    // Internally tagged: the object is taken whole, the tag found, then the
    // alternative read from the same members (the tag is skipped as unknown).
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p != Peek::Object)
        return std::unexpected(src.invalid_type("internally tagged enum " + std::string(a.name)));
    Result<Value> v;
    if constexpr (S::positioned)
        v = src.read_object_unique();
    else
        v = src.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto tag = v->find(a.tag);
    if (tag == v->end()) return std::unexpected(src.positioned_error(Error::missing_field(a.tag)));
    if (!tag->is_string())
        return std::unexpected(
            src.positioned_error(Error::invalid_type(kind_word(*tag), "variant identifier")));
    auto idx = lookup_variant(names, tag->template get_ref<std::string const&>());
    if (!idx) return std::unexpected(src.positioned_error(std::move(idx.error())));
    Result<void> r;
    boost::mp11::mp_with_index<std::variant_size_v<V>>(*idx, [&](auto I) {
        using A = std::variant_alternative_t<I, V>;
        A alt{};
        if constexpr (!is_unit_alt<A>()) {
            ValueReader inner(*v);
            if constexpr (member_count_r<A>() == 1) {
                using D = boost::mp11::mp_front<members_of<A>>;
                using M = std::remove_cvref_t<decltype(std::declval<A&>().*D::pointer)>;
                if constexpr (DescribedRecord<M>) {
                    if (attrs_of<A>().shape == Shape::Tuple) {
                        r = read(inner, alt.*D::pointer);
                        if (r) variant_base(out).template emplace<I>(std::move(alt));
                        return;
                    }
                }
            }
            r = read(inner, alt);
        }
        if (r) variant_base(out).template emplace<I>(std::move(alt));
    });
    if (!r) return std::unexpected(src.positioned_error(std::move(r.error())));
    return {};
}

}  // namespace detail

// ---- entry points -----------------------------------------------------------

// Reads one T from JSON text; only blanks may follow it.
template <class T>
Result<T> from_str(std::string_view text, TextOptions opts = {}) {
    TextReader r(text, opts);
    T out{};
    if (auto e = read(r, out); !e) return std::unexpected(std::move(e.error()));
    if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
    return out;
}

// Reads one T from an in-memory value (borrowed, not changed).
template <class T>
Result<T> from_value(Value const& v) {
    ValueReader r(v);
    T out{};
    if (auto e = read(r, out); !e) return std::unexpected(std::move(e.error()));
    return out;
}

// A generic value from JSON text, with the same scanner and limits.
Result<Value> parse(std::string_view text, TextOptions opts = {});

}  // namespace mrm::json
