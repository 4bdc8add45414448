// One loopback WebSocket round trip of a 3.2 KB binary frame (100 ms of 16 kHz linear16): our
// client (bounded sends, coroutine API) beside a bare Beast client, against the same echo server.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "mrm/net/testing/loopback.hpp"
#include "mrm/net/websocket.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace nt = mrm::net::testing;
using namespace std::chrono_literals;

namespace {

// 16000 samples a second for 0.1 s at 2 bytes each: 16000 * 0.1 * 2 = 3200.
constexpr std::size_t kFrame = 3200;

// Built on first use and shared by both clients. The handler echoes frames until a read or send
// fails, which is how it ends once a client has gone.
nt::LoopbackServer& echo() {
    static nt::LoopbackServer server([](nt::Conn& c) -> asio::awaitable<void> {
        auto req = co_await c.read_request();
        if (!req || !co_await c.accept_websocket(*req)) co_return;
        for (;;) {
            auto f = co_await c.read_frame();
            if (!f || !co_await c.send_binary(f->data)) co_return;
        }
    });
    return server;
}

asio::awaitable<void> ours(benchmark::State& state) {
    std::string url = echo().base(true) + "/v2/listen";
    mrm::net::WsOptions opts;
    // The connection is made outside the timed loop; a failure is reported through the state and
    // the loop is never entered.
    auto c = co_await mrm::net::WebSocket::connect(std::move(url), std::move(opts));
    if (!c) {
        state.SkipWithError(c.error().message.c_str());
        co_return;
    }
    const std::vector<std::byte> frame(kFrame);
    for (auto _ : state) {
        auto s = co_await c->socket.send_binary(frame, 5s);
        auto m = co_await c->socket.read();
        // The result is tested before its data is touched, and the size check shows that a whole
        // frame came back.
        if (!s || !m || m->data.size() != kFrame) {
            state.SkipWithError("round trip failed");
            co_return;
        }
    }
    co_await c->socket.close(1000, "", 1s);
}

asio::awaitable<void> bare(benchmark::State& state) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    beast::websocket::stream<beast::tcp_stream> ws(ex);
    const std::string port = std::to_string(echo().port());
    auto results = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/v2/listen", asio::use_awaitable);
    // Stays in force for later writes; a Beast stream sends text frames by default.
    ws.binary(true);
    const std::vector<std::byte> frame(kFrame);
    beast::flat_buffer buf;
    for (auto _ : state) {
        co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
        // async_read appends, so without clearing, the second trip would leave 6400 bytes and fail
        // the size check.
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
        if (buf.size() != kFrame) {
            state.SkipWithError("round trip failed");
            co_return;
        }
    }
    co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
}

// Runs the coroutine on the calling thread. io.run() returns once no work is left, so the
// iteration count read after it is final, and the state reference outlives the coroutine.
void run(benchmark::State& state, asio::awaitable<void> (*body)(benchmark::State&)) {
    asio::io_context io;
    asio::co_spawn(io, body(state), asio::detached);
    io.run();
    // Each frame travels out and back, so one iteration counts 6400 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame * 2));
}

void BM_BareBeastRoundTrip(benchmark::State& state) {
    run(state, bare);
}
void BM_OurClientRoundTrip(benchmark::State& state) {
    run(state, ours);
}

}  // namespace

// Wall time, because the thread can sleep while it waits for the echo and CPU time would leave
// that out.
BENCHMARK(BM_BareBeastRoundTrip)->UseRealTime();
BENCHMARK(BM_OurClientRoundTrip)->UseRealTime();
BENCHMARK_MAIN();
