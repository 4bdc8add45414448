// The HTTP and WebSocket clients against loopback servers: verified TLS, refusals, limits and
// peers that misbehave. Limits are a few hundred milliseconds so nothing waits long.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mrm/net/http.hpp"
#include "mrm/net/testing/loopback.hpp"
#include "mrm/net/websocket.hpp"
#include "run.hpp"
#include "scrub_stream.hpp"

namespace net = mrm::net;
namespace nt = mrm::net::testing;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using net::test::run;

namespace {

// The static is built on the first call and shared after that, so the certificate a server
// presents and the authority a test injects are the same one. A fresh pair per call would make the
// injected authority useless.
const nt::CertPair& cert() {
    static const nt::CertPair c = nt::make_self_signed();
    return c;
}

// Answers every request with `resp`, upgrades WebSocket requests and echoes their frames.
nt::Handler echo_server(nt::Response resp = {200, {}, "hello"}) {
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame, so
    // the handler has to outlive each conversation it started.
    return [resp](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        if (!req->websocket_upgrade()) {
            co_await c.respond(resp);
            co_return;
        }
        std::vector<std::pair<std::string, std::string>> headers{{"dg-request-id", "rid-1"}};
        if (!co_await c.accept_websocket(*req, std::move(headers))) co_return;
        // Each frame goes back as the kind it came in. The loop ends when no frame can be read or
        // a send fails, so a client that leaves also ends the handler.
        for (;;) {
            auto f = co_await c.read_frame();
            if (!f) co_return;
            bool sent = false;
            if (f->binary)
                sent = co_await c.send_binary(f->data);
            else
                sent = co_await c.send_text(f->data);
            if (!sent) co_return;
        }
    };
}

// `tls` is kept as a bare pointer, so the context must outlive the attempt; null means no injected
// authority. Tests that need shorter limits overwrite `timeouts` afterwards.
net::WsOptions quick(const net::TlsContext* tls = nullptr) {
    net::WsOptions o;
    o.timeouts = net::Timeouts::all(2s);
    o.tls = tls;
    return o;
}

}  // namespace

// Server and certificate stay the same until the last step; what changes is the context the client
// passes. Both clients must fail without it and succeed with it, so a refusal cannot be put down
// to a server that does not work.
TEST(Tls, SelfSignedServerIsRefusedUnlessItsAuthorityIsInjected) {
    nt::LoopbackServer server(echo_server(), {.tls = cert()});

    auto refused = run(net::WebSocket::connect(server.base(true) + "/x", quick()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::NetErrorKind::Tls);
    // The text is OpenSSL's own, and asking for it tells a failed verification from other failures
    // of kind Tls.
    EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos)
        << refused.error().message;

    net::HttpRequest get;
    get.url = server.base() + "/v1/projects";
    auto http_refused = run(net::http_request(get, {}));
    ASSERT_FALSE(http_refused);
    EXPECT_EQ(http_refused.error().kind, net::NetErrorKind::Tls);

    auto ctx = net::TlsContext::make();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->add_authority(cert().cert_pem));
    auto ok = run(net::WebSocket::connect(server.base(true) + "/x", quick(&*ctx)));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->handshake.status, 101);
    // The server sends this name in lower case, so finding it here shows that the lookup ignores
    // case.
    EXPECT_EQ(ok->handshake.headers.find("DG-Request-Id"), "rid-1");

    net::HttpOptions ho;
    ho.tls = &*ctx;
    auto http_ok = run(net::http_request(get, ho));
    ASSERT_TRUE(http_ok) << http_ok.error().message;
    EXPECT_EQ(http_ok->body, "hello");

    // The host name is checked too: the certificate names localhost and 127.0.0.1, not 127.0.0.2.
    auto wrong_host =
        run(net::WebSocket::connect("wss://127.0.0.2:" + std::to_string(server.port()) + "/", quick(&*ctx)));
    ASSERT_FALSE(wrong_host);
    EXPECT_NE(wrong_host.error().kind, net::NetErrorKind::Refused);
}

