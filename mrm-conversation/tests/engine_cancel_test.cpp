#include <string>

#include "engine_steps.hpp"

namespace {

struct CancelTest : EngineSteps {
    std::string cancel(std::uint64_t now) { return step(ui::UiCommand{ui::cmd::CancelTurn{}}, now); }

    // A working turn that is saying something, with its per-turn timers armed.
    void working_and_speaking() {
        given(engine).phase(EnginePhase::Working);
        given(engine).turn(turn("t1"));
        engine.arm_timer(eng::TimerKind::QuietAgent, 60000);
        engine.arm_timer(eng::TimerKind::Nudge, 45000);
        engine.speak(UttKind::Reply, "Looking at the parser.", {}, 0);
        tick(0);
    }
};

}  // namespace

TEST_F(CancelTest, CancelSilencesAsksTheAgentAndArmsTheWatchdog) {
    working_and_speaking();
    EXPECT_EQ(cancel(1000),
              "CutSpeech u1\n"
              "Log debug speech 1 (Reply) dropped: Silenced\n"
              "CancelTimer 1\n"
              "CancelTimer 10\n"
              "ArmTimer 2 at 11000\n"
              "CancelTurn\n"
              "Ui Phase working \"Stopping\u2026\"\n");
    EXPECT_EQ(s.out.phase(), EnginePhase::Stopping);
    EXPECT_TRUE(s.track.cancel_requested());
    EXPECT_TRUE(s.track.cancel_pending());
    EXPECT_EQ(s.track.cancel_requested_at_ms(), 1000u);
    EXPECT_EQ(s.track.cancel_confirmation(), "Okay, I stopped Kiro.");
    ASSERT_TRUE(s.track.turn());
    EXPECT_TRUE(s.track.turn()->reply.say_suppressed);
}

TEST_F(CancelTest, TheConfirmationNamesTheConnectedAgentAndTheVoicePathSpeaksItsOwn) {
    given(engine).agent_session(
        eng::AgentSession{"s1", agent::AgentInfo{"opencode", std::nullopt, "1.0"}, {}, "OpenCode"});
    given(engine).phase(EnginePhase::Thinking);
    engine.cancel_turn(0, true);
    EXPECT_EQ(s.track.cancel_confirmation(), "Okay, I stopped OpenCode.");
    given(engine).phase(EnginePhase::Sent);
    given(engine).cancel_confirmation("stale");
    engine.cancel_turn(5, false);
    EXPECT_EQ(s.track.cancel_confirmation(), std::nullopt);
}

TEST_F(CancelTest, CancelOutsideATurnDoesNothing) {
    for (auto phase : {EnginePhase::None, EnginePhase::Connecting, EnginePhase::Restarting, EnginePhase::Idle,
                       EnginePhase::Offline}) {
        Engine e{mrm::types::settings::Settings{}};
        given(e).phase(phase);
        e.handle(eng::Tick{}, 0);
        EXPECT_EQ(eng::dump(e.handle(ui::UiCommand{ui::cmd::CancelTurn{}}, 1)), "") << eng::phase_name(phase);
        EXPECT_EQ(e.state().out.phase(), phase);
    }
}

TEST_F(CancelTest, SecondCancelEndsTheTurnLocally) {
    working_and_speaking();
    cancel(1000);
    const auto out = cancel(2000);
    EXPECT_TRUE(
        out.starts_with("Log debug Second cancel request received while already cancelling; "
                        "force-stopping turn locally\n"))
        << out;
    EXPECT_EQ(out.find("CancelTurn\n"), std::string::npos) << "the agent is not asked again";
    EXPECT_TRUE(out.ends_with("ArmTimer 2 at 11000\n") ||
                out.find("ArmTimer 2 at 11000\n") != std::string::npos)
        << "the first stop's watchdog still watches the agent, which holds the turn\n"
        << out;
    EXPECT_EQ(s.out.phase(), EnginePhase::Idle);
    EXPECT_FALSE(s.track.turn());
    EXPECT_TRUE(s.track.end_owed());
}

