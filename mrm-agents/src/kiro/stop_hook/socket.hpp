#pragma once
// The stop-hook bridge's socket seam over the platform's hook-socket server.
#include <mrm/platform/ipc/socket_server.hpp>

#include "kiro/stop_hook.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro::stop_hook {

/// Each call binds a fresh server on `cfg.path` (the previous one must be gone: the socket's lock
/// refuses a second). Its connections run on `ex`.
BindHookServer socket_hook_server(rt::Executor ex, platform::ipc::ServerConfig cfg);

}  // namespace mrm::agents::kiro::stop_hook
