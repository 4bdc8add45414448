#pragma once
// A streaming speech client's short reports about its connection, for the failover task that owns
// it. Sent without waiting: a notice that finds its channel full or closed is lost.
#include <cstdint>
#include <string>
#include <variant>

#include <mrm/voice/speech/error.hpp>

namespace mrm::voice::deepgram {

namespace notice {
struct Connected {
    std::uint32_t connect_ms = 0;  // how long the connection took
    std::string request_id;
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct ConnectFailed {
    FailureKind kind = FailureKind::Network;
    std::string message;
    friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
};
struct Dropped {
    FailureKind kind = FailureKind::Network;
    bool mid_turn = false;  // a turn was open when the socket was lost
    std::string message;
    friend bool operator==(const Dropped&, const Dropped&) = default;
};
struct Closed {
    std::string reason;  // "idle"
    friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace notice

struct ServiceNotice
    : std::variant<notice::Connected, notice::ConnectFailed, notice::Dropped, notice::Closed> {
    using variant::variant;
};

inline constexpr std::size_t kNoticeSlots = 64;

}  // namespace mrm::voice::deepgram
