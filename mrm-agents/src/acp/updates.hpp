#pragma once
// Turns one ACP session's updates, permission requests and request results into agent events.
//
// One mapper per protocol session, owned by the session driver alone. Every operation runs to
// completion and returns the events to emit, in order. Readers of the agent's JSON never fail:
// a missing or mistyped member falls back or is skipped.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mrm/agents/connector.hpp"
#include "mrm/agents/rpc/peer.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::acp::updates {

using Json = rpc::Json;
using types::work::StepKind;
using types::work::StepStatus;

/// Steps keep at most this many characters of a tool's output.
inline constexpr std::size_t kOutputTailChars = 2000;
/// A permission reason longer than this is cut to this many characters, the ellipsis included.
inline constexpr std::size_t kWhyMaxChars = 80;
/// Turn id of events produced while a stored conversation is replayed.
inline constexpr std::string_view kReplayTurn = "replay";
inline constexpr std::string_view kFirstTurn = "t0";
/// Tool calls the mapper keeps at most; past it the oldest is forgotten (an agent that never
/// finishes its tool calls cannot grow our memory).
inline constexpr std::size_t kMaxOpenToolCalls = 4096;

/// A string itself, a number in decimal, a boolean as "true"/"false"; nothing for the rest.
std::optional<std::string> scalar_text(const Json& v);

/// Lines added and removed between two texts, compared as multisets of lines.
std::pair<std::uint32_t, std::uint32_t> line_change_counts(const std::optional<std::string>& old_text,
                                                           std::string_view new_text);

/// The shell command of a tool's raw input (`command`, else `cmd`): a non-blank string, or the
/// scalar elements of an array (an argument list) joined with single spaces, each that needs it
/// in single quotes, so the line reads back as the same words.
std::optional<std::string> command_of(const Json& raw_input);

/// The commands of an `availableCommands` value; `nullptr` (missing) or a non-array gives none.
std::vector<AgentCommand> available_commands(const Json* value);
/// The configuration options of a `configOptions` value; a non-array gives none.
std::vector<ConfigOption> config_options_from(const Json& value);
/// The modes of an `availableModes` value; a non-array gives none.
std::vector<ModeInfo> modes_from(const Json& value);
/// The "model" option built from a session result's `models` member, when it has one.
std::optional<ConfigOption> model_option_from(const Json& models);

/// The option that plays the change's role and the wanted value, or why it cannot be applied.
std::expected<std::pair<std::string, std::string>, ConnectorError> find_config_option(
    std::span<const ConfigOption> options, const ConfigChange& change);

/// The result body of `session/request_permission`: the selected option, or cancelled.
Json permission_outcome(const std::optional<std::string>& option_id);

/// An agent error's own reason beyond its message (`data.details`, `detail` or `message`), on one
/// line and at most `kErrorDetailChars` characters; empty when it gives none.
inline constexpr std::size_t kErrorDetailChars = 300;
std::string error_detail(const rpc::RpcError& e);

/// Folds one tool call object into a step, member by member. Text content counts as output only
/// once the tool has `ran` (it runs or has ended); before, it is the agent's note on what it will do.
void work_step_from(WorkStep& step, const Json& tool_call, bool ran);

/// How one configuration change is carried out.
namespace action {
struct SetMode {
    std::string mode_id;
    friend bool operator==(const SetMode&, const SetMode&) = default;
};
struct SetModel {
    std::string model_id;
    friend bool operator==(const SetModel&, const SetModel&) = default;
};
/// Nothing is sent now: the model is applied once the agent advertises a model option.
struct PendingModel {
    std::string model_id;
    friend bool operator==(const PendingModel&, const PendingModel&) = default;
};
struct SetConfigOption {
    std::string config_id;
    std::string value;
    friend bool operator==(const SetConfigOption&, const SetConfigOption&) = default;
};
}  // namespace action
using ConfigAction =
    std::variant<action::SetMode, action::SetModel, action::PendingModel, action::SetConfigOption>;

struct ModeState {
    std::string current;
    std::vector<ModeInfo> available;
    friend bool operator==(const ModeState&, const ModeState&) = default;
};

/// One tool call of the session.
struct ToolEntry {
    WorkStep step;
    std::optional<std::string> turn;  // the turn it was created in; none during a replay
    rt::SteadyTime started{};
    std::optional<std::string> why;  // the purpose its raw input gave, for a request that gives none
    bool asking = false;             // a permission request for it is open
    // That request as last sent, so a reason that comes after it can still be shown.
    std::optional<PermissionRequest> open_request;
    // A to-do tool's list (OpenCode's todowrite): the agent's plan once the tool has taken it.
    std::optional<std::vector<PlanEntry>> todos;
    bool plan_sent = false;
    // The text a write tool was given for a file (OpenCode's write): its diff when it made the file.
    std::optional<types::work::StepDiff> written;
};

/// What the Kiro extensions remember for one session.
struct KiroSessionState {
    std::map<std::string, std::string> server_status;  // MCP server name -> last reported status
    std::optional<bool> voice_rule;                    // unknown until the steering documents are reported
};

struct PermissionMapping {
    std::vector<AgentEvent> events;
    PermissionRequest request;
};

/// The user's words of a stored user message: without the notice of an interrupted request, nor
/// the blocks an agent keeps between tags of its own (the context it gave the model, the record
/// of a slash command and its output). Chunks of one message are cleaned one by one, so white
/// space is kept as it came.
std::string users_words(std::string_view stored);
/// Whether a `session/update` tells of the conversation itself (messages, thoughts, tool calls, a
/// plan) rather than of the session (modes, options, usage, title, commands).
bool tells_conversation(const Json& params);

