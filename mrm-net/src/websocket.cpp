/*
 * Runs a client WebSocket over plain TCP or TLS. connect() checks the URL, opens the transport,
 * moves it into Impl and performs the upgrade through handshake(). Afterwards read() waits without
 * a time limit, while sends, pings and closes go through with_stream(), which picks the live
 * stream type, and bounded(), which drops the connection when the limit passes. Each operation
 * holds its own reference to Impl, so the stream outlives a WebSocket destroyed in the meantime.
 * Impl::aborted tells a local abort from a network error.
 */
#include "mrm/net/websocket.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "conn.hpp"
#include "scrub_stream.hpp"

namespace mrm::net {

namespace ws = boost::beast::websocket;
using namespace detail;

using PlainWs = ws::stream<ScrubStream<beast::tcp_stream>>;
using TlsWs = ws::stream<ScrubStream<TlsStream>>;

struct WebSocket::Impl {
    std::variant<std::monostate, PlainWs, TlsWs> ws;
    bool aborted = false;

    void abort() noexcept {
        // Set before the close, so operations that fail because of it are reported as aborted. It
        // is never reset: an aborted connection cannot be used again.
        aborted = true;
        boost::system::error_code ec;
        std::visit(
            [&](auto& s) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>)
                    beast::get_lowest_layer(s).socket().close(ec);
            },
            ws);
    }
};

namespace {

NetError stream_error(const boost::system::error_code& ec, bool aborted) {
    // Comes first because closing the socket makes a pending operation fail with an error of its
    // own, which would otherwise read as a network fault.
    if (aborted) return fail(NetErrorKind::Io, Phase::Stream, "connection aborted");
    if (ec == ws::error::closed) return fail(NetErrorKind::Closed, Phase::Stream, "closed by peer");
    if (ec == beast::error::timeout)
        return fail(NetErrorKind::Timeout, Phase::Stream, "close handshake timeout");
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
        return fail(NetErrorKind::TooLarge, Phase::Stream, "message too large");
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return fail(NetErrorKind::Eof, Phase::Stream, "connection closed (" + ec.message() + ")");
    // Must stay below the tests for closed and too big: those codes share this category and would
    // turn into protocol errors.
    if (ec.category() == ws::make_error_code(ws::error::closed).category())
        return fail(NetErrorKind::Protocol, Phase::Stream, "websocket: " + ec.message());
    return fail(NetErrorKind::Io, Phase::Stream, ec.message());
}

template <class WS>
rt::Task<std::expected<HttpResponse, NetError>> handshake(WS& s, const Url& url, WsOptions& opts,
                                                          Attempt& at) {
    s.read_message_max(opts.read_message_max);
    ws::stream_base::timeout t{};
    // The stream's own timers are off during the upgrade; the PhaseLimit below bounds the exchange
    // on the TCP layer instead.
    t.handshake_timeout = ws::stream_base::none();
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    s.set_option(t);
    // The decorator holds the request headers (the credential among them) only for the handshake.
    // Beast copies them into a request of its own; the layer below zeroes the sensitive values
    // there once they are written, before Beast frees that storage.
    Headers hdrs = std::move(opts.headers);
    auto spans = std::make_shared<SecretSpans>();
    s.next_layer().watch(spans);
    s.set_option(ws::stream_base::decorator([h = std::move(hdrs), spans](ws::request_type& req) {
        for (const auto& f : h.fields()) {
            req.set(f.name, f.value);
            if (!f.sensitive) continue;
            // Looks the value up again in req, because the bytes to be zeroed are those of Beast's
            // copy and not those of f.value.
            const auto v = req[f.name];
            spans->spans.emplace_back(const_cast<char*>(v.data()), v.size());
        }
    }));
    const PhaseLimit limit(beast::get_lowest_layer(s), at.limit(at.timeouts().exchange));
    ws::response_type res;
    const std::string host = url.host_header();
    auto [ec] = co_await s.async_handshake(res, host, url.target, kAwait);
    // Replacing the decorator destroys the lambda and the headers it holds. The watch ends as
    // well, since the recorded spans point into a request that is gone after the handshake.
    s.set_option(ws::stream_base::decorator([](ws::request_type&) {}));
    s.next_layer().watch(nullptr);
    // A deadline left on the TCP layer would later cut off a read that is merely waiting for the
    // peer.
    beast::get_lowest_layer(s).expires_never();
    if (!ec) {
        // From now on only close handshakes are bounded by the stream itself; reads wait for the peer.
        ws::stream_base::timeout open{};
        open.handshake_timeout =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.close_timeout);
        open.idle_timeout = ws::stream_base::none();
        open.keep_alive_pings = false;
        s.set_option(open);
    }
    // A declined upgrade is a full answer from the server, so it is reported as such even if the
    // limit ran out at the same moment.
    if (ec != ws::error::upgrade_declined && limit.ran_out(ec))
        co_return std::unexpected(timeout(Phase::Exchange));
    if (ec == ws::error::upgrade_declined) {
        NetError e = fail(NetErrorKind::Refused, Phase::Exchange,
                          "upgrade refused: HTTP " + std::to_string(res.result_int()));
        HttpResponse r;
        r.status = static_cast<std::uint16_t>(res.result_int());
        r.reason = std::string(res.reason());
        copy_headers(res, r.headers);
        r.body = std::move(res.body());
        // With a limit of 4096, a body of 5000 bytes keeps its first 4096 and is flagged; one of
        // exactly 4096 stays unflagged.
        if (r.body.size() > opts.error_body_max) {
            r.body.resize(opts.error_body_max);
            r.body_truncated = true;
        }
        e.response = std::move(r);
        co_return std::unexpected(std::move(e));
    }
    if (ec) {
        // The connection has not been handed to a caller yet, so no abort can be the cause.
        // stream_error() fills in the Stream phase, hence the correction below.
        NetError e = stream_error(ec, false);
        e.phase = Phase::Exchange;
        co_return std::unexpected(std::move(e));
    }
    HttpResponse r;
    r.status = static_cast<std::uint16_t>(res.result_int());
    r.reason = std::string(res.reason());
    copy_headers(res, r.headers);
    co_return r;
}

