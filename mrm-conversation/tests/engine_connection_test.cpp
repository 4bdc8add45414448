#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine_given.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace engine_connection_test {

namespace eng = mrm::conv::engine;
namespace ev = mrm::types::agent::ev;
namespace meta = mrm::types::agent::meta;
using eng::EnginePhase;
using mrm::types::agent::TurnId;

using mrm::conv::engine::testing::given;

namespace {

struct Connection : ::testing::Test {
    eng::Engine engine{mrm::types::settings::Settings{}};
    const eng::EngineState& st = engine.state();

    Connection() { engine.handle(eng::Tick{}, 0); }

    // One step's transcript, without the absent members of records.
    std::string step(mrm::types::agent::AgentEvent e, std::uint64_t now) {
        static const std::regex absent(R"(,?"[A-Za-z]+":null)");
        return std::regex_replace(eng::dump(engine.handle(eng::EngineInput{std::move(e)}, now)), absent, "");
    }
    // What the speech queue holds to say, current line first.
    std::string queued() const {
        std::string out;
        if (const auto* c = st.queue.current())
            for (const auto& s : c->segments) out += s + "\n";
        for (const auto& p : st.queue.pending())
            for (const auto& s : p.segments) out += s + "\n";
        return out;
    }
    std::string ready(std::string session = "s-1", std::uint64_t now = 10, std::string name = "kiro-cli") {
        return step(ev::Ready{std::move(session), {std::move(name), std::nullopt, std::nullopt}, {}}, now);
    }
    std::string exited(std::uint64_t now, std::optional<int> code = 1, std::string tail = {}) {
        return step(ev::AgentExited{code, std::move(tail)}, now);
    }
    std::string meta_event(mrm::types::agent::AgentMeta m, std::uint64_t now = 20) {
        return step(ev::Meta{std::move(m)}, now);
    }
    std::string step(mrm::types::ui::UiCommand c, std::uint64_t now) {
        return eng::dump(engine.handle(eng::EngineInput{std::move(c)}, now));
    }
    static mrm::types::ui::UiCommand ui_restart() { return mrm::types::ui::cmd::Restart{}; }
    std::string say(std::string text, std::uint64_t now) {
        return eng::dump(engine.handle(eng::SttEvent{eng::stt::EndOfTurn{std::move(text), 0.9f, 0}}, now));
    }
    // A crash after which the runner starts the agent again by itself.
    std::string crashed_restarting(std::uint64_t now) {
        ev::AgentExited e{1, {}};
        e.restarts = true;
        return step(e, now);
    }
};

bool has(const std::string& out, const std::string& line) {
    return out.find(line) != std::string::npos;
}

std::size_t count(const std::string& out, std::string_view what) {
    std::size_t n = 0;
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST_F(Connection, FirstReadyConnectsAndStartsListening) {
    engine.attach_connector({"/work/app", std::nullopt}, 5);
    EXPECT_EQ(
        ready(),
        "Ui Conn {\"agent\":\"kiro\",\"agentLabel\":\"Kiro\",\"folder\":\"/work/app\",\"how\":\"native-acp\","
        "\"dot\":\"ok\",\"sessionId\":\"s-1\"}\n"
        "SetMicActive on\n"
        "ConfigureTurn eager=0.5 eot=0.7 timeout=5667ms ptt=false keyterms=[]\n"
        "SetListening on\n"
        "Ui Banner none\n"
        "Ui TranscriptAppend {\"t\":\"sys\",\"id\":\"s1\",\"icon\":\"link\",\"text\":\"Connected to "
        "Kiro\",\"at\":10}\n"
        "Ui Phase listening\n"
        "Ui Mic live\n"
        "Ui AgentConfig []\n");
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
    EXPECT_EQ(st.link.connector_kind(), mrm::types::agent::ConnectorKind::KiroAcpV3);
    // A second ready of a new session refreshes the record, not the microphone.
    const std::string again = ready("s-2", 20, "opencode");
    EXPECT_FALSE(has(again, "SetMicActive")) << again;
    EXPECT_TRUE(has(again, "\"text\":\"Connected to OpenCode\"")) << again;
    EXPECT_EQ(engine.agent_label(), "OpenCode");
    EXPECT_EQ(st.desk.agent_name(), "OpenCode");
}

TEST_F(Connection, ResumeOutcome) {
    engine.attach_connector({"/w", "old-session"}, 5);
    EXPECT_TRUE(has(ready("old-session"), "\"icon\":\"refresh\",\"text\":\"Resumed your Kiro session\""));

    engine.attach_connector({"/w", "old-session"}, 30);
    const std::string out = ready("new-session", 40);
    EXPECT_TRUE(has(
        out, "\"icon\":\"alert\",\"text\":\"Couldn't reopen that Kiro session \xC2\xB7 started a new one\""))
        << out;
    EXPECT_TRUE(has(out,
                    "Ui Toast resume-fallback amber alert \"Started a new session\" "
                    "\"Kiro couldn't reopen the old session, so this is a new one.\""))
        << out;
    EXPECT_EQ(st.link.resume_session_id(), std::nullopt);
}

TEST_F(Connection, SameConnectionBackAfterAnExitIsAReconnect) {
    engine.attach_connector({"/w", std::nullopt}, 5);
    ready("s-1");
    meta_event(meta::Title{"Fix the parser"});
    // The gone agent's connection no longer reads as live (the title bar's dot, the tray).
    const std::string gone = exited(1000);
    EXPECT_EQ(st.out.phase(), EnginePhase::Offline);
    ASSERT_TRUE(st.link.connection());
    EXPECT_EQ(st.link.connection()->dot, mrm::types::ui::ConnDot::Err);
    EXPECT_TRUE(has(gone, "\"dot\":\"err\"")) << gone;
    const std::string out = ready("s-2", 2000);
    EXPECT_TRUE(has(out, "\"dot\":\"ok\"")) << out;
    EXPECT_TRUE(has(out, "\"text\":\"Reconnected \xC2\xB7 session resumed\"")) << out;
    EXPECT_TRUE(has(out, "Ui Reaction happy 1500ms\n")) << out;
    // The session changed, so the old title went with it.
    ASSERT_TRUE(st.link.connection());
    EXPECT_EQ(st.link.connection()->session_id, "s-2");
    EXPECT_EQ(st.link.connection()->title, std::nullopt);
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
}

// A connector that takes over from another speaks for itself: when the companion that replaced an
// OpenCode session leaves, the banner names Kiro, never the session it replaced.
TEST_F(Connection, AReplacingConnectorIsNamedWhenItEnds) {
    engine.set_connector_kind(mrm::types::agent::ConnectorKind::OpenCodeAttach, true);
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("oc-1", 10, "opencode");
    EXPECT_EQ(engine.agent_label(), "OpenCode");

    engine.set_connector_kind(mrm::types::agent::ConnectorKind::KiroMrm, true);
    engine.attach_connector({"/w", std::nullopt}, 100);
    EXPECT_EQ(engine.agent_label(), "Kiro");
    const std::string out = exited(200, std::nullopt, "mrm disconnected");
    EXPECT_TRUE(
        has(out,
            "Ui Banner {\"title\":\"Kiro ended in its terminal\",\"text\":\"No exit code \xC2\xB7 your "
            "conversation is saved. Run mrm kiro again to keep talking.\""))
        << out;
    EXPECT_FALSE(has(out, "OpenCode")) << out;
}

// A Kiro CLI run in the user's terminal ends when the user ends it: no restart is offered (none
// could be made from here), and ending it three times in a row is no crash loop.
TEST_F(Connection, AKiroInTheUsersTerminalEndsWithoutARestartOffer) {
    for (auto kind :
         {mrm::types::agent::ConnectorKind::KiroMrm, mrm::types::agent::ConnectorKind::KiroClickToType}) {
        SCOPED_TRACE(static_cast<int>(kind));
        for (int run = 0; run < 3; ++run) {
            const std::uint64_t at = static_cast<std::uint64_t>(run) * 1000;
            engine.set_connector_kind(kind, true);
            engine.attach_connector({"/w", std::nullopt}, at);
            ready("k-" + std::to_string(run), at + 10);
            const std::string out = exited(at + 500, 0, "");
            EXPECT_TRUE(has(out, "\"title\":\"Kiro ended in its terminal\",\"text\":\"Exit code 0 \xC2\xB7"))
                << out;
            // Later lines queue behind the first, which this test never plays out.
            if (kind == mrm::types::agent::ConnectorKind::KiroMrm && run == 0) {
                EXPECT_TRUE(has(out, "Urgent \"Kiro ended in its terminal.\"")) << out;
            }
            EXPECT_FALSE(has(out, "restart")) << out;
            EXPECT_FALSE(has(out, "keeps stopping")) << out;
            EXPECT_FALSE(has(out, "ArmTimer 9")) << out;
        }
    }
}

// The line to the companion broke while Kiro runs on in the terminal (murmel closed it, or its end
// failed): that is said, never an exit with the advice to start a second Kiro; the companion's
// return is a connection like any other.
TEST_F(Connection, ALostCompanionConnectionIsNoExit) {
    engine.set_connector_kind(mrm::types::agent::ConnectorKind::KiroMrm, true);
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("k-1", 10);
    ev::AgentExited lost{std::nullopt, "mrm disconnected"};
    lost.still_running = true;
    const std::string out = step(lost, 500);
    EXPECT_TRUE(has(out,
                    "Ui Banner {\"title\":\"Lost the connection to Kiro in its terminal\",\"text\":\"Kiro "
                    "still runs there \xC2\xB7 your conversation is saved. murmel follows it again when "
                    "mrm reconnects. (mrm disconnected)\""))
        << out;
    EXPECT_TRUE(has(out, "\"text\":\"Lost the connection to Kiro (it still runs in its terminal)\"")) << out;
    EXPECT_TRUE(has(out, "Urgent \"Lost the connection to Kiro. It still runs in its terminal.\"")) << out;
    EXPECT_FALSE(has(out, "ended in its terminal")) << out;
    EXPECT_FALSE(has(out, "Run mrm kiro again")) << out;
    EXPECT_FALSE(has(out, "exited")) << out;
    EXPECT_EQ(st.out.phase(), EnginePhase::Offline);

    engine.attach_connector({"/w", std::nullopt}, 1500);
    const std::string back = ready("k-1", 1600);
    EXPECT_TRUE(has(back, "Ui Banner none\n")) << back;
    EXPECT_TRUE(has(back, "\"text\":\"Connected to Kiro\"")) << back;
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
}

TEST_F(Connection, CrashLoopStopsTheRestartOffer) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    const std::string first = exited(0, 1, "loading\nError: port in use   \n\n");
    EXPECT_TRUE(has(first,
                    "Ui Banner {\"title\":\"Kiro stopped unexpectedly\",\"text\":\"Exit code 1 \xC2\xB7 your "
                    "conversation is saved. Restart to pick up where you left off. (Error: port in use)\","
                    "\"actions\":[{\"id\":\"restart\",\"label\":\"Restart Kiro\"},{\"id\":\"openLog\","
                    "\"label\":\"Open log\"}]}\n"))
        << first;
    EXPECT_TRUE(has(first, "\"icon\":\"alert\",\"text\":\"Kiro exited (exit code 1)\"")) << first;
    EXPECT_TRUE(has(first, "Speak u1 Urgent \"Kiro stopped unexpectedly. Want me to restart it?\"")) << first;
    EXPECT_TRUE(has(first, "ArmTimer 9 at 20001\n")) << first;
    ASSERT_TRUE(st.track.pending_question());
    EXPECT_EQ(st.track.pending_question()->kind, eng::PendingQuestion::Kind::Restart);

    ready("s-1", 40000);
    exited(50000);
    ready("s-1", 60000);
    given(engine).config_options({{"model", "Model", std::nullopt, "m1", {}}});
    const std::string third = exited(110000, std::nullopt);
    EXPECT_TRUE(has(third,
                    "\"text\":\"No exit code \xC2\xB7 your conversation is saved.\",\"actions\":[{\"id\":"
                    "\"openLog\",\"label\":\"Open log\"}]}"))
        << third;
    EXPECT_TRUE(has(queued(), "Kiro keeps stopping, so I won't restart it again. The log has details.\n"))
        << queued();
    EXPECT_TRUE(has(third, "Ui AgentConfig []")) << third;
    EXPECT_TRUE(st.link.config_options().empty());
}

TEST_F(Connection, AnExitByASignalIsToldByTheSignal) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    const std::string out = step(ev::AgentExited{std::nullopt, {}, std::nullopt, 9}, 10);
    EXPECT_TRUE(
        has(out,
            "\"text\":\"Stopped by signal 9 (SIGKILL) \xC2\xB7 your conversation is saved. Restart to "
            "pick up where you left off.\""))
        << out;
    EXPECT_TRUE(has(out, "\"icon\":\"alert\",\"text\":\"Kiro was stopped by signal 9 (SIGKILL)\"")) << out;
    EXPECT_FALSE(has(out, "exit code")) << out;
}

