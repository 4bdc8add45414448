// Endpoints, the Authorization value, the socket connect against the fake service (accepted,
// refused, hanging, failing mid-stream, over TLS), the region probe and the back-off.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mrm/voice/speech/endpoint.hpp"
#include "mrm/voice/testing/fake_speech_service.hpp"

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
using dg::FailureKind;
using mrm::net::SecretString;
using namespace std::chrono_literals;

namespace {

// The result goes into the caller's optional by emplace, so T needs no default constructor. The
// optional is held by reference and must outlive the coroutine; run() sees to that by keeping it
// on its stack until io.run() has returned.
template <class T>
mrm::rt::Task<void> store_into(mrm::rt::Task<T> t, std::optional<T>& out) {
    out.emplace(co_await std::move(t));
}
// Turns a coroutine into a blocking call for the test body. An unfinished task counts as
// outstanding work, so io.run() comes back only once the task has filled the optional, which is
// why the result can then be taken without a check. Other work left on the context would keep
// run() waiting too.
template <class T>
T run(mrm::rt::Task<T> t) {
    // One context for the whole program: sockets a test keeps must not outlive theirs.
    static boost::asio::io_context io;
    // When io.run() runs out of work the context is left stopped, and a further run() would return
    // at once with the new task untouched. restart() clears that state; before the first run it
    // changes nothing.
    io.restart();
    std::optional<T> out;
    boost::asio::co_spawn(io, store_into(std::move(t), out), boost::asio::detached);
    io.run();
    return std::move(*out);
}

// A route that differs from the default only in its steps, so it accepts the connection and sends
// the default request id. With an empty list the service does nothing scripted after the
// handshake.
ft::Route accept_with(std::vector<ft::Step> steps) {
    ft::Route r;
    r.steps = std::move(steps);
    return r;
}

// The key the fake service takes as valid; the connect tests get a 401 from it by using another
// one.
const SecretString kKey{"test-key"};

}  // namespace

TEST(Endpoint, ValidateHost) {
    struct Case {
        const char* in;
        const char* ws;  // null: refused
        const char* message;
    } cases[] = {
        {"  API.Deepgram.COM/// ", "wss://api.deepgram.com", nullptr},
        {"deepgram.com", "wss://deepgram.com", nullptr},
        {"a.b.eu.deepgram.com", "wss://a.b.eu.deepgram.com", nullptr},
        {"\xE2\x80\x83"
         "api.deepgram.com\t",
         "wss://api.deepgram.com", nullptr},
        {" https://API.deepgram.com/", nullptr, "not a Deepgram host: https://api.deepgram.com"},
        {"xdeepgram.com", nullptr, "not a Deepgram host: xdeepgram.com"},
        {"api.deepgram.com.evil.net", nullptr, "not a Deepgram host: api.deepgram.com.evil.net"},
        {"api.deepgram.com:443", nullptr, "not a Deepgram host: api.deepgram.com:443"},
        {"", nullptr, "not a Deepgram host: "},
    };
    for (const auto& c : cases) {
        auto r = dg::validate_host(c.in);
        if (c.ws) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(r->ws_base, c.ws);
            EXPECT_EQ(r->http_base, "https://" + std::string(c.ws).substr(6));
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), dg::DgError::plain(FailureKind::BadRequest, c.message));
        }
    }
    // The built-in region hosts have to pass the same check as a host typed by the user.
    for (const auto& row : dg::kRegionHosts) EXPECT_TRUE(dg::validate_host(row.host)) << row.host;
}

