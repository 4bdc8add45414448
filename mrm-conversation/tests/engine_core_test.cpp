/*
 * Drives the conversation engine one step at a time and checks what it sends out and what state it
 * keeps. Calls such as speak, arm_timer or attach_connector leave their effects pending, and the
 * next handle call returns them as an ordered list of actions. Most tests compare that list as
 * dumped text, so the order of the lines is asserted along with their content. Time is a number
 * passed in by the test, so deadlines can be checked to the exact millisecond. The first step also
 * publishes the initial status, which is why many tests drain it before they act.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_steps.hpp"

namespace sq = mrm::conv::speech_queue;

namespace {

struct EngineTest : ::testing::Test {
    Engine engine{mrm::types::settings::Settings{}};
    // Must stay below engine: members are initialised in declaration order and this one calls
    // engine.state(). The tests read it after each step and expect current values, so it has to
    // refer to the live state.
    const eng::EngineState& st = engine.state();

    // One step as its transcript.
    std::string step(EngineInput in, std::uint64_t now) {
        // The transcript holds whatever was pending from earlier direct calls as well as what this
        // step itself produces, so each call starts the next comparison from an empty list.
        return eng::dump(engine.handle(std::move(in), now));
    }
    std::string tick(std::uint64_t now) { return step(eng::Tick{}, now); }
    // Drains the first step's status publication.
    void settle() { tick(0); }

    // A waiting line is still good at an age of exactly 6000 ms and goes stale one millisecond
    // later. A line queued at 200 therefore has its timer at 200 + 6000 + 1 = 6201.
    sq::SpeechOptions progress_limit() {
        sq::SpeechOptions o;
        o.max_age_ms = 6000;
        return o;
    }
};

}  // namespace

TEST_F(EngineTest, FirstStepPublishesTheStatusAndAQuietStepNothing) {
    EXPECT_EQ(tick(0), "Ui Phase home\nUi Mic off\nUi Mode handsfree\n");
    EXPECT_EQ(tick(5), "");
}

TEST_F(EngineTest, TimersAnnounceOnlyChanges) {
    settle();
    // Arming again with the same due time adds no action, while a different due time is announced
    // as a fresh ArmTimer with no cancel in between. Four calls thus give two lines.
    engine.arm_timer(eng::TimerKind{9}, 100);
    engine.arm_timer(eng::TimerKind{9}, 100);
    engine.arm_timer(eng::TimerKind{8}, std::nullopt);  // never armed: nothing
    engine.arm_timer(eng::TimerKind{9}, 200);           // the later due time wins
    EXPECT_EQ(tick(1), "ArmTimer 9 at 100\nArmTimer 9 at 200\n");
    EXPECT_EQ(st.out.timers().at(eng::TimerKind{9}), 200u);
    // Only the first of these cancels says anything, because by the second the timer is already
    // gone.
    engine.arm_timer(eng::TimerKind{9}, std::nullopt);
    engine.arm_timer(eng::TimerKind{9}, std::nullopt);
    EXPECT_EQ(tick(2), "CancelTimer 9\n");
}

TEST_F(EngineTest, ToastsAndSystemLinesShareOneCounter) {
    settle();
    engine.push_toast(ui::ToastTone::Brand, "clock", "Taking a moment", "Kiro hasn't answered yet.");
    engine.push_toast(ui::ToastTone::Amber, "info", "Heads up", "Second.");
    engine.push_sys_line(ui::SysIcon::Alert, "Kiro has been quiet for a minute", 42);
    auto actions = engine.handle(eng::Tick{}, 42);
    // An ASSERT rather than an EXPECT, since the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(actions.size(), 3u);
    // The typed action is unpacked because the dumped form of a toast leaves out its lifetime and
    // key. The number in the id comes from the counter shared with system lines, hence t1, t2 and
    // then s3.
    const auto& t1 = std::get<eng::upd::Toast>(std::get<eng::act::Ui>(actions[0]).update).toast;
    EXPECT_EQ(t1.id, "t1");
    EXPECT_EQ(t1.ttl_ms, 4000u);
    EXPECT_EQ(t1.key, std::nullopt);
    EXPECT_EQ(std::get<eng::upd::Toast>(std::get<eng::act::Ui>(actions[1]).update).toast.id, "t2");
    const auto& item = std::get<eng::upd::TranscriptAppend>(std::get<eng::act::Ui>(actions[2]).update).item;
    const auto& sys = std::get<ui::item::Sys>(item);
    EXPECT_EQ(sys.id, "s3");
    EXPECT_EQ(sys.at, 42u);
    EXPECT_EQ(sys.icon, ui::SysIcon::Alert);
}

TEST_F(EngineTest, ReplyPreemptsProgressAsATurnTranscript) {
    // The phase is set before settle so that its publication is drained there. The later
    // transcripts then show only the phase changes caused by speech.
    given(engine).phase(eng::EnginePhase::Working);
    settle();
    // The speaker is free, so this line starts at once and its age limit no longer matters. The
    // second line has to wait behind it, and the timer at 6201 belongs to that one.
    engine.speak(UttKind::Progress, "Reading the config.", progress_limit(), 100);
    engine.speak(UttKind::Progress, "Running the tests.", progress_limit(), 200);
    EXPECT_EQ(tick(200),
              "Speak u1 Progress \"Reading the config.\" last\n"
              "Ui WispCaption u1 \"Reading the config.\"\n"
              "ArmTimer 12 at 6201\n");
    EXPECT_EQ(st.out.speaker_state(), eng::SpeakerState::Progress);
    auto id = engine.speak(UttKind::Reply, "All tests pass.", {}, 300);
    ASSERT_TRUE(id);
    // Ids are used up by lines that never get spoken: the dropped progress line took 2, so the
    // reply is 3.
    EXPECT_EQ(id->value, 3u);
    // The waiting line is dropped before the playing one is cut, and both are gone before the
    // reply starts. With nothing left to expire, the speech timer is cancelled. Progress speech
    // left the published phase alone, but a reply moves it to speaking.
    EXPECT_EQ(tick(300),
              "Log debug speech 2 (Progress) dropped: Superseded\n"
              "CutSpeech u1\n"
              "Log debug speech 1 (Progress) dropped: Preempted\n"
              "Speak u3 Reply \"All tests pass.\" last\n"
              "Ui WispCaption u3 \"All tests pass.\"\n"
              "CancelTimer 12\n"
              "Ui Phase speaking\n");
    EXPECT_EQ(st.out.speaker_state(), eng::SpeakerState::Reply);
    // The reply is remembered so that a progress line does not repeat it.
    EXPECT_EQ(st.gate.recent_word_sets.size(), 1u);
}

TEST_F(EngineTest, StaleProgressLineExpiresOnTheSpeechTimer) {
    settle();
    // Has no age limit and keeps the speaker busy, so the next line stays in the queue long enough
    // to expire.
    engine.speak(UttKind::Progress, "Reading the config.", {}, 0);
    const std::uint64_t t = 1000;
    engine.speak(UttKind::Progress, "Running the tests.", progress_limit(), t);
    tick(t);
    EXPECT_EQ(st.out.timers().at(eng::TimerKind::SpeechQueue), t + 6001);
    EXPECT_EQ(tick(t + 6000), "") << "not due yet";
    EXPECT_EQ(tick(t + 6001), "Log debug speech 2 (Progress) dropped: Stale\n");
    // The timer left the table by firing, which is why the transcript above has no CancelTimer
    // line.
    EXPECT_FALSE(st.out.timers().contains(eng::TimerKind::SpeechQueue));
}

TEST_F(EngineTest, QueueEffectsBuildTheCaption) {
    settle();
    sq::QueueEffects effects;
    effects.push_back(sq::effect::Speak{"First part.", mrm::types::ids::UttId{7}, false, UttKind::Reply});
    // A blank part is still passed on to the voice but leaves the caption as it was. Parts with
    // the same id add up to one caption, each trimmed and joined by a single space, while the
    // Speak action keeps its text untouched.
    effects.push_back(sq::effect::Speak{"  ", mrm::types::ids::UttId{7}, false, UttKind::Reply});
    effects.push_back(sq::effect::Speak{" Second part. ", mrm::types::ids::UttId{7}, true, UttKind::Reply});
    effects.push_back(sq::effect::Earcon{5});
    engine.apply_queue_effects(std::move(effects), 0);
    EXPECT_EQ(tick(0),
              "Speak u7 Reply \"First part.\"\n"
              "Ui WispCaption u7 \"First part.\"\n"
              "Speak u7 Reply \"  \"\n"
              "Speak u7 Reply \" Second part. \" last\n"
              "Ui WispCaption u7 \"First part. Second part.\"\n"
              "Earcon 5\n");
}

TEST_F(EngineTest, NothingToSayQueuesNothing) {
    settle();
    EXPECT_FALSE(engine.speak(UttKind::Reply, " \n ", {}, 0));
    // While replaying, even a line with real text gets no id and never reaches the queue.
    given(engine).replaying(true);
    EXPECT_FALSE(engine.speak(UttKind::Reply, "Old line.", {}, 0));
    EXPECT_EQ(tick(0), "");
    EXPECT_EQ(st.queue.current(), nullptr);
}

TEST_F(EngineTest, AttachWhileIdleWithdrawsRequestsAndForgetsTheTurn) {
    settle();
    given(engine).phase(eng::EnginePhase::Idle);
    given(engine).followups().push_str("and the docs");
    given(engine).turn("t-1");
    mrm::types::permission::PermissionRequest req;
    req.request_id = "p1";
    req.title = "Run tests";
    req.command = "npm test";
    given(engine).desk().on_request(mrm::types::ids::PermKey{"p1"}, req, nullptr, 0);
    engine.arm_timer(eng::TimerKind::QuietAgent, 60000);
    tick(1);
    sq::SpeechOptions keyed;
    // The same key as the permission request, which ties the spoken question to it: withdrawing
    // the request also cuts and purges this line.
    keyed.key = "p1";
    engine.speak(UttKind::Urgent, "May I run the tests?", keyed, 2);
    // Drains the request, timer and speech actions so that the next transcript holds only what
    // attaching causes.
    tick(2);

    engine.attach_connector({"/work/project", std::nullopt}, 3);
    EXPECT_EQ(tick(3),
              "CutSpeech u1\n"
              "Log debug speech 1 (Urgent) dropped: Purged\n"
              "Ui Permission none\n"
              "CancelTimer 1\n"
              "Log debug dropping 1 queued prompts: a new connection was opened\n"
              "Ui Toast t1 amber clock \"Not sent\" "
              "\"\u201cand the docs\u201d wasn't sent: a new connection was opened.\"\n"
              "CancelTimer 6\n"
              "Ui Phase connecting\n"
              "Ui AgentConfig []\n");
    EXPECT_EQ(st.out.phase(), eng::EnginePhase::Connecting);
    EXPECT_TRUE(st.desk.empty());
    EXPECT_TRUE(st.track.followups().empty());
    EXPECT_FALSE(st.track.turn());
    EXPECT_EQ(st.link.folder(), "/work/project");
    EXPECT_TRUE(st.link.has_connected());
}

TEST_F(EngineTest, AttachWhileOfflineKeepsTheTurnStateButClearsTheConnection) {
    given(engine).phase(eng::EnginePhase::Offline);
    settle();
    given(engine).followups().push_str("queued");
    // Puts an old connection in place, so that the check below shows attaching clears it even
    // though the offline phase and the queued follow-up survive.
    given(engine).connection(ui::ConnInfo{});
    engine.attach_connector({"/p", "sess-1"}, 1);
    // The exit's banner (its restart offer) is the old agent's.
    EXPECT_EQ(tick(1), "Ui Banner none\nUi AgentConfig []\n");
    EXPECT_EQ(st.out.phase(), eng::EnginePhase::Offline);
    EXPECT_EQ(st.track.followups().size(), 1u);
    EXPECT_FALSE(st.link.connection());
    EXPECT_EQ(st.link.resume_session_id(), "sess-1");
}

TEST_F(EngineTest, InputModeSwitchReconfiguresTurnTaking) {
    settle();
    engine.set_input_mode(ui::InputMode::Ptt);
    EXPECT_EQ(tick(0), "Ui Mode ptt\n") << "no connection yet: nothing to reconfigure";

    given(engine).listening(eng::ListenState::PttIdle);
    engine.set_input_mode(ui::InputMode::Handsfree);
    // The timeout fits a straight line between the limits checked in the patience test, 0.6 with
    // 5000 and 0.9 with 7000: for 0.7 it is 5000 + 2000 × 0.1 / 0.3, rounded to 5667.
    EXPECT_EQ(tick(1),
              "SetListening on\n"
              "ConfigureTurn eager=0.5 eot=0.7 timeout=5667ms ptt=false keyterms=[]\n"
              "Ui Mic live\n"
              "Ui Mode handsfree\n");

    given(engine).listening(eng::ListenState::Hearing);
    engine.set_input_mode(ui::InputMode::Ptt);
    // No key will end the turn being heard: it ends now with what was said (the end shuts the gate).
    EXPECT_EQ(tick(2),
              "ConfigureTurn eager=none eot=1 timeout=30000ms ptt=true keyterms=[]\n"
              "FinishPttTurn no key\n"
              "Ui Mic hearing\n"
              "Ui Mode ptt\n");
    EXPECT_EQ(st.listen.state(), eng::ListenState::Hearing) << "left alone until the turn ends";
}

TEST_F(EngineTest, PatienceIsClampedForTheEndOfTurnTimeout) {
    struct Case {
        float patience;
        float eot;
        std::uint32_t timeout;
    };
    // Patience is held between 0.6 and 0.9 before the timeout is derived, so 0.2 behaves like 0.6,
    // and 1.5 gives the same result as 0.9.
    for (const Case& c : {Case{0.2f, 0.6f, 5000}, Case{0.9f, 0.9f, 7000}, Case{1.5f, 0.9f, 7000}}) {
        mrm::types::settings::Settings s;
        s.turn.patience = c.patience;
        // Each case needs its own engine because the fixture's is built with default settings.
        Engine e{s};
        given(e).listening(eng::ListenState::Listening);
        e.set_input_mode(ui::InputMode::Handsfree);
        auto actions = e.handle(eng::Tick{}, 0);
        // Relies on exactly one action coming before ConfigureTurn; std::get throws if another
        // type sits at this index.
        const auto& ct = std::get<eng::act::ConfigureTurn>(actions[1]);
        EXPECT_FLOAT_EQ(ct.eot_threshold, c.eot) << c.patience;
        EXPECT_EQ(ct.eot_timeout_ms, c.timeout) << c.patience;
    }
}

TEST_F(EngineTest, BargeInDeadlineAtNowIsCancelledNotArmed) {
    settle();
    using K = eng::TimerKind;
    const std::pair<K, std::uint64_t> first[] = {{K{3}, 500}, {K{5}, 900}};
    engine.arm_barge_in_deadlines(first, 100);
    // Seen at 200, the deadlines for kinds 3 and 5 are not in the future, so their armed timers
    // are cancelled. Kind 4 at 250 still lies ahead and is armed.
    const std::pair<K, std::uint64_t> later[] = {{K{3}, 200}, {K{4}, 250}, {K{5}, 200}};
    engine.arm_barge_in_deadlines(later, 200);
    EXPECT_EQ(tick(200) /* the after-step work finds no detector deadlines */,
              "ArmTimer 3 at 500\nArmTimer 5 at 900\nCancelTimer 3\nArmTimer 4 at 250\nCancelTimer "
              "5\nCancelTimer 4\n");
}