TEST_F(Connection, ExitsOutsideTheCrashWindowAreForgotten) {
    ready("s-1", 0);
    exited(0);
    ready("s-1", 1);
    exited(50000);
    ready("s-1", 50001);
    const std::string out = exited(171000);
    EXPECT_TRUE(has(out, "\"label\":\"Restart Kiro\"")) << out;
    EXPECT_EQ(st.link.exit_times().size(), 1u);
    EXPECT_TRUE(st.track.pending_question());
}

TEST_F(Connection, ExitClosesTheTurnAndItsRequests) {
    ready("s-1", 0);
    step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Editing. <say>Changing the parser now. And"}, 10);
    given(engine).work_card("w7");
    mrm::types::permission::PermissionRequest req;
    req.request_id = "r1";
    req.title = "Run tests";
    const std::string asked = step(ev::PermissionAsked{mrm::types::ids::PermKey{"k1"}, req}, 20);
    const std::string out = exited(30);
    EXPECT_FALSE(st.track.turn());
    EXPECT_TRUE(st.desk.empty());
    EXPECT_TRUE(has(out, "\"streaming\":false")) << out;
    // The reply it was writing ends with it, marked once: its spoken line was already cut by the question.
    EXPECT_EQ(count(asked + out, "TranscriptPatch a2 {\"t\":\"agent\",\"cut\":true}"), 1u) << asked << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(TranscriptPatch w7 \{"t":"work",[^\n]*"state":"error")")))
        << out;
    EXPECT_TRUE(has(out, "Ui Permission none\n")) << out;
    EXPECT_EQ(st.out.timers().count(eng::TimerKind::QuietAgent), 0u);
}

// A reply cut off by the agent's exit, with nothing of it spoken, says it was interrupted.
TEST_F(Connection, AReplyTheAgentDiedWritingIsMarkedInterrupted) {
    ready("s-1", 0);
    step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Partial "}, 10);
    const std::string out = exited(30);
    EXPECT_EQ(count(out, "TranscriptPatch a2 {\"t\":\"agent\",\"cut\":true}"), 1u) << out;
}

// Ending the session mid-turn, from the window or by voice: the turn will never see its end, so
// its reply stops streaming and its card closes instead of staying "running" on the ended screen.
TEST_F(Connection, ADisconnectMidTurnClosesTheTurnsLines) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> ways = {
        {"window", {}}, {"voice", {"disconnect", "hang up"}},  // busy: asked first, then done
    };
    std::uint64_t now = 0;
    for (const auto& [way, words] : ways) {
        SCOPED_TRACE(way);
        engine.attach_connector({"/w", std::nullopt}, now);
        ready("s-1", now);
        step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Editing. <say>Changing the parser now. And"},
             now + 10);
        given(engine).work_card("w7");
        std::string out;
        if (words.empty()) out = step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, now + 30);
        for (std::size_t i = 0; i < words.size(); ++i) out = say(words[i], now + 30 + i * 10);
        now += 1000;
        EXPECT_TRUE(has(out, "Close\n")) << out;
        EXPECT_FALSE(st.track.turn());
        EXPECT_TRUE(has(out, "\"streaming\":false")) << out;
        EXPECT_TRUE(
            std::regex_search(out, std::regex(R"(TranscriptPatch w7 \{"t":"work",[^\n]*"state":"cancel")")))
            << out;
        // The window's end takes the caption of the session's last line down; a spoken goodbye
        // keeps its own.
        if (words.empty()) {
            EXPECT_TRUE(std::regex_search(out, std::regex(R"(Ui WispCaption u\d+ ""\n)"))) << out;
        }
    }
}

