#include "mrm/net/testing/loopback.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mrm::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Operations return their error code in a tuple instead of throwing, which is why each await below
// unpacks ec.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

CertPair make_self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    // The mask keeps 31 bits, so the serial number is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Starting an hour in the past keeps a slightly slow clock from finding the certificate not
    // yet valid. It runs out a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Issuer and subject are the same name, and the same key signs below, which makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Must follow every change to the certificate, since the signature covers all of the fields
    // above.
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        // data points into the BIO's own memory, so the text has to be copied out before
        // BIO_free().
        long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return out;
    };
    CertPair out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                     // Without a cipher the key is written unencrypted, so the server can load it
                     // with no password.
                     PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                 })};
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// An absent header and an empty one both give an empty string; header_count() tells them apart.
// The name must be given in lower case, as the map's keys are.
std::string Request::header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? std::string() : it->second;
}

std::size_t Request::header_count(std::string_view lower_name) const {
    std::size_t n = 0;
    // Counts in raw_headers because the map has already joined repeated names into one entry.
    for (const auto& [k, v] : raw_headers) {
        std::string lk = k;
        for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lk == lower_name) ++n;
    }
    return n;
}

bool Request::websocket_upgrade() const {
    std::string u = header("upgrade");
    for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares the whole value: "WebSocket" passes, a list such as "websocket, h2c" does not.
    return u == "websocket";
}

struct Conn::Impl {
    // Declared before the WebSocket wrappers, which only refer to it, so that it is destroyed
    // after them. For the same reason an Impl must not move once a wrapper is set.
    std::variant<beast::tcp_stream, TlsStream> stream;
    // Kept between requests, because a read may take in the first bytes of the next one.
    beast::flat_buffer buf;
    http::request<http::string_body> last;
    std::optional<ws::stream<beast::tcp_stream&>> ws_plain;
    std::optional<ws::stream<TlsStream&>> ws_tls;

    // f is taken by value so that it lives in this frame: a coroutine lambda reaches its captures
    // through the lambda object, which must exist until it finishes.
    template <class F>
    asio::awaitable<bool> on_stream(F f) {
        if (auto* p = std::get_if<beast::tcp_stream>(&stream)) co_return co_await f(*p);
        co_return co_await f(std::get<TlsStream>(stream));
    }
    template <class F>
    asio::awaitable<bool> on_ws(F f) {
        // Neither wrapper is set before accept_websocket(), so frame calls made too early return
        // false.
        if (ws_plain) co_return co_await f(*ws_plain);
        if (ws_tls) co_return co_await f(*ws_tls);
        co_return false;
    }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

asio::awaitable<std::optional<Request>> Conn::read_request() {
    Impl& im = *impl_;
    // Starts from an empty message, so no header or body of the previous request remains.
    // accept_websocket() later reads this same member.
    im.last = {};
    auto f = [&im](auto& s) -> asio::awaitable<bool> {
        auto [ec, n] = co_await http::async_read(s, im.buf, im.last, kAwait);
        (void)n;
        co_return !ec;
    };
    if (!co_await im.on_stream(f)) co_return std::nullopt;
    Request r;
    r.method = std::string(im.last.method_string());
    r.target = std::string(im.last.target());
    for (const auto& field : im.last) {
        std::string k(field.name_string());
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.raw_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // "X-A: 1" followed by "x-a: 2" becomes the single entry "x-a" with "1, 2", while
        // raw_headers keeps both with their spelling. emplace() leaves an existing entry alone, so
        // the second value is appended by hand.
        auto [it, fresh] = r.headers.emplace(k, std::string(field.value()));
        if (!fresh) it->second += ", " + std::string(field.value());
    }
    r.body = im.last.body();
    co_return r;
}

asio::awaitable<bool> Conn::respond(const Response& resp) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), 11};
    // set() replaces a header of the same name, so of repeated names in resp the last one wins.
    for (const auto& [k, v] : resp.headers) res.set(k, v);
    res.body() = resp.body;
    // Derives the Content-Length from the body and so must come after it is set.
    res.prepare_payload();
    auto f = [&res](auto& s) -> asio::awaitable<bool> {
        auto [ec, n] = co_await http::async_write(s, res, kAwait);
        (void)n;
        co_return !ec;
    };
    co_return co_await impl_->on_stream(f);
}

// The request argument is ignored: the answer is built from im.last, so the upgrade must be the
// request most recently read by read_request().
asio::awaitable<bool> Conn::accept_websocket(const Request&,
                                             std::vector<std::pair<std::string, std::string>> headers) {
    Impl& im = *impl_;
    // The headers are captured by value, as the stream stores the decorator.
    auto deco = [headers](ws::response_type& res) {
        for (const auto& [k, v] : headers) res.set(k, v);
    };
    if (auto* p = std::get_if<beast::tcp_stream>(&im.stream)) {
        im.ws_plain.emplace(*p);
        im.ws_plain->set_option(ws::stream_base::decorator(deco));
        auto [ec] = co_await im.ws_plain->async_accept(im.last, kAwait);
        co_return !ec;
    }
    im.ws_tls.emplace(std::get<TlsStream>(im.stream));
    im.ws_tls->set_option(ws::stream_base::decorator(deco));
    auto [ec] = co_await im.ws_tls->async_accept(im.last, kAwait);
    co_return !ec;
}

