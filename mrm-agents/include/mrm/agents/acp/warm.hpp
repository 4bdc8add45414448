#pragma once
// Parked connections: an agent whose consumer closed softly keeps running, with its session, until
// a connect with the same configuration (or the same resumed session) takes it up again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mrm/agents/acp/commands.hpp"
#include "mrm/agents/acp/runner.hpp"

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

class WarmPool {
  public:
    /// What a connect takes out: the entry to reuse, and the other holders of the resumed session.
    struct Taken {
        std::optional<WarmEntry> reuse;
        std::vector<WarmEntry> holders;
    };

    /// Replaces the owner's entry (and drops dead ones); the newest entry goes last.
    void join(WarmEntry entry);
    /// Without `resume`: the newest entry with `key`. With it: the newest entry with `key` holding
    /// that session, and every other entry holding it whatever its key.
    Taken take(const std::string& key, const std::optional<std::string>& resume);
    /// Removes every entry of the runner `owner`.
    void withdraw(std::uint64_t owner);
    std::size_t size() const;

    /// The pool of every connection whose configuration names none, made on first use.
    static std::shared_ptr<WarmPool> process_wide();

  private:
    mutable std::mutex mu_;
    std::vector<WarmEntry> entries_;  // in the order of joining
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
