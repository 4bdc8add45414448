/*
 * Derives a value's group from the text before its first slash: a/b/c gives a, /b gives none.
 */
#include <mrm/types/ui/config.hpp>

namespace mrm::types::ui {

std::optional<std::string> config_group(std::string_view value) {
    auto slash = value.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return std::string(value.substr(0, slash));
}

AgentConfigValue make_config_value(std::string value, std::string name) {
    // Must come first, as value is moved away below.
    auto group = config_group(value);
    return AgentConfigValue{std::move(value), std::move(name), std::move(group)};
}

}  // namespace mrm::types::ui
