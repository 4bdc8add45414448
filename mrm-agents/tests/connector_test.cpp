/*
 * Pins the exact texts of the error types and the rules that turn settings into agent command
 * lines, without starting an agent. The error tables pair a value with the string it must display.
 * Further tests cover moving an event to another turn, handing out an event stream once, and
 * building arguments and session metadata from options. The tests share no state, so any of them
 * can be changed or run alone.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "acp/kiro.hpp"
#include "acp/runner/agent_args.hpp"
#include "mrm/agents/agent_setup.hpp"
#include "mrm/agents/connector.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace connector_test {

using namespace mrm::agents;
using K = ConnectorError::Kind;

TEST(ConnectorError, DisplayTexts) {
    // Whole strings are compared, so a change of wording fails here. Kinds with a detail place it
    // in the text (UnknownPermission with 7 gives "unknown permission 7"), and an agent error
    // gains a third part only when data is given.
    struct {
        ConnectorError e;
        std::string text;
    } cases[] = {
        {ConnectorError::of(K::NotSupported), "not supported by this connector"},
        {ConnectorError::of(K::NotReady), "connector is not ready"},
        {ConnectorError::of(K::TurnInFlight), "a turn is already in flight"},
        {ConnectorError::of(K::NoTurnInFlight), "no turn in flight"},
        {ConnectorError::of(K::UnknownPermission, "7"), "unknown permission 7"},
        {ConnectorError::of(K::UnknownQuestion, "q"), "unknown question q"},
        {ConnectorError::of(K::OptionNotOffered), "the requested option is not offered"},
        {ConnectorError::of(K::UnknownConfigOption, "model"), "unknown config option model"},
        {ConnectorError::of(K::Closed), "connector closed"},
        {ConnectorError::of(K::TimedOut, "prompt"), "timed out: prompt"},
        {ConnectorError::of(K::RejectedByTerminal, "busy"), "rejected by the terminal: busy"},
        {ConnectorError::agent(-32601, "Method not found"), "agent error -32601: Method not found"},
        {ConnectorError::agent(-32603, "Internal error", "no such mode"),
         "agent error -32603: Internal error: no such mode"},
        {ConnectorError::of(K::Protocol, "bad id"), "protocol error: bad id"},
        {ConnectorError::of(K::Io, "broken pipe"), "i/o error: broken pipe"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

// What the log keeps (the display) and what the user reads after "Couldn't start {agent}" or
// "Couldn't connect" (the reason; the display where none is given).
TEST(AgentError, DisplayTexts) {
    using namespace agent_error;
    // The reason is filled in just for Spawn, whose reason lacks the "could not start the agent: "
    // prefix; left empty, it means the reason must equal the display. For Exited, a signal takes
    // the place of the exit code, a signal without a known name such as 1000 shows its number
    // alone, and the stderr tail stays out of the text.
    struct {
        AgentError e;
        std::string text;
        std::string reason = {};
    } cases[] = {
        {NotFound{"kiro-cli"}, "kiro-cli was not found"},
        {Spawn{"the folder /w cannot be used: it does not exist"},
         "could not start the agent: the folder /w cannot be used: it does not exist",
         "the folder /w cannot be used: it does not exist"},
        {AuthRequired{"run kiro-cli login"}, "sign-in required: run kiro-cli login"},
        {UnsupportedProtocol{"2"}, "unsupported ACP protocol version 2"},
        {Timeout{"initialize"}, "timed out: initialize"},
        {Agent{-32603, "Internal error"}, "agent error -32603: Internal error"},
        {Exited{std::nullopt, "tail"}, "the agent exited (no exit code)"},
        {Exited{1, ""}, "the agent exited (exit code 1)"},
        {Exited{std::nullopt, "", SIGKILL}, "the agent was stopped by signal 9 (SIGKILL)"},
        {Exited{std::nullopt, "", SIGSEGV}, "the agent was stopped by signal 11 (SIGSEGV)"},
        {Exited{std::nullopt, "", 1000}, "the agent was stopped by signal 1000"},
        {CrashLoop{}, "the agent keeps crashing; restart stopped"},
        {ResumeFailed{"gone"}, "couldn't open that chat: gone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.text);
        EXPECT_EQ(c.e.reason(), c.reason.empty() ? c.text : c.reason) << c.text;
    }
    // Unlike the display, the debug form does carry the stderr tail.
    EXPECT_EQ(mrm::json::debug_string(AgentError{Exited{1, "x"}}),
              R"(Exited { code: Some(1), stderr_tail: "x", signal: None })");
}

TEST(AgentEvent, WithTurnReplacesOnlyTurnCarryingEvents) {
    TurnId t("turn-9");
    auto d = AgentEvent::with_turn(ev::AssistantDelta{TurnId("t0"), "m", "hi"}, t);
    EXPECT_EQ(std::get<ev::AssistantDelta>(d).turn, t);
    auto e = AgentEvent::with_turn(ev::TurnEnded{TurnId("t0"), stop::EndTurn{}}, t);
    EXPECT_EQ(std::get<ev::TurnEnded>(e).turn, t);
    // Replaying has no turn to replace, so it must come back equal to what went in.
    AgentEvent r = ev::Replaying{true};
    EXPECT_EQ(AgentEvent::with_turn(r, t), r);
    EXPECT_EQ(mrm::json::debug_string(AgentEvent{ev::TurnStarted{TurnId("a")}}),
              R"(TurnStarted { turn: TurnId("a") })");
}

TEST(EventTap, SecondTakeEndsAtOnce) {
    auto [tx, rx] = mrm::rt::channel<AgentEvent>(4);
    EventTap tap(std::move(rx));
    // Queued before the first take, to show that taking the stream loses nothing already in it.
    ASSERT_TRUE(tx.try_send(ev::Replaying{false}));
    auto first = tap.take();
    auto second = tap.take();
    EXPECT_TRUE(first.try_recv().has_value());
    EXPECT_TRUE(second.is_closed());
    // Closed rather than merely empty: a loop reading the second stream ends instead of waiting
    // for events that go to the first.
    EXPECT_EQ(second.try_recv().error(), mrm::rt::RecvError::closed);
}

namespace {
// Leaves the other options at their defaults. An absent agent and an empty one are separate
// inputs, and the tests below use both.
KiroOptions opts(std::optional<std::string> agent, std::optional<std::string> effort = std::nullopt) {
    KiroOptions o;
    o.agent = std::move(agent);
    o.effort = std::move(effort);
    return o;
}
}  // namespace

TEST(LaunchArguments, KiroAndOpenCode) {
    using acp::runner::kiro_args;
    // The first argument chooses the engine: false gives v3 together with the --auth-method pair,
    // true gives v2 without it.
    auto v3 = kiro_args(false, opts("reviewer"), {});
    ASSERT_TRUE(v3);
    EXPECT_EQ(*v3, (std::vector<std::string>{"acp", "--agent-engine", "v3", "--auth-method", "cli", "--agent",
                                             "reviewer"}));
    // An empty agent name counts as none, so no --agent appears; the extra argument goes after the
    // options made from settings.
    auto v2 = kiro_args(true, opts("", "high"), {"--x"});
    ASSERT_TRUE(v2);
    EXPECT_EQ(*v2, (std::vector<std::string>{"acp", "--agent-engine", "v2", "--effort", "high", "--x"}));
    EXPECT_EQ(acp::runner::acp_args({"--port", "1"}), (std::vector<std::string>{"acp", "--port", "1"}));

    // Settings never smuggle switches onto the command line.
    for (auto bad : {"--trust-all-tools", "-x", "two words", "tab\there"}) {
        // Each bad value is tried as the agent name under v3 and as the effort under v2. A leading
        // dash could be taken for a switch and white space is refused too; the whole build fails
        // rather than going on without the setting.
        auto r = kiro_args(false, opts(bad), {});
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().display().starts_with("could not start the agent: the Kiro agent name"))
            << r.error().display();
        EXPECT_FALSE(kiro_args(true, opts(std::nullopt, bad), {}));
    }
}

TEST(LaunchArguments, ExtraArgumentsNeverTrustEveryTool) {
    using acp::runner::extra_agent_args;
    using V = std::vector<std::string>;
    // Dropped are --trust-all-tools, -a, and the form with "=" and a value. The word after a
    // dropped switch is not treated as its value: y and z stay, in their old order. In
    // --trust-all-tools-fs the name is followed by a dash, not "=", so it is kept.
    struct Case {
        V in, want;
    } cases[] = {
        {{}, {}},
        {{"--trust-all-tools", "-a", "--trust-all-tools=fs"}, {}},
        {{"--x", "-a", "y", "--trust-all-tools", "z"}, {"--x", "y", "z"}},
        // Exact, case-sensitive matches only.
        {{"--trust-all-toolsX", "-A", "--Trust-All-Tools", "-ab", "--trust-all-tools-fs"},
         {"--trust-all-toolsX", "-A", "--Trust-All-Tools", "-ab", "--trust-all-tools-fs"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extra_agent_args(c.in), c.want) << ::testing::PrintToString(c.in);

    // Both command lines drop them.
    EXPECT_EQ(acp::runner::acp_args({"-a", "--port", "1"}), (V{"acp", "--port", "1"}));
    // The filter works inside kiro_args, so a caller need not run extra_agent_args first.
    auto kiro = acp::runner::kiro_args(true, opts(""), {"--trust-all-tools=fs", "--x"});
    ASSERT_TRUE(kiro);
    EXPECT_EQ(*kiro, (V{"acp", "--agent-engine", "v2", "--x"}));
}

TEST(LaunchArguments, KiroSessionMeta) {
    // No presets gives no metadata at all, not an object with an empty list.
    EXPECT_FALSE(acp::kiro::session_meta({}).has_value());
    auto meta = acp::kiro::session_meta({"edit-workspace"});
    ASSERT_TRUE(meta);
    // A single preset is still wrapped in an array.
    EXPECT_EQ(meta->dump(), R"({"kiro":{"policyPreset":["edit-workspace"]}})");
}

}  // namespace connector_test
}  // namespace
