/*
 * Checks thread naming, blocking work, strands, task ownership, shutdown, the process-wide runtime
 * and the error texts. Most tests launch coroutines on a strand and learn the outcome through a
 * returned result or through channels that the test thread drains with blocking calls. A closed
 * channel doubles as the signal that tasks have ended, so a test has to drop its own sender before
 * it waits for that end.
 */
#include "mrm/rt/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "mrm/rt/channel.hpp"
#include "mrm/rt/error.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/thread.hpp"
#include "mrm/rt/timer.hpp"
#include "support.hpp"

using namespace mrm::rt;
using mrm::rt::testing::run;
using mrm::rt::testing::start;

namespace {

TEST(RuntimeTest, WorkersAndBlockingThreadsAreNamedAndBlockingResumesOnTheStrand) {
    Runtime rt;  // the production shape: 4 workers
    auto strand = rt.make_strand();
    struct Seen {
        std::string worker, blocking;
        bool worker_in_rt = false, blocking_in_rt = false, back_on_strand = false;
        int result = 0;
    };
    // The runtime is passed as a parameter, not captured, so the coroutine does not depend on the
    // closure's lifetime. run() waits for the result, which keeps the reference valid.
    auto seen = run(strand, [](const Runtime& r) -> Task<Seen> {
        Seen s;
        s.worker = current_thread_name();
        s.worker_in_rt = r.in_runtime_thread();
        const auto me = co_await boost::asio::this_coro::executor;
        std::string name;
        bool in_rt = false;
        // Capturing the coroutine's locals by reference works because its frame stays suspended
        // until the blocking function has returned. The results are copied into s only after that.
        s.result = co_await blocking(r, [&] {
            name = current_thread_name();
            in_rt = r.in_runtime_thread();
            return 42;
        });
        s.blocking = name;
        s.blocking_in_rt = in_rt;
        s.back_on_strand = (co_await boost::asio::this_coro::executor) == me;
        // Covers the form whose function returns nothing.
        co_await blocking(r, [] {});
        co_return s;
    }(rt));
    EXPECT_EQ(seen.worker, "mrm-rt");
    EXPECT_EQ(seen.blocking, "mrm-rt");
    EXPECT_TRUE(seen.worker_in_rt);
    EXPECT_TRUE(seen.blocking_in_rt);
    EXPECT_TRUE(seen.back_on_strand);
    EXPECT_EQ(seen.result, 42);
    EXPECT_FALSE(rt.in_runtime_thread());
}

// A detached task owns what its lambda captured, across suspensions.
TEST(RuntimeTest, SpawnedLambdaTaskKeepsItsCaptures) {
    Runtime rt(RuntimeOptions{.workers = 2});
    // With room for one message, the second send may have to wait until the task has taken the
    // first.
    auto [tx, rx] = channel<std::string>(1);
    auto [out_tx, out_rx] = channel<std::string>(4);
    auto big = std::make_shared<std::string>("kept alive");
    spawn(rt.make_strand(), [rx = std::move(rx), out = std::move(out_tx), big]() mutable -> Task<void> {
        while (auto m = co_await rx.async_recv()) co_await out.async_send(*m + " / " + *big);
    });
    // Leaves the task's captured pointer as the only owner. If the captures died with the lambda
    // at the first suspension, the task would read a destroyed string.
    big.reset();
    ASSERT_TRUE(tx.blocking_send("one"));
    ASSERT_TRUE(tx.blocking_send("two"));
    // Closing the input ends the task's loop once both queued messages are handled.
    tx.reset();
    EXPECT_EQ(out_rx.blocking_recv(), "one / kept alive");
    EXPECT_EQ(out_rx.blocking_recv(), "two / kept alive");
    EXPECT_EQ(out_rx.blocking_recv(), std::nullopt);  // the task ended and dropped its sender
}

// Handlers on one strand never overlap, even with four workers.
TEST(RuntimeTest, StrandSerialisesItsTasks) {
    Runtime rt;
    auto strand = rt.make_strand();
    int shared = 0;  // no lock: only the strand touches it
    auto [tx, rx] = channel<int>(64);
    for (int t = 0; t < 8; ++t) {
        // Each task holds its own copy of tx, so the channel closes only when all eight have
        // ended. The reference to shared stays valid because the test waits for that.
        spawn(strand, [&shared, tx]() -> Task<void> {
            for (int i = 0; i < 1000; ++i) {
                ++shared;
                // Posting back to the strand gives the other tasks a turn after each increment.
                // Without it, each task would do its 1000 steps in one go and the interleaving
                // would go untested.
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
            }
            co_await tx.async_send(1);
        });
    }
    // With this sender still alive, the receive loop below would never see the channel close.
    tx.reset();
    int done = 0;
    while (rx.blocking_recv()) ++done;
    EXPECT_EQ(done, 8);
    // 8 tasks of 1000 increments make 8000. A lower count would mean that two handlers overlapped
    // and lost an update.
    EXPECT_EQ(shared, 8000);
}

TEST(RuntimeTest, InstallOnce) {
    static bool ran = false;
    // exchange returns the old flag, false on the first pass and true afterwards, so a repeated
    // run in the same process skips instead of failing on the second install.
    if (std::exchange(ran, true)) GTEST_SKIP() << "installs the process-wide runtime: once per process";
    auto first = install(RuntimeOptions{.workers = 1});
    ASSERT_TRUE(first);
    EXPECT_EQ(current(), *first);
    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), RtError::already_installed);
    EXPECT_EQ(to_text(second.error()), "a runtime is already installed");
}