// A banner about the agent of the session ends with it: after a disconnect nothing keeps offering
// to restart an agent that is gone, or says it is trying again to reach it.
TEST_F(Connection, ADisconnectTakesDownTheSessionsBanner) {
    const std::vector<std::pair<const char*, mrm::types::agent::AgentEvent>> banners = {
        {"crash", ev::AgentExited{1, {}}},
        {"start failure", ev::AgentExited{std::nullopt, {}, "kiro-cli was not found"}},
        {"contact lost", ev::ContactLost{"stream closed"}},
    };
    std::uint64_t now = 0;
    for (const auto& [what, event] : banners) {
        SCOPED_TRACE(what);
        engine.attach_connector({"/w", std::nullopt}, now);
        ready("s-1", now);
        ASSERT_TRUE(has(step(event, now + 10), "Ui Banner {")) << what;
        const std::string out = step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, now + 20);
        EXPECT_TRUE(has(out, "Ui Banner none\n")) << out;
        now += 100000;  // apart, so no crash loop
    }
}

// "Say disconnect again to end." belongs to the session it was said in: after that session ends
// by another way (the window's button, another agent attached), the next agent's busy turn is
// asked about again instead of ended by one word.
TEST_F(Connection, ADisconnectConfirmationEndsWithItsSession) {
    const std::vector<const char*> ends = {"window disconnect", "another agent"};
    std::uint64_t t = 0;
    engine.attach_connector({"/w", std::nullopt}, t);
    for (const char* how : ends) {
        SCOPED_TRACE(how);
        ready("s-1", t);
        say("fix the build", t + 100);
        ASSERT_TRUE(has(say("disconnect", t + 200), "Say disconnect again to end.")) << how;
        if (how == std::string("window disconnect"))
            step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, t + 300);
        engine.attach_connector({"/other", std::nullopt}, t + 400);
        EXPECT_FALSE(st.track.command_confirm_deadline());
        ready("s-2", t + 500);
        say("fix the tests", t + 600);
        // Asked again (the same words just said are not repeated aloud), not ended.
        const std::string out = say("disconnect", t + 700);
        EXPECT_TRUE(has(out, "ArmTimer 8 at " + std::to_string(t + 10700))) << out;
        EXPECT_FALSE(has(out, "Close\n")) << out;
        step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, t + 800);
        engine.attach_connector({"/w", std::nullopt}, t + 900);
        t += 100000;
    }
}

// A prompt told "Queued" that will never go out because the session ends (the window's button, a
// spoken goodbye, another agent attached mid-turn) says so, as it does when its agent exits.
TEST_F(Connection, QueuedPromptsASessionEndLeavesAreToldNotSent) {
    const std::vector<const char*> ends = {"window disconnect", "voice disconnect", "another agent"};
    std::uint64_t t = 0;
    for (const char* how : ends) {
        SCOPED_TRACE(how);
        engine.attach_connector({"/w", std::nullopt}, t);
        ready("s-1", t);
        say("fix the build", t + 100);
        ASSERT_TRUE(has(say("and the docs", t + 200), "\"Queued\" \"and the docs\""));
        const std::string h = how;
        std::string out;
        if (h == "window disconnect")
            out = step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, t + 300);
        if (h == "voice disconnect") {
            say("disconnect", t + 300);
            out = say("hang up", t + 400);
        }
        if (h == "another agent") {
            engine.attach_connector({"/other", std::nullopt}, t + 300);
            out = eng::dump(engine.handle(eng::Tick{}, t + 300));
        }
        EXPECT_TRUE(has(out, "\"Not sent\" \"\u201cand the docs\u201d wasn't sent")) << out;
        EXPECT_TRUE(st.track.followups().empty());
        if (h == "another agent") step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, t + 500);
        t += 100000;
    }
}

