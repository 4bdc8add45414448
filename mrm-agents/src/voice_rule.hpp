#pragma once
// The voice rule's insides: the instruction text, the Kiro steering file's marker and status, and
// the editing of OpenCode's managed block in AGENTS.md.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mrm/agents/voice_rule.hpp"

namespace mrm::agents::voice_rule {

/// The instruction itself, shared by both rules: 28 lines, no line feed after the last.
std::string_view rule_body();

namespace kiro {

inline constexpr std::string_view kMarkerPrefix = "<!-- murmel:voice-rule v";
inline constexpr std::uint32_t kRuleVersion = 1;

struct Status {
    enum class Kind : std::uint8_t { Missing, Ours, Foreign };
    Kind kind = Kind::Missing;
    bool current = false;  // Ours: byte for byte the expected content
    friend bool operator==(const Status&, const Status&) = default;
};

/// The whole steering file, front matter to final line feed.
std::string expected_content();
std::expected<Status, std::string> status(const fs::path& root);

}  // namespace kiro

namespace opencode {

inline constexpr std::string_view kBeginPrefix = "<!-- murmel:voice-rule:begin";
inline constexpr std::string_view kEndMarker = "<!-- murmel:voice-rule:end -->";

/// How many line endings were put before the block; none stands for "new" (the file was created
/// with the block).
using Lead = std::optional<std::size_t>;

struct Span {
    std::size_t start = 0, end = 0;
    Lead lead;
    friend bool operator==(const Span&, const Span&) = default;
};

/// None when there is no file; "AGENTS.md is not UTF-8; not touching it" for other bytes.
std::expected<std::optional<std::string>, std::string> read_agents_md(const fs::path& path);
std::string render_block(Lead lead, std::string_view line_ending);
std::optional<Span> find_block(std::string_view text);
std::pair<std::string, Outcome> with_block(const std::optional<std::string>& text);
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label);
struct Without {
    std::string text;
    bool was_new = false;
};
std::optional<Without> without_block(std::string_view text);

}  // namespace opencode

}  // namespace mrm::agents::voice_rule
