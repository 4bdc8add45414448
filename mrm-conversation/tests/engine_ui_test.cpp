/*
 * Sends UI commands to an engine and checks the dump of what it puts out in answer, together with
 * the state it leaves. Many checks compare the whole dump, so the order of the outputs and the
 * absence of any others are part of what is tested. That works because the setup ticks first,
 * which collects the outputs of the forced state before the command runs. Settings arrive as a
 * complete new copy, and the engine has to work out from the difference what to reconfigure.
 */
#include <memory>
#include <string>

#include "engine_steps.hpp"

#include "mrm/conv/speakable/speakable.hpp"

using mrm::types::settings::Settings;

namespace {

struct UiTest : EngineSteps {
    std::string command(ui::UiCommand c, std::uint64_t now = 1) { return step(std::move(c), now); }
    // Hands over a whole settings object, not a patch. A field the caller leaves out goes back to
    // its default, so tests that mean to change one thing start from a copy of the previous
    // settings.
    std::string settings(Settings s, std::uint64_t now = 1) {
        return command(ui::cmd::SettingsChanged{std::make_shared<const Settings>(std::move(s))}, now);
    }
    void listening() {
        given(engine).phase(EnginePhase::Idle);
        given(engine).listening(ListenState::Listening);
        // Collects the outputs caused by the forced state at time 0. Commands run at 1 by default,
        // and their exact comparisons rely on nothing being left over from here.
        tick(0);
    }
};

}  // namespace

TEST_F(UiTest, BlankTypedPromptDoesNothing) {
    listening();
    EXPECT_EQ(command(ui::cmd::TypedPrompt{"  \t "}), "");
}

TEST_F(UiTest, ComposerFocusTakesAndGivesBackTheMicrophone) {
    struct Case {
        ListenState from;
        ui::InputMode mode;
        bool focused;
        ListenState to;
        std::string out;
    };
    // Focus takes the microphone just from the states that wait for speech. A held key and a muted
    // microphone stay as they are, and losing focus gives back only what focus took: from
    // Listening without focus, nothing changes.
    const Case cases[] = {
        {ListenState::Listening, ui::InputMode::Handsfree, true, ListenState::Typing, "SetListening off\n"},
        {ListenState::PttIdle, ui::InputMode::Ptt, true, ListenState::Typing, "SetListening off\n"},
        {ListenState::PttHeld, ui::InputMode::Ptt, true, ListenState::PttHeld, ""},
        {ListenState::Muted, ui::InputMode::Handsfree, true, ListenState::Muted, ""},
        {ListenState::Listening, ui::InputMode::Handsfree, false, ListenState::Listening, ""},
        {ListenState::Typing, ui::InputMode::Handsfree, false, ListenState::Listening, "SetListening on\n"},
        // Push-to-talk keeps the gate shut until the key goes down.
        {ListenState::Typing, ui::InputMode::Ptt, false, ListenState::PttIdle, "Ui Mic ptt-idle\n"},
    };
    for (const auto& c : cases) {
        // A new engine for each row, so no microphone state is carried over from the one before.
        Engine e{Settings{}};
        given(e).phase(EnginePhase::Idle);
        given(e).listening(c.from);
        given(e).input_mode(c.mode);
        e.handle(eng::Tick{}, 0);
        const auto out = eng::dump(e.handle(ui::UiCommand{ui::cmd::ComposerFocus{c.focused}}, 1));
        EXPECT_EQ(e.state().listen.state(), c.to) << static_cast<int>(c.from) << " focused=" << c.focused;
        // Compares the beginning alone, as other UI lines may follow. An empty string matches any
        // dump, so for those rows the listen state above is the real check.
        EXPECT_TRUE(out.starts_with(c.out)) << out;
    }
}

