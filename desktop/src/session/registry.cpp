/*
 * Keeps the connected companions by pid, together with two separate marks: which one is current,
 * and which ones murmel let go of. Each registration gets a ticket, and calls made for a
 * connection present it, so a late call from an old connection leaves a newer entry under the same
 * pid alone. Aside marks are tied to the process start time instead, which lets them outlast a
 * reconnect but not pass to another process that reuses the pid. One mutex guards all of this
 * state.
 */
#include "session/registry.hpp"
#include <mrm/agents/kiro/attach.hpp>
#include <mrm/log/log.hpp>
#include <mrm/platform/process.hpp>

#include <algorithm>

namespace mrm::desktop::session {

namespace {

const log::Logger registry_log("murmel_lib::mrm_registry");

}  // namespace

// An empty start_time falls back to the platform's own lookup.
MrmRegistry::MrmRegistry(StartTimeOf start_time)
    : start_time_(start_time ? std::move(start_time) : StartTimeOf(platform::process_start_time)) {}

MrmRegistry::Ticket MrmRegistry::register_peer(MrmPeer peer) {
    registry_log.info("mrm peer registered", log::kv("mrm_pid", peer.mrm_pid), log::kv("cwd", peer.cwd));
    std::lock_guard lock(mu_);
    // Tickets start at 1 and only grow. If pid 40 registers with ticket 1 and reconnects with
    // ticket 2, holds(40, 1) turns false.
    const Ticket ticket = ++next_ticket_;
    const auto pid = peer.mrm_pid;
    peers_.insert_or_assign(pid, Entry{std::move(peer), ticket});
    return ticket;
}

bool MrmRegistry::mark_current(std::uint32_t mrm_pid, Ticket ticket) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(mrm_pid);
    // Checking and marking under one lock keeps a registration that has just been replaced or
    // removed from becoming current.
    if (it == peers_.end() || it->second.ticket != ticket) return false;
    current_ = mrm_pid;
    return true;
}

void MrmRegistry::unregister(std::uint32_t mrm_pid, std::optional<Ticket> ticket) {
    bool removed = false;
    {
        std::lock_guard lock(mu_);
        auto it = peers_.find(mrm_pid);
        if (it != peers_.end() && (!ticket || it->second.ticket == *ticket)) {
            peers_.erase(it);
            removed = true;
        }
        // A newer registration of the pid keeps its mark.
        if (current_ == mrm_pid && (removed || !peers_.contains(mrm_pid))) current_.reset();
    }
    if (removed) registry_log.info("mrm peer unregistered", log::kv("mrm_pid", mrm_pid));
}

// Drops only the mark; the peer stays registered and still appears in snapshot.
void MrmRegistry::clear_current(std::uint32_t mrm_pid, Ticket ticket) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(mrm_pid);
    if (current_ == mrm_pid && it != peers_.end() && it->second.ticket == ticket) current_.reset();
}

bool MrmRegistry::holds(std::uint32_t mrm_pid, Ticket ticket) const {
    std::lock_guard lock(mu_);
    auto it = peers_.find(mrm_pid);
    return it != peers_.end() && it->second.ticket == ticket;
}

void MrmRegistry::hold_aside(std::uint32_t mrm_pid) {
    auto started = start_time_(mrm_pid);
    std::lock_guard lock(mu_);
    // Companions whose process has ended are forgotten, so a later one under the pid is new.
    std::erase_if(aside_,
                  [&](auto const& e) { return e.first != mrm_pid && start_time_(e.first) != e.second; });
    aside_.insert_or_assign(mrm_pid, started);
}

void MrmRegistry::take_back(std::uint32_t mrm_pid) {
    std::lock_guard lock(mu_);
    aside_.erase(mrm_pid);
}

void MrmRegistry::connection_ended(std::uint32_t mrm_pid, bool exited) {
    auto started = start_time_(mrm_pid);
    std::lock_guard lock(mu_);
    auto it = aside_.find(mrm_pid);
    if (it == aside_.end()) return;
    // A companion still running reconnects and stays aside; one whose agent exited ends with it.
    if (exited || it->second != started) aside_.erase(it);
}

// Const for callers, yet it may erase a stale mark, which is why aside_ is mutable. A mark stored
// with start time 500 is dropped when the pid's process now reports 900.
bool MrmRegistry::set_aside(std::uint32_t mrm_pid) const {
    auto started = start_time_(mrm_pid);
    std::lock_guard lock(mu_);
    auto it = aside_.find(mrm_pid);
    if (it == aside_.end()) return false;
    if (it->second != started) {
        aside_.erase(it);  // another process under the same pid
        return false;
    }
    return true;
}

std::size_t MrmRegistry::aside_marks() const {
    std::lock_guard lock(mu_);
    return aside_.size();
}

std::optional<std::uint32_t> MrmRegistry::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

std::size_t MrmRegistry::size() const {
    std::lock_guard lock(mu_);
    return peers_.size();
}

// The current companion is not reported as aside even if a mark exists for it.
std::vector<PeerSnapshot> MrmRegistry::snapshot(DescendantsOf const& descendants) const {
    std::vector<PeerSnapshot> rows;
    {
        std::lock_guard lock(mu_);
        rows.reserve(peers_.size());
        for (auto const& [pid, entry] : peers_)
            rows.push_back(
                PeerSnapshot{entry.peer, {}, current_ == pid, current_ != pid && aside_.contains(pid)});
    }
    // Runs on the copied rows after the lock is released, so a slow process lookup does not hold
    // up other registry calls.
    for (auto& row : rows) row.pids = peer_pids(row.peer, descendants);
    return rows;
}

// An empty lookup is passed on as an empty DescendantsFn, leaving the default to watched_pids.
std::vector<std::uint32_t> peer_pids(MrmPeer const& peer, DescendantsOf const& descendants) {
    agents::kiro::CompanionInfo info;
    info.child_pid = peer.child_pid;
    info.tui_pid = peer.tui_pid;
    info.mrm_pid = peer.mrm_pid;
    return agents::kiro::watched_pids(
        info, descendants ? agents::kiro::DescendantsFn(descendants) : agents::kiro::DescendantsFn{});
}

}  // namespace mrm::desktop::session
