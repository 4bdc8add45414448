// The Flux synthesis client's own cost on loopback: from `push_text` to its Speak frame arriving at
// the service, and from the service writing the first audio frame to its delivery as an event,
// beside a bare loopback round trip of our WebSocket client in the same run.
#include <atomic>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mrm/net/testing/loopback.hpp"
#include "mrm/net/websocket.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/voice/speech/tts/flux_tts.hpp"

namespace asio = boost::asio;
namespace nt = mrm::net::testing;
namespace dg = mrm::voice::speech;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::int64_t> g_speak_seen{0};  // when the service read a Speak frame
std::atomic<std::int64_t> g_audio_sent{0};  // just before it wrote the audio frame

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A minimal synthesizer: each Speak is answered with one 20 ms frame at 48 kHz, each Flush with
// the end of speech; anything else echoes (the baseline's round trip).
nt::LoopbackServer& service() {
    static nt::LoopbackServer server([](nt::Conn& c) -> asio::awaitable<void> {
        auto req = co_await c.read_request();
        if (!req || !co_await c.accept_websocket(*req)) co_return;
        const std::string frame(1920, '\x01');
        for (;;) {
            auto f = co_await c.read_frame();
            if (!f) co_return;
            bool ok = true;
            if (f->data.starts_with(R"({"type":"Speak")")) {
                g_speak_seen.store(now_ns());
                g_audio_sent.store(now_ns());
                ok = co_await c.send_binary(frame);
            } else if (f->data == R"({"type":"Flush"})") {
                ok = co_await c.send_text(
                    R"({"type":"SpeechMetadata","speech_id":"s","billable_character_count":1})");
            } else if (f->data == R"({"type":"Close"})") {
                co_await c.send_close(1000);
                co_return;
            } else if (!f->data.starts_with("{")) {
                ok = f->binary ? co_await c.send_binary(f->data) : co_await c.send_text(f->data);
            }
            if (!ok) co_return;
        }
    });
    return server;
}

void BM_BareLoopbackRoundTrip(benchmark::State& state) {
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<void> {
        auto c = co_await mrm::net::WebSocket::connect(service().base(true) + "/v2/speak", {});
        if (!c) {
            state.SkipWithError(c.error().message.c_str());
            co_return;
        }
        for (auto _ : state) {
            auto s = co_await c->socket.send_text("ping", 5s);
            auto m = co_await c->socket.read();
            if (!s || !m) {
                state.SkipWithError("round trip failed");
                co_return;
            }
        }
        co_await c->socket.close(1000, "", 1s);
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
}

// Measure 0: Text to its frame at the service; 1: the service's audio frame to its event.
void run_engine(benchmark::State& state, int measure) {
    mrm::rt::Runtime rt;
    dg::FluxTtsConfig cfg;
    cfg.ws_base = service().base(true);
    cfg.api_key = mrm::net::SecretString{"bench-key"};
    auto engine = dg::tts::FluxTts::spawn(dg::tts::EngineSite::of(rt), std::move(cfg));
    auto events = engine->take_events();
    auto notices = engine->take_notices();
    (void)engine->prewarm();  // the connect is not part of what is measured
    if (!notices.blocking_recv()) {
        state.SkipWithError("no connection");
        return;
    }
    dg::tts::Utt utt = 0;
    for (auto _ : state) {
        ++utt;
        (void)engine->begin(utt, "", 1.0f);
        const std::int64_t before = now_ns();
        const std::int64_t seen_before = g_speak_seen.load();
        (void)engine->push_text(utt, "x");
        (void)engine->end(utt);
        std::int64_t delivered = 0;
        bool finished = false;
        while (!finished) {
            auto ev = events.blocking_recv();
            if (!ev) {
                state.SkipWithError("engine stopped");
                return;
            }
            if (std::holds_alternative<dg::tts::tts_event::Audio>(*ev) && delivered == 0)
                delivered = now_ns();
            if (auto* e = std::get_if<dg::tts::tts_event::Error>(&*ev)) {
                state.SkipWithError(e->message.c_str());
                return;
            }
            finished = std::holds_alternative<dg::tts::tts_event::Finished>(*ev);
        }
        const std::int64_t seen = g_speak_seen.load();
        if (seen == seen_before || delivered == 0) {
            state.SkipWithError("no audio");
            return;
        }
        const std::int64_t ns = measure == 0 ? seen - before : delivered - g_audio_sent.load();
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
}

void BM_FluxTextToSocket(benchmark::State& state) {
    run_engine(state, 0);
}
void BM_FluxAudioToDelivery(benchmark::State& state) {
    run_engine(state, 1);
}

}  // namespace

BENCHMARK(BM_BareLoopbackRoundTrip)->UseRealTime();
BENCHMARK(BM_FluxTextToSocket)->UseManualTime();
BENCHMARK(BM_FluxAudioToDelivery)->UseManualTime();
BENCHMARK_MAIN();
