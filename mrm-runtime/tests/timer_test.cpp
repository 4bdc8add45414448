/*
 * Checks interval ticks, sleeps and one-shot timers, mostly on a ManualClock moved by advance, so
 * the expected instants are exact. The coroutine test waits until the clock holds a pending timer
 * before moving time, since its tasks run on worker threads. One test uses the runtime's own clock
 * and real milliseconds.
 */
#include "mrm/rt/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "mrm/rt/runtime.hpp"
#include "support.hpp"

using namespace mrm::rt;
using namespace std::chrono_literals;
using mrm::rt::testing::eventually;
using mrm::rt::testing::ready;
using mrm::rt::testing::run;
using mrm::rt::testing::start;

namespace {

// Each row: a rule and the instants (ms after the first tick) at which the loop wakes and
// polls; `ticks` says whether each poll ticked, `next` is the deadline after it.
struct IntervalCase {
    const char* name;
    MissedTick rule;
    // The three lists run in parallel: ticks and next need an entry for each wake, as the loop
    // indexes them unchecked.
    std::vector<int> wakes;
    std::vector<bool> ticks;
    std::vector<int> next;
};

TEST(IntervalTest, CatchUpRules) {
    const std::vector<IntervalCase> cases = {
        {"on time", MissedTick::skip, {0, 10, 20}, {true, true, true}, {10, 20, 30}},
        {"early poll does not tick", MissedTick::delay, {0, 5, 10}, {true, false, true}, {10, 10, 20}},
        // skip: after a late wake-up the next tick is the next grid point after now; no burst.
        {"skip after a stall",
         MissedTick::skip,
         {0, 35, 36, 40},
         {true, true, false, true},
         {10, 40, 40, 50}},
        {"skip landing on a grid point", MissedTick::skip, {0, 30}, {true, true}, {10, 40}},
        // delay: a late tick pushes the following ones back by the same amount.
        {"delay after a stall",
         MissedTick::delay,
         {0, 35, 40, 45},
         {true, true, false, true},
         {10, 45, 45, 55}},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        const auto t0 = clock.now();
        Interval iv(clock, 10ms, c.rule);
        EXPECT_EQ(iv.deadline(), t0) << c.name;  // first tick at once
        // With a 10 ms period, a first late wake at 35 moves the deadline from 10 to 40 under skip
        // but to 45 under delay; a poll before that neither ticks nor moves it.
        for (std::size_t i = 0; i < c.wakes.size(); ++i) {
            const auto now = t0 + std::chrono::milliseconds(c.wakes[i]);
            EXPECT_EQ(iv.poll(now), c.ticks[i]) << c.name << " wake " << i;
            EXPECT_EQ(iv.deadline(), t0 + std::chrono::milliseconds(c.next[i])) << c.name << " wake " << i;
        }
    }
}

TEST(IntervalTest, FirstTickLaterAndReset) {
    ManualClock clock;
    const auto t0 = clock.now();
    Interval ping(clock, 20s, t0 + 20s, MissedTick::delay);
    EXPECT_FALSE(ping.poll());
    clock.advance(20s);
    EXPECT_TRUE(ping.poll());
    EXPECT_EQ(ping.deadline(), t0 + 40s);
    clock.advance(5s);
    // Reset counts a full period from now: at t0 + 25s the deadline moves from 40s to 45s.
    ping.reset();
    EXPECT_EQ(ping.deadline(), t0 + 45s);
}

TEST(SleepTest, ManualClockDrivesSleepsAndTicks) {
    Runtime rt(RuntimeOptions{.workers = 2});
    ManualClock clock;
    const auto t0 = clock.now();
    // The clock is a parameter, not a capture: the closure dies with this statement, while the
    // coroutine frame keeps its parameters.
    auto slept = start(rt.executor(), [](Clock& c) -> Task<SteadyTime> {
        co_await sleep_for(c, 3s);
        co_return c.now();
    }(clock));
    // Advancing before the sleep is armed could make its three seconds count from a later instant,
    // and get would then hang.
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    clock.advance(2s);
    EXPECT_FALSE(ready(slept, 10ms));
    clock.advance(1s);
    EXPECT_EQ(slept.get(), t0 + 3s);

    Interval iv(clock, 10ms, MissedTick::skip);
    auto ticks = start(rt.executor(), [](Interval& i) -> Task<std::vector<SteadyTime>> {
        std::vector<SteadyTime> due;
        for (int k = 0; k < 3; ++k) due.push_back(co_await i.tick());
        co_return due;
    }(iv));
    const auto t1 = clock.now();
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the first tick was at once
    clock.advance(35ms);                                            // a stall of three periods
    // The third tick must be armed for t1 + 40ms before time moves again. The second reports its
    // due time, t1 + 10ms, though it woke at 35.
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    clock.advance(5ms);
    EXPECT_EQ(ticks.get(), (std::vector<SteadyTime>{t1, t1 + 10ms, t1 + 40ms}));
}

TEST(SleepTest, SystemClockSleepsAndCancelledTimersDoNotFire) {
    Runtime rt(RuntimeOptions{.workers = 2});
    run(rt.executor(), sleep_for(rt.clock(), 1ms));
    std::atomic<int> fired{0};
    auto h = rt.clock().schedule(rt.clock().now() + 50ms, [&] { ++fired; });
    h.cancel();
    // Adding 10 rather than 1 tells the timers apart: a total of 11 would mean the cancelled one
    // fired.
    rt.clock().schedule(rt.clock().now() + 1ms, [&] { fired += 10; });
    ASSERT_TRUE(eventually([&] { return fired.load() >= 10; }));
    // Outlasts the cancelled timer's 50 ms deadline, so a wrong firing would show in the count.
    run(rt.executor(), sleep_for(rt.clock(), 80ms));
    EXPECT_EQ(fired.load(), 10);
}

TEST(ManualClockTest, FiresDueTimersInDeadlineOrderAndMovesWallTime) {
    ManualClock clock;
    const auto w0 = clock.wall_now();
    std::vector<int> order;
    clock.schedule(clock.now() + 3s, [&] { order.push_back(3); });
    clock.schedule(clock.now() + 1s, [&] { order.push_back(1); });
    auto h = clock.schedule(clock.now() + 2s, [&] { order.push_back(2); });
    h.cancel();
    EXPECT_EQ(clock.pending(), 2u);
    // One advance passes both remaining deadlines; the order is read without waiting, so the
    // callbacks must have run before it returns.
    clock.advance(5s);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(clock.wall_now(), w0 + 5s);
    clock.schedule(clock.now() - 1s, [&] { order.push_back(0); });  // already due: runs at once
    EXPECT_EQ(order.back(), 0);
}

}  // namespace
