/*
 * Serves the pages and their WebSocket on a loopback port. ShellServer::start binds the port,
 * fixes the host, origin and window tokens, and only then spawns accept_loop, which admits each
 * connection by its peer's account and runs serve for it on a strand of its own. serve answers
 * HTTP requests until one upgrades at /ipc, where a PageConnection takes over; page calls go
 * through dispatch to the shell or the application. Slots, admission, the connection list and the
 * stopped flag are shared between strands and guarded by mu.
 */
#include "server_impl.hpp"

#include "peer.hpp"

#include <mrm/log/logging.hpp>
#include <mrm/net/uninherited.hpp>
#include <mrm/shell/identity.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace mrm::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
// Awaited operations return their error as the first tuple element instead of throwing, so a
// dropped connection is an ordinary branch.
constexpr auto kServerAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// getrandom may fill less than asked or be interrupted by a signal, so the loop goes on until all
// n bytes are there.
void random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            log::panic("getrandom failed");
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::string style_nonce() {
    unsigned char raw[18];
    random_bytes(raw, sizeof raw);
    // 18 bytes are a multiple of three, so they encode to 24 characters with no "=" padding. The
    // extra byte is for the terminating NUL that EVP_EncodeBlock writes; the resize drops it.
    std::string b64(24 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), raw, sizeof raw);
    b64.resize(static_cast<std::size_t>(n));
    return b64;
}

// The search resumes after the inserted text, so a replacement containing `what` is not replaced
// again. `what` must not be empty, as an empty text is found at every position.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// tolower is undefined for negative values, hence the casts to unsigned char.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A quality value is "0" with at most three zero decimals, or anything above it; a malformed one
// counts as not acceptable.
bool quality_above_zero(std::string_view q) {
    // The longest valid form has five characters, such as "0.001".
    if (q.empty() || q.size() > 5) return false;
    // "1", "1." and "1.000" pass; "1.5" and "10" do not.
    if (q.front() == '1')
        return q.find_first_not_of("0", q.size() > 1 ? 2 : 1) == std::string_view::npos &&
               (q.size() == 1 || q[1] == '.');
    if (q.front() != '0') return false;
    if (q.size() == 1) return false;
    if (q[1] != '.') return false;
    // "0.5" is above zero; "0." and "0.000" are not.
    std::string_view digits = q.substr(2);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return digits.find_first_not_of('0') != std::string_view::npos;
}

// Whether the Accept-Encoding list takes "br": named with a quality above zero, or left to "*"
// with one.
bool accepts_brotli(std::string_view accept) {
    // Kept apart so that a named "br" wins over "*" in either order: "br;q=0, *" refuses it, while
    // "gzip, *" accepts it.
    std::optional<bool> br, any;
    while (!accept.empty()) {
        auto end = accept.find(',');
        std::string_view item = accept.substr(0, end);
        accept = end == std::string_view::npos ? std::string_view{} : accept.substr(end + 1);
        auto semi = item.find(';');
        std::string_view coding = trimmed(item.substr(0, semi));
        // A coding without a q parameter has full quality.
        bool ok = true;
        for (std::string_view params = semi == std::string_view::npos ? std::string_view{}
                                                                      : item.substr(semi + 1);
             !params.empty();) {
            auto next = params.find(';');
            std::string_view param = trimmed(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                ok = quality_above_zero(trimmed(param.substr(2)));
        }
        if (iequal(coding, "br"))
            br = ok;
        else if (coding == "*")
            any = ok;
    }
    // An empty or missing header leaves both unset and gives false, so the file is sent decoded.
    return br ? *br : any.value_or(false);
}

// A page as served: its style nonce is fresh for each answer, and its policy names that nonce.
struct ServedPage {
    std::string body;
    std::string policy;
};

std::expected<ServedPage, std::string> serve_page(Asset const& asset, AssetSet const& assets,
                                                  std::string_view host,
                                                  PolicyCarrier carrier = PolicyCarrier::header) {
    // Decoded even for a client that takes Brotli, since the nonce has to be written into the
    // plain text.
    auto body = asset.decoded();
    if (!body) return std::unexpected(body.error());
    // One nonce goes into both the body and the policy; were they to differ, the browser would
    // refuse the page's styles.
    std::string nonce = style_nonce();
    return ServedPage{replace_all(std::move(*body), kStyleNoncePlaceholder, nonce),
                      page_policy(fmt::format("ws://{}/ipc", host), assets.script_digests(), nonce, carrier)};
}

// For values between double quotes, so the single quotes in a policy can stay. Going character by
// character keeps the "&" of an inserted entity from being escaped again.
std::string attribute_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

using Response = http::response<http::string_body>;

Response plain(http::status status, unsigned version, bool keep_alive, std::string_view text) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
    res.body() = std::string(text);
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    return res;
}

}  // namespace

