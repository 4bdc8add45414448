#pragma once
// The per-session state of an OpenCode attachment and the projection of OpenCode's events into
// agent events: turns, assistant text, thoughts, tool steps, permissions, questions (forms),
// metadata and the reconciliation after a gap. Everything here is synchronous and runs under the
// lock of `AttachShared`; what it decides comes back as an `AttachPlan` (events to send in order,
// effects to carry out) that the attach flow runs after the lock is released.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mrm/agents/connector.hpp"
#include "mrm/agents/opencode/api_surface.hpp"
#include "mrm/agents/opencode/events.hpp"
#include "mrm/agents/opencode/records.hpp"
#include "mrm/rt/doorbell.hpp"
#include "opencode/attach_state.hpp"

namespace mrm::agents::opencode {

using types::permission::PermOption;
using types::permission::PermOptionKind;
using types::work::StepKind;
using types::work::StepLocation;
using types::work::StepStatus;

struct OcPartKey {
    std::string message_id;
    std::uint64_t ordinal = 0;
    friend auto operator<=>(const OcPartKey&, const OcPartKey&) = default;
    /// "msg_7:0": the message id of this part's agent events.
    [[nodiscard]] std::string event_id() const { return message_id + ":" + std::to_string(ordinal); }
};

struct OcTextPart {
    std::string text;
    std::optional<std::string> ended;  // the full text of "session.text.ended"
};

struct OcTurn {
    std::string turn_id;
    std::vector<OcPartKey> part_order;
    std::optional<std::string> finish;
    std::optional<std::string> error;
    std::map<OcPartKey, OcTextPart> parts;
    std::set<OcPartKey> reasoning;
    bool cancel_requested = false;
};

enum class SessionActivity : std::uint8_t { Idle, Turn, Permission, Question };

struct OcPendingPermission {
    OcPermission permission;
    PermissionRequest request;
};

struct OcFormChoice {
    std::string id;
    std::string label;
    json::Value value;
};

struct OcPendingForm {
    OcForm form;
    std::optional<FormField> field;
    std::vector<OcFormChoice> choices;
    std::string prompt;
    std::vector<QuestionOption> options;
    std::optional<std::string> title;
    bool multi_select = false;
    bool allow_free_text = false;
    [[nodiscard]] AgentQuestion question() const;
};

struct ResyncNeeded {
    friend bool operator==(const ResyncNeeded&, const ResyncNeeded&) = default;
};
using SessionOutput = std::variant<AgentEvent, ResyncNeeded>;
using Outputs = std::vector<SessionOutput>;

struct OcSessionState {
    OcSessionState(std::string id, std::string dir) : session_id(std::move(id)), directory(std::move(dir)) {}

    std::optional<std::uint64_t> last_seq;
    std::string session_id;
    std::string directory;
    std::vector<std::string> queued;  // inbox ids, oldest first
    std::vector<OcPendingPermission> permissions;
    std::vector<OcPendingForm> forms;
    std::optional<OcTurn> turn;
    std::optional<std::string> pending_prompt_id;
    std::optional<std::string> last_turn_id;
    std::map<std::string, WorkStep> steps;
    std::set<std::string> answered_locally;
    std::set<std::string> answered_forms;  // answered through this connector: never asked or sent again
    std::uint32_t exec_counter = 0;
    SessionActivity activity = SessionActivity::Idle;
    // Our prompts the server took or may have taken (it did not answer in time). A stop given at
    // one count never interrupts once the count has moved on: its turn is over.
    std::uint64_t prompts_sent = 0;
    // Turn starts and ends the server told of (its events, or a re-read that finds the session
    // idle or finds a turn ended since `last_message`). The interrupt names no turn: a stop given
    // at one count never interrupts once the count has moved on.
    std::uint64_t turn_marks = 0;
    std::optional<std::string> last_message;  // the newest assistant message seen
    // The turn marks when a stop ended the open turn here: until a mark moves on (or a prompt of
    // ours goes out), the turn the server still runs is the stopped one, and is not told again.
    std::optional<std::uint64_t> stopped_at;
    [[nodiscard]] bool running_stopped_turn() const noexcept {
        return !turn && stopped_at && *stopped_at == turn_marks;
    }
    std::uint32_t interrupting = 0;  // interrupts on their way: a prompt waits for them
    // An interrupt of ours the server did not answer may still be carried out: no prompt goes to
    // the session until the server tells a turn mark past this one (or answers an interrupt).
    std::optional<std::uint64_t> unsettled_interrupt;
    bool posting = false;  // a prompt on its way: an interrupt waits until it is known

    /// A prompt may go out: no interrupt of ours is on its way or may still be carried out.
    [[nodiscard]] bool clear_for_prompt() const noexcept {
        return interrupting == 0 && (!unsettled_interrupt || *unsettled_interrupt != turn_marks);
    }

