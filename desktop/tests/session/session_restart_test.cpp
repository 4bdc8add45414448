// An agent's life as the user sees it through the real ACP connection and the fake agent: a crash
// mid-turn and the runner's own restart, a "yes" while that restart is under way, a prompt typed
// while the agent starts, a stop the agent ignores, history that comes after the session is ready,
// and an agent that cannot be started.
#include "session/session_support.hpp"

#include <mrm/agents/acp/warm.hpp>
#include <mrm/testing/paths.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace mrm::desktop::session::testing {
namespace {

using Json = nlohmann::json;

Json update(Json u) {
    return {
        {"notify",
         {{"method", "session/update"}, {"params", {{"sessionId", "sess-1"}, {"update", std::move(u)}}}}}};
}
Json said(const char* kind, const std::string& text) {
    return update({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}
Json agent_says(const std::string& text) {
    return said("agent_message_chunk", text);
}
Json user_said(const std::string& text) {
    return said("user_message_chunk", text);
}
Json modes(const char* current) {
    return {{"currentModeId", current},
            {"availableModes",
             Json::array({{{"id", "default"}, {"name", "Default"}}, {{"id", "plan"}, {"name", "Plan"}}})}};
}

class SessionRestartTest : public SessionTest {
  protected:
    std::size_t received(const std::string& what) {
        const std::string log = agent_log();
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    int starts() {
        std::ifstream in(dir_ / "starts");
        int n = 0;
        in >> n;
        return n;
    }
    // The fake agent with `script`; each of its starts is counted.
    void start_with(Json script, conv::engine::EngineTimings engine = {}) {
        script["log"] = (dir_ / "agent.jsonl").string();
        script["counter"] = (dir_ / "starts").string();
        std::ofstream(dir_ / "script.json") << script.dump();
        settings_.agents.opencode.path = std::string(MRM_FAKE_ACP_AGENT);
        start([this, engine](SessionConfig& cfg) {
            cfg.engine = engine;
            cfg.connect_acp = [this](agents::acp::RunnerConfig c) {
                c.env.emplace_back("MRM_FAKE_ACP_SCRIPT", (dir_ / "script.json").string());
                c.warm_pool = pool_;
                c.coalesce_window = 0ms;
                c.times.tick = 10ms;
                c.exit_grace = 50ms;
                c.backoff_initial = 200ms;
                return agents::acp::connect(std::move(c), rt_.executor(), rt_.clock());
            };
        });
    }
    // Until the conversation has the session: the session screen also comes from the runner's
    // status, which may be ahead of the Ready event (a prompt typed then waits for it).
    void connect(ui::AgentBrand agent = ui::AgentBrand::Opencode, std::optional<std::string> resume = {}) {
        auto opened = [&] {
            std::size_t n = 0;
            for (const auto& e : ui_events())
                if (const auto* c = std::get_if<uev::Conn>(&e); c && c->conn) ++n;
            return n;
        };
        const std::size_t before = opened();
        ASSERT_TRUE(run(handle_.connect(ConnectRequest{agent, dir_.string(), resume, false})));
        ASSERT_TRUE(eventually([&] { return opened() > before; }));
    }
    // The transcript's new items of one kind, in order.
    template <class Item>
    std::vector<Item> items() {
        std::vector<Item> out;
        for (const auto& e : ui_events())
            if (const auto* a = std::get_if<uev::TranscriptAppend>(&e))
                if (const auto* i = std::get_if<Item>(&a->item)) out.push_back(*i);
        return out;
    }
    bool sys_line(const std::string& text, bool prefix = false) {
        for (const auto& s : items<ui::item::Sys>())
            if (s.text == text || (prefix && s.text.starts_with(text))) return true;
        return false;
    }
    // What went to the voice side to be spoken, in order.
    std::vector<std::string> spoken() {
        std::lock_guard lock(voice_->mu);
        std::vector<std::string> out;
        for (const auto& c : voice_->commands)
            if (const auto* s = std::get_if<conv::engine::act::Speak>(&c); s && !s->text.empty())
                out.push_back(s->text);
        return out;
    }
    bool was_spoken(const std::string& part) {
        for (const auto& s : spoken())
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    void hear(std::string text) {
        VoiceEvent heard = conv::engine::SttEvent{conv::engine::stt::EndOfTurn{std::move(text), 0.95f, 0}};
        ASSERT_TRUE(voice_->events.try_send(std::move(heard)));
    }
    // The modes the window was shown, in order, from the `from`th display event on.
    std::vector<std::optional<std::string>> shown_modes(std::size_t from = 0) {
        std::vector<std::optional<std::string>> modes;
        const auto events = ui_events();
        for (std::size_t i = from; i < events.size(); ++i)
            if (const auto* c = std::get_if<uev::AgentConfig>(&events[i]))
                for (const auto& o : c->options)
                    if (o.kind == ui::AgentConfigKind::Mode) modes.push_back(o.current);
        return modes;
    }
    std::optional<std::string> shown_mode(std::size_t from = 0) {
        const auto modes = shown_modes(from);
        return modes.empty() ? std::nullopt : modes.back();
    }

    std::shared_ptr<agents::acp::WarmPool> pool_ = std::make_shared<agents::acp::WarmPool>();
};

// A crash in the middle of a turn, restarted by the runner: the question it asked is taken back
// once the agent is ready again, the reopened session's history is not shown a second time, and
// the mode the user chose is given to the new agent process.
TEST_F(SessionRestartTest, ACrashMidTurnAndTheRestartThatFollows) {
    const Json history = Json::array({user_said("fix the parser"), agent_says("Looking at the parser.")});
    Json load = history;
    load.push_back({{"reply", {{"modes", modes("default")}}}});
    Json script;
    script["starts"] = Json::array(
        {{{"handlers",
           {{"session/new",
             Json::array({{{"reply", {{"sessionId", "sess-1"}, {"modes", modes("default")}}}}})},
            {"session/set_mode", Json::array({{{"reply", Json::object()}}})},
            {"session/prompt",
             Json::array({agent_says("Looking at the parser."), {{"sleep", 100}}, {{"crash", true}}})}}}},
         {{"handlers",
           {{"session/load", load},
            {"session/set_mode", Json::array({{{"reply", Json::object()}}})},
            {"session/prompt",
             Json::array({agent_says("Done."), {{"reply", {{"stopReason", "end_turn"}}}}})}}}}});
    start_with(script);
    connect();
    // The picker exists once the agent's modes are shown; a change before that is of an unknown option.
    ASSERT_TRUE(eventually([&] { return shown_mode() == "default"; }));
    send(ui::cmd::SetAgentConfig{"mode", "plan"});
    ASSERT_TRUE(eventually([&] { return shown_mode() == "plan"; }));

    send(ui::cmd::TypedPrompt{"fix the parser"});
    ASSERT_TRUE(eventually([&] { return sys_line("OpenCode was stopped by signal 9 (SIGKILL)"); }));
    const std::size_t crashed = ui_events().size();
    // The transcript line and the spoken question take different ways out: the question may come later.
    EXPECT_TRUE(
        eventually([&] { return was_spoken("OpenCode stopped unexpectedly. Want me to restart it?"); }));
    ASSERT_TRUE(eventually([&] { return was_spoken("OpenCode restarted by itself."); }));
    EXPECT_TRUE(sys_line("Reconnected \u00b7 session resumed"));
    EXPECT_EQ(starts(), 2);
    // The question's card is gone and its line was taken back.
    ASSERT_TRUE(wait_ui<uev::Banner>([](auto const& b) { return !b.banner; }));
    EXPECT_GE(voice_->count<conv::engine::act::CutSpeech>(), 1u);

    // Each line once: the replayed history is not appended under the live transcript.
    ASSERT_EQ(items<ui::item::You>().size(), 1u);
    EXPECT_EQ(items<ui::item::You>()[0].text, "fix the parser");
    EXPECT_EQ(items<ui::item::Agent>().size(), 1u);
    // The restarted agent reported its default mode; the user's choice was given to it again.
    EXPECT_TRUE(eventually([&] { return received(R"("modeId":"plan")") == 2; })) << agent_log();
    EXPECT_TRUE(eventually([&] {
        return shown_modes(crashed) == std::vector<std::optional<std::string>>{"default", "plan"};
    }));

    send(ui::cmd::TypedPrompt{"and now?"});
    EXPECT_TRUE(eventually([&] { return received("and now?") == 1; }));
    EXPECT_TRUE(eventually([&] { return items<ui::item::Agent>().size() == 2; }));
    run(handle_.shutdown());
}

// The user says yes while the runner's restart is loading the session: that agent is kept, no
// third one is started. The load is answered only once the yes has been taken: a load answered
// first would withdraw the question.
TEST_F(SessionRestartTest, AYesDuringTheRestartKeepsTheAgentThatIsStarting) {
    const auto yes_taken = (dir_ / "yes-taken").string();
    Json script;
    script["starts"] = Json::array(
        {{{"handlers", {{"session/prompt", Json::array({{{"sleep", 50}}, {{"crash", true}}})}}}},
         {{"handlers", {{"session/load", Json::array({{{"waitFile", yes_taken}}, {{"reply", nullptr}}})}}}}});
    start_with(script);
    connect();
    send(ui::cmd::TypedPrompt{"fix the parser"});
    ASSERT_TRUE(eventually([&] { return was_spoken("Want me to restart it?"); }));
    ASSERT_TRUE(eventually([&] { return received("session/load") == 1; }));
    hear("yes");
    ASSERT_TRUE(eventually([&] { return sys_line("Restarting OpenCode"); }));
    std::ofstream{yes_taken}.put('\n');
    ASSERT_TRUE(eventually([&] { return sys_line("Reconnected \u00b7 session resumed"); }));
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(received("session/load"), 1u);
    run(handle_.shutdown());
}

// Said while the runner restarts a crashed agent: the prompt waits and goes to the restarted agent.
// The reopened session's load is answered only once the prompt is waiting.
TEST_F(SessionRestartTest, APromptSaidDuringTheRunnersRestartGoesToTheRestartedAgent) {
    const auto waiting = (dir_ / "prompt-waits").string();
    Json script;
    script["starts"] =
        Json::array({{{"handlers", {{"session/prompt", Json::array({{{"sleep", 50}}, {{"crash", true}}})}}}},
                     {{"handlers",
                       {{"session/load", Json::array({{{"waitFile", waiting}}, {{"reply", nullptr}}})},
                        {"session/prompt", Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})}}}}});
    start_with(script);
    connect();
    send(ui::cmd::TypedPrompt{"fix the parser"});
    ASSERT_TRUE(eventually([&] { return sys_line("OpenCode was stopped by signal 9 (SIGKILL)"); }));
    hear("add a test for it");
    ASSERT_TRUE(wait_ui<uev::Toast>([](auto const& t) { return t.toast.title == "Queued"; }));
    std::ofstream{waiting}.put('\n');
    ASSERT_TRUE(eventually([&] { return sys_line("Reconnected \u00b7 session resumed"); }));
    EXPECT_TRUE(eventually([&] { return received("add a test for it") == 1; })) << agent_log();
    run(handle_.shutdown());
}

// Typed while the agent starts: the prompt waits and goes to the agent once its session is open,
// once. The session's opening is answered only once the prompt is waiting.
TEST_F(SessionRestartTest, APromptTypedWhileTheAgentStartsGoesOutOnceItIsReady) {
    const auto waiting = (dir_ / "prompt-waits").string();
    Json script;
    script["handlers"] = {
        {"session/new", Json::array({{{"waitFile", waiting}}, {{"reply", {{"sessionId", "sess-1"}}}}})},
        {"session/prompt", Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})}};
    start_with(script);
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    send(ui::cmd::TypedPrompt{"fix the parser"});
    ASSERT_TRUE(wait_ui<uev::Toast>([](auto const& t) { return t.toast.title == "Queued"; }));
    std::ofstream{waiting}.put('\n');
    ASSERT_TRUE(eventually([&] { return received("fix the parser") == 1; })) << agent_log();
    ASSERT_TRUE(wait_ui<uev::Phase>([](auto const& p) { return p.phase == ui::Phase::Listening; }));
    EXPECT_EQ(received("session/prompt"), 1u) << agent_log();
    for (const auto& e : ui_events())
        if (const auto* t = std::get_if<uev::Toast>(&e)) {
            EXPECT_NE(t->toast.title, "Not connected") << t->toast.text;
        }
    run(handle_.shutdown());
}

// Follow-ups typed and said while the agent works, when it crashes: the runner restarts it, and the
// follow-ups are back in the composer, never sent to the restarted agent behind the user's back.
TEST_F(SessionRestartTest, FollowUpsQueuedBeforeACrashAreBackInTheComposer) {
    const auto queued = (dir_ / "queued").string();
    Json script;
    script["starts"] = Json::array(
        {{{"handlers",
           {{"session/prompt",
             Json::array({agent_says("Working on it."), {{"waitFile", queued}}, {{"crash", true}}})}}}},
         {{"handlers", {{"session/load", Json::array({{{"reply", nullptr}}})}}}}});
    start_with(script);
    connect();
    send(ui::cmd::TypedPrompt{"fix the parser"});
    ASSERT_TRUE(wait_ui<uev::TranscriptPatch>([](auto const&) { return true; }));
    send(ui::cmd::TypedPrompt{"and the linter"});
    hear("also run the tests");
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& e : ui_events())
            if (const auto* t = std::get_if<uev::Toast>(&e); t && t->toast.title == "Queued") ++n;
        return n == 2;
    }));
    std::ofstream{queued}.put('\n');
    ASSERT_TRUE(wait_ui<uev::ComposerDraft>(
        [](auto const& d) { return d.text == "and the linter\nalso run the tests"; }));
    ASSERT_TRUE(eventually([&] { return sys_line("Reconnected \u00b7 session resumed"); }));
    EXPECT_EQ(received("and the linter"), 0u) << agent_log();
    EXPECT_EQ(received("also run the tests"), 0u) << agent_log();
    run(handle_.shutdown());
}

