#pragma once
// What a connection to a coding agent yields and accepts, as plain records: the agent events, the
// answers and configuration changes the user sends back, and how connection operations fail.
// The conversation engine consumes these, the connectors produce them.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <mrm/json.hpp>

#include "mrm/types/agent.hpp"
#include "mrm/types/ids.hpp"
#include "mrm/types/permission.hpp"
#include "mrm/types/work.hpp"

namespace mrm::types::agent {

using ids::PermKey;
using permission::PermChoice;
using permission::PermissionRequest;
using work::PlanEntry;
using work::WorkStep;

/// Names one prompt turn.
struct TurnId {
    std::string text;
    TurnId() = default;
    explicit TurnId(std::string t) : text(std::move(t)) {}
    friend auto operator<=>(const TurnId&, const TurnId&) = default;
};
MRM_RECORD(TurnId, (text), .module = "mrm_agents::connector", .shape = ::mrm::json::Shape::Tuple)

/// Names one pending agent question.
struct QuestionKey {
    std::string text;
    QuestionKey() = default;
    explicit QuestionKey(std::string t) : text(std::move(t)) {}
    friend auto operator<=>(const QuestionKey&, const QuestionKey&) = default;
};
MRM_RECORD(QuestionKey, (text), .module = "mrm_agents::connector", .shape = ::mrm::json::Shape::Tuple)

enum class FollowUpDelivery : std::uint8_t { Steer, Queue };
MRM_ENUM(FollowUpDelivery, (Steer, Queue), .module = "mrm_agents::connector")

enum class PermResolution : std::uint8_t { Voice, Click, Policy, Cancelled, Withdrawn, OtherClient };
MRM_ENUM(PermResolution, (Voice, Click, Policy, Cancelled, Withdrawn, OtherClient),
         .module = "mrm_agents::connector")

struct AgentInfo {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> version = std::nullopt;  // not every agent gives one
    friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};
MRM_RECORD(AgentInfo, (name, title, version), .module = "mrm_agents::connector")

struct AgentCaps {
    bool load_session = false;
    bool list_sessions = false;
    bool close_session = false;
    bool steer = false;
    bool questions = false;
    bool set_config = false;
    bool images = false;
    friend bool operator==(const AgentCaps&, const AgentCaps&) = default;
};
MRM_RECORD(AgentCaps, (load_session, list_sessions, close_session, steer, questions, set_config, images),
           .module = "mrm_agents::connector")

struct QuestionOption {
    std::string id;
    std::string label;
    friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};
MRM_RECORD(QuestionOption, (id, label), .module = "mrm_agents::connector")

struct AgentQuestion {
    std::optional<std::string> title;
    std::string prompt;
    std::vector<QuestionOption> options;
    bool multi_select = false;
    bool allow_free_text = false;
    friend bool operator==(const AgentQuestion&, const AgentQuestion&) = default;
};
MRM_RECORD(AgentQuestion, (title, prompt, options, multi_select, allow_free_text),
           .module = "mrm_agents::connector")

struct AgentCommand {
    std::string name;
    std::optional<std::string> description;
    friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};
MRM_RECORD(AgentCommand, (name, description), .module = "mrm_agents::connector")

struct ModeInfo {
    std::string id;
    std::string name;
    friend bool operator==(const ModeInfo&, const ModeInfo&) = default;
};
MRM_RECORD(ModeInfo, (id, name), .module = "mrm_agents::connector")

struct ConfigOptionValue {
    std::string value;
    std::string name;
    friend bool operator==(const ConfigOptionValue&, const ConfigOptionValue&) = default;
};
MRM_RECORD(ConfigOptionValue, (value, name), .module = "mrm_agents::connector")

/// A session configuration option; an empty `values` list accepts any value.
struct ConfigOption {
    std::string id;
    std::string name;
    std::optional<std::string> category;
    std::optional<std::string> current;
    std::vector<ConfigOptionValue> values;
    friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};
MRM_RECORD(ConfigOption, (id, name, category, current, values), .module = "mrm_agents::connector")

namespace meta {
struct Commands {
    std::vector<AgentCommand> value;
    friend bool operator==(const Commands&, const Commands&) = default;
};
MRM_RECORD(Commands, (value), .shape = ::mrm::json::Shape::Tuple)
struct Mode {
    std::string current;
    std::vector<ModeInfo> available;
    friend bool operator==(const Mode&, const Mode&) = default;
};
MRM_RECORD(Mode, (current, available))
struct ConfigOptions {
    std::vector<ConfigOption> value;
    friend bool operator==(const ConfigOptions&, const ConfigOptions&) = default;
};
MRM_RECORD(ConfigOptions, (value), .shape = ::mrm::json::Shape::Tuple)
struct Usage {
    std::uint64_t used = 0;
    std::uint64_t size = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
};
MRM_RECORD(Usage, (used, size))
struct Credits {
    float value = 0;
    friend bool operator==(const Credits&, const Credits&) = default;
};
MRM_RECORD(Credits, (value), .shape = ::mrm::json::Shape::Tuple)
struct ContextPct {
    float value = 0;
    friend bool operator==(const ContextPct&, const ContextPct&) = default;
};
MRM_RECORD(ContextPct, (value), .shape = ::mrm::json::Shape::Tuple)
struct Title {
    std::string value;
    friend bool operator==(const Title&, const Title&) = default;
};
MRM_RECORD(Title, (value), .shape = ::mrm::json::Shape::Tuple)
struct McpStatus {
    std::string server;
    std::string status;
    friend bool operator==(const McpStatus&, const McpStatus&) = default;
};
MRM_RECORD(McpStatus, (server, status))
struct RateLimited {
    std::optional<std::uint32_t> retry_after_ms;
    std::string message;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
};
MRM_RECORD(RateLimited, (retry_after_ms, message))
}  // namespace meta

/// Session metadata that changed.
struct AgentMeta : std::variant<meta::Commands, meta::Mode, meta::ConfigOptions, meta::Usage, meta::Credits,
                                meta::ContextPct, meta::Title, meta::McpStatus, meta::RateLimited> {
    using variant::variant;
};
MRM_UNION(AgentMeta, .module = "mrm_agents::connector")

namespace stop {
struct EndTurn {
    friend bool operator==(const EndTurn&, const EndTurn&) = default;
};
MRM_RECORD(EndTurn, ())
struct Cancelled {
    bool by_us = false;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
MRM_RECORD(Cancelled, (by_us))
struct Refusal {
    friend bool operator==(const Refusal&, const Refusal&) = default;
};
MRM_RECORD(Refusal, ())
struct MaxTokens {
    friend bool operator==(const MaxTokens&, const MaxTokens&) = default;
};
MRM_RECORD(MaxTokens, ())
struct MaxTurns {
    friend bool operator==(const MaxTurns&, const MaxTurns&) = default;
};
MRM_RECORD(MaxTurns, ())
struct ContentFiltered {
    friend bool operator==(const ContentFiltered&, const ContentFiltered&) = default;
};
MRM_RECORD(ContentFiltered, ())
struct Error {
    std::string value;
    friend bool operator==(const Error&, const Error&) = default;
};
MRM_RECORD(Error, (value), .shape = ::mrm::json::Shape::Tuple)
struct Other {
    std::string value;
    friend bool operator==(const Other&, const Other&) = default;
};
MRM_RECORD(Other, (value), .shape = ::mrm::json::Shape::Tuple)
}  // namespace stop

/// Why a turn ended.
struct StopReason : std::variant<stop::EndTurn, stop::Cancelled, stop::Refusal, stop::MaxTokens,
                                 stop::MaxTurns, stop::ContentFiltered, stop::Error, stop::Other> {
    using variant::variant;
};
MRM_UNION(StopReason, .module = "mrm_agents::connector")

namespace ev {
struct Ready {
    std::string session_id;
    AgentInfo agent;
    AgentCaps caps;
    friend bool operator==(const Ready&, const Ready&) = default;
};
MRM_RECORD(Ready, (session_id, agent, caps))
struct TurnStarted {
    TurnId turn;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
MRM_RECORD(TurnStarted, (turn))
struct AssistantDelta {
    TurnId turn;
    std::optional<std::string> message_id;
    std::string text;
    friend bool operator==(const AssistantDelta&, const AssistantDelta&) = default;
};
MRM_RECORD(AssistantDelta, (turn, message_id, text))
struct AssistantMessageEnd {
    TurnId turn;
    std::optional<std::string> message_id;
    friend bool operator==(const AssistantMessageEnd&, const AssistantMessageEnd&) = default;
};
MRM_RECORD(AssistantMessageEnd, (turn, message_id))
struct ThoughtDelta {
    TurnId turn;
    std::string text;
    friend bool operator==(const ThoughtDelta&, const ThoughtDelta&) = default;
};
MRM_RECORD(ThoughtDelta, (turn, text))
struct Step {
    WorkStep value;
    friend bool operator==(const Step&, const Step&) = default;
};
MRM_RECORD(Step, (value), .shape = ::mrm::json::Shape::Tuple)
struct Plan {
    TurnId turn;
    std::vector<PlanEntry> entries;
    friend bool operator==(const Plan&, const Plan&) = default;
};
MRM_RECORD(Plan, (turn, entries))
struct PermissionAsked {
    PermKey key;
    PermissionRequest req;
    friend bool operator==(const PermissionAsked&, const PermissionAsked&) = default;
};
MRM_RECORD(PermissionAsked, (key, req))
struct PermissionResolved {
    PermKey key;
    PermResolution how{};
    // The answer given elsewhere, when the agent tells it (OpenCode's other clients).
    std::optional<permission::PermOptionKind> answer{};
    friend bool operator==(const PermissionResolved&, const PermissionResolved&) = default;
};
MRM_RECORD(PermissionResolved, (key, how, answer))
struct QuestionAsked {
    QuestionKey key;
    AgentQuestion q;
    friend bool operator==(const QuestionAsked&, const QuestionAsked&) = default;
};
MRM_RECORD(QuestionAsked, (key, q))
struct TurnEnded {
    TurnId turn;
    StopReason stop;
    friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};
MRM_RECORD(TurnEnded, (turn, stop))
struct Meta {
    AgentMeta value;
    friend bool operator==(const Meta&, const Meta&) = default;
};
MRM_RECORD(Meta, (value), .shape = ::mrm::json::Shape::Tuple)
struct Replaying {
    bool value = false;
    friend bool operator==(const Replaying&, const Replaying&) = default;
};
MRM_RECORD(Replaying, (value), .shape = ::mrm::json::Shape::Tuple)
/// What the user said in a replayed turn, as the agent stored it (decoration included).
struct UserMessage {
    TurnId turn;
    std::optional<std::string> message_id;
    std::string text;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
MRM_RECORD(UserMessage, (turn, message_id, text))
struct AgentExited {
    std::optional<std::int32_t> code;
    std::string stderr_tail;
    /// Set when the agent could not be started at all (it was never ready): why. Nothing restarts it
    /// by itself then.
    std::optional<std::string> start_failure = std::nullopt;
    /// Set when a signal ended it (then `code` is empty).
    std::optional<std::int32_t> signal = std::nullopt;
    /// Its runner starts it again by itself (after a back-off); a `Ready` follows, or a start failure.
    bool restarts = false;
    /// Only the connection to it ended: it still runs in the user's terminal, and the companion
    /// there connects again by itself.
    bool still_running = false;
    friend bool operator==(const AgentExited&, const AgentExited&) = default;
};
MRM_RECORD(AgentExited, (code, stderr_tail, start_failure, signal, restarts, still_running))
/// The connection to an agent that runs elsewhere (a server murmel attached to) is lost and has not
/// come back within a short grace; the connector keeps trying. `reason` is the last failure's text.
struct ContactLost {
    std::string reason;
    friend bool operator==(const ContactLost&, const ContactLost&) = default;
};
MRM_RECORD(ContactLost, (reason))
/// The connection lost before is back.
struct ContactBack {
    friend bool operator==(const ContactBack&, const ContactBack&) = default;
};
MRM_RECORD(ContactBack, ())
/// While a replay runs: when what the agent replays next happened, in ms since 1970, where its
/// history keeps the time (an attached server's messages do; a loaded session's replay does not,
/// and then the replayed items claim no time).
struct ReplayTime {
    std::uint64_t at_ms = 0;
    friend bool operator==(const ReplayTime&, const ReplayTime&) = default;
};
MRM_RECORD(ReplayTime, (at_ms), .shape = ::mrm::json::Shape::Tuple)
}  // namespace ev

/// A process's end in words: "exit code 3", "stopped by signal 9 (SIGKILL)", "no exit code".
std::string exit_text(std::optional<std::int32_t> code, std::optional<std::int32_t> signal);
/// The same as a sentence about `who`: "<who> exited (exit code 3)", "<who> was stopped by signal 9
/// (SIGKILL)", "<who> exited (no exit code)".
std::string exited_text(std::string_view who, std::optional<std::int32_t> code,
                        std::optional<std::int32_t> signal);

/// One event of a connection, in the order the agent produced it.
struct AgentEvent
    : std::variant<ev::Ready, ev::TurnStarted, ev::AssistantDelta, ev::AssistantMessageEnd, ev::ThoughtDelta,
                   ev::Step, ev::Plan, ev::PermissionAsked, ev::PermissionResolved, ev::QuestionAsked,
                   ev::TurnEnded, ev::Meta, ev::Replaying, ev::AgentExited, ev::UserMessage, ev::ContactLost,
                   ev::ContactBack, ev::ReplayTime> {
    using variant::variant;
    /// The event with its turn replaced, for the variants that carry one.
    static AgentEvent with_turn(AgentEvent event, const TurnId& turn);
};
MRM_UNION(AgentEvent, .module = "mrm_agents::connector")

namespace answer {
struct Choices {
    std::vector<std::string> value;
    friend bool operator==(const Choices&, const Choices&) = default;
};
MRM_RECORD(Choices, (value), .shape = ::mrm::json::Shape::Tuple)
struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
};
MRM_RECORD(Text, (value), .shape = ::mrm::json::Shape::Tuple)
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
MRM_RECORD(Cancelled, ())
}  // namespace answer
struct QuestionAnswer : std::variant<answer::Choices, answer::Text, answer::Cancelled> {
    using variant::variant;
};
MRM_UNION(QuestionAnswer, .module = "mrm_agents::connector")

namespace change {
struct Model {
    std::string value;
    friend bool operator==(const Model&, const Model&) = default;
};
MRM_RECORD(Model, (value), .shape = ::mrm::json::Shape::Tuple)
struct Mode {
    std::string value;
    friend bool operator==(const Mode&, const Mode&) = default;
};
MRM_RECORD(Mode, (value), .shape = ::mrm::json::Shape::Tuple)
struct Effort {
    std::string value;
    friend bool operator==(const Effort&, const Effort&) = default;
};
MRM_RECORD(Effort, (value), .shape = ::mrm::json::Shape::Tuple)
struct Option {
    std::string config_id;
    std::string value;
    friend bool operator==(const Option&, const Option&) = default;
};
MRM_RECORD(Option, (config_id, value))
}  // namespace change
struct ConfigChange : std::variant<change::Model, change::Mode, change::Effort, change::Option> {
    using variant::variant;
};
MRM_UNION(ConfigChange, .module = "mrm_agents::connector")

/// The failure of a connection operation.
struct ConnectorError {
    enum class Kind : std::uint8_t {
        NotSupported,
        NotReady,
        TurnInFlight,
        NoTurnInFlight,
        UnknownPermission,
        UnknownQuestion,
        OptionNotOffered,
        UnknownConfigOption,
        Closed,
        TimedOut,
        RejectedByTerminal,
        Agent,
        Protocol,
        Io,
    };
    Kind kind = Kind::Closed;
    std::string text;       // the variant's text payload; Agent: the agent's own detail, if any
    std::int64_t code = 0;  // Agent only
    std::string message;    // Agent only

    static ConnectorError of(Kind k, std::string text = {}) { return {k, std::move(text), 0, {}}; }
    static ConnectorError agent(std::int64_t code, std::string message, std::string detail = {}) {
        return {Kind::Agent, std::move(detail), code, std::move(message)};
    }
    /// "not supported by this connector", "agent error -32601: Method not found", and with the
    /// agent's detail "agent error -32603: Internal error: <detail>", …
    std::string display() const;
    friend bool operator==(const ConnectorError&, const ConnectorError&) = default;
};

template <class T = void>
using ConnResult = std::expected<T, ConnectorError>;

}  // namespace mrm::types::agent