TEST(WebSocket, SendsHeadersOnceAndEchoesBothKinds) {
    // The handler fills these before it accepts the upgrade, so they are set once the client's
    // connect has succeeded. The test reads them after `run` returns.
    std::string auth, agent;
    std::size_t auth_count = 0;
    nt::LoopbackServer server([&](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        auth = req->header("authorization");
        agent = req->header("user-agent");
        // `header` gives a single string, so a header written twice would not show there; the
        // count catches it.
        auth_count = req->header_count("authorization");
        if (!co_await c.accept_websocket(*req)) co_return;
        for (;;) {
            auto f = co_await c.read_frame();
            if (!f) co_return;
            bool sent = false;
            if (f->binary)
                sent = co_await c.send_binary(f->data);
            else
                sent = co_await c.send_text(f->data);
            if (!sent) co_return;
        }
    });
    auto body = [&]() -> mrm::rt::Task<void> {
        auto o = quick();
        o.headers.set("Authorization", "Token abc", true).set("User-Agent", "murmel/0.1.0");
        std::string url = server.base(true) + "/v2/listen?a=1";
        auto c = co_await net::WebSocket::connect(std::move(url), std::move(o));
        // This body is a coroutine, where the plain return inside gtest's ASSERT macros does not
        // compile. EXPECT records the failure and co_return leaves before the failed result is
        // used.
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto& ws = c->socket;
        EXPECT_TRUE(co_await ws.send_text("{\"type\":\"KeepAlive\"}", 1s));
        auto m = co_await ws.read();
        EXPECT_TRUE(m && !m->binary && m->data == "{\"type\":\"KeepAlive\"}");
        const std::byte pcm[4] = {std::byte{1}, std::byte{0}, std::byte{0xff}, std::byte{0x7f}};
        EXPECT_TRUE(co_await ws.send_binary(pcm, 1s));
        m = co_await ws.read();
        // The length is given because the second byte is zero: built from the bare literal, the
        // string would stop after \x01 and hold one byte instead of four.
        EXPECT_TRUE(m && m->binary && m->data == std::string("\x01\x00\xff\x7f", 4));
        EXPECT_TRUE(co_await ws.ping(1s));
    };
    run(body());
    EXPECT_EQ(auth, "Token abc");
    EXPECT_EQ(auth_count, 1u);
    EXPECT_EQ(agent, "murmel/0.1.0");
}

TEST(WebSocket, TheUpgradeCredentialIsZeroedOnceWritten) {
    std::vector<std::string> seen;
    nt::LoopbackServer server([&](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        seen.push_back(req->header("authorization"));
        if (!co_await c.accept_websocket(*req)) co_return;
        while (co_await c.read_frame()) {
        }
    });
    // The counter runs on across connections, so each round compares it with the value taken just
    // before and not with zero.
    auto& zeroed = net::detail::secret_spans_zeroed();
    // The second round is the control: the same header without the sensitive mark must leave the
    // counter alone. In the first it rises by exactly one, since User-Agent is not marked.
    for (bool sensitive : {true, false}) {
        const auto before = zeroed.load();
        auto body = [&]() -> mrm::rt::Task<void> {
            auto o = quick();
            o.headers.set("Authorization", "Token abc", sensitive).set("User-Agent", "murmel/0.1.0");
            auto c = co_await net::WebSocket::connect(server.base(true) + "/v2/listen", std::move(o));
            EXPECT_TRUE(c);
            if (!c) co_return;
            EXPECT_TRUE(co_await c->socket.send_text("{}", 1s));  // the socket still works
        };
        run(body());
        EXPECT_EQ(zeroed.load() - before, sensitive ? 1u : 0u);
    }
    // Zeroing too early would put blanked bytes on the wire, so the server must have received the
    // full credential in both rounds.
    EXPECT_EQ(seen, (std::vector<std::string>{"Token abc", "Token abc"}));
}

TEST(WebSocket, RefusedUpgradeKeepsStatusHeadersAndBody) {
    nt::LoopbackServer server([](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        const nt::Response refusal{
            401,
            {{"dg-error", "INVALID_AUTH"}, {"dg-request-id", "r-9"}, {"content-type", "application/json"}},
            R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})"};
        co_await c.respond(refusal);
    });
    auto r = run(net::WebSocket::connect(server.base(true) + "/v2/listen", quick()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::NetErrorKind::Refused);
    ASSERT_TRUE(r.error().response);
    EXPECT_EQ(r.error().response->status, 401);
    EXPECT_EQ(r.error().response->headers.find("dg-error"), "INVALID_AUTH");
    EXPECT_EQ(r.error().response->body, R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})");
}