// A prompt typed while a stop waits for an agent that ignores it goes out once the watchdog's
// restart is ready.
TEST_F(SessionRestartTest, APromptQueuedWhileAStopWaitsIsSentAfterTheRestart) {
    Json script;
    script["starts"] = Json::array(
        {{{"handlers", {{"session/prompt", Json::array({agent_says("Working on it.")})}}}},
         {{"handlers", {{"session/prompt", Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})}}}}});
    conv::engine::EngineTimings timings;
    timings.cancel_watchdog_ms = 300;
    start_with(script, timings);
    connect();
    send(ui::cmd::TypedPrompt{"rename the helper"});
    ASSERT_TRUE(wait_ui<uev::TranscriptPatch>([](auto const&) { return true; }));
    send(ui::cmd::CancelTurn{});
    ASSERT_TRUE(eventually([&] { return received("session/cancel") == 1; }));
    send(ui::cmd::TypedPrompt{"run the linter instead"});
    ASSERT_TRUE(wait_ui<uev::Toast>([](auto const& t) { return t.toast.title == "Queued"; }));
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    EXPECT_TRUE(eventually([&] { return received("run the linter instead") == 1; })) << agent_log();
    run(handle_.shutdown());
}

// History that an agent sends after it answered the load, and the bookkeeping it keeps in it: the
// user's prompts one per line, the replies apart, nothing spoken, and the next prompt goes at once.
TEST_F(SessionRestartTest, HistoryAfterTheLoadsAnswerIsShownAsHistory) {
    Json script;
    script["handlers"]["session/load"] = Json::array(
        {user_said("<system-reminder>\nThe repository builds with make.\n</system-reminder>"),
         {{"reply", nullptr}},
         user_said("Fix the parser."),
         user_said("[Request interrupted by user]"),
         user_said("Then run the tests."),
         agent_says("<say>Both done.</say> The parser is fixed and the tests pass."),
         user_said("<command-name>/model</command-name>\n<command-message>model</command-message>"),
         agent_says("No response requested."),
         user_said("Thanks."),
         agent_says("You're welcome.")});
    script["handlers"]["session/prompt"] =
        Json::array({agent_says("<say>Next up.</say>"), {{"reply", {{"stopReason", "end_turn"}}}}});
    start_with(script);
    connect(ui::AgentBrand::Opencode, "sess-1");
    ASSERT_TRUE(eventually([&] { return items<ui::item::You>().size() == 3; }));
    ASSERT_TRUE(eventually([&] { return items<ui::item::Agent>().size() == 2; }));
    std::vector<std::string> you;
    for (const auto& y : items<ui::item::You>()) you.push_back(y.text);
    EXPECT_EQ(you, (std::vector<std::string>{"Fix the parser.", "Then run the tests.", "Thanks."}));
    EXPECT_TRUE(spoken().empty()) << spoken().front();

    send(ui::cmd::TypedPrompt{"what next?"});
    EXPECT_TRUE(eventually([&] { return received("what next?") == 1; })) << agent_log();
    EXPECT_TRUE(eventually([&] { return was_spoken("Next up."); }));
    EXPECT_EQ(items<ui::item::Agent>().size(), 3u);
    run(handle_.shutdown());
}

