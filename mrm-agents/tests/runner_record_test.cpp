/*
 * Checks a runner's plain data without running an agent: the values a fresh config holds, the
 * fields the constructor derives from the agent spec, and the status that subscribers read. The
 * tests build the records by hand, with a manual clock and no event sender, then compare fields.
 * Config, runner and shared state all come from the same spec, so a test that builds one by hand
 * must pass that spec to each.
 */
#include <gtest/gtest.h>

#include "acp/runner.hpp"

namespace mrm::agents::acp {
namespace {

using namespace std::chrono_literals;

// The shared state is made first, while spec is still whole, because the next line moves it into
// the config.
AcpRunner make_runner(AgentSpec spec, rt::Clock& clock) {
    auto shared = RunnerShared::make(spec);
    auto cfg = RunnerConfig::make(std::move(spec), spawn::ProgramName{"agent"}, "/tmp");
    return AcpRunner(std::move(cfg), clock, nullptr, std::nullopt, shared);
}

TEST(RunnerConfig, DefaultsAreTheDocumentedOnes) {
    auto c = RunnerConfig::make(spec::OpenCode{}, spawn::ProgramName{"opencode"}, "/work");
    EXPECT_EQ(c.client_version, "0.1.0");
    EXPECT_FALSE(c.resume_session);
    EXPECT_FALSE(c.resume_strict);
    EXPECT_TRUE(c.kiro.policy_preset.empty());
    EXPECT_FALSE(c.kiro.agent);
    EXPECT_EQ(c.backoff_initial, 2s);
    EXPECT_EQ(c.backoff_max, 30s);
    EXPECT_EQ(c.stable_after, 30s);
    EXPECT_EQ(c.crash_window, 120s);
    EXPECT_EQ(c.crash_limit, 3u);
    EXPECT_TRUE(c.auto_restart);
    EXPECT_EQ(c.times.initialize, 30s);
    EXPECT_EQ(c.times.new_session, 60s);
    EXPECT_EQ(c.times.load_session, 60s);
    EXPECT_EQ(c.times.close_wait, 2s);
    EXPECT_EQ(c.exit_grace, 2s);
    EXPECT_EQ(c.times.warm_idle, 300s);
    EXPECT_EQ(c.times.tick, 200ms);
    EXPECT_EQ(c.coalesce_window, 50ms);
    EXPECT_FALSE(c.warm_pool);
    EXPECT_TRUE(c.search_dirs.empty() && c.args.empty() && c.env.empty());
}

TEST(AcpRunner, DialectEngineAndKindFollowTheSpec) {
    rt::ManualClock clock;
    struct Case {
        AgentSpec spec;
        AcpDialect dialect;
        bool settled;
        types::agent::ConnectorKind kind;
    };
    // Auto starts on V3 but unsettled, while a named engine is settled at once. Generic has the
    // same kind as OpenCode, so only the dialect tells those two apart.
    const Case cases[] = {
        {spec::Kiro{KiroEngine::Auto}, AcpDialect::KiroV3, false, types::agent::ConnectorKind::KiroAcpV3},
        {spec::Kiro{KiroEngine::V3}, AcpDialect::KiroV3, true, types::agent::ConnectorKind::KiroAcpV3},
        {spec::Kiro{KiroEngine::V2}, AcpDialect::KiroV2, true, types::agent::ConnectorKind::KiroAcpV2},
        {spec::OpenCode{}, AcpDialect::OpenCode, true, types::agent::ConnectorKind::OpenCodeAcp},
        {spec::Generic{"x"}, AcpDialect::Generic, true, types::agent::ConnectorKind::OpenCodeAcp},
    };
    for (const auto& c : cases) {
        auto r = make_runner(c.spec, clock);
        EXPECT_EQ(r.dialect, c.dialect) << to_string(c.dialect);
        EXPECT_EQ(r.engine_settled, c.settled) << to_string(c.dialect);
        EXPECT_EQ(r.shared->kind.get(), c.kind) << to_string(c.dialect);
        EXPECT_EQ(r.backoff_current, 2s);
    }
}

TEST(AcpRunner, IdsIncreaseAndResumeIsCopied) {
    rt::ManualClock clock;
    auto spec = AgentSpec{spec::OpenCode{}};
    auto cfg = RunnerConfig::make(spec, spawn::ProgramName{"a"}, "/");
    cfg.resume_session = "S1";
    AcpRunner a(cfg, clock, nullptr, std::nullopt, RunnerShared::make(spec));
    AcpRunner b(cfg, clock, nullptr, std::nullopt, RunnerShared::make(spec));
    // Other tests in the same process may have made runners before, so the first id has only a
    // lower bound.
    EXPECT_GE(a.id, 1u);
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.resume_session, "S1");
    // The resume id also fills session_id, before any agent has answered.
    EXPECT_EQ(a.session_id, "S1");
}

TEST(AcpRunner, LateSubscriberSeesOnlyTheNewestStatus) {
    rt::ManualClock clock;
    auto r = make_runner(spec::OpenCode{}, clock);
    auto rx = r.shared->subscribe();
    EXPECT_EQ(*rx.borrow(), RunnerStatus{status::Resolving{}});
    r.publish_status(status::Spawning{"/bin/a"});
    r.publish_status(status::Ready{"S"});
    // A new subscription starts from the latest value, so Spawning is already overwritten and
    // cannot be seen.
    EXPECT_EQ(*r.shared->subscribe().borrow(), RunnerStatus{status::Ready{"S"}});
}

}  // namespace
}  // namespace mrm::agents::acp