// 32 random bytes become 64 lowercase hex digits, high half first: 0xA7 is written as "a7".
std::string random_token() {
    unsigned char raw[32];
    random_bytes(raw, sizeof raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kHex[raw[i] >> 4];
        out[2 * i + 1] = kHex[raw[i] & 15];
    }
    return out;
}

// Two empty texts do not match, so an absent token cannot pass for an empty one. For equal lengths
// CRYPTO_memcmp takes the same time wherever the bytes differ.
bool same_secret(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty variable counts as unset, the same rule configured_port follows.
bool port_from_environment() {
    char const* v = std::getenv(std::string(kPortEnv).c_str());
    return v != nullptr && *v != '\0';
}

std::expected<std::uint16_t, std::string> configured_port() {
    char const* v = std::getenv(std::string(kPortEnv).c_str());
    if (v == nullptr || *v == '\0') return kDefaultPort;
    std::string_view s = v;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole value must be a number: "80x", "0" and "70000" are refused rather than replaced by
    // the default.
    if (ec != std::errc{} || end != s.data() + s.size() || value == 0 || value > 65535)
        return std::unexpected(
            fmt::format("{} must be a port number from 1 to 65535, not \"{}\"", kPortEnv, s));
    return static_cast<std::uint16_t>(value);
}

// The acceptor and admission are built from the members ex and config, since the parameters have
// been moved from by then. Those two members must therefore be declared before them.
ServerImpl::ServerImpl(rt::Executor e, ServerConfig c, AssetSet a, CommandAuthority auth, InvokeHandler ap,
                       ShellCommandHandler sh)
    : ex(std::move(e)),
      config(std::move(c)),
      assets(std::move(a)),
      authority(std::move(auth)),
      app(std::move(ap)),
      shell(std::move(sh)),
      acceptor(asio::make_strand(ex)),
      admission(Admission::Limits{.per_peer = config.limits.max_unauthenticated_per_peer,
                                  .unauthenticated = config.limits.max_unauthenticated,
                                  .authenticated = config.limits.max_connections}) {}

// Returns an empty string when no window has this token.
std::string ServerImpl::label_for(std::string_view token) const {
    std::string found;
    // Every token is compared, so the time does not tell which one came close.
    for (auto const& [label, t] : tokens)
        if (same_secret(token, t)) found = label;
    return found;
}

void ServerImpl::add(std::shared_ptr<PageConnection> const& c) {
    std::lock_guard lock(mu);
    // The list holds weak pointers, so entries of connections that are gone are swept out here, or
    // it would grow with each reconnect.
    std::erase_if(conns, [](auto const& w) { return w.expired(); });
    conns.push_back(c);
}

// The command table is asked before any handler sees the call. Names starting with "plugin:" then
// go to the shell handler and the rest to the application, whose false result means it does not
// know the command.
void ServerImpl::dispatch(Call& call) {
    auto grant = authority.check(call.cmd, call.window);
    if (!grant) {
        shell_log().debug("call refused by the command table", log::kv("window", call.window),
                          log::kv("cmd", call.cmd));
        call.reply.refuse(grant.error());
        return;
    }
    shell_log().trace("page call", log::kv("window", call.window), log::kv("cmd", call.cmd));
    if (call.cmd.starts_with("plugin:")) {
        if (shell)
            shell(call);
        else
            call.reply.refuse(fmt::format("command {} not found", call.cmd));
        return;
    }
    if (!app || !app(call)) call.reply.refuse(fmt::format("command {} not found", call.cmd));
}

// Dropping the slot takes the connection out of reach of eviction, as accept_loop looks for its
// victims in slots.
bool ServerImpl::authenticate(Admission::Id id) {
    std::lock_guard lock(mu);
    slots.erase(id);
    return admission.authenticate(id);
}

// Also runs for connections that authenticated; their slot is gone by then and the erase does
// nothing.
void ServerImpl::release(Admission::Id id) {
    std::lock_guard lock(mu);
    slots.erase(id);
    admission.release(id);
}

rt::Task<void> ServerImpl::accept_loop() {
    // Keeps the object alive while the coroutine is suspended, even after the ShellServer is
    // destroyed.
    auto self = shared_from_this();
    // An account whose owner cannot be found shares one count with every other such connection.
    constexpr Admission::Peer kUnknownPeer = 0xFFFFFFFFu;
    for (;;) {
        // The new socket gets its own strand, so the work of one connection does not overlap while
        // separate connections can run in parallel.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kServerAwait);
        if (ec) {
            // stop() closes the acceptor, which ends the wait with operation_aborted. Other errors
            // are logged and the loop goes on accepting.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            shell_log().warn("accept failed", log::kv("error", ec.message()));
            continue;
        }
        if (net::keep_uninherited(socket.native_handle())) continue;
        beast::error_code le, re;
        auto ours = socket.local_endpoint(le);
        auto theirs = socket.remote_endpoint(re);
        if (le || re) continue;  // gone already
        // Done before mu is taken, because the lookup may wait for the kernel or read through
        // /proc.
        Admission::Peer peer = peer::owner_of_peer(ours, theirs).value_or(kUnknownPeer);
        auto slot = std::make_shared<Slot>(Slot{socket.get_executor(), {}, false});
        Admission::Admitted admitted;
        std::shared_ptr<Slot> victim;
        {
            // The stopped check, the admission and both changes to slots share one lock, so stop()
            // cannot fall between them and a victim leaves the map as soon as it is chosen.
            std::lock_guard lock(mu);
            if (stopped) break;
            admitted = admission.admit(peer);
            if (admitted.evict)
                if (auto it = slots.find(*admitted.evict); it != slots.end()) {
                    victim = std::move(it->second);
                    slots.erase(it);
                }
            slots.emplace(admitted.id, slot);
        }
        if (victim) {
            shell_log().debug("unauthenticated connection pushed out", log::kv("peer", peer));
            // on_evict is set and cleared on the victim's strand, so it must be called there too.
            // The flag covers a victim whose serve has not started and has no on_evict yet.
            asio::post(victim->strand, [victim] {
                victim->evicted = true;
                if (victim->on_evict) victim->on_evict();
            });
        }
        // Small messages go out at once rather than waiting for the page's acknowledgement.
        beast::error_code nd;
        // A failure is ignored, as the connection works without the option, only with more delay.
        socket.set_option(tcp::no_delay(true), nd);
        rt::spawn(socket.get_executor(), serve(std::move(socket), admitted.id, std::move(slot)));
    }
}

rt::Task<void> ServerImpl::serve(tcp::socket socket, Admission::Id id, std::shared_ptr<Slot> slot) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    // Declared after the stream, so it goes first: no eviction reaches a stream that is gone.
    struct Release {
        ServerImpl* s;
        Admission::Id id;
        Slot* slot;
        ~Release() {
            // on_evict may refer to this coroutine's local stream, and an eviction already posted
            // can still run after the coroutine has ended.
            slot->on_evict = nullptr;
            s->release(id);
        }
    } release_slot{this, id, slot.get()};
    // The eviction may have been posted to this strand before serve first ran.
    if (slot->evicted) co_return;
    // Closing the socket makes the pending read or write fail, and serve then returns through its
    // error check.
    slot->on_evict = [&stream] {
        beast::error_code ignored;
        stream.socket().close(ignored);
    };
    // Lives outside the loop because a read can take in the start of the next request, which the
    // next parser must find here.
    beast::flat_buffer buf;
    for (;;) {
        // A parser handles one message, so each request gets a new one. A header over 16 KiB or a
        // body over 64 KiB fails the read and ends the connection.
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        // Restarted for each request; the deadline covers both reading it and writing its answer.
        stream.expires_after(config.limits.http_timeout);
        auto [ec, n] = co_await http::async_read(stream, buf, parser, kServerAwait);
        (void)n;
        if (ec) co_return;
        auto& req = parser.get();
        unsigned version = req.version();
        bool keep = req.keep_alive();

        // Host and Origin must name us exactly: no other name may reach the pages or the socket.
        if (req[http::field::host] != host) {
            auto res = plain(http::status::forbidden, version, false, "wrong host\n");
            co_await http::async_write(stream, res, kServerAwait);
            co_return;
        }
        // Browsers send no Origin with a plain page load, so its absence is accepted here; the
        // /ipc branch below demands it.
        auto origin_it = req.find(http::field::origin);
        bool has_origin = origin_it != req.end();
        if (has_origin && origin_it->value() != origin) {
            auto res = plain(http::status::forbidden, version, false, "wrong origin\n");
            co_await http::async_write(stream, res, kServerAwait);
            co_return;
        }

        std::string_view target = req.target();
        // The query is cut off before the lookup: "/index.html?x=1" asks for "/index.html".
        std::string_view path = target.substr(0, target.find_first_of("?#"));

        if (path == "/ipc") {
            if (!ws::is_upgrade(req) || !has_origin) {
                auto res = plain(http::status::forbidden, version, false, "not a page connection\n");
                co_await http::async_write(stream, res, kServerAwait);
                co_return;
            }
            // The WebSocket stream has its own timeouts, and the deadline of the TCP stream must
            // be off before they take over.
            stream.expires_never();
            // on_evict still refers to the emptied stream, but nothing suspends before it is
            // replaced below, so no eviction can run on this strand in between.
            PageConnection::Ws w(std::move(stream));
            w.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
            w.set_option(ws::stream_base::decorator(
                [](ws::response_type& res) { res.set(http::field::server, std::string(kProductName)); }));
            // Until the upgrade is done an eviction closes the socket under it.
            slot->on_evict = [&w] {
                beast::error_code ignored;
                beast::get_lowest_layer(w).socket().close(ignored);
            };
            auto [aec] = co_await w.async_accept(req, kServerAwait);
            // The flag catches an eviction that ran during the handshake even if the accept itself
            // reported success.
            if (aec || slot->evicted) co_return;
            auto conn = std::make_shared<PageConnection>(self, std::move(w), id);
            // w has been moved from, so the callback must stop referring to it. The weak pointer
            // keeps the slot from prolonging the connection's life.
            slot->on_evict = [weak = std::weak_ptr<PageConnection>(conn)] {
                if (auto c = weak.lock()) c->close("pushed out by newer connections of its peer");
            };
            {
                // stop() closes the connections it finds in the list. One whose handshake ends
                // after that would be missed, so it leaves here by itself.
                std::lock_guard lock(mu);
                if (stopped) co_return;
            }
            // Returns when the page connection ends; until then this coroutine holds the
            // admission, which Release gives back.
            co_await conn->run();
            co_return;
        }

        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = plain(http::status::method_not_allowed, version, keep, "method not allowed\n");
            res.set(http::field::allow, "GET, HEAD");
            co_await http::async_write(stream, res, kServerAwait);
            if (!keep) co_return;
            continue;
        }
        // The bare origin opens the main page.
        if (path == "/") path = "/index.html";
        auto asset = assets.find(path);
        Response res{http::status::ok, version};
        if (!asset) {
            res = plain(http::status::not_found, version, keep, "not found\n");
        } else {
            res.set(http::field::content_type, std::string(asset->type));
            res.set("X-Content-Type-Options", "nosniff");
            res.set("Referrer-Policy", "no-referrer");
            res.set("Cross-Origin-Resource-Policy", "same-origin");
            res.set(http::field::server, std::string(kProductName));
            bool page = path.ends_with(".html");
            if (page) {
                // host is the address bound at start, so the policy allows connections to exactly
                // this server's socket.
                auto served = serve_page(*asset, assets, host);
                if (!served) {
                    shell_log().error("cannot serve a page", log::kv("error", served.error()));
                    res = plain(http::status::internal_server_error, version, keep, "damaged page\n");
                } else {
                    res.body() = std::move(served->body);
                    res.set("Content-Security-Policy", served->policy);
                    // Each answer has its own nonce, so a stored copy must not be used again.
                    res.set(http::field::cache_control, "no-store");
                }
            } else if (asset->brotli && accepts_brotli(req[http::field::accept_encoding])) {
                // The stored bytes are Brotli already and go out as they are; Vary keeps a cache
                // from giving them to a client that did not accept "br".
                res.body() = std::string(asset->bytes);
                res.set(http::field::content_encoding, "br");
                res.set(http::field::vary, "Accept-Encoding");
                res.set(http::field::cache_control, "no-cache");
            } else {
                auto body = asset->decoded();
                if (!body) {
                    shell_log().error("cannot serve a file", log::kv("error", body.error()));
                    res = plain(http::status::internal_server_error, version, keep, "damaged file\n");
                } else {
                    res.body() = std::move(*body);
                    // The browser may keep the file but has to ask again before using it.
                    res.set(http::field::cache_control, "no-cache");
                }
            }
            res.keep_alive(keep);
            res.prepare_payload();
            if (req.method() == http::verb::head) {
                // HEAD must announce the length GET would have: for a 1200-byte file the body is
                // emptied but Content-Length stays 1200, so the size is taken before the clear.
                auto size = res.body().size();
                res.body().clear();
                res.content_length(size);
            }
        }
        auto [wec, wn] = co_await http::async_write(stream, res, kServerAwait);
        (void)wn;
        // The connection ends after a failed write or when the client did not ask to keep it open.
        if (wec || !keep) co_return;
    }
}

