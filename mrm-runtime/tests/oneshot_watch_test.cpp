/*
 * Exercises a channel that carries a single answer and one that keeps only the latest value. The
 * usual path is to start a receive as a task on the runtime, see that it is still pending, then
 * send or drop the sender from outside and collect the task's result. Assigning an empty sender
 * over the live one is how a test drops it. Some tests attach a Doorbell to the receiver instead,
 * where an event leaves a ring that can be checked without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/watch.hpp"
#include "support.hpp"

using namespace mrm::rt;
using mrm::rt::testing::ready;
using mrm::rt::testing::run;
using mrm::rt::testing::start;

namespace {

class OneshotTest : public ::testing::Test {
  protected:
    // As a fixture member the runtime outlives the channels and pending results that are local to
    // a test body.
    Runtime rt{RuntimeOptions{.workers = 2}};
};

TEST_F(OneshotTest, ValueArrivesOnceAndASecondTakeIsClosed) {
    auto [tx, rx] = oneshot<std::string>();
    // The receiver comes in as a parameter because the closure is a temporary that dies after this
    // statement. A capture would dangle once the coroutine suspends, while rx lives to the end of
    // the test.
    auto waiting = start(rt.executor(), [](OneshotReceiver<std::string>& r) -> Task<RecvResult<std::string>> {
        co_return co_await r.async_recv();
    }(rx));
    EXPECT_FALSE(ready(waiting, std::chrono::milliseconds(20)));
    std::thread([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("answer")); }).join();
    EXPECT_EQ(waiting.get().value(), "answer");

    // Once the value is taken the state is closed, not empty: empty means an answer may still
    // come.
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    EXPECT_EQ(run(rt.executor(), rx.async_recv()).error(), RecvError::closed);
}

TEST_F(OneshotTest, SenderDroppedUnansweredGivesClosed) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
    auto waiting = start(rt.executor(), rx.async_recv());
    tx = OneshotSender<int>();  // dropped without an answer
    EXPECT_EQ(waiting.get().error(), RecvError::closed);
}

TEST_F(OneshotTest, SendToAGoneReceiverHandsTheValueBack) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    // A failed send carries the unsent value as its error, so the caller gets the string back.
    auto r = tx.send("lost?");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lost?");
}

TEST_F(OneshotTest, QueuedAnswerIsTakenWithoutWaiting) {
    auto [tx, rx] = oneshot<int>();
    Doorbell bell;
    rx.attach(bell);
    ASSERT_TRUE(tx.send(7));
    // Nobody waits on the bell, so the ring from the send stays stored.
    EXPECT_TRUE(bell.pending());
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

class WatchTest : public OneshotTest {};

TEST_F(WatchTest, LatestValueVersionAndChangedWait) {
    auto [tx, rx] = watch<std::string>("first");
    EXPECT_EQ(*rx.borrow(), "first");
    // The initial value is version 0 and counts as seen, so changed() has to wait for a send.
    EXPECT_EQ(rx.version(), 0u);
    EXPECT_FALSE(rx.has_changed());

    auto waiting = start(rt.executor(), rx.changed());
    EXPECT_FALSE(ready(waiting, std::chrono::milliseconds(20)));
    tx.send("second");
    tx.send("third");
    EXPECT_TRUE(waiting.get());
    // Only the latest value is kept. (The wait may have ended between the two sends.)
    EXPECT_EQ(*rx.borrow_and_update(), "third");
    EXPECT_FALSE(rx.has_changed());
    // Versions count sends, not reads: two sends give 2 even if the receiver never saw "second".
    EXPECT_EQ(rx.version(), 2u);
}

TEST_F(WatchTest, EachReceiverTracksWhatItHasSeen) {
    auto [tx, a] = watch<int>(0);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    tx.send(1);
    EXPECT_TRUE(a.has_changed());
    EXPECT_TRUE(b.has_changed());
    EXPECT_EQ(*a.borrow_and_update(), 1);
    EXPECT_FALSE(a.has_changed());
    EXPECT_TRUE(b.has_changed());
    // b has seen version 0 while the current one is 1, so its copy also starts with a change to
    // report.
    auto c = b;  // a copy keeps the version it was made at
    EXPECT_TRUE(c.has_changed());
    EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST_F(WatchTest, SenderGoneEndsChangedAfterTheLastUnseenValue) {
    auto [tx, rx] = watch<int>(0);
    Doorbell bell;
    rx.attach(bell);
    tx.send(5);
    EXPECT_TRUE(bell.pending());
    // This wait uses up the ring from the send, so the next pending check can only be met by the
    // sender going away.
    EXPECT_EQ(run(rt.executor(), bell.wait()), Wake::rang);
    tx = WatchSender<int>();
    EXPECT_TRUE(bell.pending());
    EXPECT_FALSE(rx.sender_alive());
    EXPECT_TRUE(run(rt.executor(), rx.changed()));  // 5 was not seen yet
    EXPECT_EQ(*rx.borrow(), 5);
    // The call before this one used up the unseen version, so nothing is left to report but the
    // closed channel.
    EXPECT_EQ(run(rt.executor(), rx.changed()).error(), RecvError::closed);
}

TEST_F(WatchTest, WaitingReceiverWakesWhenTheSenderGoes) {
    auto [tx, rx] = watch<int>(0);
    auto waiting = start(rt.executor(), rx.changed());
    EXPECT_FALSE(ready(waiting, std::chrono::milliseconds(20)));
    // Dropping the sender has to wake the parked task, or get() below would block forever.
    tx = WatchSender<int>();
    EXPECT_EQ(waiting.get().error(), RecvError::closed);
}

}  // namespace