    void recompute_activity();
};

namespace effect {
struct Resync {
    std::string session;
    friend bool operator==(const Resync&, const Resync&) = default;
};
struct VoiceEntry {
    std::optional<std::string> from;
    std::optional<std::string> to;
    friend bool operator==(const VoiceEntry&, const VoiceEntry&) = default;
};
}  // namespace effect
using AttachEffect = std::variant<effect::Resync, effect::VoiceEntry>;

struct AttachPlan {
    std::vector<AgentEvent> events;
    std::vector<AttachEffect> effects;
    [[nodiscard]] bool empty() const noexcept { return events.empty() && effects.empty(); }
};

/// The fetched data that reconciles one session.
struct ResyncSnapshot {
    std::vector<json::Value> messages;  // newest first
    std::optional<std::vector<OcPermission>> permissions;
    std::optional<std::vector<OcForm>> forms;
    bool exists = false;
    bool busy = false;
    // The session's turn marks and prompts sent when the reads began (none: not known): what the
    // stream told while they were out is newer than their busy or idle.
    struct Before {
        std::uint64_t marks = 0;
        std::uint64_t prompts = 0;
    };
    std::optional<Before> before;
};

/// The one record of an attachment, behind `mu`; held only for short synchronous stretches.
struct AttachShared {
    AttachShared(AttachState s, std::string attach_folder)
        : state(std::move(s)), directory(std::move(attach_folder)) {}
    std::mutex mu;
    AttachState state;
    std::string directory;  // the attach folder as given: the cwd of permission requests
    std::map<std::string, OcSessionState> sessions;
    std::optional<std::string> turn_session;
    std::optional<std::pair<std::string, std::string>> pending_prompt;  // (session, inbox id)
    std::optional<std::string> voice_entry_session;
    std::optional<bool> voice_entry_active;
    ApiSurface api;
    AgentInfo agent;
    AgentCaps caps;
    bool closed = false;
    std::set<std::string> answering_forms;  // forms whose answer is on its way
    // Sessions whose idle check after a failed tool is running: one each, however many tools fail.
    std::set<std::string> quiet_checks;
    // A stop the server could not be reached for, or did not answer: the turn ended here, and
    // the server is asked once the event stream is back, or before the next prompt: the prompts
    // queued behind the turn are withdrawn first, then the prompt's inbox item when it had not
    // started, then the session is interrupted, unless a later prompt of ours went out since or
    // the server told of a turn starting or ending since. One per session.
    struct OwedStop {
        std::string session;
        std::optional<std::string> inbox;
        std::vector<std::string> queued;
        std::uint64_t prompts = 0;  // the session's `prompts_sent` when the stop was given
        std::uint64_t marks = 0;    // the session's `turn_marks` when the stop was given
    };
    std::map<std::string, OwedStop> owed_stops;
    // Prompts waiting for an interrupt to return or to be settled by the server's events.
    std::vector<rt::Doorbell> interrupt_waiters;
    // Prompts waiting for a server that went away to be back (the event stream's next connection).
    std::vector<rt::Doorbell> connect_waiters;
};

namespace session_state {

OcSessionState& entry_for(AttachShared& sh, const std::string& id, const std::string& directory);
AttachPlan dispatch(AttachShared& sh, const std::string& directory, const OcEvent& e);
Outputs handle_event(OcSessionState& st, const OcEvent& e);

void start_turn(OcSessionState& st, const std::optional<std::string>& event_id, Outputs& out);
std::string ensure_turn(OcSessionState& st, const OcEvent& e, Outputs& out);
void finish_turn(OcSessionState& st, StopReason stop, Outputs& out);
void note_prompt_sent(OcSessionState& st, const std::string& inbox_id);
void forget_queued(OcSessionState& st, const std::string& inbox_id);
std::vector<std::string> queued_ids(const OcSessionState& st);
std::optional<std::string> reply_text(const OcTurn& t);

StepKind tool_kind(std::string_view name);
/// The last 2000 characters of a tool's output (defined with the shared connector helpers).
std::string clip_output(std::string_view text);

PermissionRequest permission_request(const OcPermission& p, const std::string& directory);
void on_permission_asked(OcSessionState& st, OcPermission p, Outputs& out);
void on_permission_replied(OcSessionState& st, const std::string& id, const std::string& reply, Outputs& out);
void on_form_created(OcSessionState& st, OcForm f, Outputs& out);
OcPendingForm form_question(const OcForm& f);
OcFormChoice form_choice(const json::Value& option, std::size_t index);
void withdraw_pending(OcSessionState& st, Outputs& out);
ConnResult<json::Value> form_reply_values(const OcPendingForm& f, const QuestionAnswer& answer);

Outputs resync(OcSessionState& st, const ResyncSnapshot& snap);

}  // namespace session_state

/// Moves a session's outputs into `plan` under the one-narrated-turn rule.
void route_outputs(AttachShared& sh, const std::string& session, Outputs outputs, AttachPlan& plan);
/// A session deleted on the server, or found gone: its requests withdrawn, its turn ended, and a
/// prompt of ours it held ended too.
void session_gone(AttachShared& sh, const std::string& session, const std::string& reason, AttachPlan& plan);
/// The events and the voice-entry effect of a change of the followed session.
void follow_change(AttachShared& sh, const FollowChange& change, AttachPlan& plan);

}  // namespace mrm::agents::opencode