TEST_F(Connection, LongConversationWarnsOnce) {
    for (auto m : {mrm::types::agent::AgentMeta{meta::ContextPct{85.0f}},
                   mrm::types::agent::AgentMeta{meta::ContextPct{0.85f}},
                   mrm::types::agent::AgentMeta{meta::Usage{900, 1000}}}) {
        eng::Engine e{mrm::types::settings::Settings{}};
        e.handle(eng::Tick{}, 0);
        const std::string out =
            eng::dump(e.handle(eng::EngineInput{mrm::types::agent::AgentEvent{ev::Meta{m}}}, 5));
        EXPECT_TRUE(
            has(out,
                "Ui Toast t1 amber alert \"Long conversation\" \"The conversation's getting long; Kiro may "
                "start forgetting early details.\""))
            << out;
        EXPECT_FALSE(has(out, "Speak")) << "quiet verbosity says nothing";
        EXPECT_EQ(eng::dump(e.handle(eng::EngineInput{mrm::types::agent::AgentEvent{ev::Meta{m}}}, 6)), "");
    }
    given(engine).verbosity(mrm::types::settings::Verbosity::Chatty);
    ready("s-1", 1, "opencode");
    EXPECT_TRUE(has(meta_event(meta::ContextPct{0.9f}),
                    "Speak u1 Progress \"The conversation's getting long; "
                    "OpenCode may start forgetting early details.\""));
    EXPECT_EQ(meta_event(meta::Usage{100, 1000}), "");
}

TEST_F(Connection, MetadataNotices) {
    EXPECT_TRUE(has(meta_event(meta::RateLimited{1001, "Slow down"}),
                    "\"Rate limited\" \"Slow down (retry in 2 s)\""));
    EXPECT_TRUE(has(meta_event(meta::RateLimited{1000, "Slow down"}), "\"Slow down (retry in 1 s)\""));
    EXPECT_TRUE(
        has(meta_event(meta::RateLimited{std::nullopt, "Slow down"}), "\"Rate limited\" \"Slow down\"\n"));
    EXPECT_TRUE(has(meta_event(meta::McpStatus{"github", "Failed to start"}),
                    "red alert \"MCP server\" \"github: Failed to start\""));
    EXPECT_EQ(meta_event(meta::McpStatus{"github", "running"}), "Log debug mcp github: running\n");
    EXPECT_EQ(meta_event(meta::Mode{"code", {{"code", "Code"}, {"plan", "Plan"}}}),
              "Log debug meta: mode code of 2\n"
              "Ui AgentConfig "
              "[{\"id\":\"mode\",\"kind\":\"mode\",\"name\":\"Mode\",\"current\":\"code\",\"values\":"
              "[{\"value\":\"code\",\"name\":\"Code\"},{\"value\":\"plan\",\"name\":\"Plan\"}]}]\n");
}

TEST_F(Connection, ModelIsAnnouncedWhenItChanges) {
    const mrm::types::agent::ConfigOption no_current{"model", "Model", std::nullopt, std::nullopt, {}};
    EXPECT_TRUE(
        has(meta_event(meta::ConfigOptions{{no_current}}), "Log debug meta: 1 config options, model none\n"));
    EXPECT_EQ(st.link.model(), std::nullopt);
    mrm::types::agent::ConfigOption by_category{"m", "Model", "model", "sonnet", {}};
    const std::string out = meta_event(meta::ConfigOptions{{by_category}}, 30);
    EXPECT_TRUE(has(out, "model \"sonnet\"")) << out;
    EXPECT_TRUE(has(out, "\"icon\":\"cpu\",\"text\":\"Model \xC2\xB7 sonnet\"")) << out;
    EXPECT_FALSE(has(meta_event(meta::ConfigOptions{{by_category}}, 40), "TranscriptAppend"));
}

TEST_F(Connection, TitleBeforeReadyWaitsForTheConnectionRecord) {
    engine.attach_connector({"/w", std::nullopt}, 5);
    meta_event(meta::Title{"   "});
    EXPECT_EQ(st.link.pending_title(), std::nullopt);
    meta_event(meta::Title{"  " + std::string(250, 't') + "  "});
    ASSERT_TRUE(st.link.pending_title());
    EXPECT_EQ(st.link.pending_title()->size(), 199u);
    ready();
    EXPECT_EQ(st.link.connection()->title, std::string(199, 't'));
    EXPECT_TRUE(has(meta_event(meta::Title{"Renamed"}), "\"title\":\"Renamed\""));
    EXPECT_EQ(meta_event(meta::Title{"Renamed"}), "Log debug session title: Renamed\n");
}

// The runner restarts a crashed agent by itself: once it is back, the restart question is taken
// back (spoken or still waiting), and it is said that it came back alone. A restart the user asked
// for is a plain reconnect.
TEST_F(Connection, AnAgentBackByItselfWithdrawsTheRestartQuestion) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    engine.speak(eng::UttKind::Reply, "Something long that is still being said.", {}, 1);
    exited(1000);
    ASSERT_TRUE(has(queued(), "Kiro stopped unexpectedly. Want me to restart it?\n")) << queued();

    const std::string back = ready("s-1", 3000);
    EXPECT_FALSE(has(queued(), "Want me to restart it?")) << queued();
    EXPECT_TRUE(has(queued(), "Kiro restarted by itself.\n")) << queued();
    EXPECT_TRUE(has(back, "CancelTimer 9\n")) << back;
    EXPECT_TRUE(has(back, "Ui Banner none\n")) << back;
    EXPECT_TRUE(has(back, "\"text\":\"Reconnected \xC2\xB7 session resumed\"")) << back;
    EXPECT_FALSE(st.track.pending_question());
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);

    // The user said yes first: the agent restarted as asked.
    exited(10000);
    step(ui_restart(), 10500);
    const std::string asked = ready("s-1", 12000);
    EXPECT_TRUE(has(asked, "\"text\":\"Reconnected \xC2\xB7 session resumed\"")) << asked;
    EXPECT_FALSE(has(asked, "restarted by itself")) << asked;
}

