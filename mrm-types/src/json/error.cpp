/*
 * Composes the texts of JSON errors. Each factory pairs an error kind with a fixed wording and
 * inserts the caller's strings as they are, without a position. The position, once known, is kept
 * apart from the text and joined to it only when the full message is asked for.
 */
#include <mrm/json/error.hpp>

namespace mrm::json {

std::string Error::message() const {
    if (!has_position()) return text_;
    return text_ + " at line " + std::to_string(pos_.line) + " column " + std::to_string(pos_.column);
}

// Both parts are inserted without quotes, so the caller must pass ready wording, as in "invalid
// type: null, expected a string".
Error Error::invalid_type(std::string_view found, std::string_view expected) {
    std::string t = "invalid type: ";
    t.append(found).append(", expected ").append(expected);
    return Error(ErrorKind::InvalidType, std::move(t));
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
    std::string t = "invalid value: ";
    t.append(found).append(", expected ").append(expected);
    return Error(ErrorKind::InvalidValue, std::move(t));
}

Error Error::invalid_length(std::size_t n, std::string_view expected) {
    std::string t = "invalid length " + std::to_string(n);
    t.append(", expected ").append(expected);
    return Error(ErrorKind::InvalidLength, std::move(t));
}

Error Error::unknown_variant(std::string_view name, std::string_view expected_list) {
    std::string t = "unknown variant `";
    // The name gets its backticks here, but the list is inserted as given, so it must arrive
    // already quoted, in the form the function expected_list returns.
    t.append(name).append("`, expected ").append(expected_list);
    return Error(ErrorKind::UnknownVariant, std::move(t));
}

Error Error::missing_field(std::string_view name) {
    std::string t = "missing field `";
    t.append(name).append("`");
    return Error(ErrorKind::MissingField, std::move(t));
}

Error Error::duplicate_field(std::string_view name) {
    std::string t = "duplicate field `";
    t.append(name).append("`");
    return Error(ErrorKind::DuplicateField, std::move(t));
}

std::string expected_list(std::string_view const* names, std::size_t n) {
    auto quoted = [](std::string_view s) {
        std::string q = "`";
        q.append(s).append("`");
        return q;
    };
    // With n equal to 0 the pointer is not read. Two names give "`a` or `b`", three give "one of
    // `a`, `b`, `c`".
    if (n == 0) return "there are no variants";
    if (n == 1) return quoted(names[0]);
    if (n == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

}  // namespace mrm::json