TEST(ThreadTest, RunOnThreadGivesNameAndStack) {
    std::string name;
    std::size_t stack = 0;
    // Name and stack are read right after this call, so it has to return only once the function
    // has finished. 8u << 20 is 8 MiB.
    ASSERT_TRUE(run_on_thread("mrm-context", 8u << 20, [&] {
        name = current_thread_name();
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the size is the real one and not just the
        // requested one. The attribute object has to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }));
    EXPECT_EQ(name, "mrm-context");
    EXPECT_GE(stack, 8u << 20);

    // The name has 23 characters, more than the kernel accepts, so it has to be cut before it is
    // set or the thread would stay without it.
    auto t = spawn_thread("a-very-long-thread-name", [&] { name = current_thread_name(); });
    t.join();
    EXPECT_EQ(name, "a-very-long-thr");  // Linux keeps 15 bytes
}

TEST(ActorErrorTest, Texts) {
    // A closed queue reads as a stopped actor whether sending or receiving noticed it, while a
    // full queue has its own text.
    EXPECT_EQ(actor_error("settings", SendErrorKind::closed).message(), "settings actor stopped");
    EXPECT_EQ(actor_error("session", SendErrorKind::full).message(), "session queue is full");
    EXPECT_EQ(actor_error("voice", RecvError::closed).message(), "voice actor stopped");
}

}  // namespace

namespace {

// Tasks still waiting when the runtime goes are destroyed with it, even a task that holds both
// ends of the channel it waits on (LeakSanitizer reports the frame otherwise).
TEST(RuntimeTest, ShutdownDestroysTasksStillWaiting) {
    // The pointer is moved into the first task, so the weak one tells whether that task's captures
    // still exist.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        Runtime rt(RuntimeOptions{.workers = 2});
        auto [tx, rx] = channel<int>(1);
        auto [reply_tx, reply_rx] = oneshot<int>();
        spawn(rt.make_strand(),
              [tx = std::move(tx), rx = std::move(rx), alive = std::move(alive)]() mutable -> Task<void> {
                  co_await rx.async_recv();  // never comes: the task holds the only sender
              });
        spawn(rt.make_strand(),
              [reply_rx = std::move(reply_rx)]() mutable -> Task<void> { co_await reply_rx.async_recv(); });
        spawn(rt.make_strand(),
              [&clk = rt.clock()]() -> Task<void> { co_await sleep_for(clk, std::chrono::hours(1)); });
        ASSERT_TRUE(mrm::rt::testing::eventually([&] { return watch.use_count() == 1; }));
        // Gives the tasks time to reach their waits, so that shutdown meets suspended frames and
        // not ones that have yet to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // reply_tx is still held here: the second task waits for real when the runtime goes.
    }
    // The inner scope has ended the runtime by now. An expired pointer shows that the waiting task
    // was destroyed along with its captures, though its receive never completed.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