TEST(EngineRecords, WispCaptionBecomesTheWindowEventWithTextId) {
    eng::UiUpdate u{eng::upd::WispCaption{"Hello.", std::nullopt, mrm::types::ids::UttId{7}}};
    auto ev = u.into_ui_event(0);
    const auto& w = std::get<ui::ev::WispCaption>(ev);
    EXPECT_EQ(w.utterance_id, "u7");
    EXPECT_EQ(w.text, "Hello.");
    EXPECT_EQ(ev.seq(), 0u);
    eng::UiUpdate plan{eng::upd::WorkPlan{"w4", {}}};
    EXPECT_EQ(std::get<ui::ev::WorkPlan>(plan.into_ui_event(9)).work_id, "w4");
}

TEST(EngineRecords, VoiceCommandsAreTheActionsFromSpeakToSetMicActive) {
    // The indexes pin the order of the voice command alternatives, from Speak at 0 to SetMicActive
    // at 8. Actions outside that range yield no command.
    EXPECT_EQ(eng::voice_cmd(eng::act::Speak{"x", {}, true, UttKind::Reply})->index(), 0u);
    EXPECT_EQ(eng::voice_cmd(eng::act::SetMicActive{true})->index(), 8u);
    EXPECT_FALSE(eng::voice_cmd(eng::act::Log{"x", 0}));
    EXPECT_FALSE(eng::voice_cmd(eng::act::SendFollowUp{"x"}));
}

