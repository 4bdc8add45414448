// Channel send->receive against a plain mutex+deque+condition-variable queue, same run.
// Compare the rows: *_Channel / *_MutexQueue is the ratio that matters.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "mrm/rt/channel.hpp"

namespace {

// The baseline: what one would write without the kit.
template <class T>
class MutexQueue {
  public:
    // The capacity must be at least 1: with 0 the condition in push could never hold and the first
    // push would wait forever.
    explicit MutexQueue(std::size_t cap) : cap_(cap) {}
    // Blocks while the queue is full. It doesn't look at closed_, so the producer calls close only
    // after its last push.
    void push(T v) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return q_.size() < cap_; });
        q_.push_back(std::move(v));
        items_.notify_one();
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Closing concerns every waiting consumer, while a push adds a single item and so wakes
        // just one.
        items_.notify_all();
    }
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        items_.wait(lock, [&] { return !q_.empty() || closed_; });
        // Items left at close are still handed out, because the end is reported only once the
        // queue is empty. With 3 items queued at close, three pops return values and the fourth
        // returns nullopt.
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        room_.notify_one();
        return v;
    }

  private:
    std::size_t cap_;
    std::mutex mu_;
    // Consumers wait on items_ and producers on room_, so a notify_one can't be spent on a thread
    // waiting for the other condition.
    std::condition_variable items_, room_;
    std::deque<T> q_;
    bool closed_ = false;
};

constexpr std::size_t kCap = 256;
constexpr int kBatch = 100'000;

// Throughput: one producer thread, one consumer thread, kBatch items per iteration.
void BM_Throughput_Channel(benchmark::State& state) {
    for (auto _ : state) {
        auto [tx, rx] = mrm::rt::channel<int>(kCap);
        // The closure owns the only sender, which goes away with the thread's function. The
        // receive loop relies on that to end, as nothing closes the channel explicitly.
        std::thread producer([tx = std::move(tx)] {
            for (int i = 0; i < kBatch; ++i) (void)tx.blocking_send(i);
        });
        long sum = 0;
        while (auto v = rx.blocking_recv()) sum += *v;
        // The join must follow the receive loop: with room for 256 of the 100,000 items, the
        // producer can't finish until they are being taken out.
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_Channel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Throughput_MutexQueue(benchmark::State& state) {
    for (auto _ : state) {
        MutexQueue<int> q(kCap);
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) q.push(i);
            q.close();
        });
        long sum = 0;
        while (auto v = q.pop()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_MutexQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latency: ping-pong between two threads over two channels; one iteration = one round trip.
void BM_RoundTrip_Channel(benchmark::State& state) {
    // One value is in flight at a time, so a capacity of 1 is enough and each iteration waits for
    // its own reply.
    auto [ping_tx, ping_rx] = mrm::rt::channel<int>(1);
    auto [pong_tx, pong_rx] = mrm::rt::channel<int>(1);
    std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
        while (auto v = rx.blocking_recv()) (void)tx.blocking_send(*v);
    });
    for (auto _ : state) {
        (void)ping_tx.blocking_send(1);
        benchmark::DoNotOptimize(pong_rx.blocking_recv());
    }
    // Dropping the sender ends the echo thread's loop; without it the join below would never
    // return.
    ping_tx.reset();
    echo.join();
}
BENCHMARK(BM_RoundTrip_Channel)->UseRealTime();

void BM_RoundTrip_MutexQueue(benchmark::State& state) {
    MutexQueue<int> ping(1), pong(1);
    std::thread echo([&] {
        while (auto v = ping.pop()) pong.push(*v);
    });
    for (auto _ : state) {
        ping.push(1);
        benchmark::DoNotOptimize(pong.pop());
    }
    // Plays the part that resetting the sender has in the channel version: pop then returns
    // nullopt and the echo loop ends.
    ping.close();
    echo.join();
}
BENCHMARK(BM_RoundTrip_MutexQueue)->UseRealTime();

// Uncontended cost of one try_send + try_recv on the same thread.
void BM_TryPair_Channel(benchmark::State& state) {
    // Each iteration takes out what it put in, so the channel holds at most one item and never
    // fills up.
    auto [tx, rx] = mrm::rt::channel<int>(kCap);
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_TryPair_Channel);

void BM_TryPair_MutexQueue(benchmark::State& state) {
    MutexQueue<int> q(kCap);
    for (auto _ : state) {
        // The same thread pushes and pops, so neither wait blocks: there is room before the push
        // and an item before the pop.
        q.push(1);
        benchmark::DoNotOptimize(q.pop());
    }
}
BENCHMARK(BM_TryPair_MutexQueue);

}  // namespace

BENCHMARK_MAIN();
