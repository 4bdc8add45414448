/*
 * Decides how the runner goes on after a failed handshake or a crash of the agent. The caller owns
 * the AcpRunner passed in, and its fields carry the state from one call to the next: the dialect,
 * the crash times, the backoff and the session to resume. fallback_applies only judges a failure,
 * and fall_back then makes the switch. decide_restart records the crash it is asked about, so it
 * must be called once per crash.
 */
#include "mrm/agents/acp/runner_supervise.hpp"

#include <algorithm>

#include "mrm/log/log.hpp"

namespace mrm::agents::acp::runner {

namespace {
const log::Logger lg("mrm_agents::acp::runner");

std::string tail_text(const AcpRunner& runner) {
    auto tail = runner.shared->stderr_tail.get();
    return tail ? tail->text() : std::string{};
}
}  // namespace

bool fallback_applies(const AcpRunner& runner, const AgentError& failure) {
    const auto* kiro = std::get_if<spec::Kiro>(&runner.config.spec);
    if (!kiro || kiro->engine != KiroEngine::Auto) return false;
    // fall_back changes both values tested here, so a second failure cannot lead to a second
    // fallback.
    if (runner.dialect != AcpDialect::KiroV3 || runner.fell_back) return false;
    return !std::holds_alternative<agent_error::NotFound>(failure) &&
           !std::holds_alternative<agent_error::AuthRequired>(failure) &&
           !std::holds_alternative<agent_error::ResumeFailed>(failure);
}

void fall_back(AcpRunner& runner, const AgentError& failure) {
    lg.warn("Kiro v3 handshake failed; falling back to the v2 engine", log::kv("failure", failure.display()));
    runner.fell_back = true;
    runner.dialect = AcpDialect::KiroV2;
    runner.shared->kind.set(types::agent::ConnectorKind::KiroAcpV2);
}

boost::asio::awaitable<void> emit_crash_event(AcpRunner& runner, std::optional<std::int32_t> code) {
    AgentEvent event = ev::AgentExited{code, tail_text(runner)};
    co_await runner.sink.emit(std::move(event));
    co_await runner.sink.flush();
}

RestartDecision decide_restart(AcpRunner& runner, std::optional<std::int32_t> code) {
    const auto now = runner.clock->now();
    const auto& cfg = runner.config;
    // A long enough stable run resets the delay but leaves crash_times alone; those age out
    // through crash_window.
    if (runner.ready_at && now - *runner.ready_at >= cfg.stable_after) runner.backoff_current = runner.backoff_initial;

    runner.crash_times.push_back(now);
    while (!runner.crash_times.empty() && now - runner.crash_times.front() > cfg.crash_window)
        runner.crash_times.pop_front();
    const auto attempt = static_cast<std::uint32_t>(runner.crash_times.size());

    if (!cfg.auto_restart) {
        AgentError error = agent_error::Exited{code, tail_text(runner)};
        return error;
    }
    // The crash just recorded counts too: with a limit of 3, two crashes in the window restart and
    // the third ends in CrashLoop.
    if (attempt >= cfg.crash_limit) {
        AgentError error = agent_error::CrashLoop{};
        return error;
    }
    // The delay is used before it is doubled: 1 s at first with a maximum of 5 s gives 1, 2, 4, 5,
    // 5.
    const auto delay = runner.backoff_current;
    runner.backoff_current = std::min(delay * 2, runner.backoff_max);
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    runner.publish_status(status::Restarting{attempt, static_cast<std::uint64_t>(delay_ms)});
    return RestartAfter{attempt, delay};
}

void prepare_next_generation(AcpRunner& runner) {
    runner.resume_session = runner.load_session ? runner.session_id : std::nullopt;
}

}  // namespace mrm::agents::acp::runner
