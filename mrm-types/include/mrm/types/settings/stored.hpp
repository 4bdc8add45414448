// The stored body of settings.json: lenient load and sparse save.
//
// Sparse save: only what differs from the defaults is kept, field by field
// inside objects, plus "schemaVersion". Lenient load: text that is not a JSON
// object is refused whole; otherwise only a top-level member that cannot be
// read is given up (it takes its defaults and its name is reported).
#pragma once

#include <mrm/types/settings/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::types::settings {

struct LoadedSettings {
    Settings settings;                      // schema_version is always 1
    std::vector<std::string> dropped_keys;  // unreadable top-level members, in stored order
};

// The file's text: trimmed of Unicode white space (a byte-order mark is not
// white space); empty means {}. None when the text is not one JSON object
// (syntax error, trailing text, nesting of 128 levels or more).
std::optional<LoadedSettings> parse_stored(std::string_view text);

// A parsed value; none when it is not an object. "schemaVersion" is forced to
// 1, then the whole object is read; when that fails each top-level member is
// tried alone, the failing ones are removed and reported, and the rest is
// read (the defaults when even that fails).
std::optional<LoadedSettings> from_stored_value(Value v);

// The object to store: the differences of the record's value from the
// defaults' value, then "schemaVersion" (the record's own).
Value to_stored_value(Settings const& s);

}  // namespace mrm::types::settings
