/*
 * Opens an HTTP response whose body the caller reads in pieces instead of holding it whole.
 * http_open connects and calls open_on, where send_and_read_head writes the request and reads the
 * head; read_some then serves parsed bytes through ready_piece or reads more through read_piece.
 * Impl holds the stream, buffer and parser that these steps share. Once the body has ended,
 * ended_here passes a kept connection to give_back, after which the stream here must not be used.
 */
#include "mrm/net/http_stream.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/beast/http.hpp>

#include "exchange.hpp"

namespace mrm::net {

namespace http = boost::beast::http;
using namespace detail;

// Lives behind a unique_ptr, so moving an HttpBodyStream leaves the connection and parser where
// they are.
struct HttpBodyStream::Impl {
    Stream stream;
    beast::flat_buffer buf{2 * kMaxPiece + (64u << 10)};
    http::response_parser<http::string_body> parser;
    HttpResponse head;
    bool ended = false;
    GiveBack give_back;  // empty: the connection closes with the stream
    bool given = false;

    explicit Impl(Stream s) : stream(std::move(s)) {}

    // At the body's end a kept connection goes back to its pool, unless something follows it.
    void ended_here() {
        ended = true;
        // Bytes left in buf belong to something after this response, so the connection cannot be
        // kept. ready_piece comes here on every read past the end, and given makes the hand-over
        // happen once.
        if (given || !give_back || !parser.is_done() || !parser.keep_alive() || buf.size() != 0) return;
        given = true;
        std::visit([](auto& s) { beast::get_lowest_layer(s).expires_never(); }, stream);
        give_back(std::move(stream));
    }
};

namespace {

NetError stream_error(const boost::system::error_code& ec, Phase phase) {
    if (ec == beast::error::timeout) return timeout(phase);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
        ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return fail(NetErrorKind::Eof, phase, "connection closed (" + ec.message() + ")");
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        return fail(NetErrorKind::Protocol, phase, "http: " + ec.message());
    return fail(NetErrorKind::Io, phase, ec.message());
}

// The error, and whether it says a kept connection had been closed before any answer.
struct HeadFailure {
    NetError error;
    bool stale = false;
};

template <class S>
rt::Task<std::optional<HeadFailure>> send_and_read_head(S& s, HttpBodyStream::Impl& im, const Url& url,
                                                        HttpRequest& req, Attempt& at) {
    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(url.target);
    r.version(11);
    r.set(http::field::host, url.host_header());
    if (!im.give_back) r.set(http::field::connection, "close");
    for (const auto& f : req.headers.fields()) r.set(f.name, f.value);
    req.headers.clear();
    const bool with_body =
        !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (with_body) {
        r.body() = std::move(req.body);
        r.prepare_payload();
    }
    const PhaseLimit limit(beast::get_lowest_layer(s), at.limit(at.timeouts().exchange));
    auto failed = [&](const boost::system::error_code& ec, bool before_answer) {
        if (limit.ran_out(ec)) return HeadFailure{timeout(Phase::Exchange), false};
        return HeadFailure{stream_error(ec, Phase::Exchange), before_answer && closed_while_idle(ec)};
    };
    auto [wec, wn] = co_await http::async_write(s, r, kAwait);
    (void)wn;
    if (wec) co_return failed(wec, true);
    im.parser.header_limit(64u << 10);
    // The body is handed out in pieces and may run on without end, so the parser's default limit
    // is taken off.
    im.parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, im.buf, im.parser, kAwait);
    (void)hn;
    if (hec) co_return failed(hec, hec != http::error::partial_message);
    // The exchange limit ends with the head. From here the attempt's deadline no longer counts,
    // and each body read sets its own idle limit.
    beast::get_lowest_layer(s).expires_never();
    im.head.status = static_cast<std::uint16_t>(im.parser.get().result_int());
    im.head.reason = std::string(im.parser.get().reason());
    copy_headers(im.parser.get(), im.head.headers);
    im.ended = im.parser.is_done();
    co_return std::nullopt;
}

// What can be answered without reading: a piece already parsed, or the end of the body.
std::optional<std::string> ready_piece(HttpBodyStream::Impl& im) {
    auto& body = im.parser.get().body();
    if (!body.empty()) {
        std::string out;
        // A body of two and a half kMaxPiece leaves in three calls: one full piece, another, then
        // the half by swap, which empties the parser's body without a copy.
        if (body.size() <= HttpBodyStream::kMaxPiece) {
            out.swap(body);
        } else {
            out.assign(body, 0, HttpBodyStream::kMaxPiece);
            body.erase(0, HttpBodyStream::kMaxPiece);
        }
        return out;
    }
    // Reached only when no parsed bytes are left, so the end, an empty string, comes after the
    // last piece, and the connection is given back then. nullopt tells the caller to read.
    if (im.ended || im.parser.is_done()) {
        im.ended_here();
        return std::string();
    }
    return std::nullopt;
}

template <class S>
rt::Task<std::expected<std::string, NetError>> read_piece(S& s, HttpBodyStream::Impl& im, Duration idle) {
    for (;;) {
        if (auto piece = ready_piece(im)) co_return std::move(*piece);
        // Set anew on each turn, so idle bounds one wait for bytes and not the whole body.
        const PhaseLimit limit(beast::get_lowest_layer(s), idle);
        auto [ec, n] = co_await http::async_read_some(s, im.buf, im.parser, kAwait);
        (void)n;
        beast::get_lowest_layer(s).expires_never();
        if (ec == http::error::need_buffer) continue;
        // The server's close can be what ends the body. With the parser done it is no error: the
        // next turn returns what is left, then the end.
        if (ec == http::error::end_of_stream && im.parser.is_done()) {
            im.ended = true;
            continue;
        }
        if (limit.ran_out(ec)) co_return std::unexpected(timeout(Phase::Stream));
        if (ec) co_return std::unexpected(stream_error(ec, Phase::Stream));
    }
}

}  // namespace