TEST_F(UiTest, FocusWhileHeardEndsTheUsersSpeechAndDropsWaitingProgress) {
    listening();
    given(engine).listening(ListenState::Hearing);
    given(engine).user_speech(0);
    // The hold keeps the progress line waiting in the queue, so it is still unspoken when the
    // focus arrives.
    given(engine).queue().set_hold(true);
    eng::SpeechOptions o;
    // The line may wait 6000 ms and the focus comes at 5, so age cannot be the reason it goes
    // unspoken.
    o.max_age_ms = 6000;
    engine.speak(UttKind::Progress, "Reading the config.", o, 0);
    tick(0);
    const auto out = command(ui::cmd::ComposerFocus{true}, 5);
    EXPECT_EQ(s.listen.state(), ListenState::Typing);
    EXPECT_FALSE(s.listen.user_speech());
    EXPECT_NE(out.find("SetListening off"), std::string::npos) << out;
    EXPECT_EQ(out.find("Speak "), std::string::npos) << "progress is not spoken over the composer: " << out;
}

TEST_F(UiTest, ModeSwitchOnlyWhenItChanges) {
    listening();
    EXPECT_EQ(command(ui::cmd::SetMode{ui::InputMode::Handsfree}), "");
    // The microphone is shut before the recognizer is reconfigured, and the UI is told last. With
    // push-to-talk the key ends the turn, so the recognizer gets no eager threshold and a long
    // timeout.
    EXPECT_EQ(command(ui::cmd::SetMode{ui::InputMode::Ptt}),
              "SetListening off\n"
              "ConfigureTurn eager=none eot=1 timeout=30000ms ptt=true keyterms=[]\n"
              "Ui Phase idle\n"
              "Ui Mic ptt-idle\n"
              "Ui Mode ptt\n");
    EXPECT_EQ(s.settings.input.mode, ui::InputMode::Ptt) << "the settings copy follows";
}

TEST_F(UiTest, StopSpeakingSilencesTheQueue) {
    listening();
    engine.speak(UttKind::Reply, "All tests pass.", {}, 0);
    // The tick starts the reply, so the command meets speech already under way and has to cut it,
    // not just drop it from the queue.
    tick(0);
    EXPECT_EQ(command(ui::cmd::StopSpeaking{}),
              "CutSpeech u1\nLog debug speech 1 (Reply) dropped: Silenced\nUi Phase listening\n");
}

TEST_F(UiTest, SettingsChangeCarriesTheAudioClassRiskyClicksAndLexicon) {
    Settings on;
    on.mic.headphones = true;
    Engine e{on};
    e.handle(eng::Tick{}, 0);
    // Headphones give class 3, and taking them off below gives 1.
    EXPECT_EQ(e.state().listen.echo_class(), 3);
    Settings off = on;
    off.mic.headphones = false;
    off.permissions.risky_needs_click = false;
    off.speak.lexicon = {{"kubectl", "cube control", std::nullopt}};
    e.handle(ui::UiCommand{ui::cmd::SettingsChanged{std::make_shared<const Settings>(off)}}, 1);
    EXPECT_EQ(e.state().listen.echo_class(), 1) << "headphones taken off";
    EXPECT_FALSE(e.state().desk.risky_needs_click());
    // Uses the lexicon held in the state, which shows that the new entry has reached the place
    // where speech text is prepared.
    EXPECT_EQ(mrm::conv::speakable::to_speakable("Run kubectl now.", e.state().lexicon),
              "Run cube control now.");
    EXPECT_EQ(e.state().settings, off);

    // Without headphones before or after, the class the voice side reported stays.
    given(e).echo_class(2);
    Settings louder = off;
    louder.narration.verbosity = mrm::types::settings::Verbosity::Chatty;
    e.handle(ui::UiCommand{ui::cmd::SettingsChanged{std::make_shared<const Settings>(louder)}}, 2);
    EXPECT_EQ(e.state().listen.echo_class(), 2);
    EXPECT_EQ(e.state().settings.narration.verbosity, mrm::types::settings::Verbosity::Chatty);
}