// A turn that ends with its agent says no more of itself: the line being said stops and what waits
// behind it is dropped, so after a crash only what the exit says is heard (its restart question,
// whether or not the runner starts the agent again; the crash loop's line), and a new connection
// opened in the middle of a turn hears nothing of the old one.
TEST_F(Connection, ATurnThatEndsWithItsAgentSaysNoMore) {
    enum class End { Crash, CrashTheRunnerRestarts, CrashLoop, AnotherConnection };
    for (End end : {End::Crash, End::CrashTheRunnerRestarts, End::CrashLoop, End::AnotherConnection}) {
        SCOPED_TRACE(static_cast<int>(end));
        engine = eng::Engine{mrm::types::settings::Settings{}};
        engine.handle(eng::Tick{}, 0);
        engine.attach_connector({"/w", std::nullopt}, 0);
        ready("s-1", 0);
        if (end == End::CrashLoop) {
            exited(1000);
            ready("s-1", 2000);
            exited(3000);
            ready("s-1", 4000);
            step(mrm::types::ui::cmd::StopSpeaking{}, 4000);  // what those two exits said
        }
        given(engine).working_turn("t1");
        const auto said = engine.speak(eng::UttKind::Reply, "Looking at the parser.", {}, 5000);
        ASSERT_TRUE(said);
        engine.speak(eng::UttKind::Reply, "Then the tests.", {}, 5000);
        engine.handle(eng::Tick{}, 5000);
        ASSERT_EQ(queued(), "Looking at the parser.\nThen the tests.\n");
        std::string out;
        std::string heard;
        switch (end) {
            case End::Crash:
                out = exited(6000);
                heard = "Kiro stopped unexpectedly. Want me to restart it?\n";
                break;
            case End::CrashTheRunnerRestarts:
                out = crashed_restarting(6000);
                heard = "Kiro stopped unexpectedly. Want me to restart it?\n";
                break;
            case End::CrashLoop:
                out = exited(6000);
                heard = "Kiro keeps stopping, so I won't restart it again. The log has details.\n";
                break;
            case End::AnotherConnection:
                engine.attach_connector({"/other", std::nullopt}, 6000);
                out = eng::dump(engine.handle(eng::Tick{}, 6000));
                break;
        }
        EXPECT_TRUE(has(out, "CutSpeech u" + std::to_string(said->value) + "\n")) << out;
        EXPECT_EQ(queued(), heard);
        EXPECT_FALSE(has(out, "Then the tests.")) << out;
    }
}

// The runner's restart outlasts the question it asked: once the agent is back the question is still
// taken back and its return said, so nothing keeps asking whether to restart an agent that is back.
TEST_F(Connection, AnAgentBackByItselfAfterItsQuestionExpiredSaysSo) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    crashed_restarting(1000);
    ASSERT_TRUE(has(queued(), "Want me to restart it?")) << queued();
    engine.handle(eng::Tick{}, 21002);
    ASSERT_FALSE(st.track.pending_question());

    const std::string back = ready("s-1", 40000);
    EXPECT_TRUE(has(back, "\"text\":\"Reconnected \xC2\xB7 session resumed\"")) << back;
    EXPECT_EQ(queued(), "Kiro restarted by itself.\n");
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
}

// "Want me to cancel?" is about the turn under way: once that turn is over (ended by the agent,
// or the agent gone) it is no longer asked, and a "yes" after it is not taken as its answer.
TEST_F(Connection, TheQuietAgentQuestionEndsWithItsTurn) {
    using mrm::types::agent::ConnectorKind;
    const std::vector<std::tuple<const char*, ConnectorKind, mrm::types::agent::AgentEvent>> ends = {
        {"turn ended", ConnectorKind::KiroAcpV3,
         ev::TurnEnded{TurnId("t1"), mrm::types::agent::stop::EndTurn{}}},
        {"ended in its terminal", ConnectorKind::KiroMrm, ev::AgentExited{0, {}}},
    };
    std::uint64_t t = 0;
    for (const auto& [what, kind, end] : ends) {
        SCOPED_TRACE(what);
        engine.set_connector_kind(kind, true);
        engine.attach_connector({"/w", std::nullopt}, t);
        ready("s-1", t);
        say("fix the build", t + 100);
        step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Looking."}, t + 200);
        engine.handle(eng::Tick{}, t + 60300);
        ASSERT_TRUE(has(queued(), "quiet for a minute. Want me to cancel?")) << queued();

        step(end, t + 61000);
        EXPECT_FALSE(st.track.pending_question());
        EXPECT_FALSE(has(queued(), "Want me to cancel?")) << queued();
        if (st.out.phase() == EnginePhase::Idle) {
            EXPECT_TRUE(has(say("yes", t + 62000), "SendPrompt"));
        }
        t += 200000;
    }
}

// The restart asked for, by the banner's button or a spoken yes: the question is answered, so its
// line is not said (or said on) over the restart it asked about.
TEST_F(Connection, ARestartAskedForTakesBackTheRestartQuestion) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    std::uint64_t t = 1000;
    for (const char* how : {"click", "yes"}) {
        SCOPED_TRACE(how);
        engine.speak(eng::UttKind::Reply, "Something long that is still being said.", {}, t);
        exited(t + 100);
        ASSERT_TRUE(has(queued(), "Want me to restart it?")) << queued();
        const std::string out =
            how == std::string("click") ? step(ui_restart(), t + 200) : say("yes", t + 200);
        EXPECT_TRUE(has(out, "RestartAgent")) << out;
        EXPECT_FALSE(has(queued(), "Want me to restart it?")) << queued();
        ready("s-1", t + 300);
        t += 200000;  // apart, so no crash loop
    }
}

// A stopped agent's stage says "say “restart”": the word restarts it once the question lapsed, and
// after a crash loop, where nothing is offered; a bare "yes" answers no question there.
TEST_F(Connection, SayingRestartRestartsAStoppedAgentWithNoQuestionOpen) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    exited(1000);
    EXPECT_FALSE(has(say("yes", 31000), "RestartAgent"));  // the restart question lapsed at 21000
    std::string out = say("restart", 32000);
    EXPECT_TRUE(has(out, "RestartAgent")) << out;
    EXPECT_FALSE(has(out, "isn't running")) << out;

    ready("s-1", 33000);
    exited(50000);
    ready("s-1", 60000);
    exited(70000);
    ASSERT_TRUE(has(queued(), "keeps stopping")) << queued();
    out = say("Restart it.", 71000);
    EXPECT_TRUE(has(out, "RestartAgent")) << out;
}

// The persona's caption stays on its last line after the line is said. Once the restart question
// is settled (the restart asked for by click or by voice, declined, lapsed, another agent attached)
// that line no longer stands under the persona asking "Want me to restart it?".
TEST_F(Connection, ASettledRestartQuestionLeavesTheCaption) {
    const std::vector<const char*> settles = {"click", "yes", "no", "lapsed", "another agent"};
    std::uint64_t t = 0;
    engine.attach_connector({"/w", std::nullopt}, t);
    ready("s-1", t);
    for (const char* how : settles) {
        SCOPED_TRACE(how);
        const std::string asked = exited(t + 100);
        ASSERT_TRUE(has(asked, "Want me to restart it?\"")) << asked;
        // Said to its end: the caption keeps it.
        engine.handle(eng::TtsEvent{eng::tts::Finished{st.queue.current()->id}}, t + 150);
        const std::string h = how;
        std::string out;
        if (h == "click") out = step(ui_restart(), t + 200);
        if (h == "yes" || h == "no") out = say(h, t + 200);
        if (h == "lapsed") out = eng::dump(engine.handle(eng::Tick{}, t + 100 + 20001));
        if (h == "another agent") {
            engine.attach_connector({"/other", std::nullopt}, t + 200);
            out = eng::dump(engine.handle(eng::Tick{}, t + 200));
        }
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(Ui WispCaption u\d+ ""\n)"))) << out;
        ready("s-1", t + 300);
        t += 200000;  // apart, so no crash loop
    }
    // A caption the question no longer holds (something was said after it) is left alone.
    exited(t + 100);
    ASSERT_TRUE(st.queue.current());
    engine.handle(eng::TtsEvent{eng::tts::Finished{st.queue.current()->id}}, t + 120);
    engine.speak(eng::UttKind::Urgent, "Something else.", {}, t + 150);
    const std::string later = step(ui_restart(), t + 200);
    EXPECT_FALSE(std::regex_search(later, std::regex(R"(WispCaption u\d+ "")"))) << later;
}

