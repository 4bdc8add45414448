// The event stream: envelope decoding, then the stream task against the fake server: connect,
// events in order, reconnection with back-off, a slow consumer holding the socket back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mrm/agents/opencode/events.hpp"
#include "opencode/fake_opencode.hpp"
#include "opencode/support.hpp"

namespace mrm::agents::opencode {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenCode;
namespace nt = mrm::net::testing;
using testing::Json;

std::optional<OcEvent> decode(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    return OcEvent::parse(std::move(*v));
}

TEST(OcEventParse, EnvelopesAndTheirSession) {
    auto e = decode(
        R"({"type":"x","id":"e1","created":"12","durable":{"seq":"42","aggregateID":"ses_a","version":3},
                        "location":{"directory":"/w","workspaceID":7},"metadata":null,"other":1})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->durable->seq, 42u);
    EXPECT_EQ(e->durable->version, 3u);
    EXPECT_EQ(e->created, 12u);
    EXPECT_EQ(e->location->directory, "/w");
    EXPECT_FALSE(e->location->workspace_id);
    EXPECT_EQ(e->metadata, json::Value(nullptr));
    EXPECT_TRUE(e->data.is_null());
    EXPECT_EQ(e->session_id(), "ses_a");
    EXPECT_FALSE(decode(R"({"type":"x","durable":{"aggregateID":"ses"}})")->session_id());
    EXPECT_FALSE(decode(R"({"type":"x","location":"here"})")->location);
    for (auto bad : {R"({"data":{}})", R"({"type":""})", R"({"type":5})", "[1]"})
        EXPECT_FALSE(decode(bad)) << bad;
    struct Case {
        const char* data;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"sessionID":"a"})", "a"},
        {R"({"form":{"sessionID":"a"},"sessionID":3})", "a"},
        {R"({"info":{"metadata":{"sessionID":"m"}}})", "m"},
        {R"({"info":{"metadata":{"sessionID":1}}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto ev = decode(std::string(R"({"type":"t","data":)") + c.data + "}");
        ASSERT_TRUE(ev);
        auto got = ev->session_id();
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.data;
    }
    EXPECT_EQ(decode(R"({"type":"t","data":{"k":"v","n":1}})")->data_str("k"), "v");
    EXPECT_FALSE(decode(R"({"type":"t","data":{"k":"v","n":1}})")->data_str("n"));
}

class OcStreamTest : public ::testing::Test, public test::Runner {
  protected:
    void start(EndpointSource source, EventStreamOptions opts,
               std::size_t capacity = kStreamChannelCapacity) {
        auto [tx, rx] = rt::channel<OcStreamItem>(capacity);
        rx_.emplace(std::move(rx));
        stream_ = spawn_stream(runtime().executor(), runtime().clock(), std::move(source), default_http(),
                               std::move(tx), opts);
    }
    OcStreamItem next() {
        auto* rx = &*rx_;
        auto item =
            run([rx]() -> rt::Task<std::optional<OcStreamItem>> { co_return co_await rx->async_recv(); }());
        EXPECT_TRUE(item);
        return item ? std::move(*item) : OcStreamItem(stream_item::Disconnected{"channel ended", {}});
    }
    void TearDown() override { stream_.stop(); }

    // Each attempt's count of failed attempts before it is noted in `failed_`.
    EndpointSource fixed(std::string base, std::string password) {
        return [this, base, password](std::size_t failed) {
            std::lock_guard lock(mu_);
            failed_.push_back(failed);
            return ServerEndpoint{base, net::SecretString(password)};
        };
    }
    std::vector<std::size_t> failed() {
        std::lock_guard lock(mu_);
        return failed_;
    }

    std::mutex mu_;
    std::vector<std::size_t> failed_;

    std::optional<rt::Receiver<OcStreamItem>> rx_;
    EventStream stream_;
};