class UpdateMapper {
  public:
    /// `clock` times the tool steps and must outlive the mapper.
    UpdateMapper(ConnectorKind kind, std::string cwd, const rt::Clock& clock);

    /// The params of one `session/update` notification.
    std::vector<AgentEvent> on_session_update(const Json& params);

    std::vector<AgentEvent> start_turn(const TurnId& turn);
    std::vector<AgentEvent> end_turn(StopReason stop);
    /// The stop reason of a `session/prompt` outcome; changes nothing.
    StopReason stop_reason(const rpc::Outcome& outcome) const;
    std::vector<AgentEvent> set_replaying(bool on);
    std::vector<AgentEvent> end_message();
    std::vector<AgentEvent> assistant_delta(std::optional<std::string> message_id, std::string text);
    std::vector<AgentEvent> set_title(std::string title);
    /// "replay" while replaying, else the running turn, else the last ended one ("t0" at first).
    TurnId turn_id() const;
    /// True when the list differs from the last one reported (or none was); keeps the new value.
    bool commands_fingerprint(const std::vector<AgentCommand>& commands);

    /// Without a turn end: the running turn becomes the fallback, an open message is dropped
    /// unannounced and the cancel request is forgotten (a restart or a lost agent).
    void reset_turn_state();
    void request_cancel() { cancel_requested_ = true; }
    bool cancel_requested() const { return cancel_requested_; }
    /// The agent worked outside a prompt (after its answer, before the next one): what it did
    /// since, ended as cancelled with a `TurnEnded` of the last turn's id. Nothing without such work.
    std::vector<AgentEvent> end_work_outside_turn();
    bool working_outside_turn() const { return outside_turn_; }

    // Tool calls.
    std::optional<WorkStep> tool_step(const Json& tool_call, std::optional<StepStatus> status_override);
    /// A settled permission request: its step leaves waiting_permission.
    std::vector<AgentEvent> permission_resolved(const std::optional<std::string>& tool_call_id);
    PermissionMapping on_permission_request(const Json& params, const std::string& key);

    // Modes, models and configuration options.
    std::vector<AgentEvent> apply_session_setup(const Json& result);
    std::vector<AgentEvent> set_current_mode(std::string mode_id);
    std::vector<AgentEvent> model_changed(const std::string& model_id);
    std::vector<AgentEvent> config_options_changed(const Json& result);
    std::expected<ConfigAction, ConnectorError> plan_config_change(const ConfigChange& change) const;
    /// The set_config_option that applies a model through its option; nothing when already set.
    std::optional<std::pair<std::string, std::string>> model_option_change(const std::string& model_id) const;

    ConnectorKind kind() const { return kind_; }
    const std::string& cwd() const { return cwd_; }
    bool replaying() const { return replaying_; }
    const std::optional<std::string>& turn() const { return turn_; }
    const std::optional<ModeState>& modes() const { return modes_; }
    const std::vector<ConfigOption>& config_options() const { return config_options_; }
    bool model_from_models() const { return model_from_models_; }
    const std::optional<std::string>& pending_stop() const { return pending_stop_; }
    const std::map<std::string, ToolEntry>& tools() const { return tools_; }
    KiroSessionState& kiro() { return kiro_; }
    const KiroSessionState& kiro() const { return kiro_; }

  private:
    struct NoMessage {};
    struct Anonymous {};
    struct WithId {
        std::string id;
    };
    using OpenMessage = std::variant<NoMessage, Anonymous, WithId>;

    void end_message_into(std::vector<AgentEvent>& out);
    void end_anonymous_message_into(std::vector<AgentEvent>& out);
    void assistant_delta_into(std::optional<std::string> id, std::string text, std::vector<AgentEvent>& out);
    void set_title_into(std::string title, std::vector<AgentEvent>& out);
    void session_info_into(const Json& update, std::vector<AgentEvent>& out);
    void replayed_user_chunk_into(const Json& update, std::vector<AgentEvent>& out);
    void end_replayed_turn_into(std::vector<AgentEvent>& out);
    std::vector<AgentEvent> config_options_event() const;

    const rt::Clock* clock_;
    ConnectorKind kind_;
    std::string cwd_;
    std::optional<std::uint64_t> commands_fingerprint_;
    KiroSessionState kiro_;
    std::string fallback_turn_{kFirstTurn};
    std::vector<ConfigOption> config_options_;
    std::optional<std::string> turn_;
    std::optional<ModeState> modes_;
    std::optional<std::string> pending_stop_;
    std::optional<std::string> last_title_;
    OpenMessage open_message_{NoMessage{}};
    std::map<std::string, ToolEntry> tools_;  // ordered: the cancel sweep goes by id
    std::deque<std::string> tool_order_;      // ids in the order they came, for the cap
    std::uint64_t tools_dropped_ = 0;         // in this turn
    void cap_tools();
    /// Marks live work that arrives while no prompt is in flight.
    void note_work();
    bool replaying_ = false;
    // Live work arrived since the last turn ended, with no prompt in flight.
    bool outside_turn_ = false;
    // A replayed turn has shown something and is not closed yet.
    bool replay_turn_open_ = false;
    // The replayed user message being read: none, or its id (empty for one without id).
    std::optional<std::string> replay_user_;
    bool cancel_requested_ = false;
    bool model_from_models_ = false;
};

}  // namespace mrm::agents::acp::updates

namespace mrm::agents::acp {
using updates::UpdateMapper;
}
