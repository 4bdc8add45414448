#pragma once
// A speech client's short report about its connection, sent to the failover task that owns it on
// a notice channel of 64 that never makes the client wait (a full channel loses the notice).
#include <cstdint>
#include <string>
#include <variant>

#include <mrm/voice/speech/error.hpp>

namespace mrm::voice::speech {

namespace notice {
struct Connected {
    std::uint32_t connect_ms = 0;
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
    // A turn (or utterance) was open when the socket was lost; for the recognizer also speech
    // the service had not answered yet (it waits for the next socket).
    bool mid_turn = false;
    std::string message;
    friend bool operator==(const Dropped&, const Dropped&) = default;
};
struct Closed {
    std::string reason;
    friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace notice

struct ServiceNotice
    : std::variant<notice::Connected, notice::ConnectFailed, notice::Dropped, notice::Closed> {
    using variant::variant;
};

inline constexpr std::size_t kNoticeCapacity = 64;

}  // namespace mrm::voice::speech
