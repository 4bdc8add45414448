/*
 * Reads settings from stored text and builds the tree to store. Reading tries the whole tree
 * first; if that fails, the members are tried one at a time and the failing ones are dropped, with
 * their names handed back. Writing keeps the differences from the default settings plus the
 * version.
 */
#include <mrm/types/settings/stored.hpp>

#include <mrm/json/value.hpp>

namespace mrm::types::settings {

namespace {
constexpr std::string_view kVersionKey = "schemaVersion";
}

std::optional<LoadedSettings> parse_stored(std::string_view text) {
    text = ::mrm::json::trim_white_space(text);
    // Blank text counts as an empty object, while text that does not parse gives nullopt.
    if (text.empty()) return from_stored_value(Value::object());
    auto v = ::mrm::json::parse(text);
    if (!v) return std::nullopt;
    return from_stored_value(std::move(*v));
}

std::optional<LoadedSettings> from_stored_value(Value v) {
    if (!v.is_object()) return std::nullopt;
    // Whatever version was stored, the record read is the current layout.
    v[std::string(kVersionKey)] = std::uint64_t{kSchemaVersion};

    if (auto whole = from_value<Settings>(v)) return LoadedSettings{std::move(*whole), {}};

    // Find the members that fail on their own; each takes its defaults.
    std::vector<std::string> dropped;
    for (auto const& [key, value] : v.items()) {
        Value alone = Value::object();
        alone[key] = value;
        if (!from_value<Settings>(alone)) dropped.push_back(key);
    }
    // Erased after the loop above, which is still iterating over v.
    for (auto const& key : dropped) v.erase(key);

    auto rest = from_value<Settings>(v);
    return LoadedSettings{rest ? std::move(*rest) : Settings{}, std::move(dropped)};
}

Value to_stored_value(Settings const& s) {
    static const Value defaults = to_value(Settings{});
    Value out = json_diff(to_value(s), defaults).value_or(Value::object());
    if (!out.is_object()) out = Value::object();
    // Written every time, since json_diff leaves it out when it equals the default.
    out[std::string(kVersionKey)] = std::uint64_t{s.schema_version};
    return out;
}

}  // namespace mrm::types::settings
