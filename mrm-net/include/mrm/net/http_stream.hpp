#pragma once
// An HTTP/1.1 request whose response body is read piece by piece as it arrives (event streams).
// The head is bounded by the request's time limits; after it, each read waits at most its own
// idle limit, so a caller never holds more than one piece and a slow reader holds the socket back.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <mrm/net/http.hpp>
#include <mrm/net/http_types.hpp>
#include <mrm/rt/runtime.hpp>

namespace mrm::net {

class HttpBodyStream {
  public:
    struct Impl;
    explicit HttpBodyStream(std::unique_ptr<Impl> impl);
    ~HttpBodyStream();
    HttpBodyStream(HttpBodyStream&&) noexcept;
    HttpBodyStream& operator=(HttpBodyStream&&) noexcept;

    // Status and headers; `body` holds nothing.
    [[nodiscard]] const HttpResponse& head() const noexcept;

    // The next piece of the (de-chunked) body; an empty string once the body has ended. Waits at
    // most `idle` for bytes (Timeout, phase Stream). A piece is at most `kMaxPiece` bytes.
    rt::Task<std::expected<std::string, NetError>> read_some(Duration idle);

    static constexpr std::size_t kMaxPiece = 64u << 10;

  private:
    std::unique_ptr<Impl> impl_;
};

// Sends the request and reads the response head under `opts.timeouts`; `opts.body_max` and
// `read_body` do not apply. Any status is a response: the caller reads (or drops) the body.
rt::Task<std::expected<HttpBodyStream, NetError>> http_open(HttpRequest req, HttpOptions opts);

}  // namespace mrm::net
