#pragma once
// The runner's side of the warm pool: the parked entries, the key that must agree for a reuse, and
// the offer of a connection to its pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/commands.hpp"
#include "acp/runner.hpp"
#include "mrm/agents/acp/warm.hpp"

namespace mrm::agents::acp {

struct WarmEntry {
    std::string key;
    /// Keeps the parked connection's queue open; used to reattach or to close it.
    rt::Sender<SessionCommand> commands;
    std::shared_ptr<RunnerShared> shared;
    std::uint64_t owner = 0;
    /// Its runner has ended.
    bool dead() const { return commands.is_closed(); }
};

struct WarmPool::Taken {
    std::optional<WarmEntry> reuse;
    std::vector<WarmEntry> holders;
};

/// The configured pool, else the process-wide one.
std::shared_ptr<WarmPool> warm_pool_of(const AcpRunner& runner);

namespace warm {
/// Spec, program, extra arguments, Kiro options, environment and working folder, joined by "|":
/// what must agree for a parked agent to be reused.
std::string key(const RunnerConfig& config);
/// Offers the runner's connection to its pool; nothing when its queue is already closing.
void park(AcpRunner& runner);
}  // namespace warm

}  // namespace mrm::agents::acp
