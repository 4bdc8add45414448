// The session actor with a scripted connector, the real engine and a
// recording voice port: handle, generations, engine actions and their
// failures.
#include "session/session_support.hpp"

#include <mrm/conv/engine/actions.hpp>

#include <gmock/gmock.h>

#include <fstream>
#include <limits>

namespace mrm::desktop::session::testing {
namespace {

namespace ev = types::agent::ev;
namespace act = conv::engine::act;
using types::agent::TurnId;

TEST_F(SessionTest, StoppedActorRefusesEverythingAndShutdownReturns) {
    start();
    run(handle_.shutdown());
    auto sent = run(handle_.send_command(ui::cmd::CancelTurn{}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), CmdError::internal("session actor stopped"));
    auto connected = run(handle_.connect(ConnectRequest{ui::AgentBrand::Kiro, "/tmp", {}, false}));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "session actor stopped");
    auto attached = run(handle_.attach(AttachRequest{"x", ui::ConnHow::ServerApi, "/tmp"}));
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().kind, CmdErrorKind::Internal);
    run(handle_.shutdown());  // returns at once
}

TEST_F(SessionTest, ShutdownClosesTheConnectionHard) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    run(handle_.shutdown());
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->closed, std::optional<bool>(true));
}

// Ready goes to the session screen before the engine's own updates; a typed
// prompt is logged, sent, answered and spoken; the turn ends.
TEST_F(SessionTest, TypedTurnThroughAScriptedConnector) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    emit(events, ready());
    auto nav = wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; });
    ASSERT_TRUE(nav);
    {
        // Nothing the engine made of Ready comes before the navigation.
        auto all = ui_events();
        auto it = std::find_if(all.begin(), all.end(), [](auto const& e) {
            auto const* n = std::get_if<uev::Navigate>(&e);
            return n && n->screen == ui::Screen::Session;
        });
        ASSERT_NE(it, all.end());
        auto conn = std::find_if(all.begin(), all.end(),
                                 [](auto const& e) { return std::holds_alternative<uev::Conn>(e); });
        EXPECT_LT(it - all.begin(), conn - all.begin());
    }
    send(ui::cmd::TypedPrompt{"Say \"hi\"\nplease"});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->prompted.size() == 1;
    }));
    emit(events, ev::TurnStarted{TurnId{"t1"}});
    emit(events, ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "All done. The tests pass now."});
    emit(events, ev::TurnEnded{TurnId{"t1"}, types::agent::stop::EndTurn{}});
    EXPECT_TRUE(eventually([&] { return voice_->count<act::Speak>() > 0; }));
    EXPECT_TRUE(wait_ui<uev::Phase>(
        [](auto const& p) { return p.phase == ui::Phase::Listening || p.phase == ui::Phase::Speaking; }));

    std::ifstream in(dir_ / "conversations" / "current.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.starts_with(R"({"role":"user","text":"Say \"hi\"\nplease","atMs":)")) << line;

    // The page shows the line's time as a time of day: the engine's times are on the wall clock.
    auto you = wait_ui<uev::TranscriptAppend>(
        [](auto const& a) { return std::holds_alternative<ui::item::You>(a.item); });
    ASSERT_TRUE(you);
    const auto at = std::get<ui::item::You>(you->item).at;
    const auto wall = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::WallClock::now().time_since_epoch())
            .count());
    EXPECT_LE(at, wall);
    EXPECT_GT(at + 3'600'000, wall) << "the line's time is not a time of day: " << at;
}

