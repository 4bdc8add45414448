#pragma once
// The client side of one ACP connection: what the agent sends on its own (requests and
// notifications, filtered before the session driver sees them) and the driver's requests to the
// agent, each awaited by a small task whose outcome comes back on the responses queue.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "mrm/agents/acp/status.hpp"
#include "mrm/agents/connector.hpp"
#include "mrm/agents/rpc/peer.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/watch.hpp"

namespace mrm::agents::acp {

/// One item of the session driver's agent-message queue.
namespace msg {
struct Notification {
    std::string method;
    rpc::Json params;
};
struct Request {
    std::string method;
    rpc::Json params;
    rpc::Responder responder;
};
}  // namespace msg
using AgentMessage = std::variant<msg::Notification, msg::Request>;

/// The connection-level handlers: only permission requests and Kiro questions reach the driver;
/// every other request (file system, terminal, anything else) is refused at once with -32601.
/// `$/cancel_request` never reaches the driver (the peer turns it into the request's cancel signal).
/// A refusal's data echoes the method name clipped (`rpc::clip_text`). When `to_driver` is bounded
/// and full, the message waits in `wait_room`, which the peer's reader awaits before it reads on.
rpc::Handlers client_handlers(rt::Sender<AgentMessage> to_driver);

/// A reply slot of a configuration command: success or the connector error.
using ReplySlot = rt::OneshotSender<ConnResult<>>;

/// What the answer to a request sent to the agent is for.
namespace pending {
struct Initialize {};
struct NewSession {};
struct LoadSession {
    std::string session_id;
};
/// The turn the prompt opened: a late answer of an earlier turn never ends a later one.
struct Prompt {
    std::string turn;
};
// `chosen`: the user's change, kept once the agent took it so that a restarted agent gets it again.
struct SetConfigOption {
    std::optional<ReplySlot> reply;
    std::optional<ConfigChange> chosen = std::nullopt;
};
struct SetMode {
    std::string mode_id;
    std::optional<ReplySlot> reply;
    std::optional<ConfigChange> chosen = std::nullopt;
};
struct SetModel {
    std::string model_id;
    std::optional<ReplySlot> reply;
    std::optional<ConfigChange> chosen = std::nullopt;
};
}  // namespace pending
using PendingReply =
    std::variant<pending::Initialize, pending::NewSession, pending::LoadSession, pending::Prompt,
                 pending::SetConfigOption, pending::SetMode, pending::SetModel>;

using Response = std::pair<PendingReply, rpc::Outcome>;

/// What the session context holds to talk to the agent and publish its status.
struct SessionLink {
    boost::asio::any_io_executor executor;
    std::shared_ptr<rpc::Peer> peer;
    rt::Sender<Response> responses;  // unbounded; the driver owns the receiving end
    std::shared_ptr<rt::WatchSender<RunnerStatus>> status;
};

}  // namespace mrm::agents::acp
