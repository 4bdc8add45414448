// The engine probe against the fake service: a good probe sends nothing but the close, a refused
// one keeps its kind, its answer's body is capped, and a handshake that never comes times out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace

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
