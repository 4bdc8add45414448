#include "mrm/voice/speech/probe.hpp"

#include <mrm/log/log.hpp>

namespace mrm::voice::speech {

namespace {
const log::Logger probe_log("mrm_voice::deepgram::probe");
}

ProbeTask probe_ws(std::string url, net::SecretString api_key, std::chrono::nanoseconds timeout,
                   ConnectOptions opts) {
    opts.error_body_max = std::min(opts.error_body_max, kProbeBodyMax);
    auto conn = co_await connect_ws(std::move(url), api_key, timeout, opts);
    api_key.wipe();
    if (!conn) {
        ProbeResult failed = std::unexpected(std::move(conn.error()));
        co_return failed;
    }
    probe_log.debug("deepgram probe ok", log::kv("request_id", conn->request_id),
                    log::kv("connect_ms", conn->connect_ms));
    auto closed = co_await conn->socket.close(std::nullopt, "", kProbeCloseWait);
    (void)closed;
    conn->socket.abort();
    co_return ProbeResult{};
}

}  // namespace mrm::voice::speech
