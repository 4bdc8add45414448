/*
 * Exercises the decisions taken after an agent crash: restart with a delay, give up, or fall back
 * to the older Kiro engine. No agent runs; the fixture sets the moment a session became ready,
 * moves a manual clock and then calls the supervision functions in the order they need. Crash
 * history and the current delay stay in the runner, so each simulated crash in a test builds on
 * the ones before it.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acp/runner/supervise.hpp"

namespace mrm::agents::acp::runner {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    rt::ManualClock clock;
    std::optional<rt::Receiver<AgentEvent>> events;
    std::optional<AcpRunner> runner;

    explicit Fixture(AgentSpec spec, bool auto_restart = true) {
        // Nothing reads this channel while crashes are simulated, so its 16 places must hold what
        // a test emits before it counts.
        auto [tx, rx] = rt::channel<AgentEvent>(16);
        events.emplace(std::move(rx));
        auto cfg = RunnerConfig::make(spec, spawn::ProgramName{"agent"}, "/tmp");
        cfg.auto_restart = auto_restart;
        runner.emplace(std::move(cfg), clock, nullptr, std::move(tx), RunnerShared::make(spec));
    }
    RunnerStatus status() const { return *runner->shared->subscribe().borrow(); }

    /// A session that opens, lives `lived`, then crashes.
    RestartDecision crash_after(std::chrono::nanoseconds lived) {
        // Set by hand in place of a handshake; the time from here to the crash decides whether the
        // session counts as stable.
        runner->ready_at = clock.now();
        clock.advance(lived);
        boost::asio::io_context io;
        boost::asio::co_spawn(io, emit_crash_event(*runner, 1), boost::asio::detached);
        // Returns once the coroutine is done, so the crash has been reported before the decision
        // below is taken.
        io.run();
        return decide_restart(*runner, 1);
    }
    // Empties the queue while counting, so a second call would count only newer events.
    int exited_events() {
        int n = 0;
        while (auto e = events->try_recv())
            if (std::holds_alternative<ev::AgentExited>(*e)) ++n;
        return n;
    }
};

TEST(Supervision, ThreeQuickCrashesAreACrashLoop) {
    Fixture f(spec::OpenCode{});
    EXPECT_EQ(f.crash_after(5s), (RestartDecision{RestartAfter{1, 2s}}));
    EXPECT_EQ(f.status(), (RunnerStatus{status::Restarting{1, 2000}}));
    f.clock.advance(2s);
    EXPECT_EQ(f.crash_after(5s), (RestartDecision{RestartAfter{2, 4s}}));
    EXPECT_EQ(f.status(), (RunnerStatus{status::Restarting{2, 4000}}));
    f.clock.advance(4s);
    // The crashes fall at 5 s, 12 s and 21 s, all within the 120 s window, so the third reaches
    // the limit of 3.
    EXPECT_EQ(f.crash_after(5s), (RestartDecision{AgentError{agent_error::CrashLoop{}}}));
    EXPECT_EQ(f.exited_events(), 3);
}

TEST(Supervision, StableSessionResetsDelayButCrashesStillCount) {
    Fixture f(spec::OpenCode{});
    EXPECT_EQ(f.crash_after(1s), (RestartDecision{RestartAfter{1, 2s}}));
    // Lived 40 s: the delay starts again at 2 s, the earlier crash (41 s ago) still counts.
    EXPECT_EQ(f.crash_after(40s), (RestartDecision{RestartAfter{2, 2s}}));
    // Crashes older than the window fall out; the delay keeps growing while sessions are short.
    f.clock.advance(200s);
    // This crash comes at 242 s, more than 120 s after those at 1 s and 41 s, so the attempt
    // number is 1 again while the delay doubles from 2 s to 4 s.
    EXPECT_EQ(f.crash_after(1s), (RestartDecision{RestartAfter{1, 4s}}));
}

TEST(Supervision, DelayIsCappedAtTheMaximum) {
    Fixture f(spec::OpenCode{});
    std::vector<std::chrono::nanoseconds> delays;
    for (int i = 0; i < 6; ++i) {
        auto d = f.crash_after(1s);
        delays.push_back(std::get<RestartAfter>(d).delay);
        f.clock.advance(200s);  // out of the window, never a crash loop
    }
    // Doubling 16 s would give 32 s, which is cut to the 30 s maximum and stays there.
    EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST(Supervision, NoAutoRestartGivesUpWithTheExit) {
    Fixture f(spec::OpenCode{}, false);
    auto d = f.crash_after(1s);
    ASSERT_TRUE(std::holds_alternative<AgentError>(d));
    EXPECT_TRUE(std::holds_alternative<agent_error::Exited>(std::get<AgentError>(d)));
    EXPECT_EQ(f.status(), RunnerStatus{status::Resolving{}});  // no Restarting
    // The consumer still hears of the exit although no restart follows.
    EXPECT_EQ(f.exited_events(), 1);
}

TEST(Supervision, KiroFallbackHappensAtMostOnceAndOnlyForAuto) {
    const AgentError timeout = agent_error::Timeout{"initialize"};
    Fixture autof(spec::Kiro{KiroEngine::Auto});
    ASSERT_TRUE(fallback_applies(*autof.runner, timeout));
    fall_back(*autof.runner, timeout);
    EXPECT_EQ(autof.runner->dialect, AcpDialect::KiroV2);
    EXPECT_EQ(autof.runner->shared->kind.get(), types::agent::ConnectorKind::KiroAcpV2);
    EXPECT_FALSE(fallback_applies(*autof.runner, timeout));

    Fixture v3(spec::Kiro{KiroEngine::V3});
    EXPECT_FALSE(fallback_applies(*v3.runner, timeout));
    Fixture fresh(spec::Kiro{KiroEngine::Auto});
    // The kind of failure matters too: these three leave even an unsettled Auto runner on its
    // engine.
    for (AgentError e :
         {AgentError{agent_error::NotFound{"kiro-cli"}}, AgentError{agent_error::AuthRequired{"x"}},
          AgentError{agent_error::ResumeFailed{"x"}}})
        EXPECT_FALSE(fallback_applies(*fresh.runner, e));
}

TEST(Supervision, RestartResumesOnlyWithLoadCapability) {
    Fixture f(spec::OpenCode{});
    f.runner->session_id = "S";
    prepare_next_generation(*f.runner);
    // The session id alone is not enough. It survives this call, so the second one can resume it
    // once loading is known to work.
    EXPECT_FALSE(f.runner->resume_session);
    f.runner->load_session = true;
    prepare_next_generation(*f.runner);
    EXPECT_EQ(f.runner->resume_session, "S");
}

}  // namespace
}  // namespace mrm::agents::acp::runner