// Every save of the settings reaches the engine: one that leaves barge-in and the microphone's
// class as they were does not forget the speech that started over the persona's voice.
TEST_F(UiTest, AnUnrelatedSettingsChangeKeepsABargeInUnderWay) {
    listening();
    given(engine).barge_candidate();
    // Copied from the engine's own settings so that verbosity is the one difference. Any other
    // change could be a fair reason to reset the barge-in.
    Settings louder = s.settings;
    louder.narration.verbosity = mrm::types::settings::Verbosity::Chatty;
    settings(louder, 10);
    EXPECT_TRUE(s.barge.candidate);
    EXPECT_TRUE(s.barge.speech_started);
    Settings no_barge = louder;
    no_barge.barge_in.enabled = false;
    settings(no_barge, 20);
    EXPECT_FALSE(s.barge.candidate) << "barge-in switched off";
    EXPECT_FALSE(s.barge.speech_started);
}

TEST_F(UiTest, SettingsChangeReconfiguresTurnTaking) {
    listening();
    Settings patient;
    patient.turn.patience = 0.9f;
    // Patience 0.9 becomes the eot value and stretches the timeout to 7000 ms. The default
    // settings give 0.7 and 5667 ms, as the test of the detection setting shows.
    EXPECT_EQ(settings(patient), "ConfigureTurn eager=0.5 eot=0.9 timeout=7000ms ptt=false keyterms=[]\n");
    EXPECT_EQ(settings(patient), "") << "unchanged patience";
    Settings ptt = patient;
    ptt.input.mode = ui::InputMode::Ptt;
    ptt.turn.patience = 0.6f;
    // Mode and patience change in one save. The recognizer is configured once, with the
    // push-to-talk values, and the 0.6 does not appear.
    EXPECT_EQ(settings(ptt),
              "SetListening off\n"
              "ConfigureTurn eager=none eot=1 timeout=30000ms ptt=true keyterms=[]\n"
              "Ui Phase idle\n"
              "Ui Mic ptt-idle\n"
              "Ui Mode ptt\n")
        << "a mode change wins over the patience";
    Settings calmer = ptt;
    calmer.turn.patience = 0.8f;
    EXPECT_EQ(settings(calmer), "") << "patience matters only hands-free";
}

// Manual detection is a turn the user ends, hands-free too: saved while listening, the recognizer is
// told at once, and back to smart the model's end of turn returns.
TEST_F(UiTest, TheDetectionSettingReconfiguresTurnTaking) {
    listening();
    Settings manual;
    manual.turn.detection = mrm::types::settings::TurnDetection::Manual;
    // The recognizer gets the same line as for push-to-talk, yet no "SetListening off" and no mode
    // line come with it: the microphone stays open and the mode stays hands-free.
    EXPECT_EQ(settings(manual), "ConfigureTurn eager=none eot=1 timeout=30000ms ptt=true keyterms=[]\n");
    Settings smart = manual;
    smart.turn.detection = mrm::types::settings::TurnDetection::Smart;
    EXPECT_EQ(settings(smart), "ConfigureTurn eager=0.5 eot=0.7 timeout=5667ms ptt=false keyterms=[]\n");
}

namespace {

agent::ConfigOption option(std::string id, std::optional<std::string> category, std::string current,
                           std::vector<std::string> values) {
    agent::ConfigOption o;
    o.id = std::move(id);
    // Copied from the field, since the parameter has already been moved from.
    o.name = o.id;
    o.category = std::move(category);
    o.current = std::move(current);
    for (auto& v : values) o.values.push_back({v, v});
    return o;
}

}  // namespace

