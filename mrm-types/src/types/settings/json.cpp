/*
 * Handles settings as JSON trees. read_patched turns the current settings into a tree, lays the
 * patch over it and reads the result back as a typed record, so the caller's settings stay
 * untouched whatever the outcome. json_diff works the other way round and keeps just what differs
 * from a base, leaning on json_equal wherever the two sides are not both objects.
 */
#include <mrm/types/settings/json.hpp>

namespace mrm::types::settings {

std::string to_text(Settings const& s) {
    return ::mrm::json::to_json(s);
}

// Objects merge key by key and anything else, arrays included, is replaced whole. A null in the
// patch is stored as null and does not remove the key. {"a":{"x":1,"y":2}} patched with
// {"a":{"y":3}} becomes {"a":{"x":1,"y":3}}.
void merge_patch(Value& target, Value const& patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    for (auto const& [key, value] : patch.items()) {
        auto it = target.find(key);
        if (it == target.end())
            target[key] = value;
        else
            merge_patch(*it, value);
    }
}

::mrm::json::Result<Settings> read_patched(Settings const& current, Value const& patch) {
    if (!patch.is_object())
        return std::unexpected(::mrm::json::Error::custom("settings patch must be an object"));
    Value merged = to_value(current);
    merge_patch(merged, patch);
    // Set after the merge, so a schemaVersion inside the patch cannot win.
    merged["schemaVersion"] = std::uint64_t{kSchemaVersion};
    return from_value<Settings>(merged);
}

namespace {

enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object, Other };

// Number kinds by sign, not by how the value happened to be built: a
// non-negative integer is unsigned whichever integer type holds it.
Kind kind_of(Value const& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return Kind::Null;
        case Value::value_t::boolean:
            return Kind::Bool;
        case Value::value_t::number_unsigned:
            return Kind::Unsigned;
        case Value::value_t::number_integer:
            return v.get<std::int64_t>() < 0 ? Kind::Negative : Kind::Unsigned;
        case Value::value_t::number_float:
            return Kind::Float;
        case Value::value_t::string:
            return Kind::String;
        case Value::value_t::array:
            return Kind::Array;
        case Value::value_t::object:
            return Kind::Object;
        default:
            return Kind::Other;
    }
}

}  // namespace

bool json_equal(Value const& a, Value const& b) {
    Kind k = kind_of(a);
    // The integer 1 and the float 1.0 differ in kind and so are unequal.
    if (k != kind_of(b)) return false;
    switch (k) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return a.get<bool>() == b.get<bool>();
        case Kind::Unsigned:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Kind::Negative:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Kind::Float:
            // NaN is unequal to itself, so json_diff reports it as changed even when both sides
            // hold it.
            return a.get<double>() == b.get<double>();
        case Kind::String:
            return a.get_ref<std::string const&>() == b.get_ref<std::string const&>();
        case Kind::Array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal(a[i], b[i])) return false;
            return true;
        }
        case Kind::Object: {
            // With equal sizes, finding each key of a in b is enough to prove the key sets are the
            // same.
            if (a.size() != b.size()) return false;
            for (auto const& [key, value] : a.items()) {
                auto it = b.find(key);
                if (it == b.end() || !json_equal(value, *it)) return false;
            }
            return true;
        }
        case Kind::Other:
            return a == b;
    }
    return false;
}

// Keys that stand in base alone are not reported. {"a":1,"b":2} against {"a":1,"b":3} gives
// {"b":2}.
std::optional<Value> json_diff(Value const& current, Value const& base) {
    if (current.is_object() && base.is_object()) {
        Value out = Value::object();
        for (auto const& [key, value] : current.items()) {
            auto it = base.find(key);
            if (it == base.end()) {
                out[key] = value;
            } else if (auto d = json_diff(value, *it)) {
                out[key] = std::move(*d);
            }
        }
        // An unchanged nested object yields nullopt, so its key is left out of the parent's result
        // too.
        if (out.empty()) return std::nullopt;
        return out;
    }
    if (json_equal(current, base)) return std::nullopt;
    return current;
}

}  // namespace mrm::types::settings
