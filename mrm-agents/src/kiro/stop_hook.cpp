/*
 * Accepts connections from hook processes on a pipe, reads one stop message from each, hands it on
 * as a turn and writes back one line that either injects text or releases the hook. `listen` binds
 * and accepts in a loop and spawns a `serve` per connection, so a slow hook does not hold up the
 * next one. Within `serve`, helper tasks do the blocking reads and report through a `Shared`
 * record, which lets a deadline end a wait that a read alone could not. `parse_stop` and
 * `answer_line` hold the message rules and do no I/O.
 */
#include "kiro/stop_hook.hpp"

#include <atomic>

#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/select.hpp"
#include "mrm/rt/timer.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro::stop_hook {

namespace {

const log::Logger stop_hook_log("murmel_lib::ide_hook");

std::string release_line(std::string reason) {
    return json::to_json(AppToHook{to_hook::Release{std::move(reason)}});
}

// Reads the first message under the stop-message deadline: blank lines are skipped.
rt::Task<std::expected<to_app::Stop, std::string>> first_stop(HookConnection& conn) {
    for (;;) {
        auto line = co_await conn.read_line();
        if (!line) co_return std::unexpected(line.error());
        // An empty optional is the end of the stream, unlike an empty line, which is skipped as
        // blank below.
        if (!*line) co_return std::unexpected(std::string("end of stream"));
        if (types::unicode::trim(**line).empty()) continue;
        co_return parse_stop(**line);
    }
}

// Handover from a helper task to `serve`. The helper fills `stop` first, then sets `done`, then
// rings: `stop` may be read only once `done` is seen true. The drain task uses just the flag and
// the bell.
struct Shared {
    rt::Doorbell bell;
    std::atomic<bool> done{false};
    std::optional<std::expected<to_app::Stop, std::string>> stop;
};

}  // namespace

std::expected<to_app::Stop, std::string> parse_stop(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Measured after the line ending is stripped, so a message of exactly `kMaxLine` bytes still
    // passes when it ends in "\r\n".
    if (line.size() > kMaxLine)
        return std::unexpected(fmt::format("message too large ({} bytes > {})", line.size(), kMaxLine));
    if (!types::pipe::is_valid_utf8(line)) return std::unexpected(std::string("message is not valid UTF-8"));
    auto msg = types::pipe::parse_message<HookToApp>(line);
    if (!msg) return std::unexpected("invalid message: " + msg.error().message());
    return std::get<to_app::Stop>(*msg);
}

std::string answer_line(const std::optional<HookReply>& reply) {
    if (!reply) return release_line("dropped");
    if (const auto* inject = std::get_if<hook_reply::Inject>(&*reply)) {
        // Trimming only decides whether the text is blank. "  go " is injected with its spaces,
        // while "   " becomes a release with reason "empty".
        if (types::unicode::trim(inject->text).empty()) return release_line("empty");
        return json::to_json(AppToHook{to_hook::Inject{inject->text}});
    }
    return release_line(std::get<hook_reply::Release>(*reply).reason);
}