TEST_F(UiTest, AgentConfigChangesAreCheckedAgainstWhatTheAgentOffers) {
    given(engine).phase(EnginePhase::Idle);
    given(engine).config_options({option("model", "model", "fast", {"fast", "slow"}),
                                  option("effort", "thought_level", "low", {"low", "high"})});
    agent::meta::Mode modes;
    modes.current = "code";
    modes.available = {{"code", "Code"}, {"ask", "Ask"}};
    given(engine).mode_info(modes);
    tick(0);
    auto set = [&](std::string id, std::string value) { return command(ui::cmd::SetAgentConfig{id, value}); };

    // Before the session is there the choice is refused aloud, and the picker gets its list again.
    const auto early = set("model", "slow");
    EXPECT_TRUE(
        early.starts_with("Log warn config change ignored: not connected (model=slow)\n"
                          "Ui Toast t1 amber alert \"Not changed\" \"Kiro is still starting.\"\n"
                          "Ui AgentConfig ["))
        << early;
    given(engine).agent_session(
        eng::AgentSession{"s1", agent::AgentInfo{"kiro", std::nullopt, "2"}, {}, "Kiro"});

    EXPECT_EQ(set("model", "slow"), "SetConfig {\"Model\":\"slow\"}\n");
    // The request for "slow" just above has been sent but not reported back by the agent, so
    // "fast" is still the current value and asking for it sends nothing.
    EXPECT_EQ(set("model", "fast"), "Log debug config model already fast\n");
    EXPECT_EQ(set("effort", "high"),
              "SetConfig {\"Option\":{\"config_id\":\"effort\",\"value\":\"high\"}}\n");
    // No option has the id "mode". It is resolved from the separate mode report, and so goes out
    // as a Mode and not as an Option.
    EXPECT_EQ(set("mode", "ask"), "SetConfig {\"Mode\":\"ask\"}\n") << "the mode from the mode report";

    const auto unknown = set("temperature", "hot");
    EXPECT_TRUE(
        unknown.starts_with("Log warn config change ignored: unknown option temperature\nUi AgentConfig ["))
        << unknown;
    const auto refused = set("model", "huge");
    EXPECT_TRUE(refused.starts_with(
        "Log warn config change ignored: huge is not offered for model\nUi AgentConfig ["))
        << refused;

    // The session is still set, but an offline phase is enough to refuse the change, with its own
    // wording. The toast is t2 because the two refusals in between raised none.
    given(engine).phase(EnginePhase::Offline);
    tick(2);
    const auto offline = set("model", "slow");
    EXPECT_TRUE(
        offline.starts_with("Log warn config change ignored: not connected (model=slow)\n"
                            "Ui Toast t2 amber alert \"Not changed\" \"Kiro isn't running.\"\n"))
        << offline;
}

TEST_F(UiTest, AModeThatIsAnOptionOfItsOwnIsSetAsOne) {
    given(engine).phase(EnginePhase::Working);
    given(engine).agent_session(
        eng::AgentSession{"s1", agent::AgentInfo{"opencode", std::nullopt, "1"}, {}, "OpenCode"});
    // The category is "mode", but the option goes by an id of its own and there is no mode report.
    // It must be sent under that id, or the agent could not match it to what it offered.
    given(engine).config_options({option("agent_mode", "mode", "build", {"build", "plan"})});
    tick(0);
    EXPECT_EQ(command(ui::cmd::SetAgentConfig{"agent_mode", "plan"}),
              "SetConfig {\"Option\":{\"config_id\":\"agent_mode\",\"value\":\"plan\"}}\n");
}

TEST_F(UiTest, SettingsChangeRetunesTheBargeInDetector) {
    listening();
    // legacy: a sound opened a candidate and paused the persona
    given(engine).barge_min_words(0).barge_candidate();
    Settings next;
    next.barge_in.enabled = false;
    next.barge_in.min_words = 3;
    next.mic.headphones = true;
    // Switching barge-in off closes the open candidate. The persona was paused for it, so the
    // speech has to be resumed first, or it would stay silent with nothing left to wake it.
    const auto out = settings(next);
    EXPECT_TRUE(out.starts_with("ResumeSpeech\n")) << "the paused persona goes on: " << out;
    EXPECT_FALSE(s.barge.candidate);
    EXPECT_FALSE(s.barge.enabled);
    EXPECT_EQ(s.barge.min_words, 3u);
    EXPECT_FALSE(s.barge.speech_started);
    // The headphones class has to reach both the detector and the listening state, so each copy is
    // checked.
    EXPECT_EQ(s.barge.audio_class, 3);
    EXPECT_EQ(s.listen.echo_class(), 3);

    next.barge_in.enabled = true;
    EXPECT_EQ(settings(next), "") << "nothing open, nothing to resume";
    EXPECT_TRUE(s.barge.enabled);
}
