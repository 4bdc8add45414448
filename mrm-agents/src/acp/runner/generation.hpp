#pragma once
// One agent process of an ACP connection, from its start to the teardown that leaves no process
// of it alive.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acp/child.hpp"
#include "acp/client.hpp"
#include "acp/runner.hpp"
#include "acp/spawn.hpp"
#include "mrm/platform/process.hpp"

namespace mrm::agents::acp::runner {

/// How often teardown and the exit grace look at the processes again.
inline constexpr std::chrono::milliseconds kProcessPoll{50};
/// How many polls after the last kills teardown still reaps what it killed.
inline constexpr int kReapPolls = 20;
/// How long the agent's tree may outlive its killed job before each survivor is terminated.
inline constexpr std::chrono::seconds kTeardownDeadline{2};

/// The agent's child handle, shared by the generation and its session driver.
class ChildSlot {
  public:
    explicit ChildSlot(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {}
    ChildState try_wait();
    /// Kills the process and everything it started; failures are ignored.
    void kill();
    /// How it ended: its exit code, whether its group was asked to stop, whether a kill met
    /// anything still alive.
    ProcessEnd end();
    /// Asks the agent's process group to stop (SIGTERM) while the agent runs.
    void terminate();
    /// The agent, its descendants and those reparented to us that carry its mark.
    std::vector<platform::ProcessInfo> tree();
    std::optional<std::uint32_t> pid();

  private:
    std::mutex mu_;
    std::unique_ptr<platform::Child> child_;
    std::optional<std::int32_t> exit_code_;
    std::optional<std::int32_t> exit_signal_;
    bool exited_ = false;
    bool asked_to_stop_ = false;
    bool killed_ = false;
};

/// The agent started by a generation, ready to be connected.
struct Launched {
    spawn::SpawnedAgent agent;
    std::shared_ptr<ChildSlot> child;
};

/// Planning, the Kiro engine probe, the arguments and the start (statuses `Resolving`, `Spawning`;
/// the `kind`, `pid` and `stderr_tail` slots). A failure is the generation's end.
std::expected<Launched, GenerationEnd> launch(AcpRunner& runner, const boost::asio::any_io_executor& ex);

/// Builds the session context over the peer, runs the session driver on the runner's command
/// queue and carries what it learnt back into the runner's record.
boost::asio::awaitable<GenerationEnd> drive_session(AcpRunner& runner, std::shared_ptr<rpc::Peer> peer,
                                                    rt::Receiver<AgentMessage> messages,
                                                    std::shared_ptr<ChildSlot> child);

/// One agent process from its start to the teardown; every failure is one of its ends.
boost::asio::awaitable<GenerationEnd> run_generation(AcpRunner& runner);

/// At most this many agent messages wait for the session driver.
inline constexpr std::size_t kAgentMessageCapacity = 4096;

/// Lets the agent exit on its own until `grace` has passed.
boost::asio::awaitable<void> exit_grace(rt::Clock& clock, ChildSlot& child, std::chrono::nanoseconds grace);

/// After `Closed`, within `grace`: ends the agent's input, lets it exit on its own for half the
/// grace, then asks its process group to stop (SIGTERM) and waits out the rest; teardown then
/// kills what is still alive.
boost::asio::awaitable<void> closing_grace(rt::Clock& clock, ChildSlot& child, rpc::Peer& peer,
                                           std::chrono::nanoseconds grace);

/// The process table as teardown sees it: whether a listed process is still the one listed, and
/// the kill that checks that again in the same step (the platform's, through a pidfd). Tests stage a
/// pid that changes hands between the two.
struct ProcessView {
    std::function<bool(const platform::ProcessInfo&)> is_same = platform::is_same_process;
    std::function<bool(const platform::ProcessInfo&)> kill_if_same = platform::kill_if_same;
};

/// Kills the job, then terminates each process of the agent's tree (listed from `pid` first) still
/// alive after the deadline. Processes are known by pid and start time: a pid that was reused by
/// an unrelated process meanwhile is left alone.
boost::asio::awaitable<void> teardown(rt::Clock& clock, ChildSlot& child, std::optional<std::uint32_t> pid,
                                      std::chrono::nanoseconds deadline = kTeardownDeadline);
/// The same over a tree listed earlier.
boost::asio::awaitable<void> teardown(rt::Clock& clock, ChildSlot& child,
                                      std::vector<platform::ProcessInfo> tree,
                                      std::chrono::nanoseconds deadline = kTeardownDeadline,
                                      ProcessView view = {});

}  // namespace mrm::agents::acp::runner
