/*
 * Runs agent generations in a loop and turns the way each one ended into the next step: stop,
 * start again at once, start again after a wait, or give up until the user asks again. A crash is
 * judged by `decide_restart`, a failed handshake first by `fallback_applies`, and both can end in
 * `give_up`. While no agent runs, `serve_commands` answers the command queue in the session
 * driver's place. What outlives a generation (crash times, current delay, dialect, session to
 * reopen) is kept in the one `AcpRunner` that `supervise` owns and the helpers change by
 * reference.
 */
#include "acp/runner/supervise.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "acp/commands.hpp"
#include "acp/runner/generation.hpp"
#include "acp/warm.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"

namespace mrm::agents::acp::runner {

namespace {
const log::Logger supervise_log("mrm_agents::acp::runner");

// Empty when the slot holds no tail, as when no agent was ever spawned.
std::string tail_text(const AcpRunner& runner) {
    auto tail = runner.shared->stderr_tail.get();
    return tail ? tail->text() : std::string{};
}

// The end record without agent text: the variant and the exit code, any stderr tail only as its
// length (the tail itself reaches the user in the exit event; logs end up in diagnostics bundles).
struct EndSummary {
    // Both views point at string literals, so a summary may outlive the end it was made from.
    // `failure` stays empty unless the handshake failed.
    std::string_view end;
    std::string_view failure;
    std::string code = "-";
    std::size_t stderr_bytes = 0;
    std::string signal = "-";
};

EndSummary summarize(const GenerationEnd& end) {
    EndSummary s;
    auto code_text = [](const std::optional<std::int32_t>& c) {
        return c ? std::to_string(*c) : std::string("-");
    };
    if (std::holds_alternative<generation_end::Closed>(end))
        s.end = "Closed";
    else if (std::holds_alternative<generation_end::Restart>(end))
        s.end = "Restart";
    else if (const auto* crashed = std::get_if<generation_end::Crashed>(&end)) {
        s.end = crashed->warm ? "Crashed(warm)" : "Crashed";
        s.code = code_text(crashed->code);
        s.signal = code_text(crashed->signal);
    } else if (const auto* failed = std::get_if<generation_end::HandshakeFailed>(&end)) {
        s.end = "HandshakeFailed";
        s.code = code_text(failed->code);
        // Indexed by the variant's position, so the names must stand in the order of
        // `AgentError`'s alternatives. The assertion below notices only a changed count;
        // reordering the alternatives means reordering this list too.
        static constexpr std::string_view kNames[] = {
            "NotFound", "Spawn",  "AuthRequired", "UnsupportedProtocol", "Timeout",
            "Agent",    "Exited", "CrashLoop",    "ResumeFailed"};
        static_assert(std::size(kNames) == std::variant_size_v<AgentError::variant>);
        s.failure = kNames[failed->failure.index()];
        if (const auto* exited = std::get_if<agent_error::Exited>(&failed->failure)) {
            s.stderr_bytes = exited->stderr_tail.size();
            s.signal = code_text(exited->signal);
        }
    }
    return s;
}
}  // namespace

// An engine set explicitly is never swapped. A missing program, a needed login and a failed resume
// are also kept as they are and go to the user through `give_up`.
bool fallback_applies(const AcpRunner& runner, const AgentError& failure) {
    const auto* kiro = std::get_if<spec::Kiro>(&runner.config.spec);
    if (!kiro || kiro->engine != KiroEngine::Auto) return false;
    if (runner.dialect != AcpDialect::KiroV3 || runner.fell_back) return false;
    return !std::holds_alternative<agent_error::NotFound>(failure) &&
           !std::holds_alternative<agent_error::AuthRequired>(failure) &&
           !std::holds_alternative<agent_error::ResumeFailed>(failure);
}

void fall_back(AcpRunner& runner, const AgentError& failure) {
    supervise_log.warn("Kiro v3 handshake failed; falling back to the v2 engine",
                       log::kv("failure", failure.display()));
    // `launch` probes for the engine only while `engine_settled` is unset, and it set that before
    // this failure, so the dialect chosen here holds for the following generations.
    runner.fell_back = true;
    runner.dialect = AcpDialect::KiroV2;
    runner.shared->kind.set(types::agent::ConnectorKind::KiroAcpV2);
}

boost::asio::awaitable<void> emit_crash_event(AcpRunner& runner, std::optional<std::int32_t> code,
                                              std::optional<std::int32_t> signal, bool restarts) {
    AgentEvent event = ev::AgentExited{code, tail_text(runner), std::nullopt, signal, restarts};
    co_await runner.sink.emit(std::move(event));
    co_await runner.sink.flush();
}

RestartDecision decide_restart(AcpRunner& runner, std::optional<std::int32_t> code,
                               std::optional<std::int32_t> signal) {
    const auto now = runner.clock->now();
    const auto& cfg = runner.config;
    // Only a run that became ready and then lasted `stable_after` resets the delay. A crash before
    // readiness leaves `ready_at` empty, and the back-off keeps growing.
    if (runner.ready_at && now - *runner.ready_at >= cfg.stable_after)
        runner.backoff_current = runner.backoff_initial;

    runner.crash_times.push_back(now);
    // A crash exactly `crash_window` old still counts. The one just added has age zero and stays,
    // so `attempt` is at least 1.
    while (!runner.crash_times.empty() && now - runner.crash_times.front() > cfg.crash_window)
        runner.crash_times.pop_front();
    const auto attempt = static_cast<std::uint32_t>(runner.crash_times.size());

    if (!cfg.auto_restart) {
        AgentError error = agent_error::Exited{code, tail_text(runner), signal};
        return error;
    }
    // With a limit of 3, the first and second crash within the window lead to a restart and the
    // third gives up.
    if (attempt >= cfg.crash_limit) {
        AgentError error = agent_error::CrashLoop{};
        return error;
    }
    const auto delay = runner.backoff_current;
    // The present delay is used first and the doubled one is kept for the next crash: starting at
    // 1 s with a maximum of 5 s, the waits are 1, 2, 4, 5, 5 s.
    runner.backoff_current = std::min(delay * 2, runner.backoff_max);
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    runner.publish_status(status::Restarting{attempt, static_cast<std::uint64_t>(delay_ms)});
    return RestartAfter{attempt, delay};
}

void prepare_next_generation(AcpRunner& runner) {
    // Without the ability to load sessions this clears the id, so the next agent starts a new
    // session.
    runner.resume_session = runner.load_session ? runner.session_id : std::nullopt;
}

namespace {

enum class Served { Closed, Waited, Restart };

// Serves the command queue between agents: a `Restart` starts the next agent at once (the user
// asked for it); every other command but `Close` is refused with `NotReady`. Ends with `Closed` on
// a `Close` or the queue's end, with `Waited` once `until` has passed.
boost::asio::awaitable<Served> serve_commands(AcpRunner& runner, std::optional<rt::SteadyTime> until) {
    if (!runner.commands) co_return Served::Closed;
    auto& rx = runner.commands->rx;
    rt::Doorbell bell;
    // Attached before the first look at the queue, so that a command arriving between an empty
    // look and the wait can still ring.
    rx.attach(bell);
    for (;;) {
        auto got = rx.try_recv();
        if (got) {
            if (auto* close = std::get_if<session::cmd::Close>(&*got)) {
                // Not answered here: `supervise` sends this reply as its very last step, once
                // `Closed` is published.
                if (close->reply) runner.close_reply = std::move(close->reply);
                co_return Served::Closed;
            }
            // The success reply means only that the request was accepted. It goes out before the
            // next agent is started, so a failing start shows up as that generation's end.
            if (auto* restart = std::get_if<session::cmd::Restart>(&*got)) {
                (void)restart->reply.send(ConnResult<>{});
                supervise_log.info("restarting the agent now, as asked");
                co_return Served::Restart;
            }
            fail_command(std::move(*got), ConnectorError::of(ConnectorError::Kind::NotReady));
            continue;
        }
        if (got.error() == rt::RecvError::closed) co_return Served::Closed;
        // Checked only once the queue is empty, so a `Close` or `Restart` already queued wins over
        // a wait that has run out.
        if (until && runner.clock->now() >= *until) co_return Served::Waited;
        co_await bell.wait(*runner.clock, until);
    }
}

// Whether the user asked for the agent again before closing.
boost::asio::awaitable<bool> give_up(AcpRunner& runner, AgentError error,
                                     std::optional<generation_end::HandshakeFailed> handshake) {
    // Set only for a failed handshake. After a crash, `emit_crash_event` has already told the
    // user, and a second exit event would repeat it.
    if (handshake) {
        // Told as "Couldn't start {agent}: …", with the tail's last line beside it.
        std::string why = handshake->failure.reason();
        // Has to be built before the event takes `why` by move.
        std::string text = why + "\n" + tail_text(runner);
        AgentEvent event = ev::AgentExited{handshake->code, std::move(text), std::move(why)};
        co_await runner.sink.emit(std::move(event));
        co_await runner.sink.flush();
    }
    runner.publish_status(status::Failed{std::move(error)});
    const Served served = co_await serve_commands(runner, std::nullopt);
    co_return served == Served::Restart;
}

}  // namespace

// Takes the runner by value: the coroutine's frame owns it, so it lives as long as the detached
// task and the references handed to the helpers stay valid.
boost::asio::awaitable<void> supervise(AcpRunner runner) {
    for (;;) {
        // A launch that fails returns before any session state is written back, so an earlier
        // agent's time would otherwise remain.
        runner.ready_at.reset();
        GenerationEnd end = co_await run_generation(runner);
        const auto summary = summarize(end);
        supervise_log.info("agent generation ended", log::kv("end", summary.end),
                           log::kv("failure", summary.failure), log::kv("code", summary.code),
                           log::kv("stderr_bytes", summary.stderr_bytes), log::kv("signal", summary.signal),
                           log::kv("dialect", std::string(to_string(runner.dialect))));

        if (std::holds_alternative<generation_end::Closed>(end)) break;
        // A restart the user asked for is no crash: it adds nothing to `crash_times` and waits for
        // no delay.
        if (std::holds_alternative<generation_end::Restart>(end)) {
            prepare_next_generation(runner);
            continue;
        }
        if (auto* failed = std::get_if<generation_end::HandshakeFailed>(&end)) {
            if (fallback_applies(runner, failed->failure)) {
                fall_back(runner, failed->failure);
                continue;
            }
            AgentError error = failed->failure;
            // A second copy of the failure, because `give_up` consumes both: this one for the exit
            // event, `error` for the `Failed` status.
            std::optional<generation_end::HandshakeFailed> handshake = *failed;
            const bool again = co_await give_up(runner, std::move(error), std::move(handshake));
            if (!again) break;
            // A session that never opened is asked for again as the connection first asked.
            if (runner.load_session) prepare_next_generation(runner);
            continue;
        }
        const auto crashed = std::get<generation_end::Crashed>(end);
        // An agent that dies while parked is not started again and not counted; the runner leaves
        // the loop and closes.
        if (crashed.warm) {
            co_await emit_crash_event(runner, crashed.code, crashed.signal);
            break;
        }
        // Decided first, so the event tells whether the agent comes back by itself.
        auto decision = decide_restart(runner, crashed.code, crashed.signal);
        co_await emit_crash_event(runner, crashed.code, crashed.signal,
                                  std::holds_alternative<RestartAfter>(decision));
        if (auto* error = std::get_if<AgentError>(&decision)) {
            AgentError given = std::move(*error);
            std::optional<generation_end::HandshakeFailed> none;
            const bool again = co_await give_up(runner, std::move(given), std::move(none));
            if (!again) break;
            prepare_next_generation(runner);
            continue;
        }
        // A restart asked for meanwhile cuts the wait short.
        const auto until = runner.clock->now() + std::get<RestartAfter>(decision).delay;
        // `Waited` and `Restart` both go on to the next generation; only a close during the
        // back-off ends the runner.
        if (co_await serve_commands(runner, until) == Served::Closed) break;
        prepare_next_generation(runner);
    }

    // Leaves the pool before `Closed` is published, so a finished runner is not left on offer
    // there. The close reply comes after the flush, so whoever waits for it finds the status and
    // events already sent.
    warm_pool_of(runner)->withdraw(runner.id);
    runner.publish_status(status::Closed{});
    co_await runner.sink.flush();
    if (runner.close_reply) (void)runner.close_reply->send(ConnResult<>{});
}

}  // namespace mrm::agents::acp::runner