// A conversation log that refuses its lines is told to the user once, with what to do; the
// prompts still go out, and once the folder takes lines again they are kept.
TEST_F(SessionTest, ARefusedConversationLogIsToldOnce) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    std::ofstream(dir_ / "conversations") << "a file where the folder goes";
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    auto prompted = [&](std::size_t n) {
        return eventually([&] {
            std::lock_guard lock(script->mu);
            return script->prompted.size() == n;
        });
    };
    send(ui::cmd::TypedPrompt{"first"});
    ASSERT_TRUE(prompted(1));
    emit(events, ev::TurnStarted{TurnId{"t1"}});
    emit(events, ev::TurnEnded{TurnId{"t1"}, types::agent::stop::EndTurn{}});
    send(ui::cmd::TypedPrompt{"second"});
    ASSERT_TRUE(prompted(2));
    auto toast = wait_ui<uev::Toast>([](auto const& t) { return t.toast.id == "conversation-log-failed"; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->toast.title, "Conversation not saved");
    EXPECT_NE(toast->toast.text.find((dir_ / "conversations").string()), std::string::npos)
        << toast->toast.text;
    std::size_t told = 0;
    for (auto const& e : ui_events())
        if (auto const* t = std::get_if<uev::Toast>(&e))
            told += t->toast.id == "conversation-log-failed" ? 1 : 0;
    EXPECT_EQ(told, 1u);

    fs::remove(dir_ / "conversations");
    emit(events, ev::TurnStarted{TurnId{"t2"}});
    emit(events, ev::TurnEnded{TurnId{"t2"}, types::agent::stop::EndTurn{}});
    send(ui::cmd::TypedPrompt{"third"});
    ASSERT_TRUE(prompted(3));
    std::ifstream in(dir_ / "conversations" / "current.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.starts_with(R"({"role":"user","text":"third")")) << line;
}

// Events tagged with a replaced connection's generation never reach the engine.
TEST_F(SessionTest, StaleGenerationsAreDropped) {
    start();
    rt::Sender<types::agent::AgentEvent> first;
    install_scripted(&first);
    rt::Sender<types::agent::AgentEvent> second;
    install_scripted(&second);
    // The first connection's forwarder still delivers, tagged 1; the current is 2.
    emit(first, ready("old"));
    emit(second, ready("new"));
    auto conn = wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id == "new"; });
    ASSERT_TRUE(conn);
    for (auto const& e : ui_events())
        if (auto const* c = std::get_if<uev::Conn>(&e); c && c->conn) {
            EXPECT_NE(c->conn->session_id, "old");
        }
    // A made-up message of generation 0 is dropped just the same.
    SessionMsg stale = msg::RunnerState{agents::acp::status::Failed{agents::agent_error::CrashLoop{}}, 0};
    ASSERT_TRUE(run(handle_.sender().async_send(std::move(stale))));
    send(ui::cmd::CancelTurn{});  // a message after it: handled once the stale one is gone
    run(handle_.shutdown());
    for (auto const& e : ui_events())
        if (auto const* p = std::get_if<uev::Phase>(&e)) {
            EXPECT_NE(p->phase, ui::Phase::Offline);
        }
}

// A failed send: one toast, the prompt's words back in the composer, and the engine ends the turn
// (its voice and timer actions still run, its connection actions do not).
TEST_F(SessionTest, SendFailureToastsAndEndsTheTurnLocally) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    {
        std::lock_guard lock(script->mu);
        script->prompts.push_back(
            std::unexpected(ConnectorError::of(ConnectorError::Kind::Io, "pipe broke")));
    }
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    send(ui::cmd::TypedPrompt{"fix the build"});
    auto toast = wait_ui<uev::Toast>([](auto const& t) { return t.toast.id == "send-failed"; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->toast.title, "Couldn't send to agent");
    EXPECT_EQ(toast->toast.text, ConnectorError::of(ConnectorError::Kind::Io, "pipe broke").display() +
                                     ". Your prompt is back in the composer, to send again.");
    // What the user typed is not lost with the send.
    EXPECT_TRUE(wait_ui<uev::ComposerDraft>([](auto const& d) { return d.text == "fix the build"; }));
    EXPECT_EQ(toast->toast.ttl_ms, std::optional<std::uint32_t>(6000));
    EXPECT_EQ(toast->toast.tone, ui::ToastTone::Red);
    // The turn is over: the next prompt goes out at once instead of waiting in the queue.
    send(ui::cmd::TypedPrompt{"try again"});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->prompted.size() == 2;
    }));
    // The agent never had the prompt: it neither stopped nor failed, and only the send is told.
    std::size_t toasts = 0;
    std::vector<std::string> lines;
    for (auto const& e : ui_events())
        if (std::holds_alternative<uev::Toast>(e))
            ++toasts;
        else if (auto const* a = std::get_if<uev::TranscriptAppend>(&e))
            if (auto const* sys = std::get_if<ui::item::Sys>(&a->item)) lines.push_back(sys->text);
    EXPECT_EQ(toasts, 1u);
    EXPECT_TRUE(std::ranges::count_if(lines, [](auto const& l) { return l.starts_with("Not sent to "); }) ==
                1)
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(std::ranges::any_of(lines, [](auto const& l) { return l.contains("stopped"); }))
        << ::testing::PrintToString(lines);
}

