/*
 * Starts one agent process for a runner, judges how its connection ended, and makes sure the
 * process is gone. `launch` goes from program lookup through arguments to the spawn, publishes its
 * progress, and returns each failure as a failed handshake. The child then sits in a `ChildSlot`,
 * whose mutex guards polling and killing. `transport_ended` reads the exit code through it,
 * `exit_grace` only waits for an exit, and `teardown` kills the process tree and waits for it to
 * disappear.
 */
#include "mrm/agents/acp/generation.hpp"

#include <algorithm>
#include <csignal>

#include <sys/types.h>

#include "mrm/log/log.hpp"
#include "mrm/rt/timer.hpp"

namespace mrm::agents::acp::runner {

namespace {
const log::Logger lg("mrm_agents::acp::runner");

GenerationEnd failed_start(AgentError failure) {
    GenerationEnd end = generation_end::HandshakeFailed{std::move(failure), std::nullopt};
    return end;
}

std::string tail_text(const AcpRunner& runner) {
    auto tail = runner.shared->stderr_tail.get();
    return tail ? tail->text() : std::string{};
}

// Empty means either that no exit was seen or that the exit came without a code.
std::optional<std::int32_t> exit_code_of(const ChildCheck& check) {
    if (auto* e = std::get_if<child_check::Exited>(&check)) return e->code;
    return std::nullopt;
}
}  // namespace

// The first exit seen is remembered, and later calls answer from the stored code without asking
// the child again.
ChildCheck ChildSlot::try_wait() {
    std::lock_guard lock(mu_);
    if (exited_) return child_check::Exited{exit_code_};
    if (!child_) return child_check::Unknown{};
    auto status = child_->try_wait();
    if (!status) return child_check::Running{};
    exited_ = true;
    if (status->code) exit_code_ = static_cast<std::int32_t>(*status->code);
    return child_check::Exited{exit_code_};
}

// Does nothing without a child, and does not record an exit; that is left to `try_wait`.
void ChildSlot::kill() {
    std::lock_guard lock(mu_);
    if (child_) child_->kill_tree();
}

std::expected<Launched, GenerationEnd> launch(AcpRunner& runner, const boost::asio::any_io_executor& ex) {
    const auto& cfg = runner.config;
    runner.publish_status(status::Resolving{});

    auto plan = spawn::plan_launch(cfg.program, cfg.search_dirs);
    if (!plan) {
        if (plan.error().kind == spawn::LaunchError::Kind::NotFound)
            return std::unexpected(failed_start(agent_error::NotFound{plan.error().what}));
        return std::unexpected(failed_start(agent_error::Spawn{plan.error().text()}));
    }

    // The engine is detected once and the flag stays on the runner, so later launches keep the
    // same dialect. An incomplete install selects the V2 dialect.
    if (!runner.engine_settled) {
        runner.engine_settled = true;
        const auto install = detect_kiro_install(plan->program);
        runner.dialect = install.complete() ? AcpDialect::KiroV3 : AcpDialect::KiroV2;
        lg.info("Kiro engine chosen", log::kv("dialect", std::string(to_string(runner.dialect))));
    }
    runner.shared->kind.set(kind_of(runner.dialect));

    std::vector<std::string> args;
    if (std::holds_alternative<spec::Kiro>(cfg.spec)) {
        auto built = kiro_args(runner.dialect == AcpDialect::KiroV2, cfg.kiro, cfg.args);
        if (!built) return std::unexpected(failed_start(std::move(built.error())));
        args = std::move(*built);
    } else if (std::holds_alternative<spec::OpenCode>(cfg.spec)) {
        args = acp_args(cfg.args);
    } else {
        args = cfg.args;
    }

    // Has to come before the request below, which moves the plan away.
    runner.publish_status(status::Spawning{plan->program.string()});

    spawn::SpawnRequest request{.plan = std::move(*plan), .args = std::move(args), .env = cfg.env, .cwd = cfg.cwd};
    auto agent = spawn::spawn_agent(ex, std::move(request));
    if (!agent) return std::unexpected(failed_start(agent_error::Spawn{agent.error().text()}));

    runner.shared->pid.set(agent->pid);
    runner.shared->stderr_tail.set(agent->stderr_tail);
    // The child is moved out of `agent` first, so after this it is reached through the slot and no
    // longer through the launched agent's own field.
    auto child = std::make_shared<ChildSlot>(std::move(agent->child));
    Launched launched{std::move(*agent), std::move(child)};
    return launched;
}

GenerationEnd transport_ended(AcpRunner& runner, ChildSlot& child, const std::string& reason) {
    lg.warn("ACP transport ended with an error", log::kv("error", reason));
    const auto code = exit_code_of(child.try_wait());
    // A connection that had become ready counts as a crash; before that, it is a failed handshake
    // that also carries the stderr tail. The code is empty if the process is still running.
    if (runner.ready_at) {
        GenerationEnd end = generation_end::Crashed{code, false};
        return end;
    }
    GenerationEnd end = generation_end::HandshakeFailed{agent_error::Exited{code, tail_text(runner)}, code};
    return end;
}

boost::asio::awaitable<void> exit_grace(rt::Clock& clock, ChildSlot& child, std::chrono::nanoseconds grace) {
    const auto deadline = clock.now() + grace;
    for (;;) {
        // Checked before the deadline, so even a zero grace looks once. Returning does not tell
        // whether the child exited.
        if (std::holds_alternative<child_check::Exited>(child.try_wait())) co_return;
        const auto now = clock.now();
        if (now >= deadline) co_return;
        // The last sleep is cut to the time left: with 20 ms to go and a longer poll interval, it
        // sleeps 20 ms.
        const auto step = std::min<rt::Duration>(kProcessPoll, deadline - now);
        co_await rt::sleep_for(clock, step);
    }
}

boost::asio::awaitable<void> teardown(rt::Clock& clock, ChildSlot& child, std::optional<std::uint32_t> pid,
                                      std::chrono::nanoseconds deadline_after) {
    std::vector<std::uint32_t> tree;
    // The tree is listed before the kill, because children of a dead process get a new parent and
    // could no longer be found from `pid`. Without a pid the list stays empty, and the function
    // returns right after the kill.
    if (pid) {
        for (const auto& p : platform::tree_of(*pid)) tree.push_back(p.pid);
    }
    child.kill();
    const auto deadline = clock.now() + deadline_after;
    for (;;) {
        std::erase_if(tree, [](std::uint32_t p) { return !platform::is_process_alive(p); });
        if (tree.empty()) co_return;
        // Survivors get a signal each and are not waited for, which keeps the teardown bounded.
        if (clock.now() >= deadline) {
            for (auto p : tree) {
                lg.warn("agent process survived its job; killing", log::kv("pid", p));
                // Linux has no exit code to choose for a killed process; SIGKILL is the sure end.
                if (platform::is_process_alive(p)) ::kill(static_cast<pid_t>(p), SIGKILL);
            }
            co_return;
        }
        co_await rt::sleep_for(clock, kProcessPoll);
    }
}

}  // namespace mrm::agents::acp::runner
