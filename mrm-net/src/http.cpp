/*
 * Sends one HTTP/1.1 request and collects the answer in memory. http_request checks the URL, opens
 * a stream and runs a single exchange, all under one Attempt, so time spent connecting comes off
 * the same deadline. exchange picks the plain or the TLS stream and passes it to the exchange_on
 * template, which does the work. The result also tells whether the connection may be used again or
 * had gone stale; http_request ignores both, since it asks for close.
 */
#include "mrm/net/http.hpp"

#include <boost/beast/http.hpp>

#include "exchange.hpp"

namespace mrm::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

NetError exchange_error(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return timeout(Phase::Exchange);
    if (ec == http::error::body_limit)
        return fail(NetErrorKind::TooLarge, Phase::Exchange, "response body too large");
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
        ec == ssl::error::stream_truncated)
        return fail(NetErrorKind::Eof, Phase::Exchange, "connection closed (" + ec.message() + ")");
    // Beast's HTTP errors share one category, so this test has to come after body_limit,
    // end_of_stream and partial_message, which it would otherwise report as Protocol.
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return fail(NetErrorKind::Protocol, Phase::Exchange, "http: " + ec.message());
    return fail(NetErrorKind::Io, Phase::Exchange, ec.message());
}

template <class S>
rt::Task<Exchanged> exchange_on(S& s, const Url& url, HttpRequest& req, const HttpOptions& opts, Attempt& at,
                                bool keep_alive) {
    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(url.target);
    r.version(11);
    r.set(http::field::host, url.host_header());
    if (!keep_alive) r.set(http::field::connection, "close");
    // Set after Host and Connection, so a caller's field of the same name replaces the default.
    for (const auto& f : req.headers.fields()) r.set(f.name, f.value);
    // Wipes the sensitive values. From here req has lost its headers, and soon its body, so a
    // second send needs a copy made before the call.
    req.headers.clear();
    // An empty POST or PUT also goes through prepare_payload, which gives it Content-Length: 0.
    const bool with_body =
        !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (with_body) {
        r.body() = std::move(req.body);
        r.prepare_payload();
    }
    // One limit spans the write and the whole response: with 12 s left of the attempt and an
    // exchange limit of 30 s, the timer is set to 12 s.
    const PhaseLimit limit(beast::get_lowest_layer(s), at.limit(at.timeouts().exchange));
    auto failed = [&](const boost::system::error_code& ec, bool before_answer) {
        Exchanged e;
        e.response = std::unexpected(limit.ran_out(ec) ? timeout(Phase::Exchange) : exchange_error(ec));
        // Running out of time is not stale: the server may be working on the request, and sending
        // it again could run it twice.
        e.stale = before_answer && !limit.ran_out(ec) && closed_while_idle(ec);
        return e;
    };
    auto [wec, wn] = co_await http::async_write(s, r, kAwait);
    (void)wn;
    if (wec) co_return failed(wec, true);

    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.header_limit(64u << 10);
    p.body_limit(opts.body_max);
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, kAwait);
    (void)hn;
    // partial_message means part of the head had arrived, so the server had begun to answer and
    // the connection was not stale.
    if (hec) co_return failed(hec, hec != http::error::partial_message);
    Exchanged done;
    HttpResponse& out = done.response.emplace();
    out.status = static_cast<std::uint16_t>(p.get().result_int());
    out.reason = std::string(p.get().reason());
    copy_headers(p.get(), out.headers);
    const auto finish = [&](bool whole) {
        beast::get_lowest_layer(s).expires_never();
        // Bytes left in buf follow this response and would be taken for the start of the next one,
        // so they rule out reuse.
        done.reusable = keep_alive && whole && p.is_done() && p.keep_alive() && buf.size() == 0;
        return std::move(done);
    };
    if (!opts.read_body || p.is_done()) {
        if (p.is_done()) out.body = std::move(p.get().body());
        co_return finish(p.is_done());
    }
    const bool error_status = out.status >= 400;
    if (error_status) {
        // An error body is only a diagnostic: keep its head, drop the rest.
        std::string body;
        for (;;) {
            auto [ec, n] = co_await http::async_read_some(s, buf, p, kAwait);
            (void)n;
            body.append(p.get().body());
            p.get().body().clear();
            // With error_body_max at 1000, 900 bytes held and 300 more arriving make 1200, cut to
            // 1000 and marked truncated; a body of exactly 1000 is not. The test precedes the one
            // on ec, so a failure in that same read no longer matters.
            if (body.size() > opts.error_body_max) {
                body.resize(opts.error_body_max);
                out.body_truncated = true;
                break;
            }
            if (ec == http::error::need_buffer) continue;
            if (ec) co_return failed(ec, false);
            if (p.is_done()) break;
        }
        out.body = std::move(body);
        co_return finish(!out.body_truncated);
    }
    auto [bec, bn] = co_await http::async_read(s, buf, p, kAwait);
    (void)bn;
    if (bec) co_return failed(bec, false);
    out.body = std::move(p.get().body());
    co_return finish(true);
}

}  // namespace

namespace detail {

bool closed_while_idle(const boost::system::error_code& ec) noexcept {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
           ec == ssl::error::stream_truncated;
}

rt::Task<Exchanged> exchange(Stream& s, const Url& url, HttpRequest& req, const HttpOptions& opts,
                             Attempt& at, bool keep_alive) {
    if (auto* plain = std::get_if<beast::tcp_stream>(&s))
        co_return co_await exchange_on(*plain, url, req, opts, at, keep_alive);
    co_return co_await exchange_on(std::get<TlsStream>(s), url, req, opts, at, keep_alive);
}

}  // namespace detail

rt::Task<std::expected<HttpResponse, NetError>> http_request(HttpRequest req, HttpOptions opts) {
    auto url = parse_url(req.url);
    if (!url) co_return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, url.error()));
    if (url->websocket())
        co_return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, "not an HTTP URL"));
    Attempt at(opts.timeouts);
    auto stream = co_await open_stream(*url, at, opts.tls);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto done = co_await exchange(*stream, *url, req, opts, at, false);
    co_return std::move(done.response);
}

}  // namespace mrm::net
