#pragma once
// The failure vocabulary of every speech-service call: one kind decides retries, health and
// failover; DgError carries it with the HTTP status, the service's code and request id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <mrm/conv/engine/inputs.hpp>
#include <mrm/json.hpp>

namespace mrm::net {
struct NetError;
class Headers;
}  // namespace mrm::net

namespace mrm::voice::speech {

inline constexpr std::string_view kModule = "mrm_voice::deepgram";

// One failure vocabulary for the whole voice path: the conversation engine's.
using FailureKind = conv::engine::FailureKind;

// RateLimited, Server, Network and Stalled are worth another attempt.
constexpr bool is_retryable(FailureKind k) noexcept {
    return ((1u << static_cast<unsigned>(k)) & 0b111'0100u) != 0;
}
// A socket lost this way (the network, the service's own fault, a stall) says nothing against the
// lines it carried, which may go again at once; a rate limit does.
constexpr bool lost_not_refused(FailureKind k) noexcept {
    return is_retryable(k) && k != FailureKind::RateLimited;
}

// Classifies a service error code (upper-cased in ASCII first). "RATE" counts only as a whole token
// of the code (split at "_" and "-"), so a code such as "GENERATED" is not taken for a rate limit.
FailureKind from_dg_code(std::string_view code);

struct DgError {
    FailureKind kind = FailureKind::Network;
    std::optional<std::uint16_t> status;
    std::optional<std::string> dg_error;
    std::optional<std::string> request_id;
    std::string message;
    friend bool operator==(const DgError&, const DgError&) = default;

    // The common builder: kind from the status alone; the code is the "dg-error" header, else the
    // first string of "err_msg", "message", "err_code", "category" in a JSON object body.
    static DgError from_http(std::uint16_t status, std::optional<std::string> dg_error,
                             std::optional<std::string> request_id, std::optional<std::string_view> body);
    // A non-success answer of a plain request: both headers under the plain-text rule, then from_http.
    static DgError from_response(std::uint16_t status, const net::Headers& headers, std::string_view body);
    // A failed WebSocket connect: a refused upgrade keeps its answer; anything else is Network.
    static DgError from_ws_error(net::NetError error);
    // An error of the HTTP client: a status error keeps only its status; anything else is Network.
    static DgError from_client_error(const net::NetError& error);
    // A failure of an open socket: Network, with `closed_text` for the service's close frame, "eof"
    // for an ended stream, else the error's text.
    static DgError from_stream_error(const net::NetError& error);
    // The service's close frame in words: "server closed: code 1011, NET-0001", "server closed:
    // code 1000" without a reason, "server closed without a close code" without a frame.
    static std::string closed_text(std::optional<std::uint16_t> code, std::string_view reason);
    // A failure that has only a kind and a text.
    static DgError plain(FailureKind kind, std::string message);
};
MRM_RECORD(DgError, (kind, status, dg_error, request_id, message), .module = ::mrm::voice::speech::kModule)

// A header value counts only when every byte is a tab or visible ASCII.
std::optional<std::string> plain_header(const net::Headers& headers, std::string_view name);

}  // namespace mrm::voice::speech
