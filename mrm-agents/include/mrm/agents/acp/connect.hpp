#pragma once
// How the session actor gets an ACP connection: one call that reuses a parked agent when one fits
// or starts a new runner, and the handle through which the connection is driven.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mrm/agents/acp/commands.hpp"
#include "mrm/agents/acp/runner.hpp"
#include "mrm/agents/connector.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::acp {

/// Events a slow consumer may leave unread before the session driver waits for it.
inline constexpr std::size_t kEventCapacity = 1024;

/// The session actor's end of one ACP connection.
class AcpHandle {
  public:
    AcpHandle(rt::Sender<SessionCommand> commands, std::shared_ptr<RunnerShared> shared,
              rt::Receiver<AgentEvent> events);

    /// The event receiver the first time; later one whose stream has already ended.
    rt::Receiver<AgentEvent> take_events() { return events_.take(); }
    const std::shared_ptr<RunnerShared>& shared() const { return shared_; }
    rt::WatchReceiver<RunnerStatus> status() const { return shared_->subscribe(); }
    ConnectorKind kind() const { return shared_->kind.get(); }

    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind);
    boost::asio::awaitable<ConnResult<>> cancel_turn();
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice);
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer);
    /// Soft parks the agent for reuse; hard ends it. Succeeds also when the connection has ended.
    /// Never waits for room in the event channel: events that do not fit meanwhile are dropped.
    boost::asio::awaitable<ConnResult<>> close(bool hard);
    /// Ends the running agent process and starts it again under the same connection; as `close`,
    /// it does not wait for a consumer that reads no events.
    boost::asio::awaitable<ConnResult<>> restart();
    /// Sends the change and returns at once the slot its outcome arrives on.
    ConnResult<rt::OneshotReceiver<ConnResult<>>> set_config(ConfigChange change);

  private:
    template <class T, class Make>
    boost::asio::awaitable<ConnResult<T>> ask(Make make);
    void open_event_gate();

    rt::Sender<SessionCommand> commands_;
    std::shared_ptr<RunnerShared> shared_;
    EventTap events_;
    bool closed_ = false;
};

/// Never fails and waits only for the pool's lock: the agent's problems show later as statuses and
/// events. The runner runs on a strand of `executor` with `clock`.
AcpHandle connect(RunnerConfig config, const rt::Executor& executor, rt::Clock& clock);
/// The same on the installed runtime.
AcpHandle connect(RunnerConfig config);

}  // namespace mrm::agents::acp