// After a second stop the agent still holds its turn and takes no other prompt: what the user says
// or types then waits, and goes out when the agent ends that turn, or, when it never does, to the
// agent the first stop's watchdog restarts.
TEST_F(CancelTest, APromptAfterASecondStopWaitsForTheAgentToLetGo) {
    for (bool agent_ends : {true, false}) {
        engine = Engine{mrm::types::settings::Settings{}};
        connect();
        given(engine).working_turn("t1");
        tick(0);
        cancel(100);
        cancel(200);
        const std::string typed = step(ui::UiCommand{ui::cmd::TypedPrompt{"run the linter"}}, 300);
        EXPECT_TRUE(eng::testing::has_line(typed, "Ui Toast t1 brand clock \"Queued\" \"run the linter\""))
            << typed;
        EXPECT_EQ(typed.find("SendPrompt"), std::string::npos) << typed;
        std::string after;
        if (agent_ends) {
            after = step(
                agent::AgentEvent{agent::ev::TurnEnded{agent::TurnId{"t1"}, agent::stop::Cancelled{true}}},
                1000);
        } else {
            ASSERT_TRUE(eng::testing::has_line(tick(10100), "RestartAgent"))
                << "restarted, as a stuck agent is";
            after =
                step(agent::AgentEvent{agent::ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}},
                     12000);
        }
        EXPECT_NE(after.find("SendPrompt followUp \"run the linter\"\n"), std::string::npos)
            << agent_ends << "\n"
            << after;
        EXPECT_FALSE(s.track.end_owed());
        EXPECT_EQ(s.out.phase(), EnginePhase::Sent) << agent_ends;
    }
}

TEST_F(CancelTest, AnAgentThatIgnoresTheCancelIsRestarted) {
    working_and_speaking();
    cancel(1000);
    EXPECT_EQ(tick(10999), "");
    EXPECT_EQ(tick(11000),
              "Log warn Kiro ignored cancel for 10000 ms: restarting\n"
              "Ui Toast t1 amber refresh \"Restarting\" \"Kiro didn't stop, so I'm restarting it.\"\n"
              "Ui WispCaption u1 \"\"\n"
              "Ui Banner none\n"
              "Ui TranscriptAppend {\"t\":\"sys\",\"id\":\"s2\",\"icon\":\"refresh\",\"text\":\"Restarting "
              "Kiro\",\"key\":null,"
              "\"at\":11000}\n"
              "RestartAgent\n"
              "Ui Phase restarting\n");
    EXPECT_EQ(s.out.phase(), EnginePhase::Restarting);
}

// A restart kills the turn under way, and nothing of that turn is said or shown over the new agent:
// a line still being said stops at the restart, as at a stop, with what waits behind it; the words
// on the caption leave it, whether the stop the agent ignored cut them off, they were being said,
// or they were said to their end before the user asked for the restart.
TEST_F(CancelTest, ARestartSilencesTheTurnItKillsAndTakesItsWordsOffTheCaption) {
    enum class How { Watchdog, AskedForAfterItsLines, AskedForDuringALine };
    for (How how : {How::Watchdog, How::AskedForAfterItsLines, How::AskedForDuringALine}) {
        SCOPED_TRACE(static_cast<int>(how));
        engine = Engine{mrm::types::settings::Settings{}};
        connect();
        given(engine).working_turn("t1");
        const auto first = engine.speak(UttKind::Reply, "Looking at the parser.", {}, 0);
        const auto second = engine.speak(UttKind::Reply, "Then the tests.", {}, 0);  // waits behind it
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(eng::testing::has_line(tick(0), "Ui WispCaption u1 \"Looking at the parser.\""));
        std::string restart;
        switch (how) {
            case How::Watchdog:
                cancel(1000);
                restart = tick(11000);
                break;
            case How::AskedForAfterItsLines:
                step(eng::TtsEvent{eng::tts::Finished{*first}}, 500);
                step(eng::TtsEvent{eng::tts::Finished{*second}}, 800);
                restart = step(ui::UiCommand{ui::cmd::Restart{}}, 1000);
                break;
            case How::AskedForDuringALine:
                restart = step(ui::UiCommand{ui::cmd::Restart{}}, 1000);
                EXPECT_TRUE(eng::testing::has_line(restart, "CutSpeech u1")) << restart;
                break;
        }
        ASSERT_TRUE(eng::testing::has_line(restart, "RestartAgent")) << restart;
        EXPECT_FALSE(s.queue.current());
        EXPECT_TRUE(s.queue.pending().empty());
        const std::string shown_id = how == How::AskedForAfterItsLines ? "u2" : "u1";
        const std::string back = step(
            agent::AgentEvent{agent::ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}}, 12000);
        ASSERT_EQ(s.out.phase(), EnginePhase::Idle) << back;
        EXPECT_TRUE(eng::testing::has_line(restart + back, "Ui WispCaption " + shown_id + " \"\""))
            << restart << back;
        EXPECT_FALSE(s.out.caption_shown());
        // The voice's late word of the line it was told to cut changes nothing.
        const std::string late = step(eng::TtsEvent{eng::tts::Interrupted{std::nullopt, *first}}, 12500);
        EXPECT_EQ(late.find("Speak"), std::string::npos) << late;
        EXPECT_EQ(late.find("WispCaption"), std::string::npos) << late;
    }
}

