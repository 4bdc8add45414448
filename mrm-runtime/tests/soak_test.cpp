// Many producers, one consumer, one bounded channel: nothing lost, nothing duplicated, each
// producer's items in its order. MRM_SOAK_MESSAGES scales the run: 10^6 by default, a quarter
// of that under ThreadSanitizer, whose cost per wake-up would make the run take tens of seconds
// on two cores.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "mrm/rt/channel.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/runtime.hpp"
#include "support.hpp"

using namespace mrm::rt;
using mrm::rt::testing::env_number;
using mrm::rt::testing::start;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr long kDefaultMessages = 250'000;
#else
constexpr long kDefaultMessages = 1'000'000;
#endif

struct Item {
    std::uint32_t producer;
    std::uint32_t seq;
};

struct Tally {
    std::uint64_t total = 0;
    std::uint64_t out_of_order = 0;
};

Task<Tally> consume(Receiver<Item> rx, std::uint32_t producers) {
    Tally t;
    std::vector<std::uint32_t> next(producers, 0);
    for (;;) {
        // Drain what is there without suspending, then wait.
        auto got = rx.try_recv();
        if (!got) {
            if (got.error() == RecvError::closed) break;
            auto v = co_await rx.async_recv();
            if (!v) break;
            got = *v;
        }
        if (got->seq != next[got->producer]) ++t.out_of_order;
        next[got->producer] = got->seq + 1;
        ++t.total;
    }
    co_return t;
}

Task<void> produce(Sender<Item> tx, std::uint32_t id, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        auto r = co_await tx.async_send(Item{id, i});
        if (!r) co_return;
    }
}

TEST(SoakTest, EightProducersOneConsumerBoundedChannel) {
    constexpr std::uint32_t kProducers = 8;
    const auto total = static_cast<std::uint32_t>(env_number("MRM_SOAK_MESSAGES", kDefaultMessages));
    const std::uint32_t per = total / kProducers;

    Runtime rt;
    auto [tx, rx] = channel<Item>(256);
    auto tally = start(rt.make_strand(), consume(std::move(rx), kProducers));
    // Half the producers are tasks on the runtime, half are plain threads.
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        if (p % 2 == 0) {
            spawn(rt.make_strand(), produce(tx, p, per));
        } else {
            threads.emplace_back([tx, p, per] {
                for (std::uint32_t i = 0; i < per; ++i) ASSERT_TRUE(tx.blocking_send(Item{p, i}));
            });
        }
    }
    tx.reset();  // the stream ends when the last producer is done
    for (auto& t : threads) t.join();
    const auto t = tally.get();
    EXPECT_EQ(t.total, std::uint64_t{per} * kProducers);
    EXPECT_EQ(t.out_of_order, 0u);
}

// A wait with a deadline whose ring comes from another thread at once: the task may resume on
// another worker and free the wait's frame while the waiting side is still arming the deadline.
// Under AddressSanitizer a wait that touches its frame after publishing itself is caught here.
Task<long> wait_often(Doorbell bell, Clock& clock, long rounds) {
    long rang = 0;
    for (long i = 0; i < rounds; ++i) {
        auto w = co_await bell.wait(clock, clock.now() + std::chrono::milliseconds(1));
        if (w == Wake::rang) ++rang;
    }
    co_return rang;
}

// The real clock, slow to arm a timer: it widens the window in which a ring can end the wait.
class SlowArmingClock final : public Clock {
  public:
    explicit SlowArmingClock(Clock& real) : real_(real) {}
    [[nodiscard]] SteadyTime now() const override { return real_.now(); }
    [[nodiscard]] WallTime wall_now() const override { return real_.wall_now(); }
    TimerHandle schedule(SteadyTime deadline, std::move_only_function<void()> fire) override {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return real_.schedule(deadline, std::move(fire));
    }

  private:
    Clock& real_;
};

TEST(SoakTest, DoorbellDeadlineWaitsRacingRingsFromThreads) {
    const long rounds = env_number("MRM_SOAK_WAITS", 5'000);
    Runtime rt;
    SlowArmingClock clock(rt.clock());
    constexpr int kWaiters = 4;
    std::vector<Doorbell> bells(kWaiters);
    std::vector<std::future<long>> done;
    // On the plain executor, not a strand: a resumption may land on any worker.
    for (auto& b : bells) done.push_back(start(rt.executor(), wait_often(b, clock, rounds)));
    std::atomic<bool> stop{false};
    std::vector<std::thread> ringers;
    for (int r = 0; r < 2; ++r)
        ringers.emplace_back([&, r] {
            // Short, varying pauses: a ring that always finds a stored permit never meets a waiter.
            unsigned spin = 1 + r;
            while (!stop.load(std::memory_order_relaxed)) {
                for (auto& b : bells) b.ring();
                spin = spin * 1103515245u + 12345u;
                for (unsigned i = (spin >> 16) % 2000; i > 0; --i)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            }
        });
    long total = 0;
    for (auto& f : done) total += f.get();
    stop = true;
    for (auto& t : ringers) t.join();
    EXPECT_GT(total, 0);
}

}  // namespace
