#pragma once
// The connection's command queue as the runner holds it: the receiving end, read by the session
// driver while an agent runs and by the supervision between agents, and a sending end that does
// not keep the queue open (the handle's and a warm-pool entry's senders do).
#include "acp/session.hpp"
#include "mrm/rt/channel.hpp"

namespace mrm::agents::acp {

using session::SessionCommand;

struct CommandQueue {
    rt::Receiver<SessionCommand> rx;
    rt::WeakSender<SessionCommand> self;
};

/// Answers the command's reply with `error` (a `Close` only when it has one) and drops the rest.
void fail_command(SessionCommand command, ConnectorError error);

}  // namespace mrm::agents::acp
