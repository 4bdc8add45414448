#pragma once
// The seam between the conversation and a coding agent: the operations a connection accepts.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mrm/rt/channel.hpp"
#include "mrm/types/agent_event.hpp"

namespace mrm::agents {

// The records live with the other shared records; the connectors use them under these names.
using namespace types::agent;
namespace ev = types::agent::ev;
namespace meta = types::agent::meta;
namespace stop = types::agent::stop;
namespace answer = types::agent::answer;
namespace change = types::agent::change;

/// A connection other than an ACP handle (attachments and the demo connector).
class Connector {
  public:
    virtual ~Connector() = default;
    virtual ConnectorKind kind() const = 0;
    virtual boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind) = 0;
    /// Default: drops the text and fails with NotSupported.
    virtual boost::asio::awaitable<ConnResult<>> send_follow_up(std::string text, FollowUpDelivery delivery);
    virtual boost::asio::awaitable<ConnResult<>> cancel_turn() = 0;
    virtual boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice) = 0;
    virtual boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer) = 0;
    virtual boost::asio::awaitable<ConnResult<>> set_config(ConfigChange change) = 0;
    virtual boost::asio::awaitable<ConnResult<>> close(bool hard) = 0;
    /// The program's quit: a hard close whose waits fit the shutdown budget. Default: `close(true)`.
    virtual boost::asio::awaitable<ConnResult<>> close_for_quit();
    /// The event receiver the first time; later a receiver whose stream has already ended.
    virtual rt::Receiver<AgentEvent> take_events() = 0;
};

/// The receiver handed out the first time, then ended ones: the `take_events` rule in one place.
class EventTap {
  public:
    explicit EventTap(rt::Receiver<AgentEvent> rx) : rx_(std::move(rx)) {}
    rt::Receiver<AgentEvent> take();

  private:
    std::optional<rt::Receiver<AgentEvent>> rx_;
};

}  // namespace mrm::agents
