// The recognizer's hot paths. send_audio with chunking per 10 ms frame, beside copying the same
// samples into a buffer; and a TurnInfo frame's way from the socket to its recognition event
// (audio chunk out, TurnInfo back, event delivered), beside the same exchange on a bare socket.
#include <benchmark/benchmark.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mrm/net/testing/loopback.hpp"
#include "mrm/net/websocket.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/voice/speech/flux_stt.hpp"

namespace asio = boost::asio;
namespace nt = mrm::net::testing;
namespace dg = mrm::voice::speech;
using namespace std::chrono_literals;

namespace {

// The adjacent raw strings join into one JSON text. Its end-of-turn confidence, 0.12, lies below
// the 0.5 that BM_TurnInfoToEvent configures as eager threshold.
constexpr std::string_view kTurnInfo =
    R"({"type":"TurnInfo","request_id":"r","sequence_id":3,"event":"Update","turn_index":0,)"
    R"("audio_window_start":0.0,"audio_window_end":0.32,"transcript":"run the tests",)"
    R"("words":[{"word":"run","confidence":0.98},{"word":"the","confidence":0.97},)"
    R"({"word":"tests","confidence":0.91}],"end_of_turn_confidence":0.12})";

// Answers every binary message with one TurnInfo.
nt::LoopbackServer& service() {
    // Built on the first call and kept until the program exits, so both network benchmarks talk to
    // the same server.
    static nt::LoopbackServer server([](nt::Conn& c) -> asio::awaitable<void> {
        auto req = co_await c.read_request();
        if (!req || !co_await c.accept_websocket(*req)) co_return;
        for (;;) {
            auto f = co_await c.read_frame();
            if (!f) co_return;
            // One reply for each binary frame is what the benchmarks count on: they send one chunk
            // and then wait for one message. Text frames are read and left unanswered.
            if (f->binary && !co_await c.send_text(kTurnInfo)) co_return;
        }
    });
    return server;
}

void BM_CopyFrameBaseline(benchmark::State& state) {
    // 160 samples of 2 bytes make the 320 bytes copied per iteration.
    const std::vector<std::int16_t> frame(160, 1234);
    std::vector<std::byte> block(dg::flux_stt::kChunkBytes);
    std::size_t fill = 0;
    for (auto _ : state) {
        std::memcpy(block.data() + fill, frame.data(), 320);
        // The copy stays inside the block only while kChunkBytes is a multiple of 320. With 2560
        // bytes, for example, fill runs 0, 320, up to 2240 and then returns to 0.
        fill = (fill + 320) % block.size();
        benchmark::DoNotOptimize(block.data());
    }
}

void BM_SendAudioFrame(benchmark::State& state) {
    auto [h, ends] = dg::FluxStt::unstarted();
    const std::vector<std::int16_t> frame(160, 1234);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h->send_audio(frame));
        // One command is taken out per eight frames, that is 8 x 160 = 1280 samples. The queue
        // stays level as long as this equals one chunk; a different chunk size needs a different
        // count here.
        if (++i % 8 == 0) benchmark::DoNotOptimize(ends.commands.try_recv());
    }
}

void BM_BareSocketExchange(benchmark::State& state) {
    asio::io_context io;
    // The coroutine uses the captures stored in this lambda, so body must outlive it. It does,
    // because io.run() below returns only once the coroutine has ended.
    auto body = [&]() -> asio::awaitable<void> {
        // Connecting before the loop keeps the handshake out of the timing.
        auto c = co_await mrm::net::WebSocket::connect(service().base(true) + "/v2/listen", {});
        if (!c) {
            state.SkipWithError(c.error().message.c_str());
            co_return;
        }
        const std::vector<std::byte> chunk(dg::flux_stt::kChunkBytes);
        for (auto _ : state) {
            auto s = co_await c->socket.send_binary(chunk, 5s);
            auto m = co_await c->socket.read();
            if (!s || !m) {
                state.SkipWithError("exchange failed");
                // SkipWithError does not leave the loop by itself, so the coroutine has to return
                // here.
                co_return;
            }
            benchmark::DoNotOptimize(m->data.data());
        }
        co_await c->socket.close(1000, "", 1s);
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
}

void BM_TurnInfoToEvent(benchmark::State& state) {
    // The waits for events block the benchmark thread, not this single worker, which stays free to
    // run the client.
    mrm::rt::Runtime rt(mrm::rt::RuntimeOptions{.workers = 1});
    dg::FluxSttConfig cfg;
    cfg.ws_base = service().base(true);
    cfg.api_key = mrm::net::SecretString("bench");
    cfg.eager_eot_threshold = 0.5f;
    cfg.built_at = rt.clock().now();
    auto stt = dg::FluxStt::spawn(cfg, {rt.executor(), &rt.clock(), {}});
    auto events = stt->take_events();
    // Taken before the loop: left in the queue, it would be counted as the first chunk's answer
    // and shift each later pairing by one.
    auto first = events.blocking_recv();  // Connected
    if (!first) {
        state.SkipWithError("no connection");
        return;
    }
    // A full chunk per call, so that each send_audio yields a message for the service to answer.
    // With fewer samples blocking_recv could wait for a reply that is not coming.
    const std::vector<std::int16_t> chunk(dg::flux_stt::kChunkSamples, 1);
    for (auto _ : state) {
        if (!stt->send_audio(chunk)) {
            state.SkipWithError("audio refused");
            // Breaks instead of returning, so the teardown below still runs.
            break;
        }
        auto e = events.blocking_recv();
        if (!e) {
            state.SkipWithError("events ended");
            break;
        }
        benchmark::DoNotOptimize(&*e);
    }
    // The client runs on the runtime's executor and uses its clock, so it is released before the
    // runtime shuts down.
    stt.reset();
    rt.shutdown();
}

}  // namespace

BENCHMARK(BM_CopyFrameBaseline);
BENCHMARK(BM_SendAudioFrame);
// Wall time is needed in both exchanges, since much of the work and waiting happens outside this
// thread's CPU time.
BENCHMARK(BM_BareSocketExchange)->UseRealTime();
BENCHMARK(BM_TurnInfoToEvent)->UseRealTime();
BENCHMARK_MAIN();
