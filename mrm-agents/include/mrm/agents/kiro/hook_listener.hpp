#pragma once
// The Kiro IDE Stop hooks as murmel receives them: the hook socket (`ipc::hook_socket(roots)`,
// peers checked by the platform's socket server) feeding the stop-hook bridge.
#include <mrm/platform/ipc/socket_server.hpp>

#include "mrm/agents/kiro/ide.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro {

/// Serves the hook socket for as long as `turns` is open, each Stop hook handed over as a
/// HookTurn. A bind or accept error is logged and retried after a pause of 1 s, doubling up to 30 s.
rt::Task<void> listen_on_hook_socket(const rt::Runtime& rt, rt::Clock& clock, platform::ipc::ServerConfig cfg,
                                     rt::Sender<HookTurn> turns);

}  // namespace mrm::agents::kiro
