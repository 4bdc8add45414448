#pragma once
// What this library and its tests see behind a connection.
#include "mrm/agents/connection.hpp"

namespace mrm::agents {

struct ConnectionAccess {
    /// The ACP handle behind the connection, when there is one.
    static acp::AcpHandle* acp(Connection& connection) noexcept { return connection.acp(); }
};

}  // namespace mrm::agents