// The quiet agent's "Want me to cancel?" settled by a "no", by lapsing, or by its turn's end:
// the caption stops asking it.
TEST_F(Connection, ASettledCancelQuestionLeavesTheCaption) {
    std::uint64_t t = 0;
    engine.attach_connector({"/w", std::nullopt}, t);
    ready("s-1", t);
    for (const std::string how : {"no", "lapsed", "turn ended"}) {
        SCOPED_TRACE(how);
        say("fix the build", t + 100);
        step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Looking."}, t + 200);
        const std::string asked = eng::dump(engine.handle(eng::Tick{}, t + 60300));
        ASSERT_TRUE(std::regex_search(asked, std::regex(R"(Ui WispCaption u\d+ ".*Want me to cancel\?")")))
            << asked;
        std::string out;
        if (how == "no") out = say("no", t + 61000);
        if (how == "lapsed") out = eng::dump(engine.handle(eng::Tick{}, t + 60300 + 20001));
        if (how == "turn ended")
            out = step(ev::TurnEnded{TurnId("t1"), mrm::types::agent::stop::EndTurn{}}, t + 61000);
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(Ui WispCaption u\d+ ""\n)"))) << out;
        EXPECT_FALSE(st.track.pending_question());
        if (st.out.phase() != EnginePhase::Idle)
            step(ev::TurnEnded{TurnId("t1"), mrm::types::agent::stop::EndTurn{}}, t + 90000);
        t += 200000;
    }
}

// Another agent attached after a crash: what the exit asked of the old one is taken back, so a
// "yes" meant for the old agent does not restart the new one and nothing keeps asking about it.
TEST_F(Connection, AnAttachAfterACrashTakesBackItsRestartQuestion) {
    for (const bool runner_restarts : {false, true}) {
        SCOPED_TRACE(runner_restarts ? "runner restarts" : "no runner restart");
        const std::uint64_t t = runner_restarts ? 500000 : 0;
        engine.attach_connector({"/w", std::nullopt}, t);
        ready("s-1", t);
        engine.speak(eng::UttKind::Reply, "Something long that is still being said.", {}, t + 1);
        runner_restarts ? crashed_restarting(t + 1000) : exited(t + 1000);
        ASSERT_TRUE(has(queued(), "Want me to restart it?")) << queued();

        engine.attach_connector({"/other", std::nullopt}, t + 2000);
        const std::string out = eng::dump(engine.handle(eng::Tick{}, t + 2000));
        EXPECT_FALSE(st.track.pending_question());
        EXPECT_TRUE(has(out, "CancelTimer 9\n")) << out;
        EXPECT_TRUE(has(out, "Ui Banner none\n")) << out;
        EXPECT_FALSE(has(queued(), "Want me to restart it?")) << queued();
        EXPECT_FALSE(has(say("yes", t + 2500), "RestartAgent"));
        ready("s-2", t + 3000);
    }
}

// Nothing said while the runner restarts a crashed agent is lost: it waits and goes out once the
// agent is back, or is told as not sent when the user declines the restart or the runner gives up.
TEST_F(Connection, APromptSaidWhileTheRunnerRestartsWaitsForTheAgent) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);

    crashed_restarting(1000);
    std::string out = say("fix the tests", 1500);
    EXPECT_TRUE(has(out, "\"Queued\" \"fix the tests\"")) << out;
    EXPECT_FALSE(has(out, "isn't running")) << out;
    EXPECT_FALSE(has(out, "SendPrompt")) << out;
    ASSERT_TRUE(st.track.pending_question());  // the restart question is still open
    out = ready("s-1", 3000);
    EXPECT_TRUE(has(out, "SendPrompt")) << out;
    EXPECT_TRUE(has(out, "fix the tests")) << out;
    EXPECT_EQ(st.out.phase(), EnginePhase::Sent);

    // Declined: what waits is not sent, and says so.
    crashed_restarting(100000);
    say("add a test", 100500);
    out = say("no", 101000);
    EXPECT_TRUE(
        has(out, "\"Not sent\" \"\u201cadd a test\u201d wasn't sent: you said not to restart Kiro.\""))
        << out;
    EXPECT_FALSE(has(out, "ComposerDraft")) << out;  // the user took it back
    out = ready("s-1", 103000);
    EXPECT_FALSE(has(out, "SendPrompt")) << out;

    // The restarted agent cannot start: the runner gave up.
    crashed_restarting(200000);
    say("check the log", 200500);
    out = step(ev::AgentExited{std::nullopt, "boom\n", "the agent exited (exit code 1)"}, 202000);
    // What was said is not lost: it waits in the composer.
    EXPECT_TRUE(has(out, "Ui ComposerDraft \"check the log\"\n")) << out;
    EXPECT_TRUE(has(out,
                    "\"Not sent\" \"\u201ccheck the log\u201d wasn't sent: Kiro stopped \u2014 it is back in "
                    "the composer, to send again.\""))
        << out;
    // Nothing restarts it now: a prompt is refused as before, never queued for nothing.
    out = say("hello there", 203000);
    EXPECT_TRUE(has(out, "Kiro isn't running.")) << out;
    EXPECT_FALSE(has(out, "\"Queued\"")) << out;
}

