/*
 * Checks what a channel promises its two ends: how room is counted, who gets a refused value back,
 * when the stream counts as ended, and how weak senders and doorbells follow it. Where a wait is
 * tested, a coroutine on the fixture's runtime waits at one end while the test thread acts on the
 * other. That it waits is shown by a result not ready after 20 ms, a check that a slow machine
 * cannot make fail.
 */
#include "mrm/rt/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mrm/rt/runtime.hpp"
#include "support.hpp"

using namespace mrm::rt;
using mrm::rt::testing::eventually;
using mrm::rt::testing::ready;
using mrm::rt::testing::run;
using mrm::rt::testing::start;

namespace {

class ChannelTest : public ::testing::Test {
  protected:
    Runtime rt{RuntimeOptions{.workers = 2}};
};

TEST_F(ChannelTest, TrySendReportsFullAndHandsTheValueBack) {
    auto [tx, rx] = channel<std::string>(2);
    EXPECT_EQ(tx.capacity(), 2u);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SendErrorKind::full);
    // The refused value travels back in the error, so the caller still has it and can send it
    // again.
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_EQ(tx.len(), 2u);
    EXPECT_EQ(tx.free(), 0u);

    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(tx.free(), 1u);
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

// A forwarder refuses once "8 or fewer" slots are free: free() must be exact at the edge.
TEST_F(ChannelTest, FreeCountsDownToTheRefusalEdgeOfABoundedChannelOf72) {
    auto [tx, rx] = channel<int>(72);
    auto refuses = [&] { return tx.free() <= 8; };
    // 72 - 63 leaves 9 slots free, one above the edge; the 64th item brings it down to 8 and so to
    // the refusal. Taking one item out makes it 9 again.
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(tx.free(), 9u);
    EXPECT_FALSE(refuses());
    ASSERT_TRUE(tx.try_send(63));
    EXPECT_EQ(tx.free(), 8u);
    EXPECT_EQ(rx.len(), 64u);
    EXPECT_TRUE(refuses());
    ASSERT_TRUE(rx.try_recv());
    EXPECT_FALSE(refuses());
}

TEST_F(ChannelTest, LastSenderGoneEndsTheStreamOnlyAfterQueuedItems) {
    auto [tx, rx] = channel<int>(8);
    // A copied sender counts on its own, so the stream stays open until both have been reset.
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    tx.reset();
    EXPECT_FALSE(rx.is_closed());  // one sender is left
    ASSERT_TRUE(tx2.try_send(3));
    tx2.reset();
    // is_closed() is already true with three items queued; try_recv() reports closed only after
    // they have been taken.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.len(), 3u);

    // The lambda captures nothing and gets the receiver as a parameter, because captures would go
    // with the temporary lambda while parameters live in the coroutine's frame.
    auto got = run(rt.executor(), [](Receiver<int>& r) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.async_recv()) out.push_back(*v);
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST_F(ChannelTest, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
    auto [tx, rx] = channel<int>(4);
    auto done = start(rt.executor(), [](Receiver<int>& r) -> Task<std::optional<int>> {
        co_return co_await r.async_recv();
    }(rx));
    EXPECT_FALSE(ready(done, std::chrono::milliseconds(20)));
    tx.reset();
    EXPECT_EQ(done.get(), std::nullopt);
}

TEST_F(ChannelTest, ReceiverGoneClosesForSendersAndReturnsValues) {
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("queued"));
    // A sender waiting for room gets its value back when the receiver goes.
    auto pending = start(rt.executor(), [](Sender<std::string> s) -> Task<SendResult<std::string>> {
        co_return co_await s.async_send("waiting");
    }(tx));
    EXPECT_FALSE(ready(pending, std::chrono::milliseconds(20)));
    rx.reset();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendErrorKind::closed);
    EXPECT_EQ(r.error().value, "waiting");

    // With the receiver gone a send fails at once, and the value comes back here too.
    auto late = tx.try_send("late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, SendErrorKind::closed);
    EXPECT_EQ(late.error().value, "late");
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.free(), 0u);
}

TEST_F(ChannelTest, AsyncSendWaitsForRoomAndKeepsOrder) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto pending = start(rt.executor(), [](Sender<int> s) -> Task<SendResult<int>> {
        co_return co_await s.async_send(2);
    }(tx));
    // The send has to be registered as waiting before the slot is freed; otherwise try_recv()
    // could run first and the send would find room without a wait.
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
    EXPECT_FALSE(ready(pending, std::chrono::milliseconds(20)));
    EXPECT_EQ(rx.try_recv().value(), 1);  // makes room: the waiting value moves in
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(rx.waiting_senders(), 0u);
    EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST_F(ChannelTest, WeakSenderNeitherKeepsTheStreamOpenNorRevivesIt) {
    auto [tx, rx] = unbounded_channel<int>();
    WeakSender<int> weak(tx);
    auto strong = weak.upgrade();
    ASSERT_TRUE(strong);
    EXPECT_TRUE(strong->try_send(1));
    // From here on the sender made from the weak handle is the only one left.
    tx.reset();
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);  // the upgraded sender still counts
    strong.reset();
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    EXPECT_FALSE(weak.upgrade());  // the stream has ended: no new sender
    EXPECT_FALSE(WeakSender<int>().upgrade());

    auto [tx2, rx2] = unbounded_channel<int>();
    WeakSender<int> weak2(tx2);
    rx2.reset();
    EXPECT_FALSE(weak2.upgrade());  // nobody reads any more
}

TEST_F(ChannelTest, ReceiverCloseRefusesNewItemsButKeepsQueuedOnes) {
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    // The sender is still alive, so it is the receiver's close alone that refuses the 2.
    rx.close();
    EXPECT_EQ(tx.try_send(2).error().kind, SendErrorKind::closed);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST_F(ChannelTest, UnboundedNeverRefusesAndEmptyHandlesAreClosed) {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(rx.len(), 10'000u);
    EXPECT_EQ(tx.capacity(), kUnbounded);

    // Handles made by default belong to no channel; they report closed, not full or empty.
    Sender<int> none;
    EXPECT_EQ(none.try_send(1).error().kind, SendErrorKind::closed);
    Receiver<int> nothing;
    EXPECT_EQ(nothing.try_recv().error(), RecvError::closed);
}

TEST_F(ChannelTest, BlockingEndsForThreadsOutsideTheRuntime) {
    // A capacity of 2 against 2000 items makes the producer depend on the receiver taking items as
    // it goes.
    auto [tx, rx] = channel<int>(2);
    constexpr int kCount = 2000;
    // The thread's function owns the only sender, so the end of the thread ends the stream and
    // with it the receive loop below. That is why join() can come after the loop.
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i));
    });
    std::vector<int> got;
    while (auto v = rx.blocking_recv()) got.push_back(*v);
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// An item queued while nobody waits wakes an attached doorbell, as does the end of the stream.
TEST_F(ChannelTest, AttachedDoorbellRingsForItemsAndForTheEnd) {
    auto [tx, rx] = channel<int>(4);
    Doorbell bell;
    rx.attach(bell);
    EXPECT_FALSE(bell.pending());
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_TRUE(bell.pending());
    // wait() uses up the ring although the item is still queued, so pending() is false until
    // something new happens.
    EXPECT_EQ(run(rt.executor(), bell.wait()), Wake::rang);
    EXPECT_FALSE(bell.pending());
    tx.reset();
    EXPECT_TRUE(bell.pending());
}

}  // namespace
