#pragma once
// The reply a Kiro chat wrote for its latest turn, read from messages.jsonl.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "mrm/agents/kiro/store.hpp"

namespace mrm::agents::kiro {

struct ReplyText {
    std::string text;          // empty when no line qualified
    std::uint64_t length = 0;  // the file's length, the next read's start
    friend bool operator==(const ReplyText&, const ReplyText&) = default;
};

/// The content of the last assistant "Say" record (no sub-agent, not blank) at or after `from`
/// (from the start when the file is now shorter), or, with no `from`, after the latest user record.
std::expected<ReplyText, std::error_code> read_reply_text(const fs::path& messages,
                                                          std::optional<std::uint64_t> from);

}  // namespace mrm::agents::kiro