TEST_F(OcStreamTest, ConnectsDeliversInOrderAndReconnectsAfterADrop) {
    FakeOpenCode fake;
    start(fixed(fake.base(), "s3cret"), {.timeout = 2s, .backoff_initial = 10ms, .backoff_max = 80ms});
    auto c = std::get<stream_item::Connected>(next());
    EXPECT_EQ(c.endpoint.base_url, fake.base());
    auto req = fake.requests_to("GET", "/api/event").at(0);
    EXPECT_EQ(req.header("accept"), "text/event-stream");
    EXPECT_EQ(req.header("authorization"), "Basic b3BlbmNvZGU6czNjcmV0");
    EXPECT_EQ(req.header_count("x-opencode-directory"), 0u);

    fake.push_raw(": keep-alive\n\n");
    fake.push_raw("data: not json\n\n");
    fake.push_event(Json{{"data", {}}});
    for (int i = 0; i < 5; ++i) fake.push_event(Json{{"type", "message.part.updated"}, {"data", {{"n", i}}}});
    for (int i = 0; i < 5; ++i) {
        auto e = std::get<stream_item::Event>(next());
        EXPECT_EQ(e.event.type, "message.part.updated");
        EXPECT_EQ(e.event.data["n"], i);
    }
    fake.end_streams();
    auto d = std::get<stream_item::Disconnected>(next());
    EXPECT_EQ(d.reason, "stream closed by the server");
    EXPECT_EQ(d.retry_in, 10ms);  // the connection delivered events: the first delay again
    std::get<stream_item::Connected>(next());
    fake.push_event(Json{{"type", "after"}});
    EXPECT_EQ(std::get<stream_item::Event>(next()).event.type, "after");
    EXPECT_EQ(fake.streams_accepted(), 2u);
    EXPECT_EQ(failed(), (std::vector<std::size_t>{0, 0}));  // a drop is told as a fresh start
}

TEST_F(OcStreamTest, FailuresBackOffAndTheirReasons) {
    FakeOpenCode fake;
    start(fixed(fake.base(), "wrong"), {.timeout = 2s, .backoff_initial = 5ms, .backoff_max = 40ms});
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 6; ++i) {
        auto d = std::get<stream_item::Disconnected>(next());
        EXPECT_EQ(d.reason, "event stream HTTP 401");
        delays.push_back(d.retry_in);
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 40ms, 40ms}));
    stream_.stop();
    auto counts = failed();
    counts.resize(6);
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

    // No server registered, a refused port, silence on an open stream.
    start([](std::size_t) { return std::optional<ServerEndpoint>{}; },
          {.timeout = 1s, .backoff_initial = 5ms, .backoff_max = 5ms});
    EXPECT_EQ(std::get<stream_item::Disconnected>(next()).reason, "no OpenCode service registered");
    stream_.stop();
    std::string dead;
    {
        FakeOpenCode gone;
        dead = gone.base();
    }
    start(fixed(dead, "x"), {.timeout = 1s, .backoff_initial = 5ms, .backoff_max = 5ms});
    EXPECT_EQ(std::get<stream_item::Disconnected>(next()).reason, "connect failed: Connection refused");
    stream_.stop();
    start(fixed(fake.base(), "s3cret"), {.timeout = 300ms, .backoff_initial = 5ms, .backoff_max = 5ms});
    std::get<stream_item::Connected>(next());
    EXPECT_EQ(std::get<stream_item::Disconnected>(next()).reason, "no data for 0.3 s");
}

TEST_F(OcStreamTest, ASlowConsumerHoldsTheSocketBackAndLosesNothing) {
    FakeOpenCode fake;
    constexpr int kEvents = 1500;
    const std::string pad(10000, 'p');  // 15 MB: more than the socket buffers hold by default
    for (int i = 0; i < kEvents; ++i)
        fake.push_event(Json{{"type", "t"}, {"data", {{"n", i}, {"pad", pad}}}});
    start(fixed(fake.base(), "s3cret"), {.timeout = 20s, .backoff_initial = 5ms, .backoff_max = 5ms}, 64);
    // Nobody reads: the channel fills, the task stops reading and the server's writes stall.
    std::size_t written = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        if (fake.events_written() == written && written > 0) break;
        written = fake.events_written();
    }
    EXPECT_LT(fake.events_written(), static_cast<std::size_t>(kEvents));
    EXPECT_LE(rx_->len(), 64u);
    std::get<stream_item::Connected>(next());
    for (int i = 0; i < kEvents; ++i) {
        auto item = next();
        auto* e = std::get_if<stream_item::Event>(&item);
        ASSERT_TRUE(e) << "item " << i;
        ASSERT_EQ(e->event.data["n"], i);
    }
    EXPECT_EQ(fake.events_written(), static_cast<std::size_t>(kEvents));
}

}  // namespace
}  // namespace mrm::agents::opencode
