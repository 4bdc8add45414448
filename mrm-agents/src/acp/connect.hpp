#pragma once
// The runner's side of a connection handle: what the handle holds, and how it is made around a
// command queue.
#include <cstddef>
#include <memory>

#include "acp/commands.hpp"
#include "acp/runner.hpp"
#include "mrm/agents/acp/connect.hpp"

namespace mrm::agents::acp {

/// Events a slow consumer may leave unread before the session driver waits for it.
inline constexpr std::size_t kEventCapacity = 1024;

struct AcpHandle::State {
    State(rt::Sender<SessionCommand> commands, std::shared_ptr<RunnerShared> shared,
          rt::Receiver<AgentEvent> events)
        : commands(std::move(commands)), shared(std::move(shared)), events(std::move(events)) {}

    rt::Sender<SessionCommand> commands;
    std::shared_ptr<RunnerShared> shared;
    EventTap events;
    bool closed = false;
};

/// A handle that sends on `commands` and reads `events`.
AcpHandle make_handle(rt::Sender<SessionCommand> commands, std::shared_ptr<RunnerShared> shared,
                      rt::Receiver<AgentEvent> events);

}  // namespace mrm::agents::acp