// The resolved region counts only while the setting is Auto: Auto with Eu gives the eu host, but
// Eu with a resolved Au stays on eu. Auto with nothing resolved, or with Auto itself as the
// result, falls back to the host without a region, which is also the one for Us.
TEST(Endpoint, RegionsAndLoopback) {
    using R = dg::DeepgramRegion;
    struct Case {
        R setting;
        std::optional<R> resolved;
        const char* ws;
    } cases[] = {
        {R::Auto, std::nullopt, "wss://api.deepgram.com"},
        {R::Auto, R::Auto, "wss://api.deepgram.com"},
        {R::Auto, R::Us, "wss://api.deepgram.com"},
        {R::Auto, R::Eu, "wss://api.eu.deepgram.com"},
        {R::Eu, std::nullopt, "wss://api.eu.deepgram.com"},
        {R::Eu, R::Au, "wss://api.eu.deepgram.com"},
        {R::In, R::Us, "wss://api.in.deepgram.com"},
        {R::Au, std::nullopt, "wss://api.au.deepgram.com"},
    };
    for (const auto& c : cases) {
        dg::Settings s;
        s.deepgram.region = c.setting;
        auto e = dg::DeepgramEndpoint::for_region(s, SecretString("k"), c.resolved);
        EXPECT_EQ(e.ws_base(), c.ws);
        EXPECT_EQ(e.http_base(), "https://" + std::string(c.ws).substr(6));
        EXPECT_EQ(e.api_key().expose(), "k");
    }
    auto lo = dg::DeepgramEndpoint::for_loopback("ws://127.0.0.5:9", SecretString("k"));
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->ws_base(), "ws://127.0.0.5:9");
    EXPECT_EQ(lo->http_base(), "http://127.0.0.5:9");
    auto v6 = dg::DeepgramEndpoint::for_loopback("wss://[::1]:9", SecretString("k"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->http_base(), "https://[::1]:9");
    // In order: an address outside loopback, a name instead of a literal address, a scheme that is
    // not a socket one, a path after the port, and a public host.
    for (const char* bad : {"ws://10.0.0.1:9", "ws://localhost:9", "https://127.0.0.1:9",
                            "ws://127.0.0.1:9/v2", "ws://api.deepgram.com"})
        EXPECT_FALSE(dg::DeepgramEndpoint::for_loopback(bad, SecretString("k"))) << bad;
}

// A tab and bytes above 0x7F may stand in a header value and pass through unchanged. Other control
// characters and DEL are refused, since a CR or LF inside the key would end the Authorization line
// early and turn the rest into a header of its own.
TEST(Endpoint, TokenHeader) {
    EXPECT_EQ(dg::token_header(SecretString("abc"))->expose(), "Token abc");
    EXPECT_EQ(dg::token_header(SecretString("k\tey\xC3\xA9"))->expose(), "Token k\tey\xC3\xA9");
    for (const char* bad : {"a\nb", "a\rb", "a\x7f", "\x01"}) {
        auto r = dg::token_header(SecretString(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), dg::DgError::plain(FailureKind::Auth, "API key contains invalid characters"));
    }
}

// The routes are used up in order, one per connection, so the loop meets each id form once. A
// header that is missing or holds a byte outside ASCII gives "-", while one that is present but
// empty stays empty; the two cases must not be merged.
TEST(ConnectWs, AcceptedSocketCarriesTheRequestId) {
    ft::Route no_id = accept_with({});
    no_id.request_id.reset();
    ft::Route empty_id = accept_with({});
    empty_id.request_id = "";
    ft::Route odd_id = accept_with({});
    odd_id.request_id = "r\xC3\xA9";
    ft::Script s;
    s.listen = {accept_with({}), no_id, empty_id, odd_id};
    ft::FakeSpeechService fake(s);
    const std::string url = fake.ws_base() + "/v2/listen?model=flux-general-en";
    for (const char* want : {"fake-request-id", "-", "", "-"}) {
        auto c = run(dg::connect_ws(url, kKey, 2s));
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->request_id, want);
    }
    auto seen = fake.received();
    ASSERT_EQ(seen.size(), 4u);
    // The count is checked as well as the value, because a second Authorization header would not
    // show in a lookup by name.
    EXPECT_EQ(seen[0].request.header_count("authorization"), 1u);
    EXPECT_EQ(seen[0].request.header("authorization"), "Token test-key");
    EXPECT_EQ(seen[0].request.header("user-agent"), "murmel/0.1.0");
    EXPECT_EQ(seen[0].request.target, "/v2/listen?model=flux-general-en");
}

