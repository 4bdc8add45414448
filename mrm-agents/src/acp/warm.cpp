/*
 * Keeps parked agent connections on one mutex-guarded list, so that a later start with the same
 * settings can take one over. warm::park builds an entry under a key made from the runner's
 * configuration and joins it to the pool; take hands it out again by key and, for a resume, by
 * session id as well. Entries leave the list under the lock but are destroyed after it is
 * released, because dropping an entry's sender may set other code running.
 */
#include "acp/warm.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

namespace mrm::agents::acp {

namespace {

std::string program_text(const spawn::AgentProgram& program) {
    if (const auto* n = std::get_if<spawn::ProgramName>(&program)) return "name:" + n->name;
    return "path:" + std::get<spawn::ProgramPath>(program).path.string();
}

// Moves the entries that match out of `entries`, keeping the order of the rest; the caller drops
// them after releasing the lock (a dropped sender may close a queue whose reader then runs).
template <class P>
std::vector<WarmEntry> extract_if(std::vector<WarmEntry>& entries, P pred) {
    std::vector<WarmEntry> out;
    // The entries to keep go first and the matches last, both in their old order: with a, B, c, D
    // and the capitals matching, the list becomes a, c, B, D and `out` receives B, D.
    auto keep =
        std::stable_partition(entries.begin(), entries.end(), [&](const WarmEntry& e) { return !pred(e); });
    std::move(keep, entries.end(), std::back_inserter(out));
    entries.erase(keep, entries.end());
    return out;
}

}  // namespace

struct WarmPool::Shelf {
    mutable std::mutex mu;
    std::vector<WarmEntry> entries;  // in the order of joining
};

WarmPool::WarmPool() : shelf_(std::make_unique<Shelf>()) {}
WarmPool::~WarmPool() = default;

void WarmPool::join(WarmEntry entry) {
    // Declared before the lock and so destroyed after it, since locals go in reverse order; with
    // the two lines swapped, the removed senders would be dropped under the mutex.
    std::vector<WarmEntry> dropped;
    std::lock_guard lock(shelf_->mu);
    // An owner has at most one entry: joining again replaces its former one.
    dropped =
        extract_if(shelf_->entries, [&](const WarmEntry& e) { return e.owner == entry.owner || e.dead(); });
    shelf_->entries.push_back(std::move(entry));
}

WarmPool::Taken WarmPool::take(const std::string& key, const std::optional<std::string>& resume) {
    Taken taken;
    std::vector<WarmEntry> dead;
    std::lock_guard lock(shelf_->mu);
    dead = extract_if(shelf_->entries, [](const WarmEntry& e) { return e.dead(); });
    auto holds = [&](const WarmEntry& e) { return resume && e.shared->session_id.get() == resume; };
    // Goes from the newest entry back, so the latest match wins. One parked mid-turn is passed
    // over, though for a resume it still leaves the list as a holder below.
    for (auto it = shelf_->entries.rbegin(); it != shelf_->entries.rend(); ++it) {
        if (it->key == key && (!resume || holds(*it)) && !it->shared->parked_mid_turn.get()) {
            taken.reuse = std::move(*it);
            // base() of a reverse iterator points one past its element, so next(it).base() is the
            // forward iterator to the entry just taken.
            shelf_->entries.erase(std::next(it).base());
            break;
        }
    }
    // Entries with the resumed session leave the pool whatever their key; the reused one was
    // erased above, so it is not among them.
    if (resume) taken.holders = extract_if(shelf_->entries, holds);
    return taken;
}

void WarmPool::withdraw(std::uint64_t owner) {
    std::vector<WarmEntry> dropped;
    std::lock_guard lock(shelf_->mu);
    dropped = extract_if(shelf_->entries, [&](const WarmEntry& e) { return e.owner == owner; });
}

std::vector<WarmEntry> WarmPool::take_all() {
    std::lock_guard lock(shelf_->mu);
    return std::exchange(shelf_->entries, {});
}

std::size_t WarmPool::size() const {
    std::lock_guard lock(shelf_->mu);
    return shelf_->entries.size();
}

std::shared_ptr<WarmPool> WarmPool::process_wide() {
    static const auto pool = std::make_shared<WarmPool>();
    return pool;
}

std::shared_ptr<WarmPool> warm_pool_of(const AcpRunner& runner) {
    return runner.config.warm_pool ? runner.config.warm_pool : WarmPool::process_wide();
}

namespace warm {

std::string key(const RunnerConfig& c) {
    // Each text goes in with its length, byte for byte: no escaping that could fail on bytes that
    // are not UTF-8, and no two different settings give the same key.
    std::string k;
    auto text = [&k](std::string_view t) {
        k += std::to_string(t.size());
        k += ':';
        k += t;
    };
    // A missing text gives "-" and an empty one "0:", so the two stay distinct.
    auto maybe = [&](const std::optional<std::string>& t) {
        if (t)
            text(*t);
        else
            k += '-';
    };
    // The count comes first: {"-x", "ab"} becomes "2[2:-x2:ab".
    auto list = [&](const std::vector<std::string>& items) {
        k += std::to_string(items.size());
        k += '[';
        for (const auto& i : items) text(i);
    };
    k += std::to_string(c.spec.index());
    if (const auto* kiro = std::get_if<spec::Kiro>(&c.spec))
        k += std::to_string(static_cast<int>(kiro->engine));
    if (const auto* generic = std::get_if<spec::Generic>(&c.spec)) text(generic->name);
    k += '|';
    text(program_text(c.program));
    list(c.args);
    maybe(c.kiro.agent);
    maybe(c.kiro.effort);
    list(c.kiro.policy_preset);
    k += std::to_string(c.env.size());
    for (const auto& [name, value] : c.env) {
        text(name);
        text(value);
    }
    text(c.cwd.native());
    return k;
}

void park(AcpRunner& runner) {
    auto sender = runner.commands ? runner.commands->self.upgrade() : std::nullopt;
    if (!sender) return;
    WarmEntry entry{key(runner.config), std::move(*sender), runner.shared, runner.id};
    warm_pool_of(runner)->join(std::move(entry));
}

}  // namespace warm

}  // namespace mrm::agents::acp