// ---- ShellServer

ShellServer::ShellServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Lets the public class name its implementation without ServerImpl appearing in its declaration.
struct ShellServer::Impl : ServerImpl {
    using ServerImpl::ServerImpl;
};

std::expected<std::unique_ptr<ShellServer>, std::string> ShellServer::start(
    rt::Executor ex, ServerConfig config, AssetSet assets, CommandAuthority authority, InvokeHandler app,
    ShellCommandHandler shell) {
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(config), std::move(assets),
                                       std::move(authority), std::move(app), std::move(shell));
    std::uint16_t want = impl->config.port;
    // May run twice, so it closes a socket left from the first attempt and opens a new one. Each
    // step runs only if the one before it succeeded, so the first error is the one returned.
    auto bind = [&](std::uint16_t port) {
        beast::error_code ec;
        tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
        if (impl->acceptor.is_open()) impl->acceptor.close(ec);
        ec = net::open_uninherited(impl->acceptor, ep.protocol());
        // Lets the port be bound again soon after a restart, while old connections on it are still
        // in TIME_WAIT.
        if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(ep, ec);
        return ec;
    };
    beast::error_code ec = bind(want);
    // The holder is looked up only for this error, to name who has the port. Other bind errors go
    // straight to the general message below.
    if (ec == asio::error::address_in_use) {
        auto holder = peer::listener_on(want);
        std::string who = holder ? peer::describe(*holder) : std::string("another program");
        if (!impl->config.free_port_when_taken)
            return std::unexpected(fmt::format(
                "port {} on 127.0.0.1 is in use by {}; set {} to choose another port", want, who, kPortEnv));
        // Port 0 lets the kernel pick a free one; the real number is then read from the acceptor.
        ec = bind(0);
        if (!ec)
            impl->moved = fmt::format(
                "port {} on 127.0.0.1 is held by {}; the pages are served on port {} for "
                "this run",
                want, who, impl->acceptor.local_endpoint().port());
    }
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", want, ec.message()));
    if (impl->moved) shell_log().warn(*impl->moved);
    // The port, host, origin and tokens must be set before accept_loop is spawned, since serve
    // compares requests with them and reads them without a lock.
    impl->port = impl->acceptor.local_endpoint().port();
    impl->host = fmt::format("127.0.0.1:{}", impl->port);
    impl->origin = "http://" + impl->host;
    // Tokens are drawn anew at each start, so one from an earlier run no longer matches.
    for (auto const& label : impl->config.windows) impl->tokens.emplace_back(label, random_token());
    rt::spawn(impl->acceptor.get_executor(), impl->accept_loop());
    return std::unique_ptr<ShellServer>(new ShellServer(std::static_pointer_cast<Impl>(impl)));
}

