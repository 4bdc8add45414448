// The console companions (`mrm kiro`) connected to murmel right now, and which one's Kiro run the
// session actor was handed last. Shared by the companion server, the attach request and the
// session listing; held in memory only. Every operation takes the one lock for its own update.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mrm::desktop::session {

struct MrmPeer {
    std::string cwd;
    std::optional<std::uint32_t> child_pid;  // the agent program the companion started
    std::optional<std::uint32_t> tui_pid;    // the process drawing the agent's interface
    std::uint32_t mrm_pid = 0;               // the companion itself; the registry's key
    friend bool operator==(MrmPeer const&, MrmPeer const&) = default;
};

struct PeerSnapshot {
    MrmPeer peer;
    // The processes of this companion's session: the TUI, the child and the child's descendants,
    // ascending, without duplicates.
    std::vector<std::uint32_t> pids;
    bool is_current = false;
    bool is_aside = false;  // murmel let go of it; it can be taken back
};

// A process's descendants (the process itself may be among them).
using DescendantsOf = std::function<std::vector<std::uint32_t>(std::uint32_t pid)>;

class MrmRegistry {
  public:
    // Which registration an entry is: a companion that reconnects under the same pid gets a new
    // one, so the end of its old connection cannot remove the new entry.
    using Ticket = std::uint64_t;

    // Replaces an entry held under the same pid; `current` is left alone. Logs "mrm peer registered".
    Ticket register_peer(MrmPeer peer);
    // Marks the companion as the one handed to the session actor; false (nothing changes) when
    // that registration is gone already.
    bool mark_current(std::uint32_t mrm_pid, Ticket ticket);
    // Removes the entry when it is still that registration (any registration without a ticket);
    // logs "mrm peer unregistered" when one was removed. `current` is cleared when it names the pid.
    void unregister(std::uint32_t mrm_pid, std::optional<Ticket> ticket = std::nullopt);

    // Clears the mark when it is still that registration's (its connection was set aside).
    void clear_current(std::uint32_t mrm_pid, Ticket ticket);
    // Whether that registration is still the pid's entry.
    [[nodiscard]] bool holds(std::uint32_t mrm_pid, Ticket ticket) const;

    // Companions murmel let go of (the user's Disconnect, or another connection in their place).
    // Kept by the companion's process, not its connection: a companion that reconnects, for
    // whatever reason its connection ended, stays aside until it is taken back or its process ends.
    void hold_aside(std::uint32_t mrm_pid);
    // Taken back: its next connection is followed.
    void take_back(std::uint32_t mrm_pid);
    // A connection of the companion has ended: its aside mark goes when it said it was exiting
    // (`exited`) or its process is gone, so no stale mark waits for the next lookup.
    void connection_ended(std::uint32_t mrm_pid, bool exited);
    [[nodiscard]] bool set_aside(std::uint32_t mrm_pid) const;
    // How many aside marks are kept, unchecked (for tests: a mark that outlived its companion).
    [[nodiscard]] std::size_t aside_marks() const;

    // A process's start time, to tell a companion from a later process under its pid.
    using StartTimeOf = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;
    explicit MrmRegistry(StartTimeOf start_time = {});

    [[nodiscard]] std::optional<std::uint32_t> current() const;
    [[nodiscard]] std::size_t size() const;
    // Copies under the lock; the process lists are read after it is released. No order is promised.
    [[nodiscard]] std::vector<PeerSnapshot> snapshot(DescendantsOf const& descendants = {}) const;

  private:
    struct Entry {
        MrmPeer peer;
        Ticket ticket = 0;
    };
    mutable std::mutex mu_;
    std::optional<std::uint32_t> current_;
    std::unordered_map<std::uint32_t, Entry> peers_;
    Ticket next_ticket_ = 0;
    StartTimeOf start_time_;
    // Set-aside companions by pid, with their process's start time.
    mutable std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> aside_;
};

// The OpenCode server session the session actor drives now, for the listings to mark attached: an
// attach's session rows are not a companion's, so the registry above cannot tell them.
class DrivenSession {
  public:
    void set(std::optional<std::string> server_session) {
        std::lock_guard lock(mu_);
        id_ = std::move(server_session);
    }
    [[nodiscard]] std::optional<std::string> get() const {
        std::lock_guard lock(mu_);
        return id_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<std::string> id_;
};

// The pids of one companion's session (see PeerSnapshot::pids); none: this machine's processes.
std::vector<std::uint32_t> peer_pids(MrmPeer const& peer, DescendantsOf const& descendants = {});

}  // namespace mrm::desktop::session
