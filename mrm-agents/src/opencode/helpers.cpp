#include "opencode/helpers.hpp"

#include "stderr_tail.hpp"

namespace mrm::agents::opencode {

std::string session_state::clip_output(std::string_view text) {
    return keep_last_chars(text, kOutputClipChars);
}

std::optional<std::string> session_state::text_parts(const json::Value& value) {
    if (!value.is_array()) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& el : value) {
        if (!el.is_object()) continue;
        auto type = el.find("type");
        auto text = el.find("text");
        if (type == el.end() || !type->is_string() || type->get<std::string>() != "text") continue;
        if (text == el.end() || !text->is_string()) continue;
        if (out)
            *out += '\n';
        else
            out.emplace();
        *out += text->get<std::string>();
    }
    return out;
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