ShellServer::~ShellServer() {
    // stop() does not wait for the coroutines. They hold the implementation by shared pointer and
    // can finish after this object is gone.
    stop();
}

std::uint16_t ShellServer::port() const {
    return impl_->port;
}
std::optional<std::string> const& ShellServer::port_moved() const {
    return impl_->moved;
}
std::string const& ShellServer::origin() const {
    return impl_->origin;
}
std::string ShellServer::ipc_url() const {
    return fmt::format("ws://{}/ipc", impl_->host);
}

// An unknown label gives a reference to a static empty string, which same_secret does not accept
// as a token.
std::string const& ShellServer::token(std::string_view label) const {
    static std::string const none;
    for (auto const& [l, t] : impl_->tokens)
        if (l == label) return t;
    return none;
}

// JSON encoding turns both values into valid script literals. The property can be neither
// reassigned nor redefined and its object is frozen, so later page scripts cannot swap the origin
// or token.
std::string ShellServer::init_script(std::string_view label) const {
    return fmt::format(
        "Object.defineProperty(window, \"__MURMEL_SHELL__\", {{value: Object.freeze({{origin: {}, token: "
        "{}}}), "
        "writable: false, configurable: false}});",
        json::to_json(impl_->origin), json::to_json(token(label)));
}

std::expected<std::string, std::string> ShellServer::page_document(std::string_view path) const {
    if (!path.ends_with(".html")) return std::unexpected(fmt::format("{} is not a page", path));
    auto asset = impl_->assets.find(path);
    if (!asset) return std::unexpected(fmt::format("no page {}", path));
    // The policy travels in the document itself here, as there is no response header, and the meta
    // form leaves out frame-ancestors.
    auto served = serve_page(*asset, impl_->assets, impl_->host, PolicyCarrier::meta);
    if (!served) return std::unexpected(served.error());
    // First in <head>: the policy holds for everything the document asks for (the load gives the
    // document as UTF-8, so the charset's <meta> may come after it).
    auto head = served->body.find("<head>");
    // Only a plain "<head>" is found; one with attributes gives this error rather than a page
    // without its policy.
    if (head == std::string::npos) return std::unexpected(fmt::format("the page {} has no <head>", path));
    // 6 is the length of "<head>": found at offset 6 in "<html><head>", it puts the tags at offset
    // 12.
    served->body.insert(head + 6, fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">"
                                              "<meta name=\"referrer\" content=\"no-referrer\">",
                                              attribute_text(served->policy)));
    // Without the move the body would be copied, because it is a member and not a local variable.
    return std::move(served->body);
}

