#pragma once
// The one connection the session actor holds, whatever stands behind it: an agent program the ACP
// runner supervises, or any other `Connector` (the demo connector, the OpenCode and Kiro
// attachments). The dispatch between the two is written here once.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mrm/agents/acp/connect.hpp"
#include "mrm/agents/connector.hpp"
#include "mrm/rt/oneshot.hpp"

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
    /// The program's quit: an ACP agent's close ends within the quit's grace
    /// (`acp::AcpHandle::close_for_quit`), any other connector's as its `close_for_quit` says.
    boost::asio::awaitable<ConnResult<>> close_for_quit();
    /// Restarts the agent process behind the connection; only an ACP agent has one to restart, any
    /// other connector answers `NotSupported`.
    boost::asio::awaitable<ConnResult<>> restart(acp::RestartOf of = acp::RestartOf::Running);
    /// The event receiver the first time; later one whose stream has already ended.
    rt::Receiver<AgentEvent> take_events();
    /// False while the agent's ready event may still refine the kind (an ACP agent, whose runner
    /// learns it from the running agent process); any other connector knows its kind for sure.
    bool kind_is_final() const noexcept { return !std::holds_alternative<acp::AcpHandle>(impl_); }

    /// The runner's status watch of an ACP agent; none for other connectors.
    std::optional<rt::WatchReceiver<acp::RunnerStatus>> status() const;

  private:
    friend struct ConnectionAccess;  // this library's and its tests' look behind it
    /// The ACP handle behind the connection, when there is one.
    acp::AcpHandle* acp() noexcept { return std::get_if<acp::AcpHandle>(&impl_); }

    std::variant<acp::AcpHandle, std::unique_ptr<Connector>> impl_;
};

/// A configuration change under way: the slot its outcome arrives on, or the outcome known at once.
using PendingConfig = std::variant<rt::OneshotReceiver<ConnResult<>>, ConnResult<>>;

/// Starts `change` without waiting for its outcome. An ACP agent has it queued at once, in order with
/// the commands sent after it; any other connector runs it as a task of its own on `ex`, which keeps
/// the connection alive until the call returns.
PendingConfig start_set_config(const std::shared_ptr<Connection>& connection, ConfigChange change,
                               const boost::asio::any_io_executor& ex);

}  // namespace mrm::agents
