#pragma once
// How the session actor gets an ACP connection: one call that reuses a parked agent when one fits
// or starts a new runner, and the handle through which the connection is driven.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mrm/agents/acp/runner.hpp"
#include "mrm/agents/acp/status.hpp"
#include "mrm/agents/acp/warm.hpp"
#include "mrm/agents/connector.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/watch.hpp"

namespace mrm::agents::acp {

/// Shared by the runner, the connection handle and a warm-pool entry; defined with the runner.
struct RunnerShared;

/// Which agent process a restart replaces.
enum class RestartOf : std::uint8_t {
    Running,  ///< the one there is, whatever it is doing (an agent stuck in its turn)
    Stopped,  ///< only one that has stopped: a process that is starting or ready is kept
};

/// The session actor's end of one ACP connection.
class AcpHandle {
  public:
    /// The command queue's sending end, the runner's shared record and the event tap; defined with
    /// the runner's side of the connection.
    struct State;

    explicit AcpHandle(std::unique_ptr<State> state);
    AcpHandle(AcpHandle&&) noexcept;
    AcpHandle& operator=(AcpHandle&&) noexcept;
    ~AcpHandle();

    /// The event receiver the first time; later one whose stream has already ended.
    rt::Receiver<AgentEvent> take_events();
    const std::shared_ptr<RunnerShared>& shared() const;
    rt::WatchReceiver<RunnerStatus> status() const;
    ConnectorKind kind() const;

    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind);
    boost::asio::awaitable<ConnResult<>> cancel_turn();
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice);
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer);
    /// Soft parks the agent for reuse; hard ends it. Succeeds also when the connection has ended.
    /// Never waits for room in the event channel: events that do not fit meanwhile are dropped.
    boost::asio::awaitable<ConnResult<>> close(bool hard);
    /// The program's quit: a hard close that ends within `SessionTimes::quit_grace`, the agent
    /// killed then if it is still there.
    boost::asio::awaitable<ConnResult<>> close_for_quit();
    /// Ends the running agent process and starts it again under the same connection; as `close`,
    /// it does not wait for a consumer that reads no events. While the runner waits to restart a
    /// crashed agent, or after it gave up, the next process starts at once.
    boost::asio::awaitable<ConnResult<>> restart(RestartOf of = RestartOf::Running);
    /// Sends the change and returns at once the slot its outcome arrives on.
    ConnResult<rt::OneshotReceiver<ConnResult<>>> set_config(ConfigChange change);

  private:
    template <class T, class Make>
    boost::asio::awaitable<ConnResult<T>> ask(Make make);
    void open_event_gate();
    boost::asio::awaitable<ConnResult<>> close_as(bool hard, bool quitting);

    std::unique_ptr<State> state_;
};

/// Never fails and waits only for the pool's lock: the agent's problems show later as statuses and
/// events. The runner runs on a strand of `executor` with `clock`.
AcpHandle connect(RunnerConfig config, const rt::Executor& executor, rt::Clock& clock);
/// The same on the installed runtime.
AcpHandle connect(RunnerConfig config);

/// Closes every agent parked in `pool` (none: the process-wide one) as `close_for_quit` ends a live
/// one, all at the same time, and completes once each has ended and its processes are gone. For the
/// program's exit: one still in the turn it was closed in (hung, stopped) is killed at once, without
/// the close's grace.
boost::asio::awaitable<void> close_parked(std::shared_ptr<WarmPool> pool = nullptr);

}  // namespace mrm::agents::acp
