/*
 * Checks how an EventSink holds back streamed text, joins neighbouring pieces and passes events on
 * through a bounded channel. The fixture holds both ends: make() builds the channel and the sink,
 * run() drives one sink coroutine to its end on the test's own thread, and drain() then takes what
 * reached the receiver. Tests call make() before they touch sink_ or rx_. Time comes from a
 * ManualClock that no test here advances, so held text comes out through a flush or a later event,
 * not because the window has passed.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/out.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace out_test {

using namespace mrm::agents;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

AgentEvent delta(std::string text, std::optional<std::string> msg = "m1", std::string turn = "turn-1") {
    return ev::AssistantDelta{TurnId(std::move(turn)), std::move(msg), std::move(text)};
}
AgentEvent thought(std::string text) {
    return ev::ThoughtDelta{TurnId("turn-1"), std::move(text)};
}

class SinkTest : public ::testing::Test {
  protected:
    // The default capacity exceeds what any test sends through run(), which could not finish an
    // emit that waits for room.
    void make(std::chrono::milliseconds window, std::size_t capacity = 64) {
        auto [tx, rx] = mrm::rt::channel<AgentEvent>(capacity);
        rx_ = std::move(rx);
        sink_.emplace(clock_, window, std::move(tx));
    }
    // Blocks until the coroutine ends, and get() rethrows what it threw. The restart is needed
    // because an io_context that ran out of work stays stopped, and the next run() would return at
    // once.
    void run(asio::awaitable<void> a) {
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        io_.restart();
        io_.run();
        f.get();
    }
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        while (auto e = rx_.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    asio::io_context io_;
    mrm::rt::ManualClock clock_;
    mrm::rt::Receiver<AgentEvent> rx_;
    std::optional<acp::out::EventSink> sink_;
};

}  // namespace

TEST_F(SinkTest, DeltasOfOneMessageMergeWithinTheWindow) {
    make(50ms);
    auto start = clock_.now();
    std::vector<AgentEvent> burst;
    for (int i = 0; i < 10; ++i) burst.push_back(delta(std::to_string(i)));
    run(sink_->emit_all(std::move(burst)));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(sink_->deadline(), start + 50ms);  // the first delta set it; later ones do not move it
    run(sink_->flush());
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], delta("0123456789"));
    EXPECT_FALSE(sink_->deadline());
}

TEST_F(SinkTest, NothingOvertakesEarlierText) {
    make(50ms);
    WorkStep step;
    step.id = "tc1";
    // Eight events become six: "a" and "b" differ in message id, "hmm" and " more" join, "c"
    // shares m2 with "b" but a thought lies between them, and "x" and "y" join though neither has
    // an id.
    std::vector<AgentEvent> in{
        delta("a"),       delta("b", "m2"), thought("hmm"),           thought(" more"),
        delta("c", "m2"), ev::Step{step},   delta("x", std::nullopt), delta("y", std::nullopt)};
    run(sink_->emit_all(std::move(in)));
    run(sink_->flush());
    std::vector<AgentEvent> want{delta("a"),       delta("b", "m2"), thought("hmm more"),
                                 delta("c", "m2"), ev::Step{step},   delta("xy", std::nullopt)};
    EXPECT_EQ(drain(), want);
}

TEST_F(SinkTest, ZeroWindowSendsEverythingAsItComes) {
    make(0ms);
    run(sink_->emit_all({delta("a"), delta("b")}));
    EXPECT_EQ(drain(), (std::vector<AgentEvent>{delta("a"), delta("b")}));
    EXPECT_FALSE(sink_->deadline());
}

TEST_F(SinkTest, NoConsumerOrAGoneConsumerDropsSilently) {
    acp::out::EventSink parked(clock_, 50ms, std::nullopt);
    run(parked.emit(ev::Replaying{true}));
    run(parked.emit(delta("a")));
    run(parked.flush());
    EXPECT_FALSE(parked.has_sender());

    make(50ms, 1);
    rx_.reset();  // the session actor went away
    run(sink_->emit(ev::Replaying{true}));
    EXPECT_FALSE(sink_->has_sender());
    run(sink_->emit(ev::Replaying{false}));  // returns at once, nothing waits
}

TEST_F(SinkTest, AFullChannelDelaysTheEmitterButLosesNothing) {
    make(0ms, 2);
    constexpr int kEvents = 50;
    bool done = false;
    // The lambda is passed uncalled, so co_spawn keeps it and its captures alive while the
    // coroutine is suspended.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kEvents; ++i) co_await sink_->emit(ev::Replaying{i % 2 == 0});
            done = true;
        },
        asio::detached);
    // poll() runs only what is ready, where run() would wait: events 0 and 1 fill the channel and
    // the emit of event 2 suspends.
    io_.poll();
    EXPECT_FALSE(done);  // blocked on the full channel
    EXPECT_EQ(rx_.len(), 2u);
    int got = 0;
    while (got < kEvents) {
        if (auto e = rx_.try_recv()) {
            // Even events carry true, so a lost or swapped neighbour breaks the alternation.
            EXPECT_EQ(std::get<ev::Replaying>(*e).value, got % 2 == 0);
            ++got;
        }
        io_.restart();
        io_.poll();
    }
    EXPECT_TRUE(done);
}

TEST_F(SinkTest, SetSenderFlushesToTheOldConsumerFirst) {
    make(50ms);
    run(sink_->emit(delta("old")));
    auto [tx2, rx2] = mrm::rt::channel<AgentEvent>(4);
    run(sink_->set_sender(std::move(tx2)));
    // The window is still open, so only set_sender itself can have pushed "old" out.
    EXPECT_EQ(drain(), (std::vector<AgentEvent>{delta("old")}));
    EXPECT_TRUE(rx_.is_closed());  // the old sender was the last one
    run(sink_->emit(ev::Replaying{true}));
    EXPECT_TRUE(rx2.try_recv().has_value());
}

}  // namespace out_test
}  // namespace