// With no turn to kill, a restart lets the last reply be said to its end; said over the agent that
// replaced the old one, it leaves the caption when it ends, as a line said before then does at once.
TEST_F(CancelTest, AReplyStillSaidWhenTheRestartedAgentIsBackLeavesTheCaptionAtItsEnd) {
    connect();
    const auto line = engine.speak(UttKind::Reply, "All tests pass.", {}, 0);
    ASSERT_TRUE(line);
    tick(0);
    const std::string restart = step(ui::UiCommand{ui::cmd::Restart{}}, 1000);
    ASSERT_TRUE(eng::testing::has_line(restart, "RestartAgent")) << restart;
    EXPECT_FALSE(eng::testing::has_line(restart, "CutSpeech u1")) << restart;
    const std::string back =
        step(agent::AgentEvent{agent::ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}}, 2000);
    EXPECT_FALSE(eng::testing::has_line(back, "Ui WispCaption u1 \"\"")) << "still being said: " << back;
    const std::string ended = step(eng::TtsEvent{eng::tts::Finished{*line}}, 3000);
    EXPECT_TRUE(eng::testing::has_line(ended, "Ui WispCaption u1 \"\"")) << ended;
    EXPECT_FALSE(s.out.caption_shown());
}

TEST_F(CancelTest, TheWatchdogLeavesATurnThatStoppedAlone) {
    working_and_speaking();
    cancel(1000);
    given(engine).phase(EnginePhase::Idle);  // the agent ended the turn, but the timer fired anyway
    EXPECT_EQ(tick(11000), "Ui Phase idle\n");
}

TEST_F(CancelTest, CancelWithAnOpenRequestClearsTheCardBeforeAskingTheAgent) {
    given(engine).phase(EnginePhase::Working);
    given(engine).turn(turn("t1"));
    mrm::types::permission::PermissionRequest req;
    req.request_id = "p1";
    req.title = "Run";
    req.command = "npm test";
    req.options = {{"ok", "Allow", mrm::types::permission::PermOptionKind::AllowOnce}};
    step(agent::AgentEvent{agent::ev::PermissionAsked{mrm::types::ids::PermKey{"p1"}, req}}, 0);
    ASSERT_EQ(s.out.phase(), EnginePhase::AwaitingAnswer);
    EXPECT_EQ(
        cancel(100),
        "CutSpeech u1\n"
        "Log debug speech 1 (Urgent) dropped: Purged\n"
        "Ui WispCaption u1 \"\"\n"  // the question asks no more
        "Ui Permission none\n"
        // The request's line stops waiting: nobody will answer it now.
        "Ui TranscriptPatch perm:p1 {\"t\":\"perm\",\"state\":\"withdrawn\",\"via\":null,\"heard\":null}\n"
        "CancelTimer 1\n"
        "ArmTimer 2 at 10100\n"
        "CancelTurn\n"
        "Ui Phase working \"Stopping\u2026\"\n"
        "CancelTimer 6\n");
    EXPECT_TRUE(s.desk.empty());
    EXPECT_EQ(s.out.phase(), EnginePhase::Stopping);
}

