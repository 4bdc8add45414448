#pragma once
// Parked connections: an agent whose consumer closed softly keeps running, with its session, until
// a connect with the same configuration (or the same resumed session) takes it up again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mrm::agents::acp {

/// One parked connection; defined with the runner's side of the pool.
struct WarmEntry;

class WarmPool {
  public:
    /// What a connect takes out: the entry to reuse, and the other holders of the resumed session.
    struct Taken;

    WarmPool();
    ~WarmPool();
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    /// Replaces the owner's entry (and drops dead ones); the newest entry goes last.
    void join(WarmEntry entry);
    /// Without `resume`: the newest entry with `key`. With it: the newest entry with `key` holding
    /// that session, and every other entry holding it whatever its key.
    Taken take(const std::string& key, const std::optional<std::string>& resume);
    /// Removes every entry of the runner `owner`.
    void withdraw(std::uint64_t owner);
    /// Every entry, the pool left empty.
    std::vector<WarmEntry> take_all();
    std::size_t size() const;

    /// The pool of every connection whose configuration names none, made on first use.
    static std::shared_ptr<WarmPool> process_wide();

  private:
    struct Shelf;  // the lock and the entries, in the order of joining
    std::unique_ptr<Shelf> shelf_;
};

}  // namespace mrm::agents::acp
