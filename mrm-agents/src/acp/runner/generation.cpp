#include "acp/runner/generation.hpp"
#include "acp/runner/agent_args.hpp"
#include "acp/runner/kiro_install.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "acp/commands.hpp"
#include "acp/warm.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/timer.hpp"

namespace mrm::agents::acp::runner {

namespace {
const log::Logger lg("mrm_agents::acp::runner");

GenerationEnd failed_start(AgentError failure) {
    GenerationEnd end = generation_end::HandshakeFailed{std::move(failure), std::nullopt};
    return end;
}

session::SessionConfig session_config(const AcpRunner& runner) {
    const auto& c = runner.config;
    session::SessionConfig s;
    s.kind = runner.shared->kind.get();
    s.cwd = c.cwd;
    s.client_version = c.client_version;
    s.policy_preset = c.kiro.policy_preset;
    s.strict_resume = c.resume_strict;
    s.configured_resume = c.resume_session;
    s.prompt_preamble = c.prompt_preamble;
    s.times = c.times;
    return s;
}

// What the driver keeps across agent processes, taken from the runner's record.
std::shared_ptr<session::SessionShared> session_state(const AcpRunner& runner) {
    auto st = std::make_shared<session::SessionShared>();
    st->resume_session = runner.resume_session;
    st->current_session = runner.session_id;
    st->session_slot = runner.shared->session_id.get();
    st->load_capability = runner.load_session;
    st->turn_counter = runner.turn_counter;
    st->voice_rule = runner.shared->voice_rule.get();
    st->preferred_model = runner.preferred_model;
    st->chosen_config = runner.chosen_config;
    st->history_delivered = runner.history_delivered;
    st->stderr_tail = runner.shared->stderr_tail.get();
    return st;
}

// The slots other tasks read: the session id (warm reuse) and the voice rule.
void publish_slots(AcpRunner& runner, session::SessionShared& st) {
    std::optional<std::string> slot;
    std::optional<bool> rule;
    {
        std::lock_guard lock(st.mu);
        slot = st.session_slot;
        rule = st.voice_rule;
    }
    runner.shared->session_id.set(std::move(slot));
    runner.shared->voice_rule.set(rule);
}

void take_back(AcpRunner& runner, session::SessionShared& st) {
    publish_slots(runner, st);
    std::lock_guard lock(st.mu);
    runner.resume_session = std::move(st.resume_session);
    runner.session_id = std::move(st.current_session);
    runner.load_session = st.load_capability;
    runner.ready_at = st.ready_at;
    runner.turn_counter = st.turn_counter;
    runner.preferred_model = std::move(st.preferred_model);
    runner.chosen_config = std::move(st.chosen_config);
    runner.history_delivered = st.history_delivered;
    if (st.close_reply) runner.close_reply = std::move(st.close_reply);
    runner.close_at_once = std::exchange(st.close_at_once, false);
    runner.close_by = std::exchange(st.close_by, std::nullopt);
}

}  // namespace

ChildState ChildSlot::try_wait() {
    std::lock_guard lock(mu_);
    if (exited_) return child::Exited{exit_code_, exit_signal_};
    if (!child_) return child::Unknown{};
    auto status = child_->try_wait();
    if (!status) return child::Running{};
    exited_ = true;
    if (status->code) exit_code_ = static_cast<std::int32_t>(*status->code);
    if (status->signal) exit_signal_ = static_cast<std::int32_t>(*status->signal);
    return child::Exited{exit_code_, exit_signal_};
}

void ChildSlot::kill() {
    std::lock_guard lock(mu_);
    if (!child_) return;
    // The group's SIGKILL goes out in any case; it kills something only when the agent still runs
    // or left a process of its tree alive (the agent itself stays a zombie until it is dropped).
    bool alive = !exited_ && !child_->try_wait();
    for (const auto& p : child_->tree()) alive = alive || platform::is_same_process(p);
    killed_ = killed_ || alive;
    child_->kill_tree();
}

ProcessEnd ChildSlot::end() {
    std::lock_guard lock(mu_);
    return ProcessEnd{exit_code_, asked_to_stop_, killed_};
}

std::vector<platform::ProcessInfo> ChildSlot::tree() {
    std::lock_guard lock(mu_);
    return child_ ? child_->tree() : std::vector<platform::ProcessInfo>{};
}

std::optional<std::uint32_t> ChildSlot::pid() {
    std::lock_guard lock(mu_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

void ChildSlot::terminate() {
    std::lock_guard lock(mu_);
    if (child_ && !exited_) {
        child_->terminate_group();
        asked_to_stop_ = true;
    }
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

    runner.publish_status(status::Spawning{plan->program.string()});

    spawn::SpawnRequest request{
        .plan = std::move(*plan), .args = std::move(args), .env = cfg.env, .cwd = cfg.cwd};
    auto agent = spawn::spawn_agent(ex, std::move(request));
    if (!agent) return std::unexpected(failed_start(agent_error::Spawn{agent.error().text()}));

    runner.shared->pid.set(agent->pid);
    runner.shared->stderr_tail.set(agent->stderr_tail);
    auto child = std::make_shared<ChildSlot>(std::move(agent->child));
    Launched launched{std::move(*agent), std::move(child)};
    return launched;
}

boost::asio::awaitable<void> exit_grace(rt::Clock& clock, ChildSlot& child, std::chrono::nanoseconds grace) {
    const auto deadline = clock.now() + grace;
    for (;;) {
        if (std::holds_alternative<child::Exited>(child.try_wait())) co_return;
        const auto now = clock.now();
        if (now >= deadline) co_return;
        const auto step = std::min<rt::Duration>(kProcessPoll, deadline - now);
        co_await rt::sleep_for(clock, step);
    }
}

boost::asio::awaitable<void> closing_grace(rt::Clock& clock, ChildSlot& child, rpc::Peer& peer,
                                           std::chrono::nanoseconds grace) {
    peer.end_input();  // most agents exit at the end of their input
    const auto half = grace / 2;
    co_await exit_grace(clock, child, half);
    if (std::holds_alternative<child::Exited>(child.try_wait())) co_return;
    lg.info("agent still running after the end of its input; asking it to stop");
    child.terminate();
    co_await exit_grace(clock, child, grace - half);
}

boost::asio::awaitable<void> teardown(rt::Clock& clock, ChildSlot& child, std::optional<std::uint32_t> pid,
                                      std::chrono::nanoseconds deadline_after) {
    auto tree = child.tree();
    if (tree.empty() && pid) tree = platform::tree_of(*pid);
    co_await teardown(clock, child, std::move(tree), deadline_after);
}

boost::asio::awaitable<void> teardown(rt::Clock& clock, ChildSlot& child,
                                      std::vector<platform::ProcessInfo> tree,
                                      std::chrono::nanoseconds deadline_after, ProcessView view) {
    const auto agent_pid = child.pid();
    child.kill();
    const auto deadline = clock.now() + deadline_after;
    bool killed = false;
    for (int after_kill = 0;; ++after_kill) {
        // A listed process that ended is done with, even when its pid already names another one.
        // One that was reparented to us is reaped here, so it does not stay a zombie.
        std::erase_if(tree, [agent_pid, &view](const platform::ProcessInfo& p) {
            if (view.is_same(p)) return false;
            if (p.pid != agent_pid) platform::reap_if_ended_child(p);
            return true;
        });
        if (tree.empty() || (killed && after_kill > kReapPolls)) {
            platform::reap_adopted_zombies();  // what was reparented to us and ended before
            co_return;
        }
        if (!killed && clock.now() >= deadline) {
            for (const auto& p : tree) {
                lg.warn("agent process survived its job; killing", log::kv("pid", p.pid));
                // Linux has no exit code to choose for a killed process; SIGKILL is the sure end.
                view.kill_if_same(p);
            }
            killed = true;
            after_kill = 0;
            continue;  // reap what was killed
        }
        co_await rt::sleep_for(clock, kProcessPoll);
    }
}

boost::asio::awaitable<GenerationEnd> drive_session(AcpRunner& runner, std::shared_ptr<rpc::Peer> peer,
                                                    rt::Receiver<AgentMessage> messages,
                                                    std::shared_ptr<ChildSlot> child) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = session_state(runner);
    session::SessionHooks hooks;
    hooks.child_check = [child] { return child->try_wait(); };
    hooks.park = [&runner, state] {
        publish_slots(runner, *state);
        warm::park(runner);
    };
    hooks.withdraw = [&runner] { warm_pool_of(runner)->withdraw(runner.id); };
    hooks.mid_turn = [&runner](bool on) { runner.shared->parked_mid_turn.set(on); };
    hooks.shared_changed = [&runner, state] { publish_slots(runner, *state); };
    // The sink and the status stay the runner's; the session only borrows them.
    std::shared_ptr<out::EventSink> sink(std::shared_ptr<void>{}, &runner.sink);
    std::shared_ptr<rt::WatchSender<RunnerStatus>> status(runner.shared, &runner.shared->status);

    GenerationEnd end = generation_end::Closed{};
    {
        session::AcpSession s(executor, *runner.clock, session_config(runner), state, std::move(peer),
                              std::move(status), std::move(sink), std::move(messages), std::move(hooks));
        end = co_await session::run_on(s, runner.commands->rx);
    }
    take_back(runner, *state);
    co_return end;
}

boost::asio::awaitable<GenerationEnd> run_generation(AcpRunner& runner) {
    auto executor = co_await boost::asio::this_coro::executor;
    runner.sink.gate()->shut();  // a restart opened it; this agent's events wait for room again
    auto launched = launch(runner, executor);
    if (!launched) co_return std::move(launched.error());

    // The agent's requests and notifications reach the driver through `messages`. When the
    // agent's output ends, the watcher drops the handlers' sender: the end of that stream wakes
    // the driver, whose connection-ended branch then reports the exit.
    // Bounded: a driver held back by a slow consumer holds the peer's reader back in turn, so the
    // pressure reaches the agent instead of our memory.
    auto [to_driver, messages] = rt::channel<AgentMessage>(kAgentMessageCapacity);
    auto handlers = std::make_shared<std::optional<rpc::Handlers>>(client_handlers(std::move(to_driver)));
    rpc::Handlers forward;
    forward.on_request = [handlers](std::string method, rpc::Json params, rpc::Responder responder) {
        if (*handlers) (*handlers)->on_request(std::move(method), std::move(params), std::move(responder));
    };
    forward.on_notification = [handlers](std::string method, rpc::Json params) {
        if (*handlers) (*handlers)->on_notification(std::move(method), std::move(params));
    };
    forward.wait_room = [handlers]() -> boost::asio::awaitable<void> {
        if (*handlers && (*handlers)->wait_room) {
            auto wait = (*handlers)->wait_room();  // its own frame: safe if the handlers go meanwhile
            co_await std::move(wait);
        }
    };
    auto peer = std::make_shared<rpc::Peer>(executor, std::move(launched->agent.stdout_pipe),
                                            std::move(launched->agent.stdin_pipe), std::move(forward));
    auto driving = std::make_shared<std::atomic<bool>>(true);
    auto watcher = [peer, handlers, driving]() mutable -> rt::Task<void> {
        auto reason = co_await peer->closed();
        peer.reset();
        // A clean end of the agent's output is how every exit and crash reads here; the driver
        // reports the process's own end. Only a failed read is an error of the transport.
        if (driving->load()) {
            if (reason.empty())
                lg.info("ACP transport ended: the agent's output closed");
            else
                lg.warn("ACP transport ended with an error", log::kv("error", reason));
        }
        handlers->reset();
    };
    rt::spawn(executor, std::move(watcher));

    GenerationEnd end = co_await drive_session(runner, peer, std::move(messages), launched->child);
    driving->store(false);

    if (std::holds_alternative<generation_end::Closed>(end) && !runner.close_at_once) {
        std::chrono::nanoseconds grace = runner.config.exit_grace;
        if (runner.close_by)
            grace = std::clamp<std::chrono::nanoseconds>(*runner.close_by - runner.clock->now(),
                                                         std::chrono::nanoseconds::zero(), grace);
        co_await closing_grace(*runner.clock, *launched->child, *peer, grace);
        if (runner.close_by && !std::holds_alternative<child::Exited>(launched->child->try_wait()))
            lg.info("quitting: the agent did not end within the quit's grace; killing it",
                    log::kv("grace_ms", runner.config.times.quit_grace.count()));
    }
    peer->close();
    peer.reset();
    co_await teardown(*runner.clock, *launched->child, runner.shared->pid.get());
    (void)launched->child->try_wait();  // a killed agent's end is known only now
    const auto how = launched->child->end();
    lg.info("agent process ended",
            log::kv("exit_code", how.exit_code ? std::to_string(*how.exit_code) : "none"),
            log::kv("asked_to_stop", how.asked_to_stop), log::kv("killed", how.killed));
    runner.shared->process_end.set(how);
    runner.shared->pid.set(std::nullopt);
    co_return end;
}

}  // namespace mrm::agents::acp::runner
