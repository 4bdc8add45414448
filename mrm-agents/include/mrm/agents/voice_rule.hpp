#pragma once
// The voice rule: the standing instruction that makes an agent end the answer to a "[voice]"
// prompt with one <say>…</say> block. Installed as a Kiro steering file and as a managed block in
// OpenCode's AGENTS.md; files that are not ours are never changed or deleted. The rule's text,
// markers and block editing are internal (src/voice_rule.hpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::agents::voice_rule {

namespace fs = std::filesystem;

namespace kiro {

enum class Outcome : std::uint8_t { Created, Updated, UpToDate, Removed, NotInstalled, Foreign };

/// <root>/.kiro/steering/murmel-voice.md
fs::path rule_path(const fs::path& root);
std::expected<Outcome, std::string> install(const fs::path& root);
std::expected<Outcome, std::string> uninstall(const fs::path& root);
/// "<path> exists and was not written by murmel; leaving it alone"
std::string foreign_message(const fs::path& root);

}  // namespace kiro

namespace opencode {

enum class Outcome : std::uint8_t {
    Created,
    Appended,
    Replaced,
    Unchanged,
    BlockRemoved,
    FileDeleted,
    NotPresent
};

struct Preview {
    fs::path path;
    std::string new_text;
    std::string diff;
    std::optional<std::string> read_text;
    Outcome outcome = Outcome::Unchanged;
};

std::expected<Preview, std::string> preview(const fs::path& path);
std::expected<Outcome, std::string> install(const Preview& preview);
std::expected<Outcome, std::string> uninstall(const fs::path& path);

}  // namespace opencode

}  // namespace mrm::agents::voice_rule
