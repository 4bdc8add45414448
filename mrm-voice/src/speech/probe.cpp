#include "mrm/voice/speech/probe.hpp"

#include <memory>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <mrm/log/log.hpp>

namespace mrm::voice::speech {

namespace {
const log::Logger probe_log("mrm_voice::deepgram::probe");

// The socket under hold, shared with the timer that ends the hold.
struct Held {
    explicit Held(net::WebSocket s) : socket(std::move(s)) {}
    net::WebSocket socket;
    bool lasted = false;  // the hold ended with the socket up
    bool over = false;    // the reader is done with the socket
};

rt::Task<void> close_held(std::shared_ptr<Held> held) {
    // The service's answer (or the kit's close timeout) ends the read below.
    auto sent = co_await held->socket.close(std::nullopt, "", kProbeCloseWait);
    if (!sent && !held->over) held->socket.abort();
}

// Cancels the hold's timer however the probe ends (an abandoned probe too).
struct TimerGuard {
    rt::TimerHandle handle;
    ~TimerGuard() { handle.cancel(); }
};

// Reads until the hold is over: true when the socket was still up when it ended.
rt::Task<bool> hold_open(net::WebSocket socket, ProbeHold hold) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto held = std::make_shared<Held>(std::move(socket));
    TimerGuard timer{hold.clock->schedule(hold.clock->now() + hold.time, [ex, held] {
        boost::asio::post(ex, [ex, held] {
            if (held->over) return;
            held->lasted = true;
            boost::asio::co_spawn(ex, close_held(held), boost::asio::detached);
        });
    })};
    for (;;) {
        auto message = co_await held->socket.read();
        if (!message) break;  // what the service tells an idle client needs no answer
    }
    held->over = true;
    timer.handle.cancel();
    held->socket.abort();
    co_return held->lasted;
}

}  // namespace

ProbeTask probe_ws(std::string url, net::SecretString api_key, std::chrono::nanoseconds timeout,
                   ConnectOptions opts, ProbeHold hold) {
    opts.error_body_max = std::min(opts.error_body_max, kProbeBodyMax);
    auto conn = co_await connect_ws(std::move(url), api_key, timeout, opts);
    api_key.wipe();
    if (!conn) {
        ProbeResult failed = std::unexpected(std::move(conn.error()));
        co_return failed;
    }
    probe_log.debug("deepgram probe connected", log::kv("request_id", conn->request_id),
                    log::kv("connect_ms", conn->connect_ms));
    if (hold.clock && hold.time.count() > 0) {
        const auto since = hold.clock->now();
        const bool lasted = co_await hold_open(std::move(conn->socket), hold);
        if (!lasted) {
            const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(hold.clock->now() - since);
            ProbeResult dropped = std::unexpected(DgError::plain(
                FailureKind::Network, fmt::format("the service dropped the probe after {} ms", up.count())));
            co_return dropped;
        }
        co_return ProbeResult{};
    }
    auto closed = co_await conn->socket.close(std::nullopt, "", kProbeCloseWait);
    (void)closed;
    conn->socket.abort();
    co_return ProbeResult{};
}

}  // namespace mrm::voice::speech
