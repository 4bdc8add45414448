// The running log of what the user typed to the agent: one JSON line per
// typed prompt in current.jsonl; beside it, the sessions whose turn was running (open-turns.json).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The sessions whose turn was under way when murmel last wrote, newest last: a turn still listed
// when murmel starts again was cut off by its end. {"open":[{"sessionId":…},…]}.
inline constexpr std::string_view kOpenTurnsFile = "open-turns.json";
inline constexpr std::size_t kMaxOpenTurns = 16;
inline constexpr std::size_t kMaxOpenTurnsBytes = 64u << 10;

// The listed session ids; a file that is missing, too large or not of that shape lists none, and
// an entry that does not fit is left out.
std::vector<std::string> read_open_turns(const std::filesystem::path& dir);
// Lists the session's turn as open, or takes it off (the newest kMaxOpenTurns kept), written whole
// (a temporary file renamed over it). The error text on failure.
std::expected<void, std::string> mark_turn_open(const std::filesystem::path& dir, std::string_view session_id,
                                                bool open);

}  // namespace mrm::desktop::session
