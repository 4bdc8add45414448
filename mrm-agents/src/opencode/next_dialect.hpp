#pragma once
// The one place that knows OpenCode's "next" interface (`opencode serve` of 1.19.5): it offers the
// same /api routes as the inbox interface but other bodies and other events. Requests are built
// here, answers and events are rewritten here into the shapes the inbox interface uses, so the
// client's callers, the session state and the connector see one interface.
//
// The server tells its turn's end by no event of its own: a step that ends for any reason but
// "tool-calls" ends the turn, a failed step ends it as failed, or as interrupted when the server
// says the turn was interrupted. Its history has no "idle" entries: the same rule marks them.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/json.hpp>

#include "mrm/agents/opencode/client.hpp"
#include "mrm/agents/opencode/events.hpp"
#include "mrm/agents/opencode/records.hpp"

namespace mrm::agents::opencode::next {

/// The interface description (GET /doc) is the next interface's: its prompt route takes a
/// "prompt" object, it has the event route, and its events include "session.next.step.ended"
/// (what tells a turn's end). Anything else is not taken for it.
bool describes(const json::Value& doc);

/// With `id`, the prompt carries its own message id: a repeat with the same id and text is
/// answered with the prompt the server already holds, never admitted twice.
json::Value prompt_body(std::string_view text, PromptDelivery delivery,
                        const std::optional<std::string>& id = std::nullopt);
/// A new message id as the server makes them ("msg_", 12 hex digits of the time in milliseconds
/// times 4096 plus a counter, 14 random letters and digits): later ids sort after earlier ones,
/// which is how the server orders a session's messages.
std::string new_message_id();
json::Value permission_reply_body(PermissionDecision decision, const std::optional<std::string>& message);

/// A permission request as the inbox interface writes it: "source"."callID" becomes "id".
json::Value permission_known(json::Value p);
/// A list of permission requests, each rewritten; anything but an array is kept as it is.
json::Value permissions_known(json::Value list);

/// A question request ({id, sessionID, questions: [{question, header, options, multiple,
/// custom}]}) as a form: one field per question, keyed "q0", "q1", …, the first one required;
/// choices carry their label as their value. None when it is not such a request.
std::optional<json::Value> form_value(const json::Value& request);
std::optional<OcForm> form_of(const json::Value& request);
/// A list of question requests as forms; the requests that are not such are left out.
json::Value forms_known(const json::Value& list);
/// The reply to a question request: the form's answer object (field key "q<n>" to value) as one
/// list of labels per question, in order, up to the last one it names (the first one always).
/// Questions without an answer get an empty list.
json::Value question_reply_body(const json::Value& answers);

/// The history, in the order read, with an "idle" entry (its "outcome": "succeeded",
/// "interrupted" or "failed", a failed one with the message's "error") beside each assistant
/// message that ended its turn: newer than it when `newest_first`, else after it.
std::vector<json::Value> messages_known(std::vector<json::Value> messages, bool newest_first);

/// Told after a failed tool (a rejected permission or question ends the turn that way): the
/// server may end its turn with no further event, so the attachment looks whether it went idle
/// (data: "sessionID"). Never sent by a server.
inline constexpr std::string_view kQuietCheck = "murmel.next.quiet-check";

/// Stands for an event of the session's sequence that nothing reads: its number is counted, so
/// the events after it are not taken for a gap. Never sent by a server.
inline constexpr std::string_view kSequenceOnly = "murmel.next.sequence";

/// Turns the next interface's events into the inbox interface's. Keeps the titles it has told, so
/// that a session update that does not change the title tells nothing.
class EventMapper {
  public:
    /// Zero or more events for one received. Events the inbox interface does not name pass as
    /// they are; those of the next interface without a counterpart, and the older names the
    /// inbox interface reads in other shapes, are dropped.
    std::vector<OcEvent> map(OcEvent e);

  private:
    std::map<std::string, std::string> titles_;
};

}  // namespace mrm::agents::opencode::next