// Said or typed while the agent starts (another agent attached while listening), a prompt waits
// and goes out once, in order, after the line that the agent is there, not at the end of a turn its
// history replays; typed alone it goes out as typed. The queue's bound holds: what has no room is in the
// composer.
TEST_F(Connection, APromptGivenWhileTheAgentStartsGoesOutOnceItIsReady) {
    using mrm::types::ui::cmd::TypedPrompt;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, bool>> given;  // text, typed
        std::string prompt;                               // the line sent
    } cases[] = {
        {"typed", {{"fix the build", true}}, "SendPrompt followUp \"fix the build\""},
        {"said then typed",
         {{"fix the tests", false}, {"and the linter", true}},
         "fix the tests Also: and the linter"},
    };
    std::uint64_t t = 0;
    for (const auto& c : cases) {
        engine.attach_connector({"/w", std::nullopt}, t);
        ready("s-1", t);
        engine.attach_connector({"/w", std::nullopt}, t + 100);
        ASSERT_EQ(st.out.phase(), EnginePhase::Connecting) << c.name;
        std::string out;
        for (const auto& [text, typed] : c.given) {
            out += typed ? step(TypedPrompt{text}, t + 200) : say(text, t + 200);
            // A resumed session's history replayed meanwhile: its turn's end is not the start's.
            out += step(ev::Replaying{true}, t + 250);
            out += step(ev::TurnStarted{TurnId{"old-" + text}}, t + 250);
            out += step(ev::TurnEnded{TurnId{"old-" + text}, mrm::types::agent::stop::EndTurn{}}, t + 250);
            out += step(ev::Replaying{false}, t + 250);
        }
        EXPECT_EQ(count(out, "\"Queued\""), c.given.size()) << c.name << out;
        EXPECT_FALSE(has(out, "SendPrompt")) << c.name << out;
        EXPECT_FALSE(has(out, "still starting")) << c.name << out;
        out = ready("s-2", t + 3000);
        EXPECT_EQ(count(out, "SendPrompt"), 1u) << c.name << out;
        EXPECT_TRUE(has(out, c.prompt)) << c.name << out;
        EXPECT_LT(out.find("Connected to Kiro"), out.find("SendPrompt")) << c.name << out;
        EXPECT_EQ(st.out.phase(), EnginePhase::Sent) << c.name;
        step(ev::TurnEnded{TurnId("t-" + std::string(c.name)), mrm::types::agent::stop::EndTurn{}}, t + 4000);
        EXPECT_FALSE(has(ready("s-2", t + 5000), "SendPrompt")) << c.name;  // never twice
        t += 10000;
    }

    engine.attach_connector({"/w", std::nullopt}, t);
    std::string out;
    for (auto text : {"one", "two", "three", "four"}) out += step(TypedPrompt{text}, t + 100);
    EXPECT_TRUE(has(out, "Ui ComposerDraft \"four\"\n")) << out;
    EXPECT_TRUE(has(out, "\"Queue full\"")) << out;
    EXPECT_TRUE(has(ready("s-3", t + 200), "SendPrompt followUp \"one Also: two Also: three\"")) << out;
}

// A start that does not come gives what waited for it back to the composer, and says why: the
// agent could not start, the user ended the session, or connected another agent.
TEST_F(Connection, APromptWaitingForAStartThatFailsIsBackInTheComposer) {
    enum class End { StartFailure, Disconnect, AnotherConnection };
    const struct {
        End end;
        const char* why;
    } cases[] = {{End::StartFailure, "Kiro couldn't start"},
                 {End::Disconnect, "you ended the session"},
                 {End::AnotherConnection, "a new connection was opened"}};
    std::uint64_t t = 0;
    for (const auto& c : cases) {
        engine.attach_connector({"/w", std::nullopt}, t);
        ready("s-1", t);
        engine.attach_connector({"/w", std::nullopt}, t + 100);
        say("fix the tests", t + 200);
        step(mrm::types::ui::cmd::TypedPrompt{"and the linter"}, t + 300);
        std::string out;
        switch (c.end) {
            case End::StartFailure:
                out = step(ev::AgentExited{std::nullopt, {}, "kiro-cli was not found"}, t + 400);
                break;
            case End::Disconnect:
                out = step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::Disconnect{}}, t + 400);
                break;
            case End::AnotherConnection:
                engine.attach_connector({"/w", std::nullopt}, t + 400);
                out = eng::dump(engine.handle(eng::Tick{}, t + 400));
                break;
        }
        EXPECT_TRUE(has(out, "Ui ComposerDraft \"fix the tests\\nand the linter\"\n")) << out;
        EXPECT_TRUE(has(out, std::string("\"Not sent\" \"2 queued prompts weren't sent: ") + c.why +
                                 " \u2014 they are back in the composer, to send again.\""))
            << out;
        EXPECT_TRUE(st.track.followups().empty());
        if (c.end == End::AnotherConnection) {
            EXPECT_FALSE(has(ready("s-2", t + 500), "SendPrompt"));
        }
        t += 10000;
    }
}

// Follow-ups queued while the agent worked, typed and said, when it crashes and its runner starts
// it again: the queue ends with the exit (the restarted agent is not sent them unasked), and none of
// them is lost: each is back in the composer as the user gave it, and the toast says so.
TEST_F(Connection, FollowUpsQueuedWhenTheAgentCrashesAreBackInTheComposer) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0);
    ASSERT_TRUE(has(step(mrm::types::ui::cmd::TypedPrompt{"fix the build"}, 100), "SendPrompt"));
    step(ev::TurnStarted{TurnId{"t1"}}, 200);
    EXPECT_TRUE(has(step(mrm::types::ui::cmd::TypedPrompt{"and the linter"}, 300), "\"Queued\""));
    EXPECT_TRUE(has(say("also run the tests please", 400), "\"Queued\""));
    std::string out = crashed_restarting(500);
    EXPECT_TRUE(has(out, "Ui ComposerDraft \"and the linter\\nalso run the tests please\"\n")) << out;
    EXPECT_TRUE(has(out,
                    "\"Not sent\" \"2 queued prompts weren't sent: Kiro stopped \u2014 they are back in the "
                    "composer, to send again.\""))
        << out;
    EXPECT_TRUE(st.track.followups().empty());
    out = ready("s-1", 3000);
    EXPECT_FALSE(has(out, "SendPrompt")) << out;
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
}

