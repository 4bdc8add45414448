#pragma once
// The voice rule: the standing instruction that makes an agent end the answer to a "[voice]"
// prompt with one <say>…</say> block. Installed as a Kiro steering file and as a managed block in
// OpenCode's AGENTS.md; files that are not ours are never changed or deleted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::agents::voice_rule {

namespace fs = std::filesystem;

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

enum class Outcome : std::uint8_t { Created, Updated, UpToDate, Removed, NotInstalled, Foreign };

/// <root>/.kiro/steering/murmel-voice.md
fs::path rule_path(const fs::path& root);
/// The whole steering file, front matter to final line feed.
std::string expected_content();
std::expected<Status, std::string> status(const fs::path& root);
std::expected<Outcome, std::string> install(const fs::path& root);
std::expected<Outcome, std::string> uninstall(const fs::path& root);
/// "<path> exists and was not written by murmel; leaving it alone"
std::string foreign_message(const fs::path& root);

}  // namespace kiro

namespace opencode {

inline constexpr std::string_view kBeginPrefix = "<!-- murmel:voice-rule:begin";
inline constexpr std::string_view kEndMarker = "<!-- murmel:voice-rule:end -->";

/// How many line endings were put before the block; none stands for "new" (the file was created
/// with the block).
using Lead = std::optional<std::size_t>;

enum class Outcome : std::uint8_t {
    Created,
    Appended,
    Replaced,
    Unchanged,
    BlockRemoved,
    FileDeleted,
    NotPresent
};

struct Span {
    std::size_t start = 0, end = 0;
    Lead lead;
    friend bool operator==(const Span&, const Span&) = default;
};

struct Preview {
    fs::path path;
    std::string new_text;
    std::string diff;
    std::optional<std::string> read_text;
    Outcome outcome = Outcome::Unchanged;
};

/// None when there is no file; "AGENTS.md is not UTF-8; not touching it" for other bytes.
std::expected<std::optional<std::string>, std::string> read_agents_md(const fs::path& path);
std::string render_block(Lead lead, std::string_view line_ending);
std::optional<Span> find_block(std::string_view text);
std::pair<std::string, Outcome> with_block(const std::optional<std::string>& text);
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label);
std::expected<Preview, std::string> preview(const fs::path& path);
std::expected<Outcome, std::string> install(const Preview& preview);
struct Without {
    std::string text;
    bool was_new = false;
};
std::optional<Without> without_block(std::string_view text);
std::expected<Outcome, std::string> uninstall(const fs::path& path);

}  // namespace opencode

}  // namespace mrm::agents::voice_rule