TEST(WebSocket, EveryPhaseIsBounded) {
    // A server that accepts TCP and never answers the upgrade.
    nt::LoopbackServer silent([](nt::Conn& c) -> awaitable<void> {
        co_await c.read_request();
        // Ten seconds is far beyond the client's 150 ms limits, so the server does not end the
        // wait first.
        co_await c.idle(10'000);
    });
    auto o = quick();
    // Resolving and connecting to a loopback address take next to no time, so the limit expected
    // to run out is the one on the wait for the upgrade's answer.
    o.timeouts = net::Timeouts::all(150ms);
    auto r = run(net::WebSocket::connect(silent.base(true) + "/", o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::NetErrorKind::Timeout);
    EXPECT_EQ(r.error().phase, net::Phase::Exchange);

    // The whole attempt is bounded even when each phase alone would allow more.
    o.timeouts = net::Timeouts{.resolve = 5s, .connect = 5s, .tls = 5s, .exchange = 5s, .total = 150ms};
    r = run(net::WebSocket::connect(silent.base(true) + "/", o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::NetErrorKind::Timeout);

    // A TLS server that never finishes its handshake (the plain server speaks no TLS).
    r = run(net::WebSocket::connect("wss://127.0.0.1:" + std::to_string(silent.port()) + "/", o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::NetErrorKind::Timeout);
    EXPECT_EQ(r.error().phase, net::Phase::Tls);
}

// The handlers of one attempt may run on any of several threads (a runtime without a strand):
// a limit that runs out must still read as that limit, never as the cancelled operation it left.
TEST(WebSocket, ARunOutLimitIsATimeoutOnAnyNumberOfThreads) {
    nt::LoopbackServer silent([](nt::Conn& c) -> awaitable<void> {
        co_await c.read_request();
        co_await c.idle(10'000);
    });
    // Attempts finish in any order, so each result carries its URL, from which the expected phase
    // is worked out.
    struct Outcome {
        std::string what;
        std::expected<void, net::NetError> r;
    };
    // Guards `outcomes` while the four threads append to it. The checks at the end need no lock,
    // because the threads have been joined by then.
    std::mutex mu;
    std::vector<Outcome> outcomes;
    // The 4 is a concurrency hint and starts no threads; those are made below.
    boost::asio::io_context io(4);
    auto note = [&](std::string what, std::expected<void, net::NetError> r) {
        std::lock_guard lock(mu);
        outcomes.push_back({std::move(what), std::move(r)});
    };
    const std::string ws = silent.base(true) + "/";
    const std::string wss = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const std::string http = silent.base(false) + "/";
    // Each round starts three attempts (ws, wss and http), so 24 rounds must give 72 outcomes.
    constexpr int kEach = 24;
    // Only the phases that wait on the silent peer are short.
    const net::Timeouts limits{.resolve = 10s, .connect = 10s, .tls = 60ms, .exchange = 60ms, .total = 20s};
    for (int i = 0; i < kEach; ++i) {
        for (const auto& url : {ws, wss}) {
            // `url` is copied into the lambda because the loop variable is gone before the
            // coroutine runs. The locals captured by reference outlive the coroutines, since the
            // threads are joined before the test ends.
            boost::asio::co_spawn(
                io,
                [&, url]() -> awaitable<void> {
                    auto o = quick();
                    o.timeouts = limits;
                    auto r = co_await net::WebSocket::connect(url, std::move(o));
                    note(url, r ? std::expected<void, net::NetError>() : std::unexpected(r.error()));
                },
                boost::asio::detached);
        }
        boost::asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                net::HttpRequest req{.method = "GET", .url = http, .headers = {}, .body = {}};
                auto r = co_await net::http_request(std::move(req), {.timeouts = limits});
                note(http, r ? std::expected<void, net::NetError>() : std::unexpected(r.error()));
            },
            boost::asio::detached);
    }
    std::vector<std::thread> threads;
    // The threads start after the work is spawned, since `io.run` returns as soon as nothing is
    // left to do.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    // An exception that escapes a detached coroutine is dropped silently; it would show up here as
    // a missing outcome.
    ASSERT_EQ(outcomes.size(), 3u * kEach);
    for (const auto& o : outcomes) {
        ASSERT_FALSE(o.r) << o.what;
        EXPECT_EQ(o.r.error().kind, net::NetErrorKind::Timeout) << o.what << ": " << o.r.error().message;
        // The silent server leaves wss waiting in its handshake, while ws and http have sent their
        // request and wait for the answer.
        EXPECT_EQ(o.r.error().phase, o.what == wss ? net::Phase::Tls : net::Phase::Exchange) << o.what;
    }
}

TEST(WebSocket, ConnectErrorsAreClassified) {
    struct Case {
        std::string url;
        net::NetErrorKind kind;
    } cases[] = {
        {"wss://", net::NetErrorKind::BadUrl},
        {"https://127.0.0.1/x", net::NetErrorKind::BadUrl},  // not a WebSocket URL
        {"ws://127.0.0.1:1/", net::NetErrorKind::Connect},
        {"ws://no-such-host.invalid/", net::NetErrorKind::Resolve},
    };
    // The first URL has no host and the second has the wrong scheme. Port 1 counts on nothing
    // listening there, and `.invalid` is a reserved top-level domain, so no case needs an outside
    // host.
    for (const auto& c : cases) {
        auto r = run(net::WebSocket::connect(c.url, quick()));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message;
    }
}

namespace {
// Upgrades, then runs `after` on the open socket.
nt::Handler upgrade_then(std::function<awaitable<void>(nt::Conn&)> after) {
    return [after](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        // A failed upgrade ends the handler here, so `after` can rely on an open WebSocket.
        if (!req || !co_await c.accept_websocket(*req)) co_return;
        co_await after(c);
    };
}

// Reads until something fails and returns that first error, discarding the messages before it. A
// failed connect is returned the same way. Reading goes on as long as valid messages arrive, so
// the peer has to stop or break a rule. The default limit is 16 MiB.
net::NetError read_failure(nt::LoopbackServer& server, std::size_t read_max = 16u << 20) {
    auto body = [&]() -> mrm::rt::Task<net::NetError> {
        auto o = quick();
        o.read_message_max = read_max;
        o.close_timeout = 200ms;
        std::string url = server.base(true) + "/";
        auto c = co_await net::WebSocket::connect(std::move(url), std::move(o));
        if (!c) co_return c.error();
        for (;;) {
            auto m = co_await c->socket.read();
            if (!m) co_return m.error();
        }
    };
    return run(body());
}
}  // namespace

TEST(WebSocket, PeerFailuresEndTheReadWithTheirKind) {
    struct Case {
        const char* name;
        std::function<awaitable<void>(nt::Conn&)> server;
        net::NetErrorKind kind;
    } cases[] = {
        {"close 1011", [](nt::Conn& c) -> awaitable<void> { co_await c.send_close(1011, "NET-0001"); },
         net::NetErrorKind::Closed},
        {"closes mid-frame",
         [](nt::Conn& c) -> awaitable<void> {
             // 0x82 is a final binary frame, 0x7e (126) says that a 16-bit length follows, and
             // 0x1000 is 4096. The explicit 6 keeps the zero byte from ending the string.
             const std::string partial("\x82\x7e\x10\x00\x01\x02", 6);  // 4096 bytes announced, 2 sent
             co_await c.write_raw(partial);
             c.drop();
         },
         net::NetErrorKind::Eof},
        {"reserved opcode",
         [](nt::Conn& c) -> awaitable<void> {
             // 0x83 is a final frame with opcode 3, which the WebSocket standard reserves, and
             // 0x00 is an empty payload.
             const std::string reserved("\x83\x00", 2);
             co_await c.write_raw(reserved);
             co_await c.idle(300);  // the client fails the connection; the stream ends with the peer
         },
         net::NetErrorKind::Eof},
        {"drops",
         [](nt::Conn& c) -> awaitable<void> {
             c.drop();
             // This co_return is what makes the lambda a coroutine; without it the body would have
             // to return an awaitable itself.
             co_return;
         },
         net::NetErrorKind::Eof},
    };
    for (auto& c : cases) {
        nt::LoopbackServer server(upgrade_then(c.server));
        auto e = read_failure(server);
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
        if (c.kind == net::NetErrorKind::Closed) {
            EXPECT_EQ(e.close_code, 1011);
            EXPECT_EQ(e.close_reason, "NET-0001");
        }
    }
    // The message is well formed, 4096 bytes against a limit of 1024, and the server then stays
    // connected, so the failure must come from the client's limit and not from the peer leaving.
    nt::LoopbackServer big(upgrade_then([](nt::Conn& c) -> awaitable<void> {
        const std::string big(4096, 'x');
        co_await c.send_binary(big);
        co_await c.idle(2000);
    }));
    EXPECT_EQ(read_failure(big, 1024).kind, net::NetErrorKind::TooLarge);
}

TEST(WebSocket, ASendToAPeerThatStopsReadingFailsWithinItsLimit) {
    // The peer never reads after the upgrade, and its small receive buffer leaves most of the data
    // on the sending side.
    nt::LoopbackServer server(upgrade_then([](nt::Conn& c) -> awaitable<void> { co_await c.idle(10'000); }),
                              {.tls = std::nullopt, .receive_buffer = 4096});
    auto body = [&]() -> mrm::rt::Task<void> {
        std::string url = server.base(true) + "/";
        auto opts = quick();
        auto c = co_await net::WebSocket::connect(std::move(url), std::move(opts));
        EXPECT_TRUE(c);
        if (!c) co_return;
        const std::vector<std::byte> chunk(256u << 10);
        std::optional<net::NetError> failed;
        for (int i = 0; i < 400 && !failed; ++i) {  // at most 100 MiB before the kernel buffers fill
            // Early sends succeed because the kernel's buffers take the data. The 100 ms applies
            // to each send, so the loop ends at the first one that is stuck for that long.
            auto r = co_await c->socket.send_binary(chunk, 100ms);
            if (!r) failed = r.error();
        }
        EXPECT_TRUE(failed);
        if (!failed) co_return;
        EXPECT_EQ(failed->kind, net::NetErrorKind::Timeout);
        EXPECT_EQ(failed->message, "send timeout");
        // A send cut off midway may leave part of a frame on the wire, and whatever followed would
        // be taken for the rest of it.
        auto after = co_await c->socket.read();  // the connection was dropped
        EXPECT_FALSE(after);
    };
    run(body());
}

TEST(Http, RequestsResponsesAndCaps) {
    // Each request overwrites these, so the POST's values are compared before the next request is
    // made.
    std::string seen_method, seen_body, seen_type;
    nt::LoopbackServer server([&](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        seen_method = req->method;
        seen_body = req->body;
        seen_type = req->header("content-type");
        nt::Response resp{200, {{"dg-char-count", "5"}}, "audio"};
        // The target includes the query and is compared whole, so the POST to /v1/speak matches
        // none of these and gets the default answer.
        if (req->target == "/redirect")
            resp = {302, {{"location", "/elsewhere"}}, ""};
        else if (req->target == "/error")
            resp = {500, {}, std::string(100u << 10, 'e')};
        else if (req->target == "/big")
            resp = {200, {}, std::string(4096, 'b')};
        co_await c.respond(resp);
    });
    net::HttpRequest post;
    post.method = "POST";
    post.url = server.base() + "/v1/speak?model=aura-2-luna-en";
    post.headers.set("Content-Type", "application/json");
    post.body = R"({"text":"hi"})";
    auto r = run(net::http_request(post, {}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "audio");
    EXPECT_EQ(r->headers.find("DG-CHAR-COUNT"), "5");
    EXPECT_EQ(seen_method, "POST");
    EXPECT_EQ(seen_body, R"({"text":"hi"})");
    EXPECT_EQ(seen_type, "application/json");

    net::HttpRequest get;
    get.url = server.base() + "/redirect";
    r = run(net::http_request(get, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);  // not followed

    get.url = server.base() + "/error";
    r = run(net::http_request(get, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The server sends 100 KiB and 64 KiB is kept. An over-long error body is cut and flagged so
    // that the status survives, whereas /big below, a 200 with 4096 bytes against a limit of 1024,
    // fails the request.
    EXPECT_EQ(r->body.size(), 64u << 10);
    EXPECT_TRUE(r->body_truncated);
    // A 500 is still a completed exchange, so `r` holds a response; turning its status into an
    // error is a separate step for the caller.
    auto status_error = net::error_for_status(*r);
    ASSERT_TRUE(status_error);
    EXPECT_EQ(status_error->kind, net::NetErrorKind::Status);

    get.url = server.base() + "/big";
    net::HttpOptions small;
    small.body_max = 1024;
    r = run(net::http_request(get, small));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::NetErrorKind::TooLarge);

    net::HttpOptions head_only;
    // The URL is still /big, so the empty body below comes from not reading it and not from an
    // empty answer.
    head_only.read_body = false;
    r = run(net::http_request(get, head_only));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
}
