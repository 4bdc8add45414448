#pragma once
// The Kiro IDE hook file <kiro home>/hooks/murmel.json: a Stop hook that runs the companion's
// `hook` command whenever a chat turn ends. Only a file that carries our hook is ever replaced or
// removed; a hand-written murmel.json is left alone.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mrm::agents::kiro {

namespace fs = std::filesystem;

fs::path hook_path(const fs::path& kiro_home);
/// The command line: the companion's path in POSIX single quotes (each ' as '\''), then " hook".
/// A path that is not UTF-8 or holds a control character cannot be quoted safely and is refused.
std::expected<std::string, std::string> hook_command(const fs::path& companion);
/// The file's text (pretty JSON and a final line feed).
std::expected<std::string, std::string> hook_json(const fs::path& companion);
/// Whether a file's text is ours: it names our hook ("murmel voice") with an mrm … hook command.
bool is_our_hook_file(std::string_view text);

enum class HookInstall : std::uint8_t { UpToDate, Written, LeftForeign };
enum class HookFileRemoval : std::uint8_t { Removed, NotInstalled, Foreign };

std::expected<HookInstall, std::string> install_hook(const fs::path& kiro_home, const fs::path& companion);
std::expected<HookFileRemoval, std::string> remove_hook(const fs::path& kiro_home);

/// The texts the setting handler reports: "installed", "up to date", "removed", "not installed",
/// "left a hand-written murmel.json alone".
std::string_view outcome_text(HookInstall outcome);
std::string_view outcome_text(HookFileRemoval outcome);

}  // namespace mrm::agents::kiro