// `rt` and `clock` are held by reference across every suspension, so they must outlive the task;
// the connection is shared with the helper tasks.
rt::Task<void> serve(const rt::Runtime& rt, rt::Clock& clock, std::shared_ptr<HookConnection> conn,
                     rt::Sender<HookTurn> turns, Timings timings) {
    const auto pid = conn->pid();
    // Step 1: the stop message, read on a task of its own so the deadline can end the wait.
    auto shared = std::make_shared<Shared>();
    auto reader = [conn, shared]() -> rt::Task<void> {
        auto got = co_await first_stop(*conn);
        shared->stop = std::move(got);
        shared->done.store(true);
        shared->bell.ring();
    };
    rt::spawn(rt.make_strand(), std::move(reader));
    const auto deadline = clock.now() + timings.stop_message;
    while (!shared->done.load() && clock.now() < deadline) co_await shared->bell.wait(clock, deadline);
    // The order of the test matters: after a timeout the reader may still be writing `stop`, so it
    // is touched only when `done` is set.
    if (!shared->done.load() || !*shared->stop) {
        const std::string other =
            shared->done.load() ? shared->stop->error() : std::string("no message in time");
        stop_hook_log.debug("kiro hook sent no stop message", log::kv("pid", pid), log::kv("other", other));
        conn->close();
        co_return;
    }
    auto stop = std::move(**shared->stop);
    stop_hook_log.info("kiro turn ended (stop hook)", log::kv("pid", pid),
                       log::kv("session", stop.session_id));

    auto [reply_tx, reply_rx] = rt::oneshot<HookReply>();
    HookTurn turn{stop.session_id, stop.cwd, std::move(reply_tx)};
    auto handed = co_await turns.async_send(std::move(turn));
    if (!handed) {
        std::string line = release_line("murmel is shutting down");
        (void)co_await conn->write_line(std::move(line));
        conn->close();
        co_return;
    }

    // The answer, the hook going away, or the deadline: whichever comes first.
    auto gone = std::make_shared<Shared>();
    // Further lines from the hook are discarded; only the end of the stream or a read error
    // counts. It starts after the first reader has finished, so the connection has one reader at a
    // time.
    auto drain = [conn, gone]() -> rt::Task<void> {
        for (;;) {
            auto line = co_await conn->read_line();
            if (!line || !*line) break;
        }
        gone->done.store(true);
        gone->bell.ring();
    };
    rt::spawn(rt.make_strand(), std::move(drain));
    rt::Doorbell& bell = gone->bell;
    // The reply and the drain task ring the same bell, so one wait below covers both as well as
    // the deadline.
    reply_rx.attach(bell);
    // Counted from the completed handover, so time spent waiting in `async_send` does not shorten
    // it.
    const auto answer_by = clock.now() + timings.answer;
    std::optional<std::string> answer;
    for (;;) {
        bool replied = false;
        // When several sources are ready in the same pass, the random order decides which wins: a
        // reply found together with an expired deadline may go out as itself or as "deadline".
        for (auto source : rt::shuffled_order<3>()) {
            if (source == 0) {
                auto r = reply_rx.try_recv();
                if (r)
                    answer = answer_line(*r);
                else if (r.error() == rt::RecvError::closed)
                    answer = answer_line(std::nullopt);
                replied = answer.has_value();
            } else if (source == 1 && gone->done.load()) {
                stop_hook_log.info("kiro hook went away before an answer", log::kv("pid", pid));
                reply_rx.reset();
                conn->close();
                co_return;
            } else if (source == 2 && clock.now() >= answer_by) {
                answer = release_line("deadline");
                replied = true;
            }
            if (replied) break;
        }
        if (replied) break;
        co_await bell.wait(clock, answer_by);
    }
    reply_rx.reset();
    std::string line = std::move(*answer);
    if (auto w = co_await conn->write_line(std::move(line)); !w)
        stop_hook_log.info("kiro hook answer not delivered", log::kv("pid", pid),
                           log::kv("error", w.error()));
    conn->close();
}

rt::Task<void> listen(const rt::Runtime& rt, rt::Clock& clock, BindHookServer bind,
                      rt::Sender<HookTurn> turns, Timings timings) {
    auto backoff = timings.retry_first;
    // Captures `backoff` by reference, so it has to be awaited in place. With a first delay of 1 s
    // and a maximum of 5 s, the waits are 1, 2, 4, 5, 5 s.
    auto wait_and_grow = [&]() -> rt::Task<void> {
        co_await rt::sleep_for(clock, backoff);
        backoff = std::min(backoff * 2, timings.retry_max);
    };
    while (!turns.is_closed()) {
        auto server = bind();
        if (!server) {
            stop_hook_log.warn("kiro hook pipe bind failed", log::kv("error", server.error()));
            co_await wait_and_grow();
            continue;
        }
        stop_hook_log.info("kiro hook pipe ready");
        for (;;) {
            auto conn = co_await (*server)->accept();
            // Accepting can take arbitrarily long, so the channel is checked again here; a
            // connection that arrives after it closed is dropped unserved.
            if (turns.is_closed()) co_return;
            if (!conn) {
                stop_hook_log.warn("kiro hook pipe accept failed", log::kv("error", conn.error()));
                break;  // a fresh server after the back-off
            }
            // Reset by an accepted connection, not by a successful bind: a pipe that binds but
            // keeps failing to accept is retried ever more slowly.
            backoff = timings.retry_first;
            std::shared_ptr<HookConnection> shared(std::move(*conn));
            rt::spawn(rt.make_strand(), serve(rt, clock, std::move(shared), turns, timings));
        }
        co_await wait_and_grow();
    }
}

}  // namespace mrm::agents::kiro::stop_hook
