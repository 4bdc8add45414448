#pragma once
// One ACP connection's runner: the record kept across agent processes, and the few facts other
// tasks read from outside.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/out.hpp"
#include "mrm/agents/acp/runner.hpp"
#include "mrm/agents/acp/status.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/watch.hpp"
#include "mrm/types/agent.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::acp {

/// The connection's command queue (receiving end and weak sending end); defined with the commands.
struct CommandQueue;

enum class AcpDialect : std::uint8_t { KiroV3, KiroV2, OpenCode, Generic };
const char* to_string(AcpDialect dialect);
AcpDialect dialect_of(const AgentSpec& spec);
types::agent::ConnectorKind kind_of(AcpDialect dialect);

/// A value behind its own lock, held only for a copy or an assignment.
template <class T>
class Locked {
  public:
    explicit Locked(T value = T{}) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mu_;
    T value_;
};

/// How an agent process ended: by itself (its exit code), after its group was asked to stop
/// (SIGTERM), or killed at the teardown because something of it was still alive.
struct ProcessEnd {
    std::optional<std::int32_t> exit_code;  // none when a signal ended it
    bool asked_to_stop = false;
    bool killed = false;
    bool operator==(const ProcessEnd&) const = default;
};

/// Shared by the runner, the connection handle and a warm-pool entry.
struct RunnerShared {
    RunnerShared(types::agent::ConnectorKind kind);
    rt::WatchSender<RunnerStatus> status;
    rt::WatchReceiver<RunnerStatus> status_rx;  // keeps the watch readable for late subscribers
    Locked<std::optional<std::string>> session_id;
    Locked<std::shared_ptr<StderrTail>> stderr_tail;
    Locked<std::optional<std::uint32_t>> pid;
    Locked<types::agent::ConnectorKind> kind;
    Locked<std::optional<bool>> voice_rule;
    /// How the last agent process ended, set once its teardown is over.
    Locked<std::optional<ProcessEnd>> process_end;
    /// Parked while the turn it was closed in has not ended: not reused until it has.
    Locked<bool> parked_mid_turn;
    /// The event sink's gate: a close or a restart opens it before its command is queued.
    std::shared_ptr<out::SendGate> event_gate = std::make_shared<out::SendGate>();

    rt::WatchReceiver<RunnerStatus> subscribe() const { return status_rx; }
    static std::shared_ptr<RunnerShared> make(const AgentSpec& spec);
};

/// The runner's own record: one per connection, kept across agent processes, used only by the
/// runner's task (so it needs no lock).
struct AcpRunner {
    AcpRunner(RunnerConfig config, rt::Clock& clock, std::shared_ptr<CommandQueue> commands,
              std::optional<rt::Sender<AgentEvent>> events, std::shared_ptr<RunnerShared> shared);

    std::optional<rt::OneshotSender<std::expected<void, ConnectorError>>> close_reply;
    RunnerConfig config;
    rt::Clock* clock;
    std::deque<rt::SteadyTime> crash_times;
    std::optional<std::string> resume_session;
    std::optional<std::string> session_id;
    std::optional<std::string> preferred_model;
    std::vector<ConfigChange> chosen_config;
    bool history_delivered = false;
    out::EventSink sink;
    std::chrono::nanoseconds backoff_initial;
    std::chrono::nanoseconds backoff_max;
    std::chrono::nanoseconds backoff_current;
    std::optional<rt::SteadyTime> ready_at;
    std::shared_ptr<CommandQueue> commands;
    std::shared_ptr<RunnerShared> shared;
    std::uint64_t id;
    std::uint64_t turn_counter = 0;
    bool engine_settled;
    bool fell_back = false;
    bool load_session = false;
    /// The generation's close kills the agent at once, without the closing grace.
    bool close_at_once = false;
    /// A close at quit: the closing grace ends then at the latest.
    std::optional<rt::SteadyTime> close_by;
    AcpDialect dialect;

    /// Every subscriber sees the new value; never fails.
    void publish_status(RunnerStatus status);
};

}  // namespace mrm::agents::acp
