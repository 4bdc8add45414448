// JSON forms of the settings tree.
//
// - serialize / to_text: the compact text (the `settings` member of UI events
//   and snapshots, the results of the settings commands); 32-bit floats in
//   their own shortest form (0.7).
// - to_value: the same tree as an insertion-ordered value, 32-bit floats
//   widened exactly (0.7f is held as 0.699999988079071); the patch and the
//   sparse save work on it.
// - from_value: the strict reader (object or array form at any depth, unknown
//   keys ignored, missing keys at their defaults, one error text on failure).
#pragma once

#include <mrm/json/detail/traits.hpp>
#include <mrm/json/error.hpp>
#include <mrm/json/reader.hpp>
#include <mrm/json/writer.hpp>
#include <mrm/types/settings/settings.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace mrm::types::settings {

using Value = ::mrm::json::Value;

// Appends the compact JSON text of any settings record or enum.
template <class T>
void serialize(::mrm::json::Writer& w, T const& v) {
    ::mrm::json::write(w, v);
}
std::string to_text(Settings const& s);

// The in-memory JSON value of a settings record, enum or member value: every
// member present, in declaration order; non-finite floats as null.
template <class T>
Value to_value(T const& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(std::is_unsigned_v<T>, "settings integers are unsigned");
        return Value(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        auto d = static_cast<double>(v);
        return std::isfinite(d) ? Value(d) : Value(nullptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value(v);
    } else if constexpr (::mrm::json::detail::is_optional<T>::value) {
        return v ? to_value(*v) : Value(nullptr);
    } else if constexpr (::mrm::json::detail::is_vector<T>::value) {
        Value a = Value::array();
        a.get_ref<Value::array_t&>().reserve(v.size());
        for (auto const& e : v) a.push_back(to_value(e));
        return a;
    } else if constexpr (::mrm::json::DescribedEnum<T>) {
        int i = ::mrm::json::enum_index(v);
        if (i < 0)
            return Value(static_cast<std::int64_t>(v));  // not a declared enumerator, as the text writer
        return Value(::mrm::json::names_of<T>().ser[static_cast<std::size_t>(i)]);
    } else {
        static_assert(::mrm::json::DescribedRecord<T>, "not a settings value");
        auto const& names = ::mrm::json::names_of<T>();
        Value o = Value::object();
        o.get_ref<Value::object_t&>().reserve(names.ser.size());
        std::size_t i = 0;
        boost::mp11::mp_for_each<::mrm::json::members_of<T>>([&](auto d) {
            o.get_ref<Value::object_t&>().emplace_back(names.ser[i++], to_value(v.*d.pointer));
        });
        return o;
    }
}

// The strict reader of any settings record or enum from an in-memory value.
template <class T>
::mrm::json::Result<T> from_value(Value const& v) {
    return ::mrm::json::from_value<T>(v);
}

// Merges a patch into a value: where both sides are objects each patch member
// is merged into the member of the same name (appended when missing);
// anywhere else the patch's value, null included, replaces the target whole.
void merge_patch(Value& target, Value const& patch);

// The patch path of the settings store: merges `patch` into the value of
// `current`, sets "schemaVersion" to 1 and reads the result back strictly.
// A patch that is not an object fails with "settings patch must be an
// object"; a reader failure is returned with its text unchanged. Ranges and
// lengths are left to the caller's validation.
::mrm::json::Result<Settings> read_patched(Settings const& current, Value const& patch);

// The part of `current` that differs from `base`; none when nothing differs.
// Objects are compared member by member (members only `base` has are not
// looked at); any other pair is equal only when of the same kind and value,
// numbers also of the same number kind (unsigned, negative, floating), so 1
// and 1.0 differ. Arrays are never split.
std::optional<Value> json_diff(Value const& current, Value const& base);

// Full JSON equality as json_diff uses it: numbers by kind and value, objects
// by member names and values in any order, arrays element by element.
bool json_equal(Value const& a, Value const& b);

}  // namespace mrm::types::settings
