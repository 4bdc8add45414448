#pragma once
// One request on a stream that is already open: the one-off calls (a connection each) and the
// pooling client share it. With keep-alive the request asks for nothing; without it, it sends
// "Connection: close".
#include <functional>

#include "conn.hpp"
#include "mrm/net/http.hpp"
#include "mrm/net/http_stream.hpp"

namespace mrm::net::detail {

struct Exchanged {
    std::expected<HttpResponse, NetError> response;
    // The whole response was read and the server keeps the connection: it may carry another.
    bool reusable = false;
    // The peer closed before any byte of an answer: a kept connection that had gone stale, so the
    // request may be sent again on a new one.
    bool stale = false;
};
rt::Task<Exchanged> exchange(Stream& s, const Url& url, HttpRequest& req, const HttpOptions& opts,
                             Attempt& at, bool keep_alive);

// Called with the connection once a streamed body has been read to its end (keep-alive only).
using GiveBack = std::function<void(Stream)>;
struct Opened {
    std::expected<HttpBodyStream, NetError> stream;
    bool stale = false;  // as above
};
// Sends the request and reads the head. With `give_back` the connection is kept alive and handed
// to it when the body has ended (at once when the head ends the response).
rt::Task<Opened> open_on(Stream s, const Url& url, HttpRequest& req, Attempt& at, GiveBack give_back);

// Whether a kept connection failed in a way that says it was closed while it waited.
bool closed_while_idle(const boost::system::error_code& ec) noexcept;

}  // namespace mrm::net::detail
