/*
 * Keeps the books on connection slots. admit enters an id in waiting_, authenticate moves it to
 * authenticated_, and release drops it from whichever holds it. per_peer_ mirrors waiting_ without
 * zero entries, so the two must change together. No connection is closed here: the caller gets the
 * id to close.
 */
#include "admission.hpp"

#include <algorithm>

namespace mrm::shell {

std::size_t Admission::unauthenticated(Peer peer) const {
    auto it = per_peer_.find(peer);
    return it == per_peer_.end() ? 0 : it->second;
}

std::optional<Admission::Id> Admission::oldest_of(Peer peer) const {
    for (auto const& [id, p] : waiting_)
        if (p == peer) return id;
    return std::nullopt;
}

Admission::Admitted Admission::admit(Peer peer) {
    Admitted out;
    if (unauthenticated(peer) >= std::max<std::size_t>(limits_.per_peer, 1)) {
        out.evict = oldest_of(peer);
    } else if (waiting_.size() >= std::max<std::size_t>(limits_.unauthenticated, 1)) {
        // The peer holding the most gives way; of equals, the one whose connection is oldest.
        std::optional<Peer> heaviest;
        std::size_t most = 0;
        for (auto const& [id, p] : waiting_) {
            auto held = per_peer_[p];
            // Strictly greater, so in a tie the peer met first in id order stays chosen.
            if (held > most) {
                most = held;
                heaviest = p;
            }
        }
        if (heaviest) out.evict = oldest_of(*heaviest);
    }
    // The evicted id leaves the books at once, so a later release of it does nothing.
    if (out.evict) release(*out.evict);
    out.id = next_++;
    waiting_.emplace(out.id, peer);
    ++per_peer_[peer];
    return out;
}

// When the authenticated pool is full, the id stays in waiting_ and counted until release.
bool Admission::authenticate(Id id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    if (authenticated_.size() >= limits_.authenticated) return false;
    Peer peer = it->second;
    waiting_.erase(it);
    if (--per_peer_[peer] == 0) per_peer_.erase(peer);
    authenticated_.emplace(id, peer);
    return true;
}

void Admission::release(Id id) {
    if (authenticated_.erase(id) > 0) return;
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Peer peer = it->second;
    waiting_.erase(it);
    if (--per_peer_[peer] == 0) per_peer_.erase(peer);
}

}  // namespace mrm::shell