// A refused upgrade keeps what the HTTP answer said (status, code, request id), whereas a failure
// without an answer is a plain error with a kind and a message only.
TEST(ConnectWs, FailuresBecomeTheirKinds) {
    ft::Route payment;
    payment.mode = ft::Mode::Refuse;
    payment.status = 402;
    payment.dg_error = "INSUFFICIENT_CREDITS";
    payment.request_id = "r-402";
    payment.body = R"({"err_code":"INSUFFICIENT_CREDITS","err_msg":"No credit."})";
    ft::Route hang;
    hang.mode = ft::Mode::Hang;
    ft::Script s;
    s.listen = {payment};
    s.speak_v2 = {hang};
    ft::FakeSpeechService fake(s);

    auto r = run(dg::connect_ws(fake.ws_base() + "/v2/listen", kKey, 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Payment);
    EXPECT_EQ(r.error().status, 402);
    EXPECT_EQ(r.error().request_id, "r-402");
    EXPECT_EQ(r.error().message, "HTTP 402: INSUFFICIENT_CREDITS (dg-request-id r-402)");

    // A wrong key: the service's 401 with its dg-error header and JSON body.
    r = run(dg::connect_ws(fake.ws_base() + "/v2/listen", SecretString("wrong"), 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Auth);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().dg_error, "INVALID_AUTH");
    // The key is the word "wrong" here, so finding it in the message would mean that the error
    // text gives the key away.
    EXPECT_EQ(r.error().message.find("wrong"), std::string::npos);

    // The service takes the connection but does not answer the upgrade, so only the 150 ms limit
    // ends the attempt. The comparison is with a plain error, which also shows that no status or
    // request id is made up.
    r = run(dg::connect_ws(fake.ws_base() + "/v2/speak", kKey, 150ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dg::DgError::plain(FailureKind::Network, "connect timeout (150 ms)"));

    // Taken after the connections above, so that the comparison further down covers just the two
    // attempts that must fail locally: a key that cannot be a header value and a URL without a
    // host.
    const auto before = fake.received().size();
    r = run(dg::connect_ws(fake.ws_base() + "/v2/listen", SecretString("a\nb"), 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Auth);
    r = run(dg::connect_ws("wss:///v2/listen", kKey, 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::BadRequest);
    EXPECT_TRUE(r.error().message.starts_with("bad url: ")) << r.error().message;
    EXPECT_EQ(fake.received().size(), before);  // neither reached the service

    // Nothing normally listens on port 1, so the connect is refused. Only the kind is checked, as
    // the wording comes from the operating system.
    r = run(dg::connect_ws("ws://127.0.0.1:1/v2/listen", kKey, 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Network);
}

namespace {
// Connects, then reads until the socket fails, giving that failure as a DgError.
mrm::rt::Task<dg::DgError> read_until_failure(std::string url) {
    // The URL is a by-value parameter and so lives in the coroutine frame across the awaits. A
    // failed connect is returned through the same type as a failed read, so a caller that needs to
    // tell them apart has to compare the message.
    auto c = co_await dg::connect_ws(url, kKey, 2s);
    if (!c) co_return c.error();
    for (;;) {
        // Messages that arrive intact are dropped. The read has no time limit of its own, so a
        // fault that the socket did not report would leave the test waiting.
        auto m = co_await c->socket.read();
        if (!m) co_return dg::DgError::from_stream_error(m.error());
    }
}
}  // namespace

// Each call of read_until_failure opens a new connection and so meets the next route: a message
// and a close frame, a cut inside a frame, a dropped connection, malformed data. The close code
// and reason must reach the message; for the last two only the kind is fixed.
TEST(ConnectWs, StreamFaultsEndWithNetworkAndNeverHang) {
    ft::Script s;
    s.listen = {accept_with({ft::step::SendJson{{{"type", "Connected"}, {"request_id", "x"}}},
                             ft::step::Close{1011, "NET-0001"}}),
                accept_with({ft::step::MidFrame{}}), accept_with({ft::step::Drop{}}),
                accept_with({ft::step::Malformed{}, ft::step::Stall{300}})};
    ft::FakeSpeechService fake(s);
    const std::string url = fake.ws_base() + "/v2/listen";
    auto e = run(read_until_failure(url));
    EXPECT_EQ(e, dg::DgError::plain(FailureKind::Network, "server closed: code 1011, NET-0001"));
    e = run(read_until_failure(url));
    EXPECT_EQ(e, dg::DgError::plain(FailureKind::Network, "eof"));
    e = run(read_until_failure(url));
    EXPECT_EQ(e.kind, FailureKind::Network);
    e = run(read_until_failure(url));
    EXPECT_EQ(e.kind, FailureKind::Network) << e.message;
}

// The service accepts and then stops reading, so sends succeed only until the socket buffers on
// both sides are full. After that a send cannot finish, and its 100 ms limit has to end it.
TEST(ConnectWs, ABoundedSendToAStalledServiceFails) {
    ft::Script s;
    s.listen = {accept_with({ft::step::Stall{10'000}})};
    ft::FakeSpeechService fake(s);
    // The coroutine reaches fake through the closure's reference, so the closure must live until
    // the coroutine ends. Being a named local, it outlasts the blocking run() call.
    auto body = [&]() -> mrm::rt::Task<std::optional<dg::DgError>> {
        std::string url = fake.ws_base() + "/v2/listen";
        auto c = co_await dg::connect_ws(std::move(url), kKey, 2s);
        if (!c) co_return c.error();
        // 256 KiB a send, 400 times, offers 100 MiB, far more than the socket buffers are expected
        // to hold. Coming out of the loop with nullopt would mean that no send ever blocked, and
        // fails the test.
        const std::vector<std::byte> audio(256u << 10);
        for (int i = 0; i < 400; ++i) {
            auto r = co_await c->socket.send_binary(audio, 100ms);
            if (!r) co_return dg::DgError::from_stream_error(r.error());
        }
        co_return std::nullopt;
    };
    auto e = run(body());
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, dg::DgError::plain(FailureKind::Network, "send timeout"));
}

// The same URL is tried twice, so the added authority is the only difference between refusal and
// success. A certificate that does not verify counts as Network, not as Auth, which is kept for
// the key.
TEST(ConnectWs, TlsServiceNeedsItsAuthority) {
    ft::Script s;
    s.tls = true;
    ft::FakeSpeechService fake(s);
    const std::string url = fake.ws_base() + "/v2/speak?model=flux-kit-en";
    auto refused = run(dg::connect_ws(url, kKey, 2s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::Network);
    EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos)
        << refused.error().message;

    // add_authority runs only if the context was made. The connect gets a pointer to the context,
    // so the context has to stay alive for the whole call.
    auto ctx = mrm::net::TlsContext::make();
    ASSERT_TRUE(ctx && ctx->add_authority(fake.cert_pem()));
    auto ok = run(dg::connect_ws(url, kKey, 2s, {.tls = &*ctx}));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->request_id, "fake-request-id");
}

// A probe measures whether and how fast a region answers, not whether it grants access. The first
// probe meets the hanging route and ends with an error and no time; the second gets answers, so it
// has a time and no error.
TEST(RegionProbe, CountsAnyAnswerAndKeepsTheBest) {
    ft::Route hang;
    hang.mode = ft::Mode::Hang;
    ft::Route ok;
    ft::Script s;
    s.projects = {hang, ok};
    ft::FakeSpeechService fake(s);
    dg::ProbeTarget t{dg::DeepgramRegion::Eu, fake.http_base() + "/v1/projects"};

    auto first = run(dg::probe_region(t, 150ms, 0));  // 0 attempts count as one: the hanging one
    EXPECT_EQ(first.region, dg::DeepgramRegion::Eu);
    EXPECT_FALSE(first.best_ms);
    ASSERT_TRUE(first.error);
    auto again = run(dg::probe_region(t, 2s, 3));  // unauthenticated 401s still count
    EXPECT_TRUE(again.best_ms);
    EXPECT_FALSE(again.error);
    // One attempt from the first probe and three from the second; the one that was left hanging
    // counts, because its request did arrive.
    EXPECT_EQ(fake.received().size(), 4u);
    EXPECT_EQ(fake.received().back().request.header_count("authorization"), 0u);

    auto urls = dg::probe_urls();
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[1].url, "https://api.eu.deepgram.com/v1/projects");
}

// The ranges are 250, 500, 1000, 2000 and 4000 ms, each give or take 20 percent, and then a
// ceiling of 5000: 5000 less 20 percent is 4000, while anything above 5000 is cut back to it. Many
// seeds are tried because a single one could miss a delay outside its range.
TEST(Backoff, DelaysGrowSpreadAndReset) {
    for (std::uint64_t seed = 0; seed < 500; ++seed) {
        // The product wraps as unsigned arithmetic and spreads the small loop values over 64 bits.
        // Seed 0 stays 0, so a zero seed is covered too.
        dg::Backoff b(seed * 0x9E3779B97F4A7C15ull);
        const std::pair<std::uint64_t, std::uint64_t> net_ranges[] = {
            {200, 300}, {400, 600}, {800, 1200}, {1600, 2400}, {3200, 4800}, {4000, 5000}, {4000, 5000}};
        for (auto [lo, hi] : net_ranges) {
            auto d = b.next_delay(FailureKind::Network);
            EXPECT_GE(d, lo);
            EXPECT_LE(d, hi);
        }
        // After the reset the first rate-limited delay is 1000 ms give or take 20 percent, a
        // longer start than the 250 ms of a network failure.
        b.reset();
        auto r = b.next_delay(FailureKind::RateLimited);
        EXPECT_GE(r, 800u);
        EXPECT_LE(r, 1200u);
    }
    // Equal seeds give equal delays, so a sequence can be repeated.
    dg::Backoff a(42), c(42);
    EXPECT_EQ(a.next_delay(FailureKind::Server), c.next_delay(FailureKind::Server));
}

// A service away for minutes, retried every 5 s: logged when it starts, once a minute with the
// attempts not logged, and again at once for another kind; a connection starts the count again.
TEST(RetryLog, OneLineAMinutePerKindWithTheAttemptsBetween) {
    struct Step {
        int at_s;
        FailureKind kind;
        bool logged;
        std::uint32_t skipped;
    };
    // The attempts at 5, 10 and 59 s go unlogged, so the line at 60 s reports 3; a full 60 s is
    // enough. The change of kind at 70 s is logged with 0 although the attempt at 65 s was
    // skipped, and so is the change back at 80 s: a new kind drops the old count.
    const std::vector<Step> steps{
        {0, FailureKind::Server, true, 0},       {5, FailureKind::Server, false, 0},
        {10, FailureKind::Server, false, 0},     {59, FailureKind::Server, false, 0},
        {60, FailureKind::Server, true, 3},      {65, FailureKind::Server, false, 0},
        {70, FailureKind::RateLimited, true, 0}, {75, FailureKind::RateLimited, false, 0},
        {80, FailureKind::Server, true, 0},
    };
    dg::RetryLog log;
    // The times are made up and passed in, so 80 s of retries are played through without sleeping.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    for (const auto& s : steps) {
        std::uint32_t skipped = 0;
        EXPECT_EQ(log.take(s.kind, t0 + std::chrono::seconds(s.at_s), skipped), s.logged) << "at " << s.at_s;
        if (s.logged) {
            EXPECT_EQ(skipped, s.skipped) << "at " << s.at_s;
        }
    }
    // reset() gives the number of attempts since the last reset, logged or not: nine here, then
    // zero, as nothing came in between.
    EXPECT_EQ(log.reset(), steps.size());
    EXPECT_EQ(log.reset(), 0u);
    // Starts at 7 so that the 0 checked below must have been written by take().
    std::uint32_t skipped = 7;
    EXPECT_TRUE(log.take(FailureKind::Server, t0 + 81s, skipped)) << "after a connection, logged at once";
    EXPECT_EQ(skipped, 0u);
}
