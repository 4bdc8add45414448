#pragma once
// The session's configuration requests: a user's change of mode, model, effort or any advertised
// option becomes session/set_mode, session/set_model or session/set_config_option, and the
// preferred model is applied once per session as soon as the agent tells what it offers. What the
// user chose outlives an agent restart: it is given to the next agent process again.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acp/client.hpp"
#include "acp/session.hpp"
#include "acp/updates.hpp"

namespace mrm::agents::acp::session {

/// What the configuration requests need of the session context; the driver implements it.
class ConfigHost {
  public:
    virtual ~ConfigHost() = default;
    virtual bool is_ready() const = 0;
    virtual std::optional<std::string> session_id() const = 0;
    virtual UpdateMapper& mapper() = 0;
    /// The connection's preferred model (kept across agent restarts).
    virtual std::optional<std::string>& preferred_model() = 0;
    /// Whether this session has applied it (or given up on it).
    virtual bool& preferred_model_applied() = 0;
    /// The user's changes the agent took, but the model (kept as the preferred one): what a
    /// restarted agent is given again. Kept across agent restarts, one per setting.
    virtual std::vector<ConfigChange>& chosen_config() = 0;
    /// Sends without waiting; the outcome comes back with `tag` (`send_request`).
    virtual void send_request(PendingReply tag, std::string method, rpc::Json params) = 0;
    virtual boost::asio::awaitable<void> emit_all(std::vector<AgentEvent> events) = 0;
};

/// The SetConfig command. The reply comes with the agent's answer, except for a refused change
/// or a model kept for later, which are answered at once.
void set_config(ConfigHost& host, ConfigChange change, ReplySlot reply);
/// The answer to a request tagged SetConfigOption, SetMode or SetModel (other tags are ignored).
boost::asio::awaitable<void> config_answer(ConfigHost& host, PendingReply tag, rpc::Outcome outcome);
void apply_preferred_model(ConfigHost& host);
/// After a restart: the user's changes again, each one the agent offers and does not report as
/// current already. One it refuses leaves the setting as the agent reports it.
void reapply_chosen_config(ConfigHost& host);

}  // namespace mrm::agents::acp::session
