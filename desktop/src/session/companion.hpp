// The companion server: admits `mrm kiro` companions on the companion socket, lets each one's
// Kiro CLI attach connector take its hello (each on its own, with its own deadline), registers
// it and hands the connector to the session actor, which installs it in place of whatever it
// held.
#pragma once

#include <mrm/desktop/session/session.hpp>
#include <mrm/platform/fd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "session/registry.hpp"

namespace mrm::desktop::session {

// The listening end; the platform's socket server in the program.
class CompanionListener {
  public:
    virtual ~CompanionListener() = default;
    virtual rt::Task<std::expected<platform::ipc::AcceptedClient, std::error_code>> accept() = 0;
};
// Each call binds a fresh listener (the previous one is dropped first).
using BindCompanionListener =
    std::function<std::expected<std::unique_ptr<CompanionListener>, std::error_code>()>;

BindCompanionListener socket_listener(rt::Executor ex, platform::ipc::ServerConfig cfg);

struct CompanionTaskSetup {
    rt::Runtime* runtime = nullptr;
    rt::Clock* clock = nullptr;
    BindCompanionListener bind;
    std::string where;  // the socket, for the log
    agents::kiro::KiroAttachOptions attach;
    Backoff backoff;
    std::shared_ptr<MrmRegistry> registry;
    SessionHandle session;
};

// Runs until the session actor has stopped. A failed bind or accept is logged and the listener
// bound anew after the back-off, so one failure never closes the socket for the rest of the run.
rt::Task<void> companion_task(CompanionTaskSetup setup);

// The companion's connector as the session holds it: every operation goes to the Kiro attach
// connector; when its events end (the companion went away, or the connector was dropped) the
// companion leaves the registry (with its aside mark when it was exiting) and `session` is told,
// so that it lets go of the connection if it held it aside. `socket`, a copy of the companion's
// socket, is shut down when the connection is closed, so the companion sees the end at once.
// While the line to a companion is lost and it still ran, its process and its Kiro are looked at
// every `period`: when either has ended, the session hears that the agent ended (with no code), as
// it would have over the line. Without a clock or a probe nothing is watched.
struct LostLineWatch {
    rt::Clock* clock = nullptr;
    std::shared_ptr<const agents::kiro::ProcessProbe> probe;
    std::chrono::milliseconds period{1'000};
    std::uint32_t child_pid = 0;  // its Kiro; 0 when not known
};

std::unique_ptr<agents::Connector> registered_companion(rt::Runtime& runtime,
                                                        std::unique_ptr<agents::kiro::KiroAttach> connector,
                                                        std::shared_ptr<MrmRegistry> registry,
                                                        MrmRegistry::Ticket ticket,
                                                        platform::UniqueFd socket = {},
                                                        SessionHandle session = {}, LostLineWatch watch = {});

}  // namespace mrm::desktop::session