TEST_F(EngineTest, AgentConfigIsPublishedWhenItsRevisionMoves) {
    settle();
    mrm::types::agent::ConfigOption model;
    model.id = "model";
    model.name = "Model";
    model.current = "openrouter/fast";
    model.values = {{"openrouter/fast", "Fast"}, {"slow", "Slow"}};
    given(engine).config_options({model});
    mrm::types::agent::meta::Mode modes;
    modes.current = "code";
    modes.available = {{"code", "Code"}, {"ask", "Ask"}};
    given(engine).mode_info(modes);
    // The options and modes were written straight into the state; this call marks them as changed
    // so that the next step publishes them, once.
    given(engine).config_changed();
    auto actions = engine.handle(eng::Tick{}, 1);
    ASSERT_EQ(actions.size(), 1u);
    const auto& opts = std::get<eng::upd::AgentConfig>(std::get<eng::act::Ui>(actions[0]).update).options;
    ASSERT_EQ(opts.size(), 2u);
    EXPECT_EQ(opts[0].kind, ui::AgentConfigKind::Model);
    EXPECT_EQ(opts[0].current, "openrouter/fast");
    // The group is the part of the value before the slash, so "openrouter/fast" falls under
    // "openrouter". The modes follow the model as a second option of their own kind.
    EXPECT_EQ(opts[0].values[0].group, "openrouter");
    EXPECT_EQ(opts[1].kind, ui::AgentConfigKind::Mode);
    EXPECT_EQ(opts[1].current, "code");
    EXPECT_EQ(tick(2), "") << "published once per revision";
}

TEST_F(EngineTest, TickRunsEveryDueKindWithoutCancellingIt) {
    settle();
    // Both deadlines and both timers are set to 100 to expose the different boundaries: at 100 the
    // question is already cleared, while the command confirmation stays until a later time.
    given(engine).pending_question(eng::PendingQuestion{eng::PendingQuestion::Kind::Cancel, 100});
    given(engine).command_confirm_deadline(100);
    engine.arm_timer(eng::TimerKind::PendingQuestion, 100);
    engine.arm_timer(eng::TimerKind::CommandConfirm, 100);
    engine.arm_timer(eng::TimerKind{13}, 50);  // a kind nothing owns is dropped when due
    tick(0);
    EXPECT_EQ(tick(99), "");
    EXPECT_EQ(tick(100), "");
    EXPECT_FALSE(st.track.pending_question()) << "due at its deadline";
    EXPECT_TRUE(st.track.command_confirm_deadline()) << "kept until its deadline has passed";
    // Due timers are removed without a CancelTimer action, even the one whose deadline was kept.
    EXPECT_TRUE(st.out.timers().empty());
}