// A follow-up said into the running turn that the connector does not take (its server gone, say)
// is told as not sent and is back in the composer, typed or spoken (without its voice marker); one
// it takes is not, and the turn goes on either way.
TEST_F(SessionTest, AFollowUpTheConnectorRefusesIsToldAsNotSent) {
    settings_.followups.while_busy = types::settings::WhileBusy::Steer;
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    types::agent::ev::Ready steering{"s1", types::agent::AgentInfo{"fake", "Fake agent", "1.0"}, {}};
    steering.caps.steer = true;
    emit(events, steering);
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    send(ui::cmd::TypedPrompt{"fix the build"});
    emit(events, ev::TurnStarted{TurnId{"t1"}});
    const auto not_sent = [&] {
        std::size_t n = 0;
        for (auto const& e : ui_events())
            if (auto const* t = std::get_if<uev::Toast>(&e)) n += t->toast.id == "follow-up-failed";
        return n;
    };
    {
        std::lock_guard lock(script->mu);
        script->follow_ups = ConnResult<>{};
    }
    send(ui::cmd::TypedPrompt{"and the linter"});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->prompted.size() == 2;
    }));
    {
        std::lock_guard lock(script->mu);
        script->follow_ups = ConnResult<>(
            std::unexpected(ConnectorError::of(ConnectorError::Kind::Io, "network: connection refused")));
    }
    send(ui::cmd::TypedPrompt{"and the docs"});
    auto toast = wait_ui<uev::Toast>([](auto const& t) { return t.toast.id == "follow-up-failed"; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->toast.title, "Not sent");
    EXPECT_EQ(toast->toast.text,
              "What you added wasn't sent to Fake agent: i/o error: network: connection refused. It is back "
              "in the composer.");
    EXPECT_TRUE(wait_ui<uev::ComposerDraft>([](auto const& d) { return d.text == "and the docs"; }));
    VoiceEvent heard = conv::engine::SttEvent{conv::engine::stt::EndOfTurn{"and the changelog", 0.95f, 0}};
    ASSERT_TRUE(voice_->events.try_send(std::move(heard)));
    EXPECT_TRUE(eventually([&] { return not_sent() == 2; }));  // the one taken was not told
    EXPECT_TRUE(wait_ui<uev::ComposerDraft>([](auto const& d) { return d.text == "and the changelog"; }));
    std::optional<ui::Phase> last;
    for (auto const& e : ui_events())
        if (auto const* p = std::get_if<uev::Phase>(&e)) last = p->phase;
    EXPECT_EQ(last, std::optional<ui::Phase>(ui::Phase::Thinking));  // the turn goes on
}

// An answer to a permission that does not reach the agent (its server hangs, say) is told; one
// for a request already gone is not.
TEST_F(SessionTest, AnAnswerThatDoesNotReachTheAgentIsTold) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    send(ui::cmd::TypedPrompt{"clean the build folder"});
    emit(events, ev::TurnStarted{TurnId{"t1"}});
    struct Case {
        ConnectorError error;
        std::optional<std::string> told;
    };
    const std::vector<Case> cases = {
        {ConnectorError::of(ConnectorError::Kind::UnknownPermission, "p0"), std::nullopt},
        {ConnectorError::of(ConnectorError::Kind::TimedOut, "OpenCode did not answer within 3 s"),
         "Your answer didn't reach Fake agent: timed out: OpenCode did not answer within 3 s."},
    };
    const auto told = [&] {
        std::vector<std::string> texts;
        for (auto const& e : ui_events())
            if (auto const* t = std::get_if<uev::Toast>(&e); t && t->toast.id == "answer-failed")
                texts.push_back(t->toast.text);
        return texts;
    };
    int n = 0;
    for (const auto& c : cases) {
        {
            std::lock_guard lock(script->mu);
            script->answers = ConnResult<>(std::unexpected(c.error));
        }
        const std::string key = "p" + std::to_string(++n);
        types::permission::PermissionRequest req;
        req.request_id = key;
        req.title = "Remove the build folder";
        req.options = {{"allow", "Allow", types::permission::PermOptionKind::AllowOnce}};
        emit(events, ev::PermissionAsked{types::ids::PermKey{key}, req});
        ASSERT_TRUE(wait_ui<uev::Permission>(
            [&](auto const& p) { return p.request && p.request->request_id == key; }));
        const auto before = told().size();
        send(ui::cmd::AnswerPermission{types::ids::PermKey{key},
                                       types::permission::PermChoice::by_id("allow"), ui::AnswerVia::Click});
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(script->mu);
            return script->answered == static_cast<std::uint32_t>(n);
        }));
        if (c.told) {
            ASSERT_TRUE(eventually([&] { return told().size() == before + 1; })) << *c.told;
            EXPECT_EQ(told().back(), *c.told);
        }
    }
    // The request already gone was not told, before or after the one that was.
    EXPECT_EQ(told().size(), 1u) << ::testing::PrintToString(told());
}

