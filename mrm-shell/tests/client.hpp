/*
 * Lets a test play the browser against a server on 127.0.0.1. `http_get` opens a new connection
 * for one request and flattens the response into an `HttpAnswer`. `Page` connects and asks for the
 * WebSocket upgrade on `/ipc` in its constructor, and the outcome is kept for `upgraded`, which a
 * test checks before it relies on `send` and `read`. Refused upgrades, failed sends and missing
 * messages come back as values to assert on, while a failed connect throws.
 */
#pragma once
// A blocking loopback client for the server tests: plain HTTP requests and a page's WebSocket,
// every read bounded by a receive timeout so a silent server fails the test instead of hanging it.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace mrm::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// Splits the milliseconds as `timeval` wants them: 1500 becomes 1 s and 500000 µs.
inline void bound_reads(tcp::socket& s, int ms = 3000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HttpAnswer {
    // Stays 0 when the response could not be read, so a test expecting 200 or 404 fails.
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // `k` must be lower-case; an absent header and an empty one both give an empty string.
    [[nodiscard]] std::string header(std::string const& k) const {
        auto it = headers.find(k);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline HttpAnswer http_get(std::uint16_t port, std::string const& target,
                           std::map<std::string, std::string> headers = {}, bool default_host = true) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    bound_reads(s);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    // Set before the caller's headers, because `set` replaces: a Host in `headers` wins over this
    // one.
    if (default_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto const& [k, v] : headers) req.set(k, v);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    HttpAnswer out;
    if (ec) return out;
    out.status = res.result_int();
    for (auto const& f : res) {
        std::string k(f.name_string());
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[k] = std::string(f.value());
    }
    out.body = res.body();
    return out;
}

// One page's socket.
class Page {
  public:
    Page(std::uint16_t port, std::string origin, std::string host = {}) : ws_(io_) {
        auto& sock = ws_.next_layer();
        sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        bound_reads(sock);
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        // Has to be installed before the handshake, whose request it edits; an empty origin sends
        // no Origin header at all.
        ws_.set_option(ws::stream_base::decorator([origin](ws::request_type& r) {
            if (!origin.empty()) r.set(http::field::origin, origin);
        }));
        ws_.handshake(host, "/ipc", ec_);
        ws_.read_message_max(64u << 20);
    }
    [[nodiscard]] bool upgraded() const { return !ec_; }
    bool send(std::string const& text) {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
        return !ec;
    }
    // The next text, or none when the server closed the socket or said nothing in time.
    std::optional<std::string> read() {
        beast::flat_buffer b;
        bool done = false;
        beast::error_code ec;
        // Asynchronous so that `run_for` can bound the wait.
        ws_.async_read(b, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // A context that ran out of work stays stopped, and without this the second `read` would
        // return at once.
        io_.restart();
        io_.run_for(std::chrono::milliseconds(timeout_ms_));
        if (!done) {
            beast::error_code ignored;
            // The handler refers to this call's locals, so it is cancelled and run to its end
            // before they go out of scope.
            ws_.next_layer().cancel(ignored);
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        if (ec) return std::nullopt;
        return beast::buffers_to_string(b.data());
    }
    void set_read_timeout(int ms) { timeout_ms_ = ms; }

  private:
    asio::io_context io_;
    ws::stream<tcp::socket> ws_;
    beast::error_code ec_;
    int timeout_ms_ = 3000;
};

}  // namespace mrm::shell::testing
