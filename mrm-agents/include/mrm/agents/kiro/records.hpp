/*
 * Gives the lines of a session log a typed form. Text enters through `parse_record_line`, an
 * already parsed value through `StoreRecord::from_value`, and both end in a `StoreRecord` whose
 * `Payload` alternative tells what was logged. Only the text path can fail. Fields are mostly
 * optional so that a reader can tell a missing one from an empty one, and parts without a fixed
 * shape stay raw JSON, looked into by the small accessor methods.
 */
#pragma once
// One line of a Kiro session's messages.jsonl, decoded. A line that is JSON always yields a record;
// a payload that cannot be decoded is `Unknown` (its tag is still in `type_tag`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/json.hpp>

namespace mrm::agents::kiro {

// `Say` has the value 0, so a zero-initialised operation reads as speech; holding it in an
// optional keeps "not given" apart from both `Say` and `Other`.
enum class AssistantOperation : std::uint8_t { Say, Reasoning, Summary, Other };

namespace payload {
struct User {
    std::optional<std::string> content{}, source{};
    friend bool operator==(const User&, const User&) = default;
};
// The execution id may be missing: the projection names a turn by its pending id, else by this
// one, else "kiro-turn".
struct TurnStart {
    std::optional<std::string> execution_id{};
    friend bool operator==(const TurnStart&, const TurnStart&) = default;
};
struct SteeringInclusion {
    std::vector<std::string> documents{};
    std::optional<std::string> execution_id{};
    friend bool operator==(const SteeringInclusion&, const SteeringInclusion&) = default;
};
struct Assistant {
    // Not optional, unlike a user's content, so an empty string here doesn't tell whether the text
    // was missing or blank.
    std::string content{};
    std::optional<AssistantOperation> operation_type{};
    std::optional<std::string> execution_id{}, sub_execution_id{};
    friend bool operator==(const Assistant&, const Assistant&) = default;
};
// `tool_call_id` ties a call to its result and to the interaction asking about it; the projection
// keys its work steps by it.
struct ToolCall {
    std::string tool_call_id{};
    std::optional<std::string> tool_name{};
    std::optional<json::Value> args{};
    // `file_path` must stay none when absent, since `path()` falls back only then: an empty
    // `file_path` beside args.path "a.txt" still gives "".
    std::optional<std::string> status{}, kind{}, action_type{}, title{}, file_path{}, execution_id{};
    /// "filePath" (even empty), else args.path.
    std::optional<std::string> path() const;
    /// args.query (even empty), else args.url.
    std::optional<std::string> query_or_url() const;
    std::optional<std::string> command() const;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
    std::string tool_call_id{};
    // `content_text()` drops the JSON type: the string "1" and the number 1 both read as 1.
    std::optional<json::Value> content{};
    // Three states: none means no verdict was recorded. Testing the optional alone is true for a
    // reported failure too, so look at the value.
    std::optional<bool> success{};
    std::optional<double> duration_ms{};
    std::optional<std::string> execution_id{};
    /// A string content as it is, any other value as compact JSON.
    std::optional<std::string> content_text() const;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct InteractionOption {
    std::optional<std::string> option_id{}, name{}, kind{}, title{};
    friend bool operator==(const InteractionOption&, const InteractionOption&) = default;
};
// The projection files a permission under `tool_call_id`, but its `PermKey` is the id of the
// enclosing record; the two must not be swapped.
struct PendingInteraction {
    std::optional<std::string> interaction_type{}, tool_call_id{}, question{};
    std::vector<InteractionOption> options{};
    std::optional<std::string> execution_id{};
    friend bool operator==(const PendingInteraction&, const PendingInteraction&) = default;
};
// Names the interaction by tool call id and not by the asking record's id, hence the projection's
// maps by interaction key.
struct InteractionResolved {
    std::optional<std::string> tool_call_id{}, outcome{};
    std::optional<json::Value> selected_option{};
    std::optional<std::string> execution_id{};
    friend bool operator==(const InteractionResolved&, const InteractionResolved&) = default;
};
struct SessionMetadata {
    std::optional<std::string> key{};
    // Its meaning depends on `key`: a value {"message":"m"} under a key other than "displayError"
    // gives no error message.
    std::optional<json::Value> value{};
    std::optional<std::string> execution_id{};
    /// value.message when the key is "displayError".
    std::optional<std::string> display_error_message() const;
    friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};
struct PromptTurnSummary {
    std::optional<std::string> unit{};
    std::optional<double> usage{};
    friend bool operator==(const PromptTurnSummary&, const PromptTurnSummary&) = default;
};
struct UsageSummary {
    std::vector<PromptTurnSummary> prompt_turn_summaries{};
    std::optional<double> elapsed_time{};
    std::optional<std::string> status{}, execution_id{};
    friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};
struct SessionEvent {
    std::optional<std::string> category{};
    std::optional<json::Value> context{};
    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};
struct TurnEnd {
    std::optional<std::string> stop_reason{};
    std::optional<json::Value> stop_details{};
    std::optional<std::string> execution_id{};
    friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};
struct SessionStart {
    std::optional<std::string> agent_type{};
    friend bool operator==(const SessionStart&, const SessionStart&) = default;
};
// When pairing a start with its completion by `sub_session_id`, check that it is present: two
// empty optionals compare equal.
struct SubAgentStart {
    std::optional<std::string> parent_execution_id{}, sub_session_id{}, sub_agent_name{}, explanation{};
    friend bool operator==(const SubAgentStart&, const SubAgentStart&) = default;
};
struct SubAgentComplete {
    std::optional<std::string> parent_execution_id{}, sub_session_id{}, response{}, status{};
    friend bool operator==(const SubAgentComplete&, const SubAgentComplete&) = default;
};
struct Tombstone {
    std::optional<std::string> kind{}, effective_from_message_id{};
    friend bool operator==(const Tombstone&, const Tombstone&) = default;
};
// Has no members, so any two are equal; records with different undecodable payloads compare equal
// when id, tag and timestamp agree.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace payload

using Payload =
    std::variant<payload::User, payload::TurnStart, payload::SteeringInclusion, payload::Assistant,
                 payload::ToolCall, payload::ToolResult, payload::PendingInteraction,
                 payload::InteractionResolved, payload::SessionMetadata, payload::UsageSummary,
                 payload::SessionEvent, payload::TurnEnd, payload::SessionStart, payload::SubAgentStart,
                 payload::SubAgentComplete, payload::Tombstone, payload::Unknown>;

struct StoreRecord {
    std::string id{};
    std::string type_tag{};
    // Kept as the text found, so equality compares spelling and not the moment in time.
    std::optional<std::string> timestamp{};
    // The explicit initialiser matters: a default `Payload` holds its first alternative, `User`,
    // and a line such as 42 would then pass for a user message with no content.
    Payload payload = payload::Unknown{};
    /// Never fails: a value that is not an object gives the record of defaults.
    static StoreRecord from_value(json::Value value);
    friend bool operator==(const StoreRecord&, const StoreRecord&) = default;
};

/// One line, with or without its line end (and leading byte-order marks); the JSON reader's error
/// when the rest is not exactly one JSON value.
json::Result<StoreRecord> parse_record_line(std::string_view line);

}  // namespace mrm::agents::kiro