// Returns a whole message, even if the peer split it into several frames. A close frame, an error
// or a connection not yet upgraded gives an empty result.
asio::awaitable<std::optional<Frame>> Conn::read_frame() {
    Frame fr;
    auto f = [&fr](auto& w) -> asio::awaitable<bool> {
        beast::flat_buffer b;
        auto [ec, n] = co_await w.async_read(b, kAwait);
        (void)n;
        if (ec) co_return false;
        fr.binary = w.got_binary();
        fr.data = beast::buffers_to_string(b.data());
        co_return true;
    };
    if (!co_await impl_->on_ws(f)) co_return std::nullopt;
    co_return fr;
}

// The view is not copied; its bytes must live until the call has been awaited. The same holds for
// send_binary() and write_raw().
asio::awaitable<bool> Conn::send_text(std::string_view text) {
    auto f = [text](auto& w) -> asio::awaitable<bool> {
        w.text(true);
        auto [ec, n] = co_await w.async_write(asio::buffer(text.data(), text.size()), kAwait);
        (void)n;
        co_return !ec;
    };
    co_return co_await impl_->on_ws(f);
}

asio::awaitable<bool> Conn::send_binary(std::string_view bytes) {
    auto f = [bytes](auto& w) -> asio::awaitable<bool> {
        w.binary(true);
        auto [ec, n] = co_await w.async_write(asio::buffer(bytes.data(), bytes.size()), kAwait);
        (void)n;
        co_return !ec;
    };
    co_return co_await impl_->on_ws(f);
}

asio::awaitable<bool> Conn::send_close(std::optional<std::uint16_t> code, std::string_view reason) {
    ws::close_reason cr;
    if (code) {
        cr.code = *code;
        // The reason is cut to what a close frame can hold, and it is ignored when there is no
        // code.
        cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
    }
    auto f = [cr](auto& w) -> asio::awaitable<bool> {
        // Also waits for the peer's own close frame, so a silent peer keeps the handler suspended
        // here.
        auto [ec] = co_await w.async_close(cr, kAwait);
        co_return !ec;
    };
    co_return co_await impl_->on_ws(f);
}

asio::awaitable<bool> Conn::write_raw(std::string_view bytes) {
    // Goes to the stream under the WebSocket wrapper, so it works before and after the upgrade,
    // and a test can send malformed frames this way.
    auto f = [bytes](auto& s) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kAwait);
        (void)n;
        co_return !ec;
    };
    co_return co_await impl_->on_stream(f);
}

asio::awaitable<void> Conn::idle(unsigned ms) {
    // No read is started here, so data from the peer piles up until the socket buffers are full
    // and its sends stall.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(kAwait);
}

void Conn::drop() {
    boost::system::error_code ec;
    // Closes the socket below TLS and WebSocket, so the peer sees neither a TLS shutdown nor a
    // close frame.
    std::visit([&](auto& s) { beast::get_lowest_layer(s).socket().close(ec); }, impl_->stream);
}

// Destroyed bottom-up: the acceptor, then the io_context with every suspended connection (whose
// frames may still refer to the handler and the TLS context), then those.
struct LoopbackServer::Impl {
    Handler handler;
    std::optional<ssl::context> tls;
    // Atomic because the io thread counts while the test's thread reads.
    std::atomic<std::size_t> accepted{0};
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
};

namespace {

asio::awaitable<void> serve(LoopbackServer::Impl* impl, tcp::socket sock) {
    auto conn_impl =
        std::make_unique<Conn::Impl>(Conn::Impl{beast::tcp_stream(std::move(sock)), {}, {}, {}, {}});
    if (impl->tls) {
        // The TCP stream is moved into a local first: emplacing the TLS stream destroys the
        // variant's old content, which therefore cannot serve as the source directly.
        TlsStream s(std::move(std::get<beast::tcp_stream>(conn_impl->stream)), *impl->tls);
        // A client that connects and then says nothing is given up after ten seconds. The limit is
        // lifted afterwards, so a handler may take as long as it needs.
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
        auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kAwait);
        if (ec) co_return;
        beast::get_lowest_layer(s).expires_never();
        conn_impl->stream.emplace<TlsStream>(std::move(s));
    }
    Conn conn(std::move(conn_impl));
    // conn is destroyed when the handler returns, which closes the connection; a handler must stay
    // in its coroutine for as long as the client should be served.
    co_await impl->handler(conn);
}

asio::awaitable<void> accept_loop(LoopbackServer::Impl* impl) {
    for (;;) {
        auto [ec, sock] = co_await impl->acceptor.async_accept(kAwait);
        if (ec) co_return;
        // Counted before the TLS handshake, so clients that fail it are included although the
        // handler does not run for them.
        ++impl->accepted;
        // Detached, so the loop accepts the next client at once. An exception from a handler is
        // discarded and ends only its own connection.
        asio::co_spawn(impl->io, serve(impl, std::move(sock)), asio::detached);
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (opts.tls) {
        tls_ = true;
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(opts.tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(opts.tls->key_pem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free one; the number is known only after bind(), when port_ is
    // read.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Accepted sockets inherit this size from the listening one, so it has to be set before
    // listen().
    if (opts.receive_buffer > 0)
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(opts.receive_buffer));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
    // Started last, when all that the coroutines use is in place. The socket already listens, so a
    // client may connect as soon as the constructor returns.
    thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackServer::~LoopbackServer() {
    // run() returns without waiting for handlers. Only after the join are the suspended coroutines
    // destroyed, along with the io_context, so none of them can be running at that point.
    impl_->io.stop();
    thread_.join();
}

std::string LoopbackServer::base(bool ws) const {
    const char* scheme = ws ? (tls_ ? "wss" : "ws") : (tls_ ? "https" : "http");
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

// May lag behind a client: the system completes a connection before accept_loop() gets to count
// it.
std::size_t LoopbackServer::accepted() const {
    return impl_->accepted.load();
}

}  // namespace mrm::net::testing
