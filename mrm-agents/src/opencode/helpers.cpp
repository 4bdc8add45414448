#include "mrm/agents/opencode/helpers.hpp"

#include "mrm/agents/stderr_tail.hpp"

namespace mrm::agents::opencode {

std::string session_state::clip_output(std::string_view text) {
    return keep_last_chars(text, kOutputClipChars);
}

std::optional<attach::RouteTab> attach::route_tab_of(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto id = v.find("id");
    if (id == v.end() || !id->is_string()) return std::nullopt;
    auto flag = [&](const char* key) {
        auto f = v.find(key);
        return f != v.end() && f->is_boolean() && f->get<bool>();
    };
    return RouteTab{.id = id->get<std::string>(), .active = flag("active"), .busy = flag("busy")};
}

}  // namespace mrm::agents::opencode