// A connection with no agent process of its own (a server attached to, a companion) cannot be
// restarted when it ignores a stop: the turn is ended here, and the session takes prompts again
// rather than staying "restarting" with every prompt refused.
TEST_F(SessionTest, AStopIgnoredByAConnectionWithNoProcessEndsTheTurnHere) {
    start([](SessionConfig& cfg) { cfg.engine.cancel_watchdog_ms = 200; });
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    send(ui::cmd::TypedPrompt{"fix the build"});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->prompted.size() == 1;
    }));
    emit(events, ev::TurnStarted{TurnId{"t1"}});
    emit(events, ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Looking at the build."});
    send(ui::cmd::CancelTurn{});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->cancels == 1;
    }));
    // The watchdog gives up on the stop; with nothing to restart the turn ends as stopped, and the
    // "Restarting" line says so in its place.
    ASSERT_TRUE(wait_ui<uev::TranscriptPatch>([](auto const& p) {
        auto const* sys = std::get_if<ui::patch::Sys>(&p.patch);
        return sys && sys->text &&
               sys->text->starts_with("Couldn't restart Fake agent (not supported by this connector)");
    }));
    send(ui::cmd::TypedPrompt{"try again"});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->prompted.size() == 2;
    }));
    for (auto const& e : ui_events())
        if (auto const* t = std::get_if<uev::Toast>(&e)) {
            EXPECT_NE(t->toast.title, "Not connected") << t->toast.text;
        }
}

// A change the connector never answers is reported within the limit, and
// the pickers go back to what is in force.
TEST_F(SessionTest, ConfigChangesAreBoundedAndReported) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    install_scripted(&events);
    emit(events, ready());
    types::agent::AgentMeta meta = types::agent::meta::ConfigOptions{{types::agent::ConfigOption{
        "model",
        "Model",
        std::string("model"),
        std::string("slow"),
        {types::agent::ConfigOptionValue{"slow", "Slow"}, types::agent::ConfigOptionValue{"fast", "Fast"}}}}};
    emit(events, ev::Meta{meta});
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    // The picker exists once the options are shown; a change before that is of an unknown option.
    ASSERT_TRUE(wait_ui<uev::AgentConfig>([](auto const& c) {
        return std::any_of(c.options.begin(), c.options.end(), [](auto const& o) { return o.id == "model"; });
    }));
    send(ui::cmd::SetAgentConfig{"model", "fast"});
    auto toast = wait_ui<uev::Toast>([](auto const& t) { return t.toast.id == "config-failed"; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->toast.text, "timed out: the agent did not answer the config change");
    EXPECT_EQ(toast->toast.title, "Couldn't change the model");
    // The pickers are told again what is in force, after the toast.
    EXPECT_TRUE(eventually([&] {
        auto all = ui_events();
        auto t = std::find_if(all.begin(), all.end(), [](auto const& e) {
            auto const* x = std::get_if<uev::Toast>(&e);
            return x && x->toast.id == "config-failed";
        });
        return std::any_of(t, all.end(),
                           [](auto const& e) { return std::holds_alternative<uev::AgentConfig>(e); });
    }));
}