// Runs `op` (a send) and drops the connection if it has not finished within `limit`.
template <class Op>
rt::Task<std::expected<void, NetError>> bounded(const std::shared_ptr<WebSocket::Impl>& self, Duration limit,
                                                Op op) {
    auto ex = co_await asio::this_coro::executor;
    // The cap of one year keeps a huge limit, such as the largest Duration, from overflowing when
    // it is added to the current time.
    auto timer =
        std::make_shared<asio::steady_timer>(ex, std::min<Duration>(limit, std::chrono::hours(24 * 365)));
    // Shared with the timer's handler, which may still run after this coroutine's frame is gone.
    auto fired = std::make_shared<bool>(false);
    // Weak, so that a waiting timer does not keep the connection alive by itself.
    std::weak_ptr<WebSocket::Impl> weak = self;
    timer->async_wait([weak, fired](boost::system::error_code ec) {
        if (ec) return;
        *fired = true;
        if (auto s = weak.lock()) s->abort();
    });
    auto result = co_await op();
    // Writes complete with an error and a size, pings and closes with an error alone; the error is
    // the first element in both cases.
    const boost::system::error_code ec = std::get<0>(result);
    timer->cancel();
    // Tested before ec: the timer's abort makes the operation fail, and that failure would read as
    // "connection aborted". A send that finished just as the timer fired also counts as timed out,
    // because its connection is already closed.
    if (*fired) co_return std::unexpected(fail(NetErrorKind::Timeout, Phase::Stream, "send timeout"));
    if (ec) co_return std::unexpected(stream_error(ec, self->aborted));
    co_return std::expected<void, NetError>{};
}

NetError not_open() {
    return fail(NetErrorKind::Io, Phase::Stream, "websocket is not open");
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The source is left with a null impl_, so its later operations report "not open".
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() {
    // Drops the TCP connection without a close frame. Callers who want an orderly end must await
    // close() first. A moved-from object has nothing to drop.
    if (impl_) impl_->abort();
}

// The parameters are taken by value because they must live in the coroutine frame across every
// suspension.
rt::Task<std::expected<WsConnected, NetError>> WebSocket::connect(std::string url_text, WsOptions opts) {
    auto url = parse_url(url_text);
    if (!url) co_return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, url.error()));
    if (!url->websocket())
        co_return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, "not a WebSocket URL"));
    Attempt at(opts.timeouts);
    auto stream = co_await open_stream(*url, at, opts.tls);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto impl = std::make_shared<Impl>();
    std::expected<HttpResponse, NetError> hs;
    if (stream->index() == 0) {
        // The stream is built in its final place before the handshake starts, since handshake()
        // keeps a reference to it while suspended. Index 0 is the plain transport, the other one
        // TLS.
        auto& s = impl->ws.emplace<PlainWs>(std::move(std::get<0>(*stream)));
        hs = co_await handshake(s, *url, opts, at);
    } else {
        auto& s = impl->ws.emplace<TlsWs>(std::move(std::get<1>(*stream)));
        hs = co_await handshake(s, *url, opts, at);
    }
    if (!hs) {
        // Closes the socket at once, also after a refused upgrade; the server's answer travels on
        // in the error.
        impl->abort();
        co_return std::unexpected(std::move(hs.error()));
    }
    co_return WsConnected{WebSocket(std::move(impl)), std::move(*hs)};
}

