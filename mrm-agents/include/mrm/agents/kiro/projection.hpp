#pragma once
// Kiro's records turned into agent events: turns open and close with their stop reasons, the last
// thing said in a turn is delivered whole at its end, tool calls become work steps, pending
// interactions become permission requests or questions. Pure: no I/O, no clock, never fails.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mrm/agents/kiro/tail_read.hpp"
#include "mrm/types/agent_event.hpp"

namespace mrm::agents::kiro {

using types::agent::AgentEvent;
using types::agent::StopReason;
using types::ids::PermKey;

struct OpenTurn {
    struct Message {
        std::string message_id{};
        std::string text{};
        friend bool operator==(const Message&, const Message&) = default;
    };
    std::string id{};
    std::optional<std::string> execution_id{};
    std::optional<Message> message{};  // the latest thing said, delivered at the turn's end
    std::optional<std::string> error{};
    friend bool operator==(const OpenTurn&, const OpenTurn&) = default;
};

struct PendingPermission {
    PermKey key{};              // the pending_interaction record's id
    std::string interaction{};  // the interaction key (tool call id)
    types::permission::PermissionRequest request{};
    friend bool operator==(const PendingPermission&, const PendingPermission&) = default;
};

struct ProjectionState {
    std::string cwd{};
    std::vector<std::string> approval_order{};  // interaction keys, in the order asked
    std::optional<OpenTurn> current_turn{};
    std::optional<std::string> pending_turn_id{};  // the id the next opened turn takes
    std::optional<std::string> last_error{};
    std::map<std::string, types::work::WorkStep> steps{};            // of the open turn, by tool call id
    std::map<std::string, PendingPermission> pending_permissions{};  // by interaction key
    std::map<std::string, std::string> pending_questions{};          // interaction key -> record id
    std::set<PermKey> answered{};                                    // keys the app answered itself
    bool cancel_requested = false;
};

using Events = std::vector<AgentEvent>;

Events project_record(ProjectionState& state, const TailedRecord& record);
/// Opens a turn unconditionally (an open one is dropped without an event).
Events open_turn(ProjectionState& state, std::string id, std::optional<std::string> execution_id);
/// Closes a turn already taken out of `current_turn`; with `flush`, its last message is said first.
Events close_turn(ProjectionState& state, OpenTurn turn, StopReason stop, bool flush);
/// The open turn's id, opening one (pending id, else the execution id, else "kiro-turn") if needed.
std::string ensure_turn(ProjectionState& state, const std::optional<std::string>& execution_id, Events& out);
/// The oldest permission still open: the only one an approval may answer.
const PendingPermission* current_approval(const ProjectionState& state);
void mark_answered(ProjectionState& state, const PermKey& key);
void clear_pending_turn(ProjectionState& state);

/// A one-line title: up to the first line feed, trimmed, at most 80 characters ("…" marks a cut).
std::string clip_title(std::string_view text);

}  // namespace mrm::agents::kiro
