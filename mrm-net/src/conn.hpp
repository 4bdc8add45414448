#pragma once
// The shared first steps of both clients: resolve, connect and (for https/wss) the TLS handshake,
// each under its own limit and all under the attempt's deadline.
#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "mrm/net/http_types.hpp"
#include "mrm/net/tls.hpp"
#include "mrm/net/uninherited.hpp"
#include "mrm/net/url.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Stream = std::variant<beast::tcp_stream, TlsStream>;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

inline NetError fail(NetErrorKind k, Phase p, std::string message) {
    NetError e;
    e.kind = k;
    e.phase = p;
    e.message = std::move(message);
    return e;
}

inline std::string_view phase_name(Phase p) {
    switch (p) {
        case Phase::Url:
            return "url";
        case Phase::Resolve:
            return "resolve";
        case Phase::Connect:
            return "connect";
        case Phase::Tls:
            return "tls handshake";
        case Phase::Exchange:
            return "exchange";
        case Phase::Stream:
            return "stream";
    }
    return "?";
}

inline NetError timeout(Phase p) {
    return fail(NetErrorKind::Timeout, p, "timeout during " + std::string(phase_name(p)));
}

// The deadline of one attempt and the limit of each phase inside it.
class Attempt {
  public:
    explicit Attempt(const Timeouts& t)
        : t_(t), deadline_(std::chrono::steady_clock::now() + clamp(t.total)) {}
    [[nodiscard]] Duration limit(Duration phase) const {
        auto left = deadline_ - std::chrono::steady_clock::now();
        return std::max(Duration::zero(), std::min(clamp(phase), left));
    }
    [[nodiscard]] const Timeouts& timeouts() const { return t_; }

  private:
    // A limit too large to add to the clock never fires (about a century is plenty).
    static Duration clamp(Duration d) { return std::min<Duration>(d, std::chrono::hours(24 * 365 * 100)); }
    Timeouts t_;
    std::chrono::steady_clock::time_point deadline_;
};

// A phase's limit on a stream. Beast's timer closes the socket and only then marks the timeout,
// so on a runtime whose handlers run on several threads the cancelled operation can finish before
// the mark and read as "Operation canceled". The clock decides instead: a failure at or past the
// phase's deadline is its time limit running out.
class PhaseLimit {
  public:
    PhaseLimit(beast::tcp_stream& s, Duration limit) {
        limit = std::min<Duration>(limit, std::chrono::hours(24 * 365 * 100));  // never past the clock
        at_ = std::chrono::steady_clock::now() + limit;
        s.expires_after(limit);
    }
    [[nodiscard]] bool ran_out(const boost::system::error_code& ec) const {
        return ec == beast::error::timeout || (ec && std::chrono::steady_clock::now() >= at_);
    }

  private:
    std::chrono::steady_clock::time_point at_;
};

inline bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Resolve, connect, TLS. The TLS stream verifies the peer's chain and the URL's host name and sends SNI.
inline rt::Task<std::expected<Stream, NetError>> open_stream(const Url& url, Attempt& at,
                                                             const TlsContext* tls) {
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, at.limit(at.timeouts().resolve));
    auto timed_out = std::make_shared<bool>(false);
    std::weak_ptr<tcp::resolver> weak = resolver;
    timer->async_wait([weak, timed_out](boost::system::error_code ec) {
        if (ec) return;
        *timed_out = true;  // before the cancel, which may resume the resolve on another thread
        if (auto r = weak.lock()) r->cancel();
    });
    const std::string port = std::to_string(url.port);
    auto [rec, results] = co_await resolver->async_resolve(url.host, port, kAwait);
    timer->cancel();
    if (*timed_out) co_return std::unexpected(timeout(Phase::Resolve));
    if (rec)
        co_return std::unexpected(
            fail(NetErrorKind::Resolve, Phase::Resolve, "resolve " + url.host + ": " + rec.message()));

    beast::tcp_stream tcp_stream(ex);
    const PhaseLimit connect_limit(tcp_stream, at.limit(at.timeouts().connect));
    // Endpoint by endpoint rather than asio's range connect, which opens its own inheritable sockets.
    boost::system::error_code cec = asio::error::not_found;
    for (const auto& entry : results) {
        boost::system::error_code closed;
        if (tcp_stream.socket().is_open()) tcp_stream.socket().close(closed);
        cec = open_uninherited(tcp_stream.socket(), entry.endpoint().protocol());
        if (cec) continue;
        std::tie(cec) = co_await tcp_stream.async_connect(entry.endpoint(), kAwait);
        if (!cec || connect_limit.ran_out(cec)) break;
    }
    if (connect_limit.ran_out(cec)) co_return std::unexpected(timeout(Phase::Connect));
    if (cec)
        co_return std::unexpected(fail(NetErrorKind::Connect, Phase::Connect, "connect: " + cec.message()));
    boost::system::error_code nd;
    tcp_stream.socket().set_option(tcp::no_delay(true), nd);

    if (!url.tls()) {
        tcp_stream.expires_never();
        co_return Stream(std::in_place_index<0>, std::move(tcp_stream));
    }
    const TlsContext& ctx = tls ? *tls : TlsContext::system();
    TlsStream s(std::move(tcp_stream), *static_cast<ssl::context*>(ctx.native()));
    if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str()))
        co_return std::unexpected(fail(NetErrorKind::Tls, Phase::Tls, "tls: cannot set the server name"));
    s.set_verify_callback(ssl::host_name_verification(url.host));
    const PhaseLimit tls_limit(beast::get_lowest_layer(s), at.limit(at.timeouts().tls));
    auto [tec] = co_await s.async_handshake(ssl::stream_base::client, kAwait);
    if (tls_limit.ran_out(tec)) co_return std::unexpected(timeout(Phase::Tls));
    if (tec) co_return std::unexpected(fail(NetErrorKind::Tls, Phase::Tls, "tls: " + tec.message()));
    beast::get_lowest_layer(s).expires_never();
    co_return Stream(std::in_place_index<1>, std::move(s));
}

// Copies response header fields into our list.
template <class Fields>
void copy_headers(const Fields& f, Headers& out) {
    for (const auto& field : f)
        out.add(std::string_view(field.name_string()), std::string_view(field.value()));
}

}  // namespace mrm::net::detail
