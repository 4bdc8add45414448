#pragma once
// HTTP/1.1 client over TCP or verified TLS (chosen by the URL's scheme): one request per
// connection, redirects never followed (a 3xx comes back as it is), bodies capped.
#include <cstddef>
#include <expected>
#include <string>

#include <mrm/net/http_types.hpp>
#include <mrm/net/tls.hpp>
#include <mrm/rt/runtime.hpp>

namespace mrm::net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;  // sent with Content-Length when not empty or when the method is POST/PUT/PATCH
};

struct HttpOptions {
    Timeouts timeouts;
    // Largest body of a response below 400; a larger one fails with TooLarge.
    std::size_t body_max = 32u << 20;
    // Body kept of a response of 400 or more; the rest is dropped and `body_truncated` set.
    std::size_t error_body_max = 64u << 10;
    // false: return once the response head is read (the body is not read).
    bool read_body = true;
    // Null: TlsContext::system(). The pointee must outlive the call.
    const TlsContext* tls = nullptr;
};

// Sends one request. Errors: BadUrl, Resolve, Connect, Tls, Timeout (with its phase), Protocol,
// TooLarge, Eof, Io. Any status is a response, not an error (see error_for_status).
rt::Task<std::expected<HttpResponse, NetError>> http_request(HttpRequest req, HttpOptions opts);

}  // namespace mrm::net