TEST_F(CancelTest, RestartDropsAPendingQuestionAndClearsTheBanner) {
    given(engine).phase(EnginePhase::Idle);
    given(engine).pending_question(eng::PendingQuestion{eng::PendingQuestion::Kind::Restart, 9000});
    engine.arm_timer(eng::TimerKind::PendingQuestion, 9000);
    tick(0);
    EXPECT_EQ(step(ui::UiCommand{ui::cmd::Restart{}}, 10),
              "CancelTimer 9\n"
              "Ui Banner none\n"
              "Ui TranscriptAppend {\"t\":\"sys\",\"id\":\"s1\",\"icon\":\"refresh\",\"text\":\"Restarting "
              "Kiro\",\"key\":null,\"at\":10}\n"
              "RestartAgent\n"
              "Ui Phase restarting\n");
    EXPECT_FALSE(s.track.pending_question());
}

TEST_F(CancelTest, ClearingTheTurnTimersResetsTheNudges) {
    for (auto kind : {0u, 1u, 2u, 8u, 10u}) engine.arm_timer(eng::TimerKind{kind}, 500);
    given(engine).nudges(2);
    given(engine).slow_notice_given(true);
    tick(0);
    engine.clear_turn_timers();
    EXPECT_EQ(tick(1), "CancelTimer 0\nCancelTimer 1\nCancelTimer 2\nCancelTimer 10\n");
    EXPECT_EQ(s.track.nudge().count, 0u);
    EXPECT_FALSE(s.track.slow_notice_given());
    EXPECT_TRUE(s.out.timers().contains(eng::TimerKind{8})) << "not a turn timer";
}

// A restart asked for an agent that stopped (or that is being restarted already) must not replace
// the one its runner may have started meanwhile; a stuck agent that runs is replaced.
TEST_F(CancelTest, ARestartReplacesOnlyAStuckAgentThatRuns) {
    struct Case {
        EnginePhase phase;
        const char* action;
    };
    for (const Case& c :
         {Case{EnginePhase::Offline, "RestartAgent stopped only"},
          Case{EnginePhase::Restarting, "RestartAgent stopped only"}, Case{EnginePhase::Idle, "RestartAgent"},
          Case{EnginePhase::Working, "RestartAgent"}}) {
        Engine e{mrm::types::settings::Settings{}};
        given(e).phase(c.phase);
        e.handle(eng::Tick{}, 0);
        const std::string out = eng::dump(e.handle(ui::UiCommand{ui::cmd::Restart{}}, 1));
        EXPECT_TRUE(eng::testing::has_line(out, c.action)) << eng::phase_name(c.phase) << "\n" << out;
    }
    working_and_speaking();
    cancel(1000);
    EXPECT_TRUE(eng::testing::has_line(tick(11000), "RestartAgent"))
        << "the watchdog replaces the agent that ignores it";
}

// Restart pressed several times while the agent comes back is one restart in the transcript; each
// press still reaches the runner, which keeps the agent it has started meanwhile.
TEST_F(CancelTest, RestartPressedAgainWhileRestartingAddsNoLine) {
    given(engine).phase(EnginePhase::Offline);
    tick(0);
    std::string out;
    for (TimeMs at : {10, 20, 30}) out += step(ui::UiCommand{ui::cmd::Restart{}}, at);
    const auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Restarting Kiro"), 1u) << out;
    EXPECT_EQ(count("RestartAgent stopped only"), 3u) << out;
    EXPECT_EQ(s.out.phase(), EnginePhase::Restarting);
}

