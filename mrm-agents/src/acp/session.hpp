#pragma once
// The session driver of one agent process: the handshake, then one loop that serves, strictly one
// at a time and in a fixed priority order, the agent's messages, the answers to our requests,
// withdrawn agent requests, the sink's flush deadline, the handle's commands, the end of the
// connection, a periodic child check and the phase time limit.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acp/child.hpp"
#include "acp/client.hpp"
#include "acp/kiro.hpp"
#include "acp/out.hpp"
#include "acp/updates.hpp"
#include "mrm/agents/acp/connect.hpp"
#include "mrm/agents/acp/defaults.hpp"
#include "mrm/agents/agent_setup.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/oneshot.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::acp::session {

/// How many updates that come before session/new is answered are kept (the oldest go first).
inline constexpr std::size_t kMaxEarlyUpdates = 1024;

using namespace std::chrono_literals;

inline constexpr int kExitPollTries = 10;

/// What the runner's child check reports for the agent process.
namespace child = acp::child;

// Talking to the agent over the session link (client.hpp).

/// Sends a request and returns at once; the outcome arrives on the responses queue with `tag`.
void send_request(SessionLink& link, PendingReply tag, std::string method, rpc::Json params);
/// Sends a notification; a failure is only logged.
void send_notification(SessionLink& link, std::string method, rpc::Json params);
void publish_status(SessionLink& link, RunnerStatus status);
/// The numeric code and message of an agent error.
std::pair<std::int32_t, std::string> error_code_and_message(const rpc::RpcError& e);
using rpc::request_id_text;

using acp::ChildState;

/// The part of the runner's configuration the driver reads.
struct SessionConfig {
    ConnectorKind kind = ConnectorKind::KiroAcpV3;
    std::filesystem::path cwd;
    std::string client_version = kClientVersion;
    std::vector<std::string> policy_preset;  // Kiro only
    bool strict_resume = false;
    std::optional<std::string> configured_resume;
    std::optional<std::string> prompt_preamble;
    SessionTimes times;
};

/// The runner's shared record as the driver sees it; guarded by `mu`, held only for single reads
/// or writes.
struct SessionShared {
    std::mutex mu;
    std::optional<std::string> resume_session;  // taken when `initialize` is answered
    std::optional<std::string> current_session;
    std::optional<std::string> session_slot;  // the status record's session id
    bool load_capability = false;
    std::optional<rt::SteadyTime> ready_at;
    std::uint64_t turn_counter = 0;  // per connection, survives agent restarts
    std::optional<bool> voice_rule;
    std::optional<std::string> preferred_model;  // per connection
    std::vector<ConfigChange> chosen_config;     // per connection: the user's changes the agent took
    /// Per consumer: it was given this connection's session (its replay, or a new session), so a
    /// restart that reopens it sends no history again.
    bool history_delivered = false;
    std::shared_ptr<StderrTail> stderr_tail;
    /// A hard close's reply, answered by the runner when the generation ends.
    std::optional<rt::OneshotSender<ConnResult<>>> close_reply;
    /// The close gives the agent no grace: its process is killed at once.
    bool close_at_once = false;
    /// A close at quit: what is left of the agent's grace ends then, and it is killed.
    std::optional<rt::SteadyTime> close_by;
};

/// Hooks into the runner: the child check and the warm pool.
struct SessionHooks {
    std::function<ChildState()> child_check;
    std::function<void()> park;      // offer the connection to the warm pool
    std::function<void()> withdraw;  // take it back out
    /// Parked with its turn still open (true), or that turn ended since (false).
    std::function<void(bool)> mid_turn;
    /// Called after the driver wrote the session slot or the voice rule, for readers outside it.
    std::function<void()> shared_changed;
};

enum class SessionPhase : std::uint8_t { Loading, LoadingRetry, Initializing, Creating, Ready, Parked };

