#pragma once
// One HTTP client for many requests: its own user agent and time limits, and the connections it
// opened kept alive between requests (HTTP/1.1 keep-alive) in a pool of its own. A copy is cheap
// and shares the settings and the pool; it may be used from several tasks at once.
//
// A connection goes back to the pool only when its whole response was read and the server keeps
// it; it waits there at most `idle_timeout`, and one that the peer closed meanwhile is dropped
// when it is taken. A request that finds a kept connection closed before any answer is sent once
// more on a new one when it is safe to repeat (GET, HEAD, OPTIONS, PUT, DELETE).
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <mrm/net/http.hpp>
#include <mrm/net/http_stream.hpp>
#include <mrm/net/http_types.hpp>
#include <mrm/net/tls.hpp>
#include <mrm/rt/runtime.hpp>

namespace mrm::net {

struct HttpClientSettings {
    // Sent as "User-Agent" unless a request names its own; empty: none.
    std::string user_agent;
    // Name lookup, TCP connect and TLS handshake, each.
    Duration connect_timeout = std::chrono::seconds(30);
    // The whole request, from connecting to the end of the answer, for a request that sets none
    // of its own; none: unbounded.
    std::optional<Duration> request_timeout;
    Duration idle_timeout = std::chrono::seconds(90);
    std::size_t max_idle_per_host = 8;
    // Null: TlsContext::system(). The pointee outlives every copy of the client.
    const TlsContext* tls = nullptr;
};

struct RequestOptions {
    // The whole request; none: the client's `request_timeout`. kUnbounded: no limit at all.
    std::optional<Duration> timeout;
    std::size_t body_max = 32u << 20;
    std::size_t error_body_max = 64u << 10;
    // false: return once the head is read (the connection then goes back only when the head
    // ended the response).
    bool read_body = true;
};

class HttpClient {
  public:
    static constexpr Duration kUnbounded = Duration::max();

    explicit HttpClient(HttpClientSettings settings = {});

    [[nodiscard]] const HttpClientSettings& settings() const noexcept;

    // As `http_request`, on a kept connection when there is one.
    rt::Task<std::expected<HttpResponse, NetError>> request(HttpRequest req, RequestOptions opts = {}) const;
    // As `http_open`: the body is the caller's to read; read to its end, the connection is kept.
    rt::Task<std::expected<HttpBodyStream, NetError>> open(HttpRequest req, RequestOptions opts = {}) const;

    // Connections waiting in the pool now (all hosts).
    [[nodiscard]] std::size_t idle_connections() const;

    struct State;

  private:
    std::shared_ptr<State> st_;
};

}  // namespace mrm::net
