// Who holds a Kiro IDE stop hook: the connector that follows the chat, a new
// one that starts following it, or nobody (the hook is released with a reason).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mrm::desktop::session {

namespace ide_decision {
struct Keep {
    friend bool operator==(Keep const&, Keep const&) = default;
};
struct Follow {
    friend bool operator==(Follow const&, Follow const&) = default;
};
struct Release {
    std::string reason;
    friend bool operator==(Release const&, Release const&) = default;
};
}  // namespace ide_decision
using IdeDecision = std::variant<ide_decision::Keep, ide_decision::Follow, ide_decision::Release>;

struct IdeHookFacts {
    bool voice_on = false;
    std::optional<std::string> pick;
    std::string session_id;
    std::optional<std::string> followed;  // the chat followed now, if any
    bool connected = false;
    bool disconnected_from = false;
    bool side_session = false;  // a workflow step or a sub-agent session
};

// The tests in their order; the first that applies decides.
IdeDecision check_ide_chat(const IdeHookFacts& facts);

// Whether Kiro's store marks the chat as a workflow step or a sub-agent
// session; false when the store or the chat's folder is not found.
bool is_side_session(std::string_view session_id, std::string_view cwd);

}  // namespace mrm::desktop::session
