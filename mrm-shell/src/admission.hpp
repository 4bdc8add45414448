// Who gets a connection slot. Pages prove themselves with their token; until then a connection
// (a page load, a socket before its token) is one of a peer's unauthenticated connections, and
// those are few and cheap to lose. A new connection is always taken: when its peer already holds
// its share, that peer's oldest unauthenticated connection makes room; when all peers together
// hold the whole pool, the oldest of the peer holding the most does. So a flood from one account
// (or one process) only ever pushes out its own connections, a fresh page load always finds a
// slot, and an authenticated page is never pushed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace mrm::shell {

class Admission {
  public:
    struct Limits {
        std::size_t per_peer = 32;          // unauthenticated connections of one peer
        std::size_t unauthenticated = 128;  // of all peers together
        std::size_t authenticated = 64;     // pages that gave their token
    };
    using Id = std::uint64_t;
    using Peer = std::uint32_t;  // the account that opened the connection

    explicit Admission(Limits limits) : limits_(limits) {}

    struct Admitted {
        Id id = 0;
        std::optional<Id> evict;  // the connection to close to make room
    };
    Admitted admit(Peer peer);
    // The connection gave a valid token: it leaves its peer's pool for good. False when the pool of
    // authenticated pages is full (the connection is then to be closed).
    bool authenticate(Id id);
    // The connection ended (any state; an unknown id is ignored).
    void release(Id id);

    [[nodiscard]] std::size_t unauthenticated() const { return waiting_.size(); }
    [[nodiscard]] std::size_t unauthenticated(Peer peer) const;
    [[nodiscard]] std::size_t authenticated() const { return authenticated_.size(); }

  private:
    std::optional<Id> oldest_of(Peer peer) const;

    Limits limits_;
    Id next_ = 1;
    std::map<Id, Peer> waiting_;  // ids grow, so the first of a peer is its oldest
    std::map<Peer, std::size_t> per_peer_;
    std::map<Id, Peer> authenticated_;
};

}  // namespace mrm::shell
