// The ACP peer under a flood of session/update lines, against parsing the same lines alone; and
// how much the event sink merges a stream of 10 000 deltas per second.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "acp/out.hpp"
#include "mrm/agents/rpc/peer.hpp"

namespace asio = boost::asio;
using namespace mrm::agents;

namespace {

// Builds one text of 10 000 notification lines and uses it twice: piped through a live peer whose
// handler counts arrivals, and parsed directly in a loop as the floor to compare with. The peer
// run needs two threads, one feeding the pipe while the benchmark thread runs the io_context. The
// merge run is separate: it steps a manual clock by 100 us per delta, so its counters describe
// simulated time and not the machine's speed.
constexpr int kLines = 10000;

std::string flood() {
    std::string out;
    for (int i = 0; i < kLines; ++i) {
        out +=
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"word )" +
            std::to_string(i) +
            R"( and a few more words of a streamed reply"}}}})"
            "\n";
    }
    return out;
}

void BM_PeerFlood(benchmark::State& state) {
    const std::string text = flood();
    for (auto _ : state) {
        int to_peer[2], from_peer[2];
        // The peer gets to_peer[0] to read and from_peer[1] to write; the other two ends stay with
        // the benchmark.
        if (::pipe2(to_peer, O_CLOEXEC | O_NONBLOCK) != 0 ||
            ::pipe2(from_peer, O_CLOEXEC | O_NONBLOCK) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        asio::io_context io;
        std::atomic<int> seen{0};
        rpc::Handlers h;
        h.on_notification = [&](std::string, rpc::Json) { seen.fetch_add(1, std::memory_order_relaxed); };
        auto peer =
            std::make_unique<rpc::Peer>(io.get_executor(), asio::posix::stream_descriptor(io, to_peer[0]),
                                        asio::posix::stream_descriptor(io, from_peer[1]), std::move(h));
        // The text is far larger than a pipe's usual buffer, so blocking writes on this thread
        // would stall before io could drain them.
        std::thread writer([&] {
            int fd = to_peer[1];
            ::fcntl(fd, F_SETFL, 0);
            std::size_t off = 0;
            while (off < text.size()) {
                // A pipe may accept only part of the rest, so off advances by the bytes actually
                // taken.
                ssize_t n = ::write(fd, text.data() + off, text.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        while (seen.load(std::memory_order_relaxed) < kLines) io.run_one();
        writer.join();
        // The peer goes while io and seen still exist; poll() then runs the handlers that are
        // ready, without waiting for more.
        peer.reset();
        io.poll();
        ::close(from_peer[0]);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PeerFlood)->Unit(benchmark::kMillisecond);

// The floor: splitting and parsing the same lines, nothing else.
void BM_BaselineParseOnly(benchmark::State& state) {
    const std::string text = flood();
    for (auto _ : state) {
        std::size_t from = 0;
        int n = 0;
        while (from < text.size()) {
            // flood() ends each line with a newline, so the search succeeds for as long as from is
            // inside the text.
            auto nl = text.find('\n', from);
            auto v = nlohmann::ordered_json::parse(text.begin() + static_cast<long>(from),
                                                   text.begin() + static_cast<long>(nl));
            benchmark::DoNotOptimize(v);
            from = nl + 1;
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BaselineParseOnly)->Unit(benchmark::kMillisecond);

// One second of 10 000 deltas, 100 us apart, through a 50 ms window: events out per second and
// the largest delay a delta waited before it left.
void BM_SinkMerge(benchmark::State& state) {
    // Each iteration overwrites events_out, while worst_ms keeps the maximum over all of them. One
    // iteration covers 10 000 x 100 us = 1 s of clock time, so the plain count is already a rate
    // per second.
    double events_out = 0, worst_ms = 0;
    for (auto _ : state) {
        asio::io_context io;
        mrm::rt::ManualClock clock;
        auto [tx, rx] = mrm::rt::channel<AgentEvent>(1024);
        acp::out::EventSink sink(clock, acp::out::kDefaultCoalesceWindow, std::move(tx));
        auto first_pending = clock.now();
        bool have_pending = false;
        int out = 0;
        auto drive = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kLines; ++i) {
                // The loop plays the sink's timer: it flushes once the clock reaches the deadline.
                // A 50 ms window spans 50 / 0.1 = 500 steps, so up to about 500 deltas can share
                // an event.
                if (auto d = sink.deadline(); d && clock.now() >= *d) co_await sink.flush();
                if (!have_pending) first_pending = clock.now();
                // A named value: g++ 12 may destroy a temporary of a co_await expression twice.
                AgentEvent delta = ev::AssistantDelta{TurnId("turn-1"), "m1", "word "};
                co_await sink.emit(std::move(delta));
                have_pending = sink.deadline().has_value();
                while (auto e = rx.try_recv()) {
                    ++out;
                    worst_ms = std::max(
                        worst_ms,
                        std::chrono::duration<double, std::milli>(clock.now() - first_pending).count());
                    // What left held the older deltas; a delta still pending after the emit above
                    // began waiting at this moment, so its delay counts from now.
                    first_pending = clock.now();
                }
                clock.advance(std::chrono::microseconds(100));
            }
            co_await sink.flush();
            while (rx.try_recv()) ++out;
        };
        // The coroutine reaches its captures through the closure, so drive has to outlive run();
        // get() rethrows whatever the coroutine threw.
        auto f = asio::co_spawn(io, drive(), asio::use_future);
        io.run();
        f.get();
        events_out = out;
    }
    state.counters["events_per_s"] = events_out;
    state.counters["worst_added_ms"] = worst_ms;
}
BENCHMARK(BM_SinkMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