void ShellServer::drop_window(std::string_view label) {
    // Strong references are gathered under the lock and closed after it is released, so close()
    // runs without mu held and on objects that still exist.
    std::vector<std::shared_ptr<PageConnection>> hit;
    {
        std::lock_guard lock(impl_->mu);
        for (auto const& w : impl_->conns)
            if (auto c = w.lock(); c && c->label() == label) hit.push_back(std::move(c));
    }
    for (auto const& c : hit) c->close("the window fell behind; its page reconnects for a fresh snapshot");
}

// Connections that are closed but not yet destroyed are still in the list, hence the is_open
// check.
std::size_t ShellServer::connections(std::string_view label) const {
    std::lock_guard lock(impl_->mu);
    std::size_t n = 0;
    for (auto const& w : impl_->conns)
        if (auto c = w.lock(); c && c->is_open() && c->label() == label) ++n;
    return n;
}

// A second call returns at once, so an explicit stop followed by the destructor is fine.
void ShellServer::stop() {
    std::vector<std::shared_ptr<PageConnection>> all;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return;
        // Set under mu together with the copying of the list, so accept_loop admits nothing more
        // once the list is taken.
        impl_->stopped = true;
        for (auto const& w : impl_->conns)
            if (auto c = w.lock()) all.push_back(std::move(c));
    }
    // The acceptor is used on its own strand, so it is closed there. The captured pointer keeps it
    // alive until the handler has run.
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    for (auto const& c : all) c->close("the shell stops");
}

}  // namespace mrm::shell
