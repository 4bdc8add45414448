/*
 * Parses a filter directive and finds the lowest level a target may log at. parse() is all or
 * nothing: one bad item yields nullopt. level_for() scans the items in order and keeps the longest
 * matching prefix, falling back to the default. With "info,mrm_=debug,mrm_net=warn", mrm_net::tcp
 * gets warn, mrm_log gets debug and an unrelated target gets info.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace mrm::log {

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
bool plausible_target(std::string_view t) {
    return !t.empty() && std::none_of(t.begin(), t.end(), [](char c) {
        return c == '[' || c == ']' || c == '{' || c == '}' || c == '=' ||
               std::isspace(static_cast<unsigned char>(c));
    });
}
}  // namespace

std::optional<Filter> Filter::parse(std::string_view directive) {
    Filter f;
    while (true) {
        const auto comma = directive.find(',');
        // With no comma left, substr() takes the rest, so the last item needs no separate case.
        const auto item = trim(directive.substr(0, comma));
        // Empty items are skipped, so doubled or trailing commas are accepted.
        if (!item.empty()) {
            if (const auto eq = item.find('='); eq != std::string_view::npos) {
                const auto target = trim(item.substr(0, eq));
                const auto level = parse_level(trim(item.substr(eq + 1)));
                if (!plausible_target(target) || !level) return std::nullopt;
                f.items_.push_back({std::string(target), *level});
            } else if (const auto level = parse_level(item)) {
                // A bare word is tried as a level before it is tried as a target, and the last
                // bare level given is the one kept.
                f.default_ = *level;
            } else if (plausible_target(item)) {
                f.items_.push_back({std::string(item), Level::trace});
            } else {
                return std::nullopt;
            }
        }
        if (comma == std::string_view::npos) break;
        directive.remove_prefix(comma + 1);
    }
    return f;
}

Level Filter::level_for(std::string_view target) const {
    const Item* best = nullptr;
    for (const auto& it : items_) {
        // Later items of the same length override earlier ones.
        if (target.starts_with(it.target) && (!best || it.target.size() >= best->target.size())) best = &it;
    }
    if (best) return best->level;
    return default_.value_or(Level::off);
}

}  // namespace mrm::log