/// The commands of the connection handle; each carries its reply slot.
namespace cmd {
struct Prompt {
    std::string text;
    PromptKind kind = PromptKind::Voice;
    rt::OneshotSender<ConnResult<TurnId>> reply;
};
struct Cancel {
    rt::OneshotSender<ConnResult<>> reply;
};
struct AnswerPermission {
    PermKey key;
    PermChoice choice;
    rt::OneshotSender<ConnResult<>> reply;
};
struct AnswerQuestion {
    QuestionKey key;
    QuestionAnswer answer;
    rt::OneshotSender<ConnResult<>> reply;
};
struct SetConfig {
    ConfigChange change;
    rt::OneshotSender<ConnResult<>> reply;
};
struct Close {
    std::optional<rt::OneshotSender<ConnResult<>>> reply;
    bool hard = false;
    /// The program quits: the whole close ends within `SessionTimes::quit_grace`, and a parked
    /// agent still in the turn it was asked to cancel is killed at once.
    bool quitting = false;
};
struct Restart {
    rt::OneshotSender<ConnResult<>> reply;
    RestartOf of = RestartOf::Running;
};
struct Reattach {
    rt::Sender<AgentEvent> events;
    rt::OneshotSender<ConnResult<>> reply;
    // A resume of the parked session: its new consumer has seen none of it, so the agent is asked
    // for it again (its history replays) where it can load sessions.
    bool reload = false;
};
}  // namespace cmd
using SessionCommand = std::variant<cmd::Prompt, cmd::Cancel, cmd::AnswerPermission, cmd::AnswerQuestion,
                                    cmd::SetConfig, cmd::Close, cmd::Restart, cmd::Reattach>;

struct PendingPermission {
    rpc::Responder responder;
    std::vector<types::permission::PermOption> options;
    std::optional<std::string> tool_call_id;
    rt::OneshotSender<std::monostate> settled;  // dropping it ends the cancellation watcher
};
struct PendingQuestion {
    rpc::Responder responder;
    rt::OneshotSender<std::monostate> settled;
};

/// The session context: created by the runner per agent process, owned by the driver.
class AcpSession {
  public:
    /// `peer`, `sink` and `shared` must be set; the executor is where the driver runs.
    AcpSession(boost::asio::any_io_executor ex, rt::Clock& clock, SessionConfig config,
               std::shared_ptr<SessionShared> shared, std::shared_ptr<rpc::Peer> peer,
               std::shared_ptr<rt::WatchSender<RunnerStatus>> status, std::shared_ptr<out::EventSink> sink,
               rt::Receiver<AgentMessage> agent_messages, SessionHooks hooks);
    AcpSession(AcpSession&&) = delete;

    rt::Clock& clock;
    SessionConfig config;
    std::shared_ptr<SessionShared> shared;
    std::shared_ptr<out::EventSink> sink;
    SessionHooks hooks;
    UpdateMapper mapper;
    AgentInfo agent;
    /// Updates that came before session/new was answered, the newest `kMaxEarlyUpdates`.
    std::deque<rpc::Json> early_updates;
    std::uint64_t early_dropped = 0;
    std::optional<std::string> session_id;
    std::optional<TurnId> turn;
    std::optional<rt::SteadyTime> phase_deadline;
    /// Set when a cancel of the running turn was sent: the turn ends by then at the latest.
    std::optional<rt::SteadyTime> cancel_deadline;
    /// Set by a close at quit: the close, the agent's grace included, ends by then.
    std::optional<rt::SteadyTime> close_by;
    SessionLink link;
    rt::Receiver<AgentMessage> agent_messages;
    rt::Receiver<Response> responses;
    rt::Sender<std::string> withdrawals_tx;
    rt::Receiver<std::string> withdrawals;
    std::unordered_map<std::string, PendingPermission> pending_permissions;
    std::unordered_map<std::string, PendingQuestion> pending_questions;
    AgentCaps caps;
    bool preferred_model_applied = false;
    /// The consumer shows this session already: the load's replay is not sent again.
    bool quiet_history = false;
    /// From the load's answer to the first prompt: what the agent still tells of the conversation
    /// is the rest of its history (some agents answer the load before they have replayed it all).
    bool history_window = false;
    /// A parked session loaded again for the consumer that resumed it: a failed load keeps it.
    bool reloading = false;
    SessionPhase phase = SessionPhase::Initializing;
};

/// "kiro-cli", "opencode" or "agent".
std::string program_label(ConnectorKind kind);
rpc::Json initialize_params(const std::string& client_version);
rpc::Json session_params(const AcpSession& s);

/// The driver task body; ends with how this agent process's generation ended.
boost::asio::awaitable<GenerationEnd> run(AcpSession& s, rt::Receiver<SessionCommand> commands);
/// The same on a command queue that outlives the driver (the runner's, kept across agent processes).
boost::asio::awaitable<GenerationEnd> run_on(AcpSession& s, rt::Receiver<SessionCommand>& commands);

/// The agent refused to load a session that another Kiro process holds.
bool is_busy_elsewhere(std::string_view message);

}  // namespace mrm::agents::acp::session