rt::Task<std::expected<WsMessage, NetError>> WebSocket::read() {
    // A local owner keeps the stream alive while the read is suspended, even if the WebSocket is
    // moved or destroyed. abort() ends such a read by closing the socket.
    auto self = impl_;
    if (!self || self->ws.index() == 0) co_return std::unexpected(not_open());
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool binary = false;
    std::optional<std::uint16_t> code;
    std::string reason;
    if (auto* p = std::get_if<PlainWs>(&self->ws)) {
        auto [e, n] = co_await p->async_read(buf, kAwait);
        (void)n;
        ec = e;
        binary = p->got_binary();
        // A close frame may come without a code; then code stays empty and the message remains
        // plain "closed by peer". With 1000 and "bye" it becomes "closed by peer (1000 bye)".
        if (ec == ws::error::closed && p->reason().code != ws::close_code::none) code = p->reason().code;
        reason.assign(p->reason().reason.data(), p->reason().reason.size());
    } else {
        auto& t = std::get<TlsWs>(self->ws);
        auto [e, n] = co_await t.async_read(buf, kAwait);
        (void)n;
        ec = e;
        binary = t.got_binary();
        if (ec == ws::error::closed && t.reason().code != ws::close_code::none) code = t.reason().code;
        reason.assign(t.reason().reason.data(), t.reason().reason.size());
    }
    if (ec) {
        NetError err = stream_error(ec, self->aborted);
        if (err.kind == NetErrorKind::Closed) {
            err.close_code = code;
            err.close_reason = std::move(reason);
            if (code) err.message = "closed by peer (" + std::to_string(*code) + " " + err.close_reason + ")";
        }
        co_return std::unexpected(std::move(err));
    }
    co_return WsMessage{binary, beast::buffers_to_string(buf.data())};
}

namespace {
// Both f and op live in this frame, which stays suspended until bounded() finishes, so the
// references captured by op remain valid. Index 0 of the variant means that no stream was ever
// set.
template <class F>
rt::Task<std::expected<void, NetError>> with_stream(const std::shared_ptr<WebSocket::Impl>& self,
                                                    Duration limit, F f) {
    if (!self || self->ws.index() == 0) co_return std::unexpected(not_open());
    if (auto* p = std::get_if<PlainWs>(&self->ws)) {
        auto op = [&] { return f(*p); };
        co_return co_await bounded(self, limit, op);
    }
    auto& t = std::get<TlsWs>(self->ws);
    auto op = [&] { return f(t); };
    co_return co_await bounded(self, limit, op);
}
}  // namespace

// The text is not copied: the caller must keep its bytes alive until the task is done. The text or
// binary mode is a setting of the stream shared by all sends, so one send must finish before the
// next begins.
rt::Task<std::expected<void, NetError>> WebSocket::send_text(std::string_view text, Duration limit) {
    auto self = impl_;
    auto f = [text](auto& s) {
        s.text(true);
        return s.async_write(asio::buffer(text.data(), text.size()), kAwait);
    };
    co_return co_await with_stream(self, limit, f);
}

// Same rules as send_text(): the span must outlive the task, and sends must not overlap.
rt::Task<std::expected<void, NetError>> WebSocket::send_binary(std::span<const std::byte> data,
                                                               Duration limit) {
    auto self = impl_;
    auto f = [data](auto& s) {
        s.binary(true);
        return s.async_write(asio::buffer(data.data(), data.size()), kAwait);
    };
    co_return co_await with_stream(self, limit, f);
}

// Done once the ping frame is written; it does not wait for the pong, which Beast takes in during
// a read.
rt::Task<std::expected<void, NetError>> WebSocket::ping(Duration limit) {
    auto self = impl_;
    auto f = [](auto& s) { return s.async_ping({}, kAwait); };
    co_return co_await with_stream(self, limit, f);
}

rt::Task<std::expected<void, NetError>> WebSocket::close(std::optional<std::uint16_t> code,
                                                         std::string_view reason, Duration limit) {
    auto self = impl_;
    ws::close_reason cr;
    if (code) {
        cr.code = *code;
        // A control frame carries at most 125 bytes and the code takes two, so a reason of 200
        // bytes is cut to 123. Without a code the reason is not sent at all.
        cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
    }
    // async_close also waits for the peer's close frame. Two clocks run here: limit drops the
    // connection as a "send timeout", while the close_timeout given to connect() ends it as a
    // "close handshake timeout".
    auto f = [cr](auto& s) { return s.async_close(cr, kAwait); };
    co_return co_await with_stream(self, limit, f);
}

void WebSocket::abort() noexcept {
    if (impl_) impl_->abort();
}

}  // namespace mrm::net
