#pragma once
// Small text helpers shared by the engine, the permission phrasing and the
// narration templates.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::conv::agent {

// A single-line copy of an agent message: trimmed, at most `max_chars`
// characters, control characters turned into spaces; nullopt when nothing is left.
std::optional<std::string> clip_message(std::string_view text, std::size_t max_chars = 200);

}  // namespace mrm::conv::agent

namespace mrm::conv::perm_grammar {

// The text with its first character upper-cased (full mapping: "ß" -> "SS").
std::string capitalize_first(std::string_view text);

}  // namespace mrm::conv::perm_grammar

namespace mrm::conv::text {

// Strips ` ' " ( ) , : ; from both ends; a slice of the input.
std::string_view trim_wrapping_punctuation(std::string_view text) noexcept;

}  // namespace mrm::conv::text
