#pragma once
// The engine probe: while the cloud is given up, a failover task tests it with a real,
// authenticated socket to the streaming endpoint the engine would use, held open for a while and
// closed without sending any audio or text. Success is a good probe; a failure carries its kind,
// so a revoked key or an exhausted account is recognised while probing too.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <mrm/net/secret.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/error.hpp>

namespace mrm::voice::speech {

using ProbeResult = std::expected<void, DgError>;
using ProbeTask = rt::Task<ProbeResult>;

// A refused probe keeps at most this much of the service's answer (its code is read from it).
inline constexpr std::size_t kProbeBodyMax = 4096;
// The closing handshake after a good probe is given this long; its outcome does not matter.
inline constexpr std::chrono::milliseconds kProbeCloseWait{500};

// How long a probe's socket must stay up, on `clock`, to count as good: a service that accepts
// every connection and drops it a second later is not back. No clock or no time: closed at once.
struct ProbeHold {
    rt::Clock* clock = nullptr;
    std::chrono::milliseconds time{0};
};

// Connects exactly as connect_ws does (URL check, token header, User-Agent, the handshake raced
// against `timeout`), reads (and drops) what the service sends while the hold lasts, then sends a
// close frame and drops the socket. The socket lost before the hold ends is a Network failure.
// The probe owns its copies.
ProbeTask probe_ws(std::string url, net::SecretString api_key, std::chrono::nanoseconds timeout,
                   ConnectOptions opts = {}, ProbeHold hold = {});

}  // namespace mrm::voice::speech
