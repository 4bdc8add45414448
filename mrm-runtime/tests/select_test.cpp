// The actor wait pattern: non-blocking takes from every source, then one doorbell wait.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/select.hpp"
#include "support.hpp"

using namespace mrm::rt;
using namespace std::chrono_literals;
using mrm::rt::testing::eventually;
using mrm::rt::testing::ready;
using mrm::rt::testing::run;
using mrm::rt::testing::start;

namespace {

struct Sources {
    Receiver<int> inbox;
    Receiver<int> events;
};

struct Seen {
    std::vector<int> inbox, events;
    int deadlines = 0;
};

// Reads both sources until both have ended; with `period` set, waits at most that long.
Task<Seen> collect(Sources src, Clock& clock, std::optional<Duration> period, bool shuffle) {
    Seen seen;
    Doorbell bell;
    src.inbox.attach(bell);
    src.events.attach(bell);
    bool open[2] = {true, true};
    Receiver<int>* rx[2] = {&src.inbox, &src.events};
    std::vector<int>* out[2] = {&seen.inbox, &seen.events};
    while (open[0] || open[1]) {
        bool took = false;
        const auto order = shuffle ? shuffled_order<2>() : std::array<std::size_t, 2>{0, 1};
        for (auto i : order) {
            if (!open[i]) continue;
            auto m = rx[i]->try_recv();
            if (m) {
                out[i]->push_back(*m);
                took = true;
            } else if (m.error() == RecvError::closed) {
                open[i] = false;  // a closed source is dropped; the others carry on
            }
        }
        if (took || !(open[0] || open[1])) continue;
        std::optional<SteadyTime> deadline;
        if (period) deadline = clock.now() + *period;
        if (co_await bell.wait(clock, deadline) == Wake::deadline) ++seen.deadlines;
    }
    co_return seen;
}

class SelectTest : public ::testing::Test {
  protected:
    Runtime rt{RuntimeOptions{.workers = 4}};
};

TEST_F(SelectTest, NoMessageLostWhenOneSourceIsClosed) {
    for (bool shuffle : {false, true}) {
        auto [in_tx, in_rx] = channel<int>(16);
        auto [ev_tx, ev_rx] = channel<int>(16);
        // The events source ends early, with items still queued.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(ev_tx.try_send(100 + i));
        ev_tx.reset();
        auto done = start(rt.make_strand(), collect(Sources{std::move(in_rx), std::move(ev_rx)}, rt.clock(),
                                                    std::nullopt, shuffle));
        std::thread producer([tx = std::move(in_tx)] {
            for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.blocking_send(i));
        });
        producer.join();
        auto seen = done.get();
        ASSERT_EQ(seen.inbox.size(), 5000u) << "shuffle=" << shuffle;
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(seen.inbox[i], i);
        EXPECT_EQ(seen.events, (std::vector<int>{100, 101, 102, 103, 104}));
    }
}

TEST_F(SelectTest, DeadlineWakesTheLoopOnAManualClock) {
    ManualClock clock;
    auto [in_tx, in_rx] = channel<int>(4);
    auto [ev_tx, ev_rx] = channel<int>(4);
    auto done =
        start(rt.make_strand(), collect(Sources{std::move(in_rx), std::move(ev_rx)}, clock, 5s, false));
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    clock.advance(4s);
    EXPECT_EQ(clock.pending(), 1u);  // not due yet
    clock.advance(1s);               // due: the loop wakes and waits again with a fresh deadline
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    ASSERT_TRUE(in_tx.try_send(1));  // a ring cancels the pending deadline
    in_tx.reset();
    ev_tx.reset();
    auto seen = done.get();
    EXPECT_EQ(seen.deadlines, 1);
    EXPECT_EQ(seen.inbox, std::vector<int>{1});
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(SelectTest, DoorbellKeepsARingThatCameBeforeTheWait) {
    ManualClock clock;
    Doorbell bell;
    bell.ring();
    bell.ring();  // one permit, not two
    EXPECT_EQ(run(rt.executor(), bell.wait(clock, clock.now() + 1h)), Wake::rang);
    EXPECT_FALSE(bell.pending());
    // A deadline already passed ends the wait at once.
    EXPECT_EQ(run(rt.executor(), bell.wait(clock, clock.now())), Wake::deadline);
    EXPECT_EQ(clock.pending(), 0u);
}

// A manual clock that, while a deadline is being armed, lets the test ring the bell or fire the
// timer at once: what another thread may do at that moment.
class ArmingHookClock final : public Clock {
  public:
    std::function<void(std::move_only_function<void()>&)> on_schedule;
    [[nodiscard]] SteadyTime now() const override { return real.now(); }
    [[nodiscard]] WallTime wall_now() const override { return real.wall_now(); }
    TimerHandle schedule(SteadyTime deadline, std::move_only_function<void()> fire) override {
        if (on_schedule) on_schedule(fire);
        if (!fire) return {};
        return real.schedule(deadline, std::move(fire));
    }
    ManualClock real;
};

// The deadline is armed before the wait can be woken: once woken, the waiting task may end and
// drop its clock, so a wait must never reach its clock after that.
TEST_F(SelectTest, ADeadlineWaitArmsItsTimerBeforeItCanBeWoken) {
    struct Case {
        const char* name;
        bool ring;  // a ring while arming; otherwise the deadline falls due while arming
        Wake expected;
    };
    for (const Case c : {Case{"ring", true, Wake::rang}, Case{"deadline", false, Wake::deadline}}) {
        SCOPED_TRACE(c.name);
        ArmingHookClock clock;
        Doorbell bell;
        bool kept_as_permit = false;
        clock.on_schedule = [&](std::move_only_function<void()>& fire) {
            if (c.ring) {
                bell.ring();
                kept_as_permit = bell.pending();  // no waiter yet: the ring is stored
            } else {
                std::exchange(fire, nullptr)();
            }
        };
        EXPECT_EQ(run(rt.executor(), bell.wait(clock, clock.now() + 1h)), c.expected);
        if (c.ring) {
            EXPECT_TRUE(kept_as_permit);
        }
        EXPECT_FALSE(bell.pending());
        EXPECT_EQ(clock.real.pending(), 0u);  // the wait's timer is gone either way
        // The bell works on: a later ring ends a later wait, and a stale deadline cannot.
        clock.on_schedule = nullptr;
        auto later = start(rt.executor(), bell.wait(clock, clock.now() + 1h));
        ASSERT_TRUE(eventually([&] { return clock.real.pending() == 1; }));
        bell.ring();
        EXPECT_EQ(later.get(), Wake::rang);
    }
}

TEST_F(SelectTest, ShuffledOrderIsAPermutationAndVaries) {
    std::set<std::array<std::size_t, 3>> seen;
    for (int i = 0; i < 500; ++i) {
        auto o = shuffled_order<3>();
        auto sorted = o;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (std::array<std::size_t, 3>{0, 1, 2}));
        seen.insert(o);
    }
    EXPECT_EQ(seen.size(), 6u);
    const auto t = SteadyTime(1s);
    EXPECT_EQ(earliest({std::nullopt, t + 2s, t}), t);
    EXPECT_EQ(earliest({std::nullopt}), std::nullopt);
}

}  // namespace
