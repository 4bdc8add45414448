#pragma once
// The one connection the session actor holds, whatever stands behind it: an agent program the ACP
// runner supervises, or any other `Connector` (the demo connector, the OpenCode and Kiro
// attachments). The dispatch between the two is written here once.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "mrm/agents/acp/connect.hpp"
#include "mrm/agents/connector.hpp"

namespace mrm::agents {

class Connection {
  public:
    explicit Connection(acp::AcpHandle handle);
    /// `connector` must not be null.
    explicit Connection(std::unique_ptr<Connector> connector);

    /// For an ACP agent, the kind its runner publishes for the running agent process.
    ConnectorKind kind() const;
    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind);
    /// An ACP agent takes no follow-ups: `NotSupported`, and the text is dropped.
    boost::asio::awaitable<ConnResult<>> send_follow_up(std::string text, FollowUpDelivery delivery);
    boost::asio::awaitable<ConnResult<>> cancel_turn();
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice);
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer);
    /// Completes with the change's outcome. For an ACP agent the change is queued when the
    /// operation starts; a caller that must not wait runs the operation as a task of its own.
    boost::asio::awaitable<ConnResult<>> set_config(ConfigChange change);
    boost::asio::awaitable<ConnResult<>> close(bool hard);
    /// The event receiver the first time; later one whose stream has already ended.
    rt::Receiver<AgentEvent> take_events();

    /// The runner's status watch of an ACP agent; none for other connectors.
    std::optional<rt::WatchReceiver<acp::RunnerStatus>> status() const;
    /// The ACP handle behind the connection, when there is one.
    acp::AcpHandle* acp() noexcept { return std::get_if<acp::AcpHandle>(&impl_); }

  private:
    std::variant<acp::AcpHandle, std::unique_ptr<Connector>> impl_;
};

}  // namespace mrm::agents
