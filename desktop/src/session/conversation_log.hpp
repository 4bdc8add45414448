// The running log of what the user typed to the agent: one JSON line per
// typed prompt in current.jsonl.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mrm::desktop::session {

inline constexpr std::string_view kConversationFile = "current.jsonl";

// {"role":…,"text":…,"atMs":…} with a line feed.
std::string conversation_line(std::string_view role, std::string_view text, std::uint64_t at_ms);

// Appends one whole line to `dir`/current.jsonl (created 0600, with the
// folder): one write with O_APPEND, after a line feed when the file's last
// line was left unfinished. The error text on failure.
std::expected<void, std::string> write_conversation_line(const std::filesystem::path& dir,
                                                         std::string_view line);

// The same for one entry; the error text on failure (the caller tells the user).
std::expected<void, std::string> append_conversation(const std::filesystem::path& dir, std::string_view role,
                                                     std::string_view text, std::uint64_t at_ms);

}  // namespace mrm::desktop::session
