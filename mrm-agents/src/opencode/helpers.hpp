#pragma once
// Small readers the OpenCode connectors share: the clipping of long tool output, the plain text
// of a list of content parts and one tab of the companion's route event.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <mrm/json.hpp>

namespace mrm::agents::opencode {

namespace session_state {
inline constexpr std::size_t kOutputClipChars = 2000;
/// The last 2000 characters (code points) of a tool's output, the whole text when shorter;
/// nothing marks the cut.
std::string clip_output(std::string_view text);
/// The "text" of every element of an array of content parts whose "type" is exactly "text" and
/// whose "text" is a text, in order, joined by line feeds; none when `value` is not an array or
/// no element qualifies.
std::optional<std::string> text_parts(const json::Value& value);
}  // namespace session_state

namespace attach {
/// One tab of the companion's route event.
struct RouteTab {
    std::string id;
    bool active = false;
    bool busy = false;
    friend bool operator==(const RouteTab&, const RouteTab&) = default;
};
/// One element of the event's "tabs" list: none unless it is an object with a text "id";
/// "active" and "busy" count only as real booleans.
std::optional<RouteTab> route_tab_of(const json::Value& v);
}  // namespace attach

}  // namespace mrm::agents::opencode