// A close by the engine (the user's disconnect) parks the connection, raises
// the generation and shows the ended screen. A Restart then has no agent to restart: the session
// says so once and stays ended, never "restarting" nor an agent offline.
TEST_F(SessionTest, DisconnectClosesAndEnds) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    send(ui::cmd::Disconnect{});
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Ended; }));
    {
        std::lock_guard lock(script->mu);
        EXPECT_EQ(script->closed, std::optional<bool>(false));
    }
    // Whatever the closed connection still says is stale now.
    emit(events, ready("late"));
    send(ui::cmd::Restart{});
    ASSERT_TRUE(
        wait_ui<uev::Toast>([](auto const& t) { return t.toast.title.starts_with("Couldn't restart"); }));
    run(handle_.shutdown());
    std::optional<ui::Phase> last;
    for (auto const& e : ui_events()) {
        if (auto const* c = std::get_if<uev::Conn>(&e); c && c->conn) {
            EXPECT_NE(c->conn->session_id, "late");
        }
        if (auto const* p = std::get_if<uev::Phase>(&e)) last = p->phase;
        if (auto const* a = std::get_if<uev::TranscriptAppend>(&e)) {
            auto const* sys = std::get_if<ui::item::Sys>(&a->item);
            EXPECT_FALSE(sys && sys->text.contains("estart")) << sys->text;
        }
    }
    EXPECT_EQ(last, std::optional<ui::Phase>(ui::Phase::Ended));
}

TEST_F(SessionTest, ConnectRefusalsKeepTheConnection) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    auto refused = run(handle_.connect(ConnectRequest{ui::AgentBrand::Claude, "/tmp", {}, false}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CmdError::invalid("this agent connector is not implemented"));
    EXPECT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Home; }));
    std::lock_guard lock(script->mu);
    EXPECT_FALSE(script->closed);
}

// Timers the engine arms are kept by the actor and fire as ticks: the
// permission desk's timer, say, or the slow-answer notice.
TEST_F(SessionTest, VoiceEventsReachTheEngine) {
    start();
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    // A spoken end of turn becomes a prompt.
    ASSERT_TRUE(
        voice_->events.try_send(VoiceEvent{conv::engine::SttEvent{conv::engine::stt::StartOfTurn{0}}}));
    ASSERT_TRUE(voice_->events.try_send(VoiceEvent{
        conv::engine::SttEvent{conv::engine::stt::EndOfTurn{"please run the unit tests", 0.95f, 0}}}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->prompted.size() == 1;
    }));
}

// The voice side reports its times (a recognizer's turn start, a voice onset) on the steady clock;
// the engine reads them on its own, a time of day that moves with the steady clock.
TEST(VoiceEventTimes, ComeOnTheEngineClock) {
    namespace eng = conv::engine;
    const rt::SteadyTime started(std::chrono::hours(2));
    const TimeMs epoch = 1'700'000'000'000;
    const EngineClock clock{started, epoch};
    const TimeMs at_start = steady_ms(started);
    constexpr TimeMs kMax = std::numeric_limits<TimeMs>::max();
    struct Case {
        TimeMs steady;
        TimeMs engine;
    } cases[] = {
        {at_start + 1500, epoch + 1500},
        {at_start, epoch},
        {at_start - 10, epoch},  // before the engine's clock started: it does not run backwards
        {0, epoch},
        {kMax, kMax},  // saturates rather than wraps round to the past
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steady);
        auto start = engine_input(VoiceEvent{eng::SttEvent{eng::stt::StartOfTurn{c.steady}}}, clock);
        EXPECT_EQ(std::get<eng::stt::StartOfTurn>(std::get<eng::SttEvent>(start)).at_ms, c.engine);
        auto onset = engine_input(VoiceEvent{eng::MicEvent{eng::mic::VoiceActivity{c.steady, 0.6f}}}, clock);
        EXPECT_EQ(std::get<eng::mic::VoiceActivity>(std::get<eng::MicEvent>(onset)),
                  (eng::mic::VoiceActivity{c.engine, 0.6f}));
    }
    EXPECT_EQ(clock.at(started + std::chrono::milliseconds(2500)), epoch + 2500);
    auto words = engine_input(VoiceEvent{eng::SttEvent{eng::stt::EndOfTurn{"run it", 0.9f, 0}}}, clock);
    EXPECT_EQ(std::get<eng::SttEvent>(words), (eng::SttEvent{eng::stt::EndOfTurn{"run it", 0.9f, 0}}));
}

