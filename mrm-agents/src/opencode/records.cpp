/*
 * Reads OpenCode's loosely typed JSON numbers and string lists leniently, and writes or
 * debug-prints the wrappers LenientU64 and LenientStrings as the bare values they hold.
 */
#include "mrm/agents/opencode/records.hpp"

namespace mrm::agents::opencode {

std::optional<std::uint64_t> lenient_u64(const json::Value& v) noexcept {
    return json::value_as_u64(v);
}

// A lone string counts as a list of one; entries of an array that are not strings are skipped, and
// any other value gives an empty list.
std::vector<std::string> lenient_strings(const json::Value& v) {
    std::vector<std::string> out;
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

void mrm_json_write(json::Writer& w, const LenientU64& v) {
    json::write(w, v.value);
}
void mrm_json_write(json::Writer& w, const LenientStrings& v) {
    json::write(w, v.value);
}
void mrm_json_debug(json::DebugSink& s, const LenientU64& v) {
    json::debug(s, v.value);
}
void mrm_json_debug(json::DebugSink& s, const LenientStrings& v) {
    json::debug(s, v.value);
}

}  // namespace mrm::agents::opencode
