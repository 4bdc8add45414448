#pragma once
// Loopback servers for tests: 127.0.0.1, a free port, plain or TLS with a certificate made at test
// time, one io thread of their own. A handler coroutine runs per accepted connection and speaks
// HTTP, upgrades to WebSocket, or misbehaves on purpose (raw bytes, silence, a closed socket).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mrm::net::testing {

struct CertPair {
    std::string cert_pem;  // also the authority a client must trust
    std::string key_pem;
};
// A fresh self-signed certificate for "localhost" and 127.0.0.1.
CertPair make_self_signed();

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names; repeated names joined by ", "
    std::size_t header_count(std::string_view lower_name) const;
    std::vector<std::pair<std::string, std::string>> raw_headers;  // as received, in order
    std::string body;
    [[nodiscard]] std::string header(std::string_view lower_name) const;
    [[nodiscard]] bool websocket_upgrade() const;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Frame {
    bool binary = false;
    std::string data;
};

// One accepted connection. Every call must come from the connection's handler coroutine.
class Conn {
  public:
    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);
    ~Conn();

    // The next HTTP request (none when the client closed or sent garbage).
    boost::asio::awaitable<std::optional<Request>> read_request();
    boost::asio::awaitable<bool> respond(const Response& r);
    // Answers the upgrade with 101 and the given extra headers; the connection is a WebSocket then.
    boost::asio::awaitable<bool> accept_websocket(
        const Request& upgrade, std::vector<std::pair<std::string, std::string>> headers = {});
    boost::asio::awaitable<std::optional<Frame>> read_frame();
    boost::asio::awaitable<bool> send_text(std::string_view text);
    boost::asio::awaitable<bool> send_binary(std::string_view bytes);
    // A close frame with that code and reason (no code: an empty close frame).
    boost::asio::awaitable<bool> send_close(std::optional<std::uint16_t> code, std::string_view reason = {});
    // Bytes straight onto the stream (under TLS: inside it), bypassing the WebSocket framing.
    boost::asio::awaitable<bool> write_raw(std::string_view bytes);
    // Waits until the peer closes or `ms` passes, reading nothing (a peer that stops reading).
    boost::asio::awaitable<void> idle(unsigned ms);
    // Closes the TCP connection at once.
    void drop();

  private:
    std::unique_ptr<Impl> impl_;
};

using Handler = std::function<boost::asio::awaitable<void>(Conn&)>;

struct ServerOptions {
    std::optional<CertPair> tls;  // TLS when set
    // Receive buffer of accepted sockets (0: the system's); small values make a client's sends stall
    // once the handler stops reading.
    int receive_buffer = 0;
};

class LoopbackServer {
  public:
    LoopbackServer(Handler handler, ServerOptions opts = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" or "https://…" (with `ws` true: "ws://…" / "wss://…").
    [[nodiscard]] std::string base(bool ws = false) const;
    [[nodiscard]] std::size_t accepted() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    std::thread thread_;
};

}  // namespace mrm::net::testing