// A restart the user asked for that does not happen leaves the session as it was, stopped or
// running, never "restarting" with every prompt refused; its "Restarting" line becomes the refusal,
// not one line saying it restarts and the next that it could not.
TEST_F(CancelTest, ARestartThatDoesNotHappenLeavesThePhaseItWasAskedFrom) {
    for (auto from : {EnginePhase::Offline, EnginePhase::Idle}) {
        engine = Engine{mrm::types::settings::Settings{}};
        given(engine).phase(from);
        tick(0);
        const std::string asked = step(ui::UiCommand{ui::cmd::Restart{}}, 10);
        ASSERT_TRUE(eng::testing::has_line(asked, "Ui Phase restarting"));
        ASSERT_NE(asked.find("TranscriptAppend {\"t\":\"sys\",\"id\":\"s1\",\"icon\":\"refresh\""),
                  std::string::npos)
            << asked;
        const std::string out = eng::dump(engine.restart_refused("not supported by this connector", 20));
        EXPECT_TRUE(eng::testing::has_line(out,
                                           "Ui TranscriptPatch s1 {\"t\":\"sys\",\"text\":\"Couldn't restart "
                                           "Kiro (not supported by this connector)\",\"icon\":\"alert\"}"))
            << out;
        EXPECT_EQ(out.find("TranscriptAppend"), std::string::npos) << out;
        EXPECT_EQ(s.out.phase(), from) << eng::phase_name(from);
        EXPECT_EQ(eng::dump(engine.restart_refused("again", 30)), "") << "nothing more once it is out of it";
    }
}

// With no session (ended by the user, or none yet) there is nothing to restart: one notice, no
// "Restarting" line, no restart asked of anyone, and the session stays ended.
TEST_F(CancelTest, ARestartWhileDisconnectedIsRefusedWithOneNotice) {
    given(engine).phase(EnginePhase::None);
    tick(0);
    const std::string out = step(ui::UiCommand{ui::cmd::Restart{}}, 10);
    EXPECT_EQ(out,
              "Log warn restart ignored: not connected\n"
              "Ui Toast t1 amber alert \"Couldn't restart Kiro\" \"Not connected.\"\n")
        << out;
    EXPECT_EQ(s.out.phase(), EnginePhase::None);
}

