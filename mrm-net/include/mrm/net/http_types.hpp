#pragma once
// What the clients share: header lists, responses, time limits and the one error record.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/json/debug.hpp>

namespace mrm::net {

using Duration = std::chrono::steady_clock::duration;

struct Header {
    std::string name;
    std::string value;
    // A credential: printed as "***" by every debug text.
    bool sensitive = false;
};

// Header fields in order; names compare without regard to ASCII case.
class Headers {
  public:
    // Replaces every earlier field of that name.
    Headers& set(std::string_view name, std::string_view value, bool sensitive = false);
    Headers& add(std::string_view name, std::string_view value, bool sensitive = false);
    // The first field of that name.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
    [[nodiscard]] const std::vector<Header>& fields() const noexcept { return fields_; }
    [[nodiscard]] bool empty() const noexcept { return fields_.empty(); }
    // Zeroes the values of sensitive fields, then drops every field.
    void clear() noexcept;
    ~Headers() { clear(); }
    Headers() = default;
    Headers(const Headers&) = default;
    Headers(Headers&& o) noexcept : fields_(std::move(o.fields_)) { o.fields_.clear(); }
    Headers& operator=(const Headers& o) {
        if (this != &o) {
            clear();
            fields_ = o.fields_;
        }
        return *this;
    }
    Headers& operator=(Headers&& o) noexcept {
        if (this != &o) {
            clear();
            fields_ = std::move(o.fields_);
            o.fields_.clear();
        }
        return *this;
    }

  private:
    std::vector<Header> fields_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// True when every byte is a tab or visible ASCII (0x20..0x7E): the "plain text" header rule.
bool is_plain_header_text(std::string_view v) noexcept;

struct HttpResponse {
    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
    std::string body;
    // The body was longer than the client keeps (error bodies: 64 KiB) and was cut.
    bool body_truncated = false;
};

// Time limits of one attempt: each phase has its own, and `total` bounds all of them together.
struct Timeouts {
    Duration resolve = std::chrono::seconds(5);
    Duration connect = std::chrono::seconds(5);
    Duration tls = std::chrono::seconds(5);
    // The WebSocket upgrade, or an HTTP request up to the end of the response (body included).
    Duration exchange = std::chrono::seconds(30);
    Duration total = std::chrono::seconds(60);
    // Every phase and the whole attempt bounded by the same limit.
    static Timeouts all(Duration limit) noexcept { return {limit, limit, limit, limit, limit}; }
};

enum class Phase : std::uint8_t { Url, Resolve, Connect, Tls, Exchange, Stream };

enum class NetErrorKind : std::uint8_t {
    BadUrl,    // the URL cannot be used (message: the parser's reason)
    Resolve,   // name resolution failed
    Connect,   // TCP connect refused or failed
    Tls,       // TLS handshake or certificate verification failed
    Timeout,   // a time limit ran out (phase says which)
    Refused,   // the server answered a WebSocket upgrade with an HTTP response (`response` set)
    Status,    // an HTTP status turned into an error by `error_for_status` (`response` set)
    Protocol,  // malformed HTTP or WebSocket data
    TooLarge,  // a body or message beyond its cap
    Closed,    // the peer sent a WebSocket close frame (`close_code`, `close_reason`)
    Eof,       // the connection ended without a close frame
    Io,        // any other transport error
};

struct NetError {
    NetErrorKind kind = NetErrorKind::Io;
    Phase phase = Phase::Url;
    std::string message;
    std::optional<HttpResponse> response;
    std::optional<std::uint16_t> close_code;  // Closed: the frame's code, none for a frame without one
    std::string close_reason;
};

// A response with a status of 400 or more becomes a Status error carrying it.
std::optional<NetError> error_for_status(const HttpResponse& r);

void mrm_json_debug(json::DebugSink& s, const Headers& h);

}  // namespace mrm::net
