// Streaming JSON writer: compact or pretty, no intermediate tree, exact
// number layouts. Writing cannot fail: every value has a JSON form.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/json/detail/traits.hpp>
#include <mrm/json/number.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mrm::json {

enum class Layout : std::uint8_t {
    Compact,  // no blank anywhere
    Pretty,   // 2 spaces per level, LF, ": ", {} and [] when empty, no final LF
};

// Appends the JSON string form of s (quotes included) to out.
void append_escaped(std::string& out, std::string_view s);

class Writer {
  public:
    explicit Writer(std::string& out, Layout layout = Layout::Compact)
        : out_(out), pretty_(layout == Layout::Pretty) {}

    std::string& out() noexcept { return out_; }
    bool pretty() const noexcept { return pretty_; }

    void null() {
        before_value();
        out_ += "null";
        need_comma_ = true;
    }
    void boolean(bool b) {
        before_value();
        out_ += b ? "true" : "false";
        need_comma_ = true;
    }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view s) {
        before_value();
        append_escaped(out_, s);
        need_comma_ = true;
    }
    // A complete JSON text written as one value (trusted to be valid).
    void raw(std::string_view json) {
        before_value();
        out_ += json;
        need_comma_ = true;
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A member name; the member's value follows.
    void key(std::string_view name);
    // A member name already escaped and quoted (from a NameTable).
    void quoted_key(std::string_view quoted);

    // An in-memory value written with this writer's layout and number forms.
    void value(nlohmann::ordered_json const& v);

  private:
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (depth_ == 0) return;
        if (need_comma_) out_ += ',';
        if (pretty_) newline();
    }
    void open(char c) {
        before_value();
        out_ += c;
        ++depth_;
        need_comma_ = false;
    }
    void close(char c) {
        --depth_;
        if (pretty_ && need_comma_) newline();
        out_ += c;
        need_comma_ = true;
    }
    void newline() {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }

    std::string& out_;
    bool pretty_;
    bool need_comma_ = false;
    bool after_key_ = false;
    int depth_ = 0;
};

// ---- the generic writer -----------------------------------------------------

template <class T>
void write(Writer& w, T const& v);

// A type may write itself: void mrm_json_write(Writer&, T const&) found by ADL.
template <class T>
concept HasWriteHook = requires(Writer& w, T const& v) {
    mrm_json_write(w, v);
};

namespace detail {

template <class T>
constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
constexpr std::size_t member_count() {
    return boost::mp11::mp_size<members_of<T>>::value;
}

// The single member of a transparent record or a newtype.
template <class T>
auto const& only_member(T const& v) {
    using D = boost::mp11::mp_front<members_of<T>>;
    return v.*D::pointer;
}
template <class T>
auto& only_member(T& v) {
    using D = boost::mp11::mp_front<members_of<T>>;
    return v.*D::pointer;
}

template <class T>
constexpr bool is_newtype() {
    if constexpr (DescribedRecord<T>)
        return member_count<T>() == 1;
    else
        return false;
}

// Writes the record's members as "key": value pairs into an open object.
template <class T>
void write_fields(Writer& w, T const& v) {
    auto const& names = names_of<T>();
    std::size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
        w.quoted_key(names.ser_key[i++]);
        write(w, v.*d.pointer);
    });
}

template <class T>
void write_record(Writer& w, T const& v) {
    auto const& a = attrs_of<T>();
    if constexpr (member_count<T>() == 1) {
        if (a.tagging == Tagging::Transparent || a.shape == Shape::Tuple) {
            write(w, only_member(v));
            return;
        }
    }
    if (a.shape == Shape::Tuple) {
        w.begin_array();
        boost::mp11::mp_for_each<members_of<T>>([&](auto d) { write(w, v.*d.pointer); });
        w.end_array();
        return;
    }
    w.begin_object();
    write_fields(w, v);
    w.end_object();
}

// Fields of an internally tagged alternative: its own, or those of the record
// a newtype alternative wraps.
template <class A>
void write_alt_fields(Writer& w, A const& alt) {
    if constexpr (member_count<A>() == 1) {
        using M = std::remove_cvref_t<decltype(only_member(alt))>;
        if constexpr (DescribedRecord<M>) {
            if (attrs_of<A>().shape == Shape::Tuple) {
                write_fields(w, only_member(alt));
                return;
            }
        }
    }
    write_fields(w, alt);
}

template <class U>
void write_union(Writer& w, U const& u) {
    auto const& a = attrs_of<U>();
    auto const& names = names_of<U>();
    auto const& var = variant_base(u);
    std::visit(
        [&](auto const& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            std::string_view name = names.ser[var.index()];
            if (a.tagging == Tagging::Internal) {
                w.begin_object();
                w.key(a.tag);
                w.string(name);
                write_alt_fields(w, alt);
                w.end_object();
            } else if constexpr (member_count<A>() == 0) {
                w.string(name);
            } else {
                w.begin_object();
                w.key(name);
                write_record(w, alt);
                w.end_object();
            }
        },
        var);
}

}  // namespace detail

template <class T>
void write(Writer& w, T const& v) {
    if constexpr (HasWriteHook<T>) {
        mrm_json_write(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (detail::is_integer_v<T>) {
        if constexpr (std::is_signed_v<T>)
            w.i64(v);
        else
            w.u64(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(v);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (detail::is_unique_ptr<T>::value || detail::is_shared_ptr<T>::value) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (auto const& e : v) write(w, e);
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (auto const& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        w.value(v);
    } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
        w.string(std::string_view(v));
    } else if constexpr (DescribedEnum<T>) {
        int i = enum_index(v);
        if (i >= 0)
            w.string(names_of<T>().ser[static_cast<std::size_t>(i)]);
        else
            w.i64(static_cast<std::int64_t>(v));  // not a declared enumerator
    } else if constexpr (DescribedUnion<T>) {
        detail::write_union(w, v);
    } else if constexpr (DescribedRecord<T>) {
        detail::write_record(w, v);
    } else {
        static_assert(sizeof(T) == 0,
                      "no JSON form for this type: declare it with MRM_RECORD/MRM_ENUM/MRM_UNION");
    }
}

// Appends v's JSON text to out.
template <class T>
void write_json(std::string& out, T const& v, Layout layout = Layout::Compact) {
    Writer w(out, layout);
    write(w, v);
}

// v's JSON text in a fresh buffer (128 bytes to start).
template <class T>
std::string to_json(T const& v, Layout layout = Layout::Compact) {
    std::string out;
    out.reserve(128);
    write_json(out, v, layout);
    return out;
}

template <class T>
std::string to_pretty_json(T const& v) {
    return to_json(v, Layout::Pretty);
}

}  // namespace mrm::json
