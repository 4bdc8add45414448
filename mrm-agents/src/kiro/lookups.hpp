#pragma once
// Small questions other parts of the application ask of Kiro's store: the model a chat ran with,
// and the list of recent chats. Blocking file work: callers run them on the blocking pool.
// (The reply a chat wrote after a prompt is `read_reply_text`, reply.hpp.)
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/agents/kiro/sessions.hpp"

namespace mrm::agents::kiro {

/// The `modelId` of the session's session.json, as stored; none when the session or its file is
/// missing or unreadable, or the value is absent or blank.
std::optional<std::string> session_json_text(const KiroStore& store, std::string_view workspace,
                                             std::string_view session_id);

/// The chat list of the application.
inline constexpr std::chrono::seconds kRecentMaxAge{14 * 24 * 3600};
inline constexpr std::size_t kRecentLimit = 12;

/// At most `limit` summaries of the sessions of every workspace changed within `max_age`, newest first.
std::vector<KiroSessionSummary> recent_sessions(const KiroStore& store, const ProcessProbe& probe,
                                                std::chrono::seconds max_age = kRecentMaxAge,
                                                std::size_t limit = kRecentLimit,
                                                FileTime now = std::chrono::system_clock::now());

}  // namespace mrm::agents::kiro