// The microphone hears the persona's line back while it plays: the recognizer's turn start, on the
// steady clock as the voice side reports it, falls within the line, so its words are the persona's
// own and go to no agent. (Read as if on the engine's clock, the start came long before the line
// began and the echo went to the agent as the user's prompt.) Words the persona did not say are
// the user's.
TEST_F(SessionTest, TheMicrophoneHearingThePersonaBackPromptsNothing) {
    namespace eng = conv::engine;
    rt::ManualClock& clock = manual_clock_;
    start([&](SessionConfig& c) { c.clock = &clock; });
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    auto prompted = [&] {
        std::lock_guard lock(script->mu);
        return script->prompted;
    };
    send(ui::cmd::TypedPrompt{"run the tests"});
    ASSERT_TRUE(eventually([&] { return prompted().size() == 1; }));
    emit(events, ev::TurnStarted{TurnId{"t1"}});
    emit(events, ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "All done. The tests pass."});
    emit(events, ev::TurnEnded{TurnId{"t1"}, types::agent::stop::EndTurn{}});
    ASSERT_TRUE(eventually([&] { return voice_->count<act::Speak>() > 0; }));
    act::Speak line;
    {
        std::lock_guard lock(voice_->mu);
        for (auto const& c : voice_->commands)
            if (auto const* s = std::get_if<act::Speak>(&c); s && !s->text.empty()) {
                line = *s;
                break;
            }
    }
    ASSERT_FALSE(line.text.empty());
    // The clock stands still from here, so the engine reads it as each event is handled: the line
    // starts and ends at the same moment, and the user's speech begins at it.
    clock.advance(5s);
    auto voice = [&](VoiceEvent e) { ASSERT_TRUE(voice_->events.try_send(std::move(e))); };
    auto spoken = [&](std::string words) {
        voice(VoiceEvent{eng::SttEvent{eng::stt::StartOfTurn{steady_ms(clock.now())}}});
        voice(VoiceEvent{eng::SttEvent{eng::stt::EndOfTurn{std::move(words), 0.9f, 0}}});
    };
    voice(VoiceEvent{eng::TtsEvent{eng::tts::Started{line.utterance}}});
    spoken(line.text);
    voice(VoiceEvent{eng::TtsEvent{eng::tts::Finished{line.utterance}}});
    spoken("please run the linter");
    ASSERT_TRUE(eventually([&] { return prompted().size() == 2; }));
    EXPECT_THAT(prompted()[1], ::testing::HasSubstr("please run the linter"))
        << "the persona's line heard back went to the agent";
}

// The settings screen's changes reach the conversation: the input mode chosen there is the one the
// session runs in and shows. One made before any connection shows nothing of the engine's (the
// windows may still be on the onboarding) but the mode, and is in force once a session starts.
TEST_F(SessionTest, SettingsChangesReachTheEngine) {
    start();
    auto mode_shown = [&](types::ui::InputMode mode) {
        return wait_ui<uev::Mode>([mode](auto const& m) { return m.mode == mode; }).has_value();
    };
    // The actor has taken the settings it starts with and follows them.
    ASSERT_TRUE(eventually([&] { return settings_tx_->receiver_count() > 1; }));
    settings_.input.mode = types::ui::InputMode::Ptt;
    settings_tx_->send(settings_);
    EXPECT_TRUE(mode_shown(types::ui::InputMode::Ptt)) << "the marks kept the mode murmel started in";
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    EXPECT_EQ(count_ui<uev::Phase>(), 0u) << "a settings change before a session published a phase";
    emit(events, ready());
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    EXPECT_TRUE(mode_shown(types::ui::InputMode::Ptt));

    settings_.input.mode = types::ui::InputMode::Handsfree;
    settings_tx_->send(settings_);
    EXPECT_TRUE(mode_shown(types::ui::InputMode::Handsfree)) << "the session kept the mode it started in";
}

}  // namespace
}  // namespace mrm::desktop::session::testing