// A server the connector lost mid-turn: the connection reads as trying again (dot, banner, a
// spoken word), nothing said meanwhile is sent into nothing or dropped, Stop still ends the turn,
// and once it is back the state clears and what waited goes out.
TEST_F(Connection, AServerOutOfReachIsToldAndWhatIsSaidWaitsForIt) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("ses_1", 0, "opencode");
    say("fix the build", 100);
    step(ev::TurnStarted{TurnId("inb_1")}, 200);
    ASSERT_EQ(st.out.phase(), EnginePhase::Thinking);

    std::string out = step(ev::ContactLost{"network: connection refused"}, 3000);
    EXPECT_TRUE(has(out, "\"dot\":\"connecting\"")) << out;
    EXPECT_TRUE(has(out, "\"title\":\"Lost contact with OpenCode \u2014 trying again\"")) << out;
    EXPECT_TRUE(has(out, "Stop ends the turn here. (network: connection refused)")) << out;
    EXPECT_TRUE(has(out, "CancelTimer 1\n")) << out;  // no quiet-agent question while it is away
    EXPECT_TRUE(has(queued(), "Lost contact with OpenCode. I'll keep trying.\n")) << queued();
    EXPECT_EQ(step(ev::ContactLost{"network: connection refused"}, 3500), "");  // told once

    out = say("and the linter too", 4000);
    EXPECT_TRUE(has(out, "\"Queued\" \"and the linter too\"")) << out;
    EXPECT_FALSE(has(out, "SendFollowUp")) << out;

    // Stop: the connector ends the turn it cannot reach; what waits is kept for the return.
    out = step(mrm::types::ui::UiCommand{mrm::types::ui::cmd::CancelTurn{}}, 5000);
    EXPECT_TRUE(has(out, "CancelTurn")) << out;
    out = step(ev::TurnEnded{TurnId("inb_1"), mrm::types::agent::stop::Cancelled{true}}, 5100);
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
    EXPECT_FALSE(has(out, "SendPrompt")) << out;
    EXPECT_FALSE(has(out, "Not sent")) << out;
    out = say("and the docs", 5500);
    EXPECT_TRUE(has(out, "\"Queued\" \"and the docs\"")) << out;
    EXPECT_FALSE(has(out, "SendPrompt")) << out;

    out = step(ev::ContactBack{}, 9000);
    EXPECT_TRUE(has(out, "\"dot\":\"ok\"")) << out;
    EXPECT_TRUE(has(out, "Ui Banner none\n")) << out;
    EXPECT_TRUE(has(out, "Back in contact with OpenCode")) << out;
    EXPECT_TRUE(has(out, "SendPrompt")) << out;
    EXPECT_TRUE(has(out, "and the linter too")) << out;
    EXPECT_TRUE(has(out, "and the docs")) << out;
    EXPECT_EQ(st.out.phase(), EnginePhase::Sent);
    EXPECT_TRUE(has(queued(), "OpenCode is back.\n")) << queued();
    EXPECT_EQ(step(ev::ContactBack{}, 9500), "");

    // Lost while idle: shown, not spoken.
    step(ev::TurnEnded{TurnId("inb_2"), mrm::types::agent::stop::EndTurn{}}, 10000);
    const auto count = [&](const std::string& line) {
        const std::string all = queued();
        std::size_t n = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    };
    const std::size_t said_lost = count("Lost contact"), said_back = count("is back");
    out = step(ev::ContactLost{"stream closed by the server"}, 20000);
    EXPECT_TRUE(has(out, "\"text\":\"What you say waits until it is back. (stream closed by the server)\""))
        << out;
    step(ev::ContactBack{}, 21000);
    EXPECT_EQ(count("Lost contact"), said_lost) << queued();
    EXPECT_EQ(count("is back"), said_back) << queued();
}

// Typed while the server is out of reach, a prompt goes out on its return as it was typed: not
// dressed as speech, and shown as typed.
TEST_F(Connection, APromptTypedWhileTheServerIsOutOfReachGoesOutAsTyped) {
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("ses_1", 0, "opencode");
    step(ev::ContactLost{"network: connection refused"}, 1000);
    EXPECT_TRUE(has(step(mrm::types::ui::cmd::TypedPrompt{"fix the build"}, 2000), "\"Queued\""));
    const std::string out = step(ev::ContactBack{}, 3000);
    EXPECT_TRUE(has(out, "SendPrompt followUp \"fix the build\"\n")) << out;
    EXPECT_TRUE(has(out, "\"via\":\"typed\"")) << out;
}

// Connecting another agent that cannot start: the notice names that agent and why, offers no
// spoken restart, and does not count as a crash.
TEST_F(Connection, AStartFailureNamesTheAgentThatFailedAndWhy) {
    engine.set_connector_kind(mrm::types::agent::ConnectorKind::OpenCodeAcp, false);
    engine.attach_connector({"/w", std::nullopt}, 0);
    ready("s-1", 0, "opencode");
    ASSERT_EQ(engine.agent_label(), "OpenCode");

    engine.set_connector_kind(mrm::types::agent::ConnectorKind::KiroAcpV3, false);
    engine.attach_connector({"/w", std::nullopt}, 100);
    EXPECT_EQ(engine.agent_label(), "Kiro");
    const std::string out =
        step(ev::AgentExited{std::nullopt, "kiro-cli was not found\n", "kiro-cli was not found"}, 200);
    EXPECT_TRUE(has(out,
                    "Ui Banner {\"title\":\"Couldn't start Kiro\",\"text\":\"kiro-cli was not found.\","
                    "\"actions\":[{\"id\":\"restart\",\"label\":\"Restart Kiro\"},{\"id\":\"openLog\","
                    "\"label\":\"Open log\"}]}\n"))
        << out;
    EXPECT_TRUE(has(out, "\"icon\":\"alert\",\"text\":\"Kiro couldn't start (kiro-cli was not found)\""))
        << out;
    EXPECT_EQ(queued(), "I couldn't start Kiro: kiro-cli was not found.\n");
    EXPECT_FALSE(has(out, "OpenCode")) << out;
    EXPECT_FALSE(st.track.pending_question());
    EXPECT_TRUE(st.link.exit_times().empty());
    EXPECT_EQ(st.out.phase(), EnginePhase::Offline);
}

// The session's own agent that cannot be brought back (after a crash, or a restart the user asked
// for) failed to restart: it had started, and the words must not say it never did.
TEST_F(Connection, ARestartThatCannotStartTheAgentSaysTheRestartFailed) {
    struct Fresh : Connection {
        void TestBody() override {}
    };
    for (const char* how : {"after a crash", "asked for"}) {
        SCOPED_TRACE(how);
        Fresh fresh;
        fresh.engine.set_connector_kind(mrm::types::agent::ConnectorKind::OpenCodeAcp, false);
        fresh.engine.attach_connector({"/w", std::nullopt}, 0);
        fresh.ready("s-1", 0, "opencode");
        if (std::string_view(how) == "after a crash")
            fresh.crashed_restarting(100);
        else
            fresh.step(ui_restart(), 100);
        const std::string out = fresh.step(
            ev::AgentExited{std::nullopt, "opencode was not found\n", "opencode was not found"}, 200);
        EXPECT_TRUE(has(out, "Ui Banner {\"title\":\"Couldn't restart OpenCode\"")) << out;
        EXPECT_TRUE(has(out, "\"text\":\"OpenCode couldn't restart (opencode was not found)\"")) << out;
        EXPECT_TRUE(has(fresh.queued(), "I couldn't restart OpenCode: opencode was not found.\n"))
            << fresh.queued();
        EXPECT_FALSE(has(out, "Couldn't start")) << out;
        // Said to its end, the line stays as the caption until an agent is there again.
        ASSERT_TRUE(fresh.st.queue.current());
        fresh.engine.handle(eng::TtsEvent{eng::tts::Finished{fresh.st.queue.current()->id}}, 250);
        const std::string back = fresh.ready("s-1", 300, "opencode");
        EXPECT_TRUE(std::regex_search(back, std::regex(R"(Ui WispCaption u\d+ ""\n)"))) << back;
    }
}
}  // namespace engine_connection_test
}  // namespace