// What the user typed while a stop was under way goes out once the stopped turn is over, whether
// the agent ends it, a restart does, or the watchdog's restart cannot happen (a connection with no
// process of its own); what was queued for the stopped turn is dropped with a word.
TEST_F(CancelTest, APromptQueuedDuringAStopIsSentAfterIt) {
    const auto typed = [&](std::string text, TimeMs now) {
        return step(ui::UiCommand{ui::cmd::TypedPrompt{std::move(text)}}, now);
    };
    enum class End { ByAgent, ByRestart, RestartRefused };
    for (End end : {End::ByAgent, End::ByRestart, End::RestartRefused}) {
        const bool by_restart = end != End::ByAgent;
        engine = Engine{mrm::types::settings::Settings{}};
        connect();
        given(engine).working_turn("t1");
        tick(0);
        EXPECT_TRUE(eng::testing::has_line(typed("also update the docs", 100),
                                           "Ui Toast t1 brand clock \"Queued\" \"also update the docs\""));
        cancel(200);
        const std::string queued = typed("run the linter instead", 300);
        EXPECT_TRUE(
            eng::testing::has_line(queued,
                                   "Ui Toast t2 amber clock \"Not sent\" \"\u201calso update the docs\u201d "
                                   "wasn't sent: the turn was stopped.\""))
            << queued;
        EXPECT_TRUE(
            eng::testing::has_line(queued, "Ui Toast t3 brand clock \"Queued\" \"run the linter instead\""))
            << queued;
        // The dropped prompt's "Queued" goes with it; the new one stays until it is sent.
        EXPECT_TRUE(eng::testing::has_line(queued, "Ui Toast t1 brand mic \"\" \"\"")) << queued;
        EXPECT_FALSE(eng::testing::has_line(queued, "Ui Toast t3 brand mic \"\" \"\"")) << queued;

        std::string after;
        if (end == End::RestartRefused) {
            ASSERT_TRUE(eng::testing::has_line(tick(10200), "RestartAgent"));
            EXPECT_EQ(s.out.phase(), EnginePhase::Restarting);
            after = eng::dump(engine.restart_refused("not supported by this connector", 10300));
            EXPECT_NE(after.find("Couldn't restart Kiro (not supported by this connector) \u00b7 stopped "
                                 "waiting for its turn"),
                      std::string::npos)
                << after;
            EXPECT_TRUE(after.find("Couldn't restart") < after.find("SendPrompt")) << after;
        } else if (by_restart) {
            ASSERT_TRUE(eng::testing::has_line(tick(10200), "RestartAgent"));
            after =
                step(agent::AgentEvent{agent::ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}},
                     12000);
            EXPECT_TRUE(after.find("Reconnected") < after.find("SendPrompt")) << after;
        } else {
            after = step(
                agent::AgentEvent{agent::ev::TurnEnded{agent::TurnId{"t1"}, agent::stop::Cancelled{true}}},
                1000);
        }
        // Typed, it goes as typed and is shown so.
        EXPECT_NE(after.find("SendPrompt followUp \"run the linter instead\"\n"), std::string::npos) << after;
        EXPECT_NE(after.find("\"text\":\"run the linter instead\",\"via\":\"typed\""), std::string::npos)
            << after;
        EXPECT_EQ(after.find("also update the docs"), std::string::npos) << after;
        EXPECT_TRUE(eng::testing::has_line(after, "Ui Toast t3 brand mic \"\" \"\"")) << after;
        EXPECT_EQ(s.out.phase(), EnginePhase::Sent) << static_cast<int>(end);
        EXPECT_TRUE(s.track.followups().empty());
    }
}

// Prompts that cannot go out any more are never dropped without a word, and those the user did not
// take back (the turn failed, the agent stopped) go back to the composer instead of away.
TEST_F(CancelTest, QueuedPromptsThatWillNotGoOutAreToldAbout) {
    struct Case {
        const char* name;
        agent::AgentEvent end;
        const char* toast;
        bool back;  // into the composer
    };
    const std::vector<Case> cases = {
        {"a failed turn", agent::ev::TurnEnded{agent::TurnId{"t1"}, agent::stop::Error{"boom"}},
         "\"\u201ccheck the logs\u201d wasn't sent: the turn failed \u2014 it is back in the composer, to "
         "send again.\"",
         true},
        {"a stopped turn", agent::ev::TurnEnded{agent::TurnId{"t1"}, agent::stop::Cancelled{false}},
         "\"\u201ccheck the logs\u201d wasn't sent: the turn was stopped.\"", false},
        {"an exit", agent::ev::AgentExited{1, {}},
         "\"\u201ccheck the logs\u201d wasn't sent: Kiro stopped \u2014 it is back in the composer, to send "
         "again.\"",
         true},
    };
    for (const auto& c : cases) {
        engine = Engine{mrm::types::settings::Settings{}};
        connect();
        given(engine).working_turn("t1");
        tick(0);
        step(ui::UiCommand{ui::cmd::TypedPrompt{"check the logs"}}, 10);
        const std::string out = step(c.end, 20);
        EXPECT_NE(out.find("\"Not sent\" " + std::string(c.toast)), std::string::npos) << c.name << "\n"
                                                                                       << out;
        EXPECT_EQ(out.find("SendPrompt"), std::string::npos) << c.name;
        EXPECT_EQ(out.find("Ui ComposerDraft \"check the logs\"\n") != std::string::npos, c.back)
            << c.name << "\n"
            << out;
        EXPECT_TRUE(s.track.followups().empty()) << c.name;
        EXPECT_TRUE(eng::testing::has_line(out, "Ui Toast t1 brand mic \"\" \"\"")) << c.name << "\n" << out;
    }
}
