#pragma once
// Where the speech service is and how to reach it: regional hosts, host validation, the endpoint
// that carries the API key, the Authorization value, the socket connect, the region probe and
// the reconnect back-off.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/net/secret.hpp>
#include <mrm/net/tls.hpp>
#include <mrm/net/websocket.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/voice/speech/error.hpp>

namespace mrm::voice::speech {

using types::settings::DeepgramRegion;
using types::settings::Settings;

// Build constants: the service's own domain and its regional API hosts.
inline constexpr std::string_view kServiceDomain = "deepgram.com";
inline constexpr std::string_view kUserAgent = "murmel/0.1.0";

struct RegionHost {
    DeepgramRegion region;
    std::string_view host;
};
// One row per region in the order us, eu, in, au ("auto" takes the us row).
inline constexpr std::array<RegionHost, 4> kRegionHosts{{
    {DeepgramRegion::Us, "api.deepgram.com"},
    {DeepgramRegion::Eu, "api.eu.deepgram.com"},
    {DeepgramRegion::In, "api.in.deepgram.com"},
    {DeepgramRegion::Au, "api.au.deepgram.com"},
}};
std::string_view region_host(DeepgramRegion r) noexcept;

struct Bases {
    std::string ws_base;    // "wss://" + host
    std::string http_base;  // "https://" + host
};

// Trims, drops trailing "/", lower-cases; the host must be the service's domain or a sub-domain
// of it, in letters, digits, "-" and ".". Else BadRequest "not a Deepgram host: <normalised>".
std::expected<Bases, DgError> validate_host(std::string_view host);

// The validated endpoint of the chosen region with the key that goes there. Only for_region
// (always wss/https to a validated host) and for_loopback (tests) build one, so the key cannot be
// sent anywhere else.
class DeepgramEndpoint {
  public:
    // `resolved` is the probed region for "auto"; none (the voice supervisor's case) and auto mean
    // the default host.
    static DeepgramEndpoint for_region(const Settings& settings, net::SecretString api_key,
                                       std::optional<DeepgramRegion> resolved);
    // A local fake service: `base` is "ws://" or "wss://" + 127.0.0.0/8 or [::1], with a port.
    // No setting or command reaches this.
    static std::expected<DeepgramEndpoint, DgError> for_loopback(std::string_view base,
                                                                 net::SecretString api_key);

    [[nodiscard]] const std::string& ws_base() const noexcept { return ws_base_; }
    [[nodiscard]] const std::string& http_base() const noexcept { return http_base_; }
    [[nodiscard]] const net::SecretString& api_key() const noexcept { return api_key_; }

  private:
    DeepgramEndpoint(std::string ws, std::string http, net::SecretString key)
        : ws_base_(std::move(ws)), http_base_(std::move(http)), api_key_(std::move(key)) {}
    std::string ws_base_;
    std::string http_base_;
    net::SecretString api_key_;
};

// "Token <key>", refused with Auth "API key contains invalid characters" when a byte is a control
// character other than tab, or DEL (bytes of 0x80 and above are fine).
std::expected<net::SecretString, DgError> token_header(const net::SecretString& api_key);

struct WsConnection {
    net::WebSocket socket;
    std::string request_id;  // "dg-request-id" under the plain-text rule, else "-"
    std::uint32_t connect_ms = 0;
};

struct ConnectOptions {
    // Null: the system store. Tests against a TLS fake pass a context that trusts its authority.
    const net::TlsContext* tls = nullptr;
    std::size_t read_message_max = 16u << 20;
    // Body kept from a refused upgrade (what the error's code is read from).
    std::size_t error_body_max = 64u << 10;
};

// Opens an authenticated speech-service socket; `limit` bounds the whole attempt. Writes no log.
rt::Task<std::expected<WsConnection, DgError>> connect_ws(std::string url, const net::SecretString& api_key,
                                                          std::chrono::nanoseconds limit,
                                                          ConnectOptions opts = {});

// ---- region probe ----

struct ProbeTarget {
    DeepgramRegion region;
    std::string url;
};
struct ProbeOutcome {
    DeepgramRegion region;
    std::optional<std::uint32_t> best_ms;
    std::optional<std::string> error;
};
// "https://" + host + "/v1/projects" per row, in order.
std::vector<ProbeTarget> probe_urls(std::span<const RegionHost> rows = kRegionHosts);
// Unauthenticated GETs, one after another (0 attempts count as 1); any status counts as a round trip.
rt::Task<ProbeOutcome> probe_region(ProbeTarget target, std::chrono::nanoseconds timeout,
                                    std::uint32_t attempts, const net::TlsContext* tls = nullptr);

// ---- reconnect back-off ----

class Backoff {
  public:
    static constexpr std::uint64_t kBaseMs = 250;
    static constexpr std::uint64_t kCapMs = 5000;

    // A fresh random seed per client.
    Backoff();
    // A fixed seed (tests); its lowest bit is forced to 1.
    explicit Backoff(std::uint64_t seed) noexcept : rng_(seed | 1) {}

    // The delay before the next attempt after a retryable failure of `kind`, spread by ±20 %.
    std::uint64_t next_delay(FailureKind kind) noexcept;
    // After a session that lasted at least the stable threshold.
    void reset() noexcept { attempt_ = 0; }
    [[nodiscard]] std::uint32_t attempt() const noexcept { return attempt_; }

  private:
    std::uint64_t base_ms_ = kBaseMs;
    std::uint64_t cap_ms_ = kCapMs;
    std::uint64_t rng_;
    std::uint32_t attempt_ = 0;
};

// A service that stays away is retried every few seconds for as long as it is away: the first
// failure of a kind is logged, then that kind once a minute with the attempts in between, so an
// outage of hours leaves a few lines, not thousands. A plain value; the caller gives the time.
class RetryLog {
  public:
    static constexpr std::chrono::seconds kEvery{60};
    using Time = std::chrono::steady_clock::time_point;

    // Whether this failure is logged; `skipped` gets how many of its kind were not, since the last.
    bool take(FailureKind kind, Time now, std::uint32_t& skipped) noexcept;
    // On a connection: the failures since the last one; the count starts again.
    std::uint32_t reset() noexcept;

  private:
    std::optional<FailureKind> kind_;
    std::optional<Time> logged_at_;
    std::uint32_t unlogged_ = 0;
    std::uint32_t since_success_ = 0;
};

}  // namespace mrm::voice::speech
