// The running log of what the user typed to the agent: one JSON line per
// typed prompt in current.jsonl; beside it, the sessions whose turn was running (open-turns.json).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/rt/oneshot.hpp>

namespace mrm::rt {
class Runtime;
}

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
// when murmel starts again was cut off by its end. Beside them, per session, the first words of
// replies cut before their end (a disconnect, the agent's end, a stop, a spoken line talked over,
// a quit seen on resume), and of the prompts of turns cut with steps before any reply, so every
// such turn of a resumed session reads cut, not only its last.
// {"open":[{"sessionId":…},…],"cut":[{"sessionId":…,"replies":[…],"prompts":[…]},…]}; an entry
// without "prompts" reads as one with none.
inline constexpr std::string_view kOpenTurnsFile = "open-turns.json";
inline constexpr std::size_t kMaxOpenTurns = 16;
inline constexpr std::size_t kMaxCutReplies = 8;  // per session and list, the newest
inline constexpr std::size_t kMaxOpenTurnsBytes = 64u << 10;

struct OpenTurns {
    struct Cut {
        std::string session_id;
        std::vector<std::string> replies;
        std::vector<std::string> prompts;
        bool operator==(const Cut&) const = default;
    };
    std::vector<std::string> open;
    std::vector<Cut> cut;  // at most kMaxOpenTurns sessions
    bool operator==(const OpenTurns&) const = default;
    // The first words of the session's cut replies and prompts.
    const Cut* cut_of(std::string_view session_id) const;
};

// A change to the list: the session's turn listed as open or taken off, or one more cut reply
// (or cut reply-less turn's prompt).
struct OpenTurnChange {
    std::string session_id;
    bool open = false;
    std::optional<std::string> cut_reply;
    std::optional<std::string> cut_prompt;
};

// What the file lists; a file that is missing, too large or not of that shape lists none, and an
// entry that does not fit is left out.
OpenTurns read_open_turns(const std::filesystem::path& dir);
// The change made to `turns`; false when it is not a session id.
bool apply_open_turn_change(OpenTurns& turns, const OpenTurnChange& change);
// Written whole (a temporary file renamed over it). The error text on failure.
std::expected<void, std::string> write_open_turns(const std::filesystem::path& dir, const OpenTurns& turns);
// The changes read into the file in order and written back when they moved anything; an error
// when one is not a session id (the others are still made) or the write failed.
std::expected<void, std::string> change_open_turns(const std::filesystem::path& dir,
                                                   std::span<const OpenTurnChange> changes);
inline std::expected<void, std::string> change_open_turns(const std::filesystem::path& dir,
                                                          const OpenTurnChange& change) {
    return change_open_turns(dir, std::span(&change, 1));
}

// Makes the changes on the blocking pool, off the caller's task, in the order they were asked for:
// each job takes every change waiting, so a later one never lands before an earlier one. A failed
// write is logged once until one works.
class OpenTurnsWriter {
  public:
    OpenTurnsWriter(const rt::Runtime* runtime, std::filesystem::path dir);
    // Answered (true: written, or nothing to write) once the change is in the file or its write
    // failed; dropping the answer is fine.
    rt::OneshotReceiver<bool> change(OpenTurnChange change) const;
    // The file once every change asked before this is in it. Blocking: for the pool.
    OpenTurns read_through() const;

  private:
    struct Shared;
    const rt::Runtime* runtime_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace mrm::desktop::session
