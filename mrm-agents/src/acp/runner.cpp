/*
 * Sets up a connection's runner: default configuration, the dialect derived from the agent spec,
 * and the state shared with other tasks. RunnerShared is made first, from the spec alone, and then
 * handed to the AcpRunner constructor, which ties its event sink to it. Status changes afterwards
 * go out through the shared watch.
 */
#include "acp/runner.hpp"

#include <atomic>

namespace mrm::agents::acp {

namespace {
// Atomic, so runners constructed on different threads still get distinct ids.
std::atomic<std::uint64_t> next_runner_id{1};

// Drops any fraction: 1.9 ms becomes 1. A window under 1 ms becomes 0, which makes the sink send
// every delta unmerged.
std::chrono::milliseconds whole_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}
}  // namespace

// Designated initializers must follow the declaration order of RunnerConfig's fields, so a new
// field has to be inserted at its matching place.
RunnerConfig RunnerConfig::make(AgentSpec spec, spawn::AgentProgram program, std::filesystem::path cwd) {
    RunnerConfig c{.spec = std::move(spec),
                   .program = std::move(program),
                   .cwd = std::move(cwd),
                   .search_dirs = {},
                   .args = {},
                   .kiro = {},
                   .env = {},
                   .client_version = kClientVersion,
                   .preferred_model = {},
                   .resume_session = {},
                   .resume_strict = false,
                   .prompt_preamble = {},
                   .backoff_initial = kBackoffInitial,
                   .backoff_max = kBackoffMax,
                   .stable_after = kStableAfter,
                   .crash_window = kCrashWindow,
                   .crash_limit = kCrashLimit,
                   .auto_restart = true,
                   .times = {},
                   .exit_grace = kExitGrace,
                   .coalesce_window = kCoalesceWindow,
                   .warm_pool = {}};
    return c;
}

const char* to_string(AcpDialect dialect) {
    switch (dialect) {
        case AcpDialect::KiroV3:
            return "KiroV3";
        case AcpDialect::KiroV2:
            return "KiroV2";
        case AcpDialect::OpenCode:
            return "OpenCode";
        case AcpDialect::Generic:
            return "Generic";
    }
    return "Generic";
}

// Any Kiro engine other than V2 maps to KiroV3, Auto included; engine_settled in the runner
// records that Auto is still undecided.
AcpDialect dialect_of(const AgentSpec& spec) {
    if (auto* k = std::get_if<spec::Kiro>(&spec))
        return k->engine == KiroEngine::V2 ? AcpDialect::KiroV2 : AcpDialect::KiroV3;
    if (std::holds_alternative<spec::OpenCode>(spec)) return AcpDialect::OpenCode;
    return AcpDialect::Generic;
}

types::agent::ConnectorKind kind_of(AcpDialect dialect) {
    switch (dialect) {
        case AcpDialect::KiroV3:
            return types::agent::ConnectorKind::KiroAcpV3;
        case AcpDialect::KiroV2:
            return types::agent::ConnectorKind::KiroAcpV2;
        // Generic shares this kind with OpenCode, so the dialect cannot be recovered from the
        // kind.
        default:
            return types::agent::ConnectorKind::OpenCodeAcp;
    }
}

RunnerShared::RunnerShared(types::agent::ConnectorKind k) : kind(k) {
    // The watch starts at Resolving, so a subscriber arriving before the first publish already
    // reads a status.
    auto [tx, rx] = rt::watch<RunnerStatus>(RunnerStatus{status::Resolving{}});
    status = std::move(tx);
    status_rx = std::move(rx);
}

std::shared_ptr<RunnerShared> RunnerShared::make(const AgentSpec& spec) {
    return std::make_shared<RunnerShared>(kind_of(dialect_of(spec)));
}

// The later initializers read the config member because cfg has been moved from. This works only
// while config is declared before them in the struct, as members are initialised in declaration
// order. A resumed session's id also serves as the current one from the start.
AcpRunner::AcpRunner(RunnerConfig cfg, rt::Clock& clk, std::shared_ptr<CommandQueue> cmds,
                     std::optional<rt::Sender<AgentEvent>> events, std::shared_ptr<RunnerShared> sh)
    : config(std::move(cfg)),
      clock(&clk),
      resume_session(config.resume_session),
      session_id(config.resume_session),
      preferred_model(config.preferred_model),
      sink(clk, whole_ms(config.coalesce_window), std::move(events)),
      backoff_initial(config.backoff_initial),
      backoff_max(config.backoff_max),
      backoff_current(config.backoff_initial),
      commands(std::move(cmds)),
      shared(std::move(sh)),
      id(next_runner_id.fetch_add(1)),
      engine_settled(true),
      dialect(dialect_of(config.spec)) {
    if (auto* k = std::get_if<spec::Kiro>(&config.spec)) engine_settled = k->engine != KiroEngine::Auto;
    // Replaces the gate RunnerShared was created with. Whoever closes the connection must open
    // this one; a pointer to the earlier gate would not release a send waiting in the sink.
    shared->event_gate = sink.gate();
}

void AcpRunner::publish_status(RunnerStatus s) {
    shared->status.send(std::move(s));
}

}  // namespace mrm::agents::acp