// Connecting Kiro after an OpenCode session when kiro-cli is not there: the notice names Kiro and
// why, and never blames OpenCode or offers to restart it.
TEST_F(SessionRestartTest, AnAgentThatCannotStartIsNamedWithTheReason) {
    start_with(Json::object());
    connect();
    ASSERT_TRUE(eventually([&] { return sys_line("Connected to OpenCode"); }));
    settings_.agents.kiro.path = (dir_ / "kiro-cli").string();
    settings_tx_->send(settings_);
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Kiro, dir_.string(), {}, false})));
    auto banner = wait_ui<uev::Banner>(
        [](auto const& b) { return b.banner && b.banner->title == "Couldn't start Kiro"; });
    ASSERT_TRUE(banner);
    EXPECT_NE(banner->banner->text.find("kiro-cli was not found"), std::string::npos) << banner->banner->text;
    EXPECT_TRUE(eventually([&] { return was_spoken("I couldn't start Kiro:"); }));
    EXPECT_FALSE(was_spoken("OpenCode"));
    EXPECT_FALSE(was_spoken("Want me to restart it?"));
    run(handle_.shutdown());
}

// A connect whose agent is missing, restarted from there: the status says what the restart came to,
// its own failure, and once the agent is there and ready, a later stop is not told as that first
// connect's "not found".
TEST_F(SessionRestartTest, ARestartAfterAFailedConnectShowsItsOwnOutcome) {
    Json script;
    script["starts"] = Json::array({{{"handlers", {{"session/prompt", Json::array({{{"crash", true}}})}}}}});
    start_with(script);
    const auto program = dir_ / "opencode";
    settings_.agents.opencode.path = program.string();
    settings_tx_->send(settings_);
    const auto offline_sub = [this]() -> std::optional<std::string> {
        std::optional<std::string> sub;
        for (const auto& e : ui_events())
            if (const auto* p = std::get_if<uev::Phase>(&e); p && p->phase == ui::Phase::Offline)
                sub = p->sub.value_or("");
        return sub;
    };
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(
        eventually([&] { return offline_sub() == "fail:spawn:" + program.string() + " was not found"; }));

    std::ofstream(program) << "not a program\n";  // there now, but it cannot be run
    send(ui::cmd::Restart{});
    EXPECT_TRUE(eventually([&] {
        return offline_sub() == "fail:spawn:failed to start " + program.string() + ": Permission denied";
    })) << offline_sub().value_or("none");

    std::filesystem::remove(program);
    std::filesystem::create_symlink(MRM_FAKE_ACP_AGENT, program);
    send(ui::cmd::Restart{});
    ASSERT_TRUE(wait_ui<uev::Conn>([](const auto& c) { return c.conn && c.conn->session_id; }));
    const std::size_t opened = ui_events().size();
    send(ui::cmd::TypedPrompt{"fix the parser"});
    ASSERT_TRUE(eventually([&] { return sys_line("OpenCode was stopped by signal", true); }));
    // The crash's offline phase may come just after its line.
    const auto offline_since_open = [&] {
        std::vector<std::string> subs;
        const auto events = ui_events();
        for (std::size_t i = opened; i < events.size(); ++i)
            if (const auto* p = std::get_if<uev::Phase>(&events[i]); p && p->phase == ui::Phase::Offline)
                subs.push_back(p->sub.value_or(""));
        return subs;
    };
    ASSERT_TRUE(eventually([&] { return !offline_since_open().empty(); }));
    for (const auto& sub : offline_since_open()) EXPECT_FALSE(sub.starts_with("fail:")) << sub;
    run(handle_.shutdown());
}

}  // namespace
}  // namespace mrm::desktop::session::testing
