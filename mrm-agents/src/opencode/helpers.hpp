#pragma once
// Small readers the OpenCode connectors share: the clipping of long tool output, the plain text
// of a list of content parts, a model's error as the user reads it and one tab of the companion's
// route event.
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

inline constexpr std::size_t kModelErrorChars = 300;
/// A failed turn's error as the user reads it. OpenCode tells a model's refusal as "Provider
/// request failed with HTTP <status>: <body>": that becomes the model's own message from the body
/// (its "error"."message", else the body), a refused key (401, or a message about the API key or
/// authorization) named as such. Other errors are kept. At most kModelErrorChars code points of
/// the message, an ellipsis marking a cut.
std::string model_error_text(std::string_view error);
/// A failed turn's end as the user reads it, from the error the server told (live) or kept in its
/// history: model_error_text of it, "OpenCode hit an error" when it told none.
std::string failed_turn_text(const std::optional<std::string>& error);
}  // namespace session_state

}  // namespace mrm::agents::opencode
