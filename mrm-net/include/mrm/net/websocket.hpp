#pragma once
// WebSocket client over TCP or verified TLS (chosen by the URL's scheme). One object per
// connection. Every call on one object must run on the same strand (or a single-threaded
// executor); one read and one write may be in flight at the same time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <mrm/net/http_types.hpp>
#include <mrm/net/tls.hpp>
#include <mrm/rt/runtime.hpp>

namespace mrm::net {

struct WsOptions {
    // Extra request headers (Authorization, User-Agent, ...); they replace earlier ones of the name.
    Headers headers;
    // Resolve, connect, TLS and upgrade, each bounded, and all of them together by `total`.
    Timeouts timeouts;
    // Largest message the reader accepts; a larger one fails with TooLarge.
    std::size_t read_message_max = 16u << 20;
    // How long a close handshake may take (ours, or the one the kit starts after a protocol error);
    // past it the connection is dropped.
    Duration close_timeout = std::chrono::seconds(2);
    // Body kept from a refused upgrade.
    std::size_t error_body_max = 64u << 10;
    // Null: TlsContext::system(). The pointee must outlive the connection.
    const TlsContext* tls = nullptr;
};

struct WsMessage {
    bool binary = false;
    std::string data;
};

class WebSocket;

struct WsConnected;

class WebSocket {
  public:
    // Opens a connection. Errors: BadUrl (also for a non-ws(s) URL), Resolve, Connect, Tls, Timeout
    // (with its phase), Refused (the server's HTTP answer, body capped), Protocol, Io.
    static rt::Task<std::expected<WsConnected, NetError>> connect(std::string url, WsOptions opts);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // The next text or binary message (pings are answered by the kit). Errors: Closed (the peer's
    // close frame), Eof, TooLarge, Protocol, Io; after one, the connection is unusable.
    rt::Task<std::expected<WsMessage, NetError>> read();

    // Sends one message within `limit`; past it the connection is dropped and the send fails with
    // Timeout ("send timeout"), so a peer that stops reading never blocks the caller for longer.
    rt::Task<std::expected<void, NetError>> send_text(std::string_view text, Duration limit);
    rt::Task<std::expected<void, NetError>> send_binary(std::span<const std::byte> data, Duration limit);
    rt::Task<std::expected<void, NetError>> ping(Duration limit);
    // Sends a close frame (no code when `code` is empty) within `limit`; does not wait for the answer.
    rt::Task<std::expected<void, NetError>> close(std::optional<std::uint16_t> code, std::string_view reason,
                                                  Duration limit);
    // Drops the TCP connection now; pending operations fail.
    void abort() noexcept;

    struct Impl;

  private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

struct WsConnected {
    WebSocket socket;
    // The 101 answer's status and headers.
    HttpResponse handshake;
};

}  // namespace mrm::net