HttpBodyStream::HttpBodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpBodyStream::~HttpBodyStream() = default;
HttpBodyStream::HttpBodyStream(HttpBodyStream&&) noexcept = default;
HttpBodyStream& HttpBodyStream::operator=(HttpBodyStream&&) noexcept = default;

const HttpResponse& HttpBodyStream::head() const noexcept {
    return impl_->head;
}

// An empty string means the body has ended, and later calls return it again. idle counts only when
// nothing parsed is ready.
rt::Task<std::expected<std::string, NetError>> HttpBodyStream::read_some(Duration idle) {
    // A connection given back to its pool is no longer ours: what is left was parsed already.
    if (auto piece = ready_piece(*impl_); piece || impl_->given) co_return std::move(piece).value_or("");
    if (auto* plain = std::get_if<beast::tcp_stream>(&impl_->stream))
        co_return co_await read_piece(*plain, *impl_, idle);
    co_return co_await read_piece(std::get<TlsStream>(impl_->stream), *impl_, idle);
}

namespace detail {

rt::Task<Opened> open_on(Stream s, const Url& url, HttpRequest& req, Attempt& at, GiveBack give_back) {
    auto im = std::make_unique<HttpBodyStream::Impl>(std::move(s));
    im->give_back = std::move(give_back);
    std::optional<HeadFailure> err;
    if (auto* plain = std::get_if<beast::tcp_stream>(&im->stream))
        err = co_await send_and_read_head(*plain, *im, url, req, at);
    else
        err = co_await send_and_read_head(std::get<TlsStream>(im->stream), *im, url, req, at);
    // On failure im is destroyed together with the connection, and give_back is not called.
    if (err) co_return Opened{std::unexpected(std::move(err->error)), err->stale};
    // A response without a body gives its connection back before the caller sees the stream.
    if (im->ended) im->ended_here();
    co_return Opened{HttpBodyStream(std::move(im)), false};
}

}  // namespace detail

rt::Task<std::expected<HttpBodyStream, NetError>> http_open(HttpRequest req, HttpOptions opts) {
    auto url = parse_url(req.url);
    if (!url) co_return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, url.error()));
    if (url->websocket())
        co_return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, "not an HTTP URL"));
    Attempt at(opts.timeouts);
    auto stream = co_await open_stream(*url, at, opts.tls);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // The empty give_back makes the request carry "Connection: close", and the connection ends
    // with the returned stream.
    auto opened = co_await open_on(std::move(*stream), *url, req, at, {});
    co_return std::move(opened.stream);
}

}  // namespace mrm::net
