// The engine probe against the fake service: a good probe sends nothing but the close, a refused
// one keeps its kind, its answer's body is capped, a handshake that never comes times out, and a
// held probe is good only when its socket lasts the hold.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/voice/speech/probe.hpp"
#include "mrm/voice/testing/fake_speech_service.hpp"

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
using dg::FailureKind;
using mrm::net::SecretString;
using namespace std::chrono_literals;

namespace {

mrm::rt::Task<void> store_into(dg::ProbeTask t, std::optional<dg::ProbeResult>& out) {
    out.emplace(co_await std::move(t));
}
dg::ProbeResult run(dg::ProbeTask t) {
    static boost::asio::io_context io;
    io.restart();
    std::optional<dg::ProbeResult> out;
    boost::asio::co_spawn(io, store_into(std::move(t), out), boost::asio::detached);
    io.run();
    return std::move(*out);
}

// Runs a held probe. With `clock_moves` the hold's clock is moved on as soon as the hold waits on
// it; without, it never moves, so the answer comes from the socket (or the connect) alone.
dg::ProbeResult run_held(dg::ProbeTask t, mrm::rt::ManualClock& clock, std::chrono::milliseconds hold,
                         bool clock_moves) {
    boost::asio::io_context io;
    std::optional<dg::ProbeResult> out;
    boost::asio::co_spawn(io, store_into(std::move(t), out), boost::asio::detached);
    if (clock_moves) {
        auto mover = [&]() -> mrm::rt::Task<void> {
            boost::asio::steady_timer poll(io);
            while (!out) {
                if (clock.pending() > 0) clock.advance(hold);
                poll.expires_after(5ms);
                co_await poll.async_wait(boost::asio::use_awaitable);
            }
        };
        boost::asio::co_spawn(io, mover(), boost::asio::detached);
    }
    io.run();
    return std::move(*out);
}

}  // namespace

// A service that accepts and drops a moment later is not back, however often it accepts; one that
// keeps the socket is; one that is down fails at once, hold or not.
TEST(EngineProbe, AHeldProbeIsGoodOnlyWhenItsSocketLasts) {
    struct Case {
        const char* name;
        std::vector<ft::Route> routes;  // none: nothing listens
        bool clock_moves;
        std::optional<FailureKind> failure;
        const char* message;  // the failure's text begins so
    };
    ft::Route flapping;
    flapping.steps = {ft::step::Send{R"({"type":"Connected","request_id":"r-1","sequence_id":0})"},
                      ft::step::Stall{200}, ft::step::Drop{}};
    ft::Route closing;
    closing.steps = {ft::step::Send{R"({"type":"Connected","request_id":"r-1","sequence_id":0})"},
                     ft::step::Close{1011, "NET-0001"}};
    ft::Route back;
    back.steps = {ft::step::Send{R"({"type":"Connected","request_id":"r-1","sequence_id":0})"}};
    ft::Route refused;
    refused.mode = ft::Mode::Refuse;
    refused.status = 503;
    for (const auto& c : {
             Case{"flapping", {flapping}, false, FailureKind::Network, "the service dropped the probe after"},
             Case{"closed by the service",
                  {closing},
                  false,
                  FailureKind::Network,
                  "the service dropped the probe after"},
             Case{"back", {back}, true, std::nullopt, ""},
             Case{"refused", {refused}, false, FailureKind::Server, ""},
             Case{"nothing listens", {}, false, FailureKind::Network, ""},
         }) {
        SCOPED_TRACE(c.name);
        ft::Script s;
        s.listen = c.routes;
        auto fake = std::make_unique<ft::FakeSpeechService>(s);
        const std::string url = fake->ws_base() + "/v2/listen?model=flux-general-en";
        if (c.routes.empty()) fake.reset();
        mrm::rt::ManualClock clock;
        auto r = run_held(dg::probe_ws(url, SecretString("test-key"), 2s, {}, dg::ProbeHold{&clock, 5000ms}),
                          clock, 5000ms, c.clock_moves);
        if (!c.failure) {
            ASSERT_TRUE(r) << r.error().message;
            auto rec = fake->received();
            ASSERT_EQ(rec.size(), 1u);
            EXPECT_TRUE(rec[0].frames.empty()) << "no audio, text or control message";
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.failure);
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
}

TEST(EngineProbe, AGoodProbeSendsOnlyItsCredentialsAndTheClose) {
    ft::Script s;
    ft::FakeSpeechService fake(s);
    auto r =
        run(dg::probe_ws(fake.ws_base() + "/v2/listen?model=flux-general-en", SecretString("test-key"), 2s));
    ASSERT_TRUE(r) << r.error().message;
    auto rec = fake.received();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].request.header_count("authorization"), 1u);
    EXPECT_EQ(rec[0].request.header("authorization"), "Token test-key");
    EXPECT_TRUE(rec[0].request.header("user-agent").starts_with("murmel/"));
    EXPECT_TRUE(rec[0].frames.empty()) << "no audio, text or control message";
}

TEST(EngineProbe, RefusalsKeepTheirKindAndTheAnswerIsCapped) {
    ft::Route huge;
    huge.mode = ft::Mode::Refuse;
    huge.status = 503;
    huge.body = R"({"err_msg":")" + std::string(100'000, 'x') + R"("})";
    ft::Route hang;
    hang.mode = ft::Mode::Hang;
    ft::Script s;
    s.listen = {huge, ft::Route{}, hang};
    ft::FakeSpeechService fake(s);
    const std::string url = fake.ws_base() + "/v2/listen";

    auto r = run(dg::probe_ws(url, SecretString("test-key"), 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Server);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_LT(r.error().message.size(), 200u) << "a capped body is not read for a code";
    EXPECT_FALSE(r.error().dg_error);

    auto bad_key = run(dg::probe_ws(url, SecretString("other-key"), 2s));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().kind, FailureKind::Auth);

    auto slow = run(dg::probe_ws(url, SecretString("test-key"), 150ms));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, FailureKind::Network);
    EXPECT_EQ(slow.error().message, "connect timeout (150 ms)");

    auto control = run(dg::probe_ws(url, SecretString("bad\nkey"), 1s));
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().kind, FailureKind::Auth);
}
