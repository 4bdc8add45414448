/*
 * Drives a whole engine through permission requests and checks the text dump of the actions each
 * step returns, along with the phase and the desk of open requests. An asked request gets a
 * transcript line, a card and a spoken question or a cue, and the phase becomes AwaitingAnswer. An
 * answer patches the line, goes to the agent and clears the card, and the phase returns to Working
 * once no request is left. Spoken answers take another way in: the desk reads the words,
 * apply_desk_effects carries out the result, and the next Tick returns the actions. Times are
 * plain numbers passed in, and utterances count from u1 in each engine.
 */
#include <string>
#include <vector>

#include "engine_steps.hpp"

using mrm::types::ids::PermKey;
using K = perm::PermOptionKind;

namespace {

// The default command is the one spoken of as "run the tests"; a test that needs a risky request
// passes its own.
perm::PermissionRequest request(std::string key, std::string command = "npm test") {
    perm::PermissionRequest r;
    r.request_id = key;
    r.title = "Run";
    r.command = std::move(command);
    r.cwd = "/repo";
    // The ids differ from the names of the kinds, so a test can tell an answer by id from an
    // answer by kind. RejectAlways is deliberately not among the options offered here.
    r.options = {
        {"ok", "Allow", K::AllowOnce}, {"ever", "Always", K::AllowAlways}, {"nah", "Reject", K::RejectOnce}};
    return r;
}

// Lines of a step's transcript that start with one of the prefixes; the
// card's and the items' JSON bodies are long, so scenarios pick what they show.
std::string only(const std::string& dump, std::vector<std::string_view> prefixes) {
    std::string out;
    std::size_t at = 0;
    while (at < dump.size()) {
        // Each line of the dump, the last one included, has to end in a newline: its position
        // closes this line and gives the start of the next.
        const auto end = dump.find('\n', at);
        const std::string_view line(dump.data() + at, end - at);
        for (auto p : prefixes)
            if (line.starts_with(p)) {
                out.append(line);
                out += '\n';
                // A line that fits two prefixes is copied once. Lines keep the order of the dump,
                // not that of the prefixes, so comparing the result also checks the order of the
                // actions.
                break;
            }
        at = end + 1;
    }
    return out;
}

// ask and click each feed one input to the fixture's engine at time now and return the text of
// that step alone, so a test can look at each step by itself.
struct PermissionTest : EngineSteps {
    std::string ask(std::string key, std::uint64_t now) {
        return step(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{key}, request(key)}}, now);
    }
    std::string click(std::string key, perm::PermChoice choice, ui::AnswerVia via, std::uint64_t now) {
        return step(ui::UiCommand{ui::cmd::AnswerPermission{PermKey{std::move(key)}, std::move(choice), via}},
                    now);
    }
    // A turn under way, its status already published.
    void working() {
        given(engine).phase(eng::EnginePhase::Working);
        given(engine).turn(turn("t1"));
        // given changes the state without handling an input, so the new phase is still
        // unpublished. This tick lets it out and drops the text, which keeps it from showing up in
        // the first step a test looks at.
        tick(0);
    }
};

}  // namespace

TEST_F(PermissionTest, AskShowsTheItemTheCardAndSpeaksTheKeyedQuestion) {
    working();
    const std::string out = ask("p1", 100);
    // Both deadlines count from the ask at 100: timer 1 is due 60000 later, at 60100, and timer 6
    // is due 20000 later, at 20100.
    EXPECT_EQ(only(out, {"Ui TranscriptAppend", "Speak", "Ui Phase", "ArmTimer"}),
              "ArmTimer 1 at 60100\n"  // every agent event pushes the quiet-agent question back
              "Ui TranscriptAppend {\"t\":\"perm\",\"id\":\"perm:p1\",\"requestId\":\"p1\",\"command\":\"npm "
              "test\","
              "\"state\":\"waiting\",\"via\":null,\"heard\":null,\"at\":100}\n"
              "Speak u1 Urgent \"Kiro wants to run the tests. Is that okay? You can say yes, no, or "
              "always.\" last\n"
              "ArmTimer 6 at 20100\n"
              "Ui Phase asking\n");
    EXPECT_NE(out.find("Ui Permission {\"requestId\":\"p1\""), std::string::npos) << out;
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::AwaitingAnswer);
    EXPECT_EQ(s.out.caption_texts().at(mrm::types::ids::UttId{1}).key, "p1")
        << "the question's caption knows its request";
    // Stops the test here when nothing is being spoken, since the next line reads through the
    // pointer.
    ASSERT_NE(s.queue.current(), nullptr);
    EXPECT_TRUE(s.queue.current()->important);
}

TEST_F(PermissionTest, WithoutSpokenPermissionsTheCueAsksAndStartsTheReminderClock) {
    // This s hides the fixture's s, so the state is read through quiet.state() below. The test
    // builds its own engine because the settings are handed over when an engine is made.
    mrm::types::settings::Settings s;
    s.speak.permissions = false;
    Engine quiet{s};
    given(quiet).phase(eng::EnginePhase::Working);
    quiet.handle(eng::Tick{}, 0);
    auto out = eng::dump(
        quiet.handle(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{"p1"}, request("p1")}}, 500));
    // Speak is among the prefixes though none is expected, so a spoken question would fail the
    // comparison. Asked at 500, timer 6 falls at 30500, where a spoken question put it 20000 after
    // the ask.
    EXPECT_EQ(only(out, {"Speak", "Earcon", "ArmTimer"}),
              "ArmTimer 1 at 60500\nEarcon 5\nArmTimer 6 at 30500\n")
        << "asked at the cue: the reminder is due 30000 ms later";
    ASSERT_NE(quiet.state().desk.front(), nullptr);
    // No speech event was handled, so it is the cue that marks the request as asked, at the time
    // of the step.
    EXPECT_TRUE(quiet.state().desk.front()->asked);
    EXPECT_EQ(quiet.state().desk.front()->asked_at, 500u);
}

TEST_F(PermissionTest, AnswersReachTheAgentAndAreRecordedAsGiven) {
    struct Case {
        perm::PermChoice choice;
        ui::AnswerVia via;
        std::string patch;
    };
    // The recorded state follows the kind behind the choice: the id "ever" leads to AllowAlways
    // and shows as always. RejectAlways is given though the request offers no such option, and is
    // still recorded as denied.
    const Case cases[] = {
        {perm::PermChoice::by_kind(K::AllowAlways), ui::AnswerVia::Click,
         R"({"t":"perm","state":"always","via":"click","heard":null})"},
        {perm::PermChoice::by_kind(K::AllowOnce), ui::AnswerVia::Keyboard,
         R"({"t":"perm","state":"approved","via":"keyboard","heard":null})"},
        // A reject button answers by its option id: shown as denied, not approved.
        {perm::PermChoice::by_id("nah"), ui::AnswerVia::Widget,
         R"({"t":"perm","state":"denied","via":"widget","heard":null})"},
        {perm::PermChoice::by_id("ever"), ui::AnswerVia::Click,
         R"({"t":"perm","state":"always","via":"click","heard":null})"},
        {perm::PermChoice::by_kind(K::RejectAlways), ui::AnswerVia::Keyboard,
         R"({"t":"perm","state":"denied","via":"keyboard","heard":null})"},
    };
    for (const auto& c : cases) {
        // A new engine for each case keeps the line's id at perm:p1. Asking again under the same
        // key in one engine would give the line another id.
        Engine e{mrm::types::settings::Settings{}};
        given(e).phase(eng::EnginePhase::Working);
        given(e).turn(turn("t1"));
        e.handle(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{"p1"}, request("p1")}}, 0);
        const auto out =
            eng::dump(e.handle(ui::UiCommand{ui::cmd::AnswerPermission{PermKey{"p1"}, c.choice, c.via}}, 10));
        // The expected action is written by the engine's own describe, so this checks that the
        // choice reaches the agent as it was given, by kind or by id, and not how its JSON is
        // spelled.
        const auto choice_json =
            eng::describe(eng::EngineAction{eng::act::AnswerPermission{PermKey{"p1"}, c.choice}});
        EXPECT_EQ(only(out, {"Ui TranscriptPatch", "AnswerPermission", "Ui Permission", "Ui Phase"}),
                  "Ui TranscriptPatch perm:p1 " + c.patch + "\n" + choice_json +
                      "\nUi Permission none\nUi Phase working\n")
            << out;
        // No Finished event came for u1, so the question still counts as being spoken when the
        // answer arrives.
        EXPECT_NE(out.find("CutSpeech u1"), std::string::npos) << "the spoken question is withdrawn";
        EXPECT_TRUE(e.state().desk.empty());
    }
}

// The windows keep the question as the caption after it is said; once the request is no longer
// asked (stopped, answered, resolved elsewhere), whether it was said to its end or cut, the caption
// goes. Silenced by Esc, the question still stands and so does its caption.
TEST_F(PermissionTest, AQuestionNoLongerAskedLeavesTheCaption) {
    struct Case {
        const char* what;
        eng::EngineInput input;
        bool taken_back;
    };
    const Case cases[] = {
        {"stop", ui::UiCommand{ui::cmd::CancelTurn{}}, true},
        {"key",
         ui::UiCommand{ui::cmd::AnswerPermission{PermKey{"p1"}, perm::PermChoice::by_kind(K::AllowOnce),
                                                 ui::AnswerVia::Keyboard}},
         true},
        {"elsewhere",
         agent::AgentEvent{agent::ev::PermissionResolved{PermKey{"p1"}, agent::PermResolution::OtherClient}},
         true},
        {"esc", ui::UiCommand{ui::cmd::StopSpeaking{}}, false},
    };
    // Each of the four inputs runs in a new engine twice: once while u1 is being spoken and once
    // after its Finished event at 400.
    for (const bool said : {false, true})
        for (const auto& c : cases) {
            Engine e{mrm::types::settings::Settings{}};
            given(e).phase(eng::EnginePhase::Working);
            given(e).turn(turn("t1"));
            e.handle(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{"p1"}, request("p1")}}, 0);
            if (said) e.handle(eng::TtsEvent{eng::tts::Finished{mrm::types::ids::UttId{1}}}, 400);
            const auto out = eng::dump(e.handle(c.input, 500));
            // A caption with empty text is how a line is taken back. The esc row expects none,
            // because silencing the voice does not settle the request.
            EXPECT_EQ(out.find("Ui WispCaption u1 \"\"") != std::string::npos, c.taken_back)
                << c.what << (said ? " after the question" : " during the question") << "\n"
                << out;
        }
}

// What is said of a risky request while it is open (the confirmation it asks for by voice, or that it
// needs a click) is a reply, spoken to its end; once the request is settled its caption goes, at
// once or when it has been said. The reply to the answer that settles it stays.
TEST_F(PermissionTest, ARepliedLineAboutAnOpenRequestLeavesTheCaptionWithIt) {
    struct Case {
        const char* what;
        eng::EngineInput input;
    };
    const Case cases[] = {
        {"click", ui::UiCommand{ui::cmd::AnswerPermission{
                      PermKey{"p1"}, perm::PermChoice::by_kind(K::AllowOnce), ui::AnswerVia::Click}}},
        {"elsewhere",
         agent::AgentEvent{agent::ev::PermissionResolved{PermKey{"p1"}, agent::PermResolution::OtherClient}}},
        {"stop", ui::UiCommand{ui::cmd::CancelTurn{}}},
    };
    const auto finished = [](std::uint32_t id) {
        return eng::TtsEvent{eng::tts::Finished{mrm::types::ids::UttId{id}}};
    };
    // Twelve runs: two settings, the line said or still being said, and three ways to settle the
    // request.
    for (const bool needs_click : {false, true})
        for (const bool said : {false, true})
            for (const auto& c : cases) {
                mrm::types::settings::Settings settings;
                settings.permissions.risky_needs_click = needs_click;
                Engine e{settings};
                given(e).phase(eng::EnginePhase::Working);
                given(e).turn(turn("t1"));
                e.handle(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{"p1"},
                                                                      request("p1", "git push --force")}},
                         0);
                e.handle(finished(1), 100);
                // A "yes" does not approve a force push. Depending on risky_needs_click, the desk
                // answers with a request to confirm or with the need for a click, and that line
                // becomes u2.
                e.apply_desk_effects(given(e).desk().answer_voice("yes", 0.95f, 200), 200);
                auto out = eng::dump(e.handle(eng::Tick{}, 200));
                const std::string line =
                    needs_click ? "That one needs a click" : "Just to be sure: it force-pushes";
                // The text is matched from its start without a closing quote, so the rest of the
                // line can be reworded without touching this test. It has to be there, or the
                // checks below would be about another utterance.
                ASSERT_NE(out.find("Ui WispCaption u2 \"" + line), std::string::npos) << out;
                if (said) e.handle(finished(2), 300);
                out = eng::dump(e.handle(c.input, 400));
                // A line still asking for what was settled stops: it no longer tells the truth.
                EXPECT_EQ(out.find("CutSpeech u2") != std::string::npos, !said) << c.what << "\n" << out;
                // When u2 was cut, its caption may go in the step that settled the request or once
                // u2 is reported finished, so both outputs are searched.
                if (!said) out += eng::dump(e.handle(finished(2), 500));
                EXPECT_NE(out.find("Ui WispCaption u2 \"\""), std::string::npos)
                    << c.what << (needs_click ? ", needs a click" : ", confirming")
                    << (said ? ", said" : ", being said") << "\n"
                    << out;
            }

    mrm::types::settings::Settings settings;
    settings.permissions.risky_needs_click = false;
    Engine e{settings};
    given(e).phase(eng::EnginePhase::Working);
    given(e).turn(turn("t1"));
    e.handle(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{"p1"}, request("p1", "git push --force")}},
             0);
    e.apply_desk_effects(given(e).desk().answer_voice("yes", 0.95f, 200), 200);
    e.handle(finished(2), 300);
    // This word settles the request: "yes" at 200 only led to the confirming line u2, and
    // "confirm" at 400 gets the reply u3.
    e.apply_desk_effects(given(e).desk().answer_voice("confirm", 0.95f, 400), 400);
    const auto out = eng::dump(e.handle(eng::Tick{}, 400)) + eng::dump(e.handle(finished(3), 500));
    EXPECT_NE(out.find("Ui WispCaption u3 \"Okay.\""), std::string::npos) << out;
    EXPECT_EQ(out.find("Ui WispCaption u3 \"\""), std::string::npos) << out;
}

TEST_F(PermissionTest, ClickLogsTheWayItCameAndAnUnknownKeyChangesNothing) {
    working();
    ask("p1", 0);
    // The whole step is compared, not a selection: for a key that is not open, the log line is the
    // complete output, with no patch and nothing sent to the agent. p1 is still open, so the phase
    // stays as it was.
    EXPECT_EQ(click("zz", perm::PermChoice::by_kind(K::AllowOnce), ui::AnswerVia::Keyboard, 5),
              "Log debug permission zz answered via Keyboard\n");
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::AwaitingAnswer);
}

TEST_F(PermissionTest, SpokenYesIsRecordedAsVoiceWithWhatWasHeard) {
    working();
    ask("p1", 0);
    // Marks the question as asked at 10 directly on the desk, without a speech event, so that the
    // answer at 20 comes after it.
    given(engine).desk().mark_asked(PermKey{"p1"}, 10);
    engine.apply_desk_effects(given(engine).desk().answer_voice("yes please", 0.95f, 20), 20);
    // heard holds the word the answer was recognised by, not the full utterance: "yes please" is
    // recorded as "yes".
    EXPECT_EQ(only(tick(20), {"Ui TranscriptPatch", "AnswerPermission"}),
              "Ui TranscriptPatch perm:p1 "
              "{\"t\":\"perm\",\"state\":\"approved\",\"via\":\"voice\",\"heard\":\"yes\"}\n"
              "AnswerPermission p1 {\"kind\":\"allow_once\"}\n");
}

TEST_F(PermissionTest, TwoRequestsKeepAskingUntilTheLastIsDecided) {
    working();
    ask("p1", 0);
    ask("p2", 10);
    // p2 is still open, so this answer must not bring the phase back to Working; the answer to p2
    // below does.
    click("p1", perm::PermChoice::by_kind(K::AllowOnce), ui::AnswerVia::Click, 20);
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::AwaitingAnswer);
    // The next question follows a moment later.
    EXPECT_EQ(only(tick(320), {"Speak"}),
              "Speak u2 Urgent \"Kiro wants to run the tests. Is that okay?\" last\n");
    const auto out = click("p2", perm::PermChoice::by_kind(K::RejectOnce), ui::AnswerVia::Click, 330);
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::Working);
    EXPECT_NE(out.find("Ui Phase working"), std::string::npos) << out;
}

// An answer given in the agent's own window, when the agent tells which, shows on the line with
// where it came from; one it does not tell leaves the line as it stands.
TEST_F(PermissionTest, AnAnswerGivenInAnotherWindowShowsOnItsLine) {
    using O = mrm::types::permission::PermOptionKind;
    // The last row has no answer and expects no patch; its nullptr selects the empty string in the
    // comparison below.
    const std::pair<std::optional<O>, const char*> cases[] = {{O::AllowOnce, "approved"},
                                                              {O::AllowAlways, "always"},
                                                              {O::RejectOnce, "denied"},
                                                              {std::nullopt, nullptr}};
    working();
    int n = 0;
    for (const auto& [answer, state] : cases) {
        // The cases share one engine, so each needs a key of its own for its line to be perm:p1,
        // perm:p2 and so on. The first is asked at 10 and resolved at 15, the second at 20 and 25.
        const std::string key = "p" + std::to_string(++n);
        ask(key, n * 10);
        const auto out = step(agent::AgentEvent{agent::ev::PermissionResolved{
                                  PermKey{key}, agent::PermResolution::OtherClient, answer}},
                              n * 10 + 5);
        // AnswerPermission is looked for to show that it is absent: the request was settled on the
        // agent's side, so nothing is sent back.
        EXPECT_EQ(only(out, {"Ui TranscriptPatch", "AnswerPermission"}),
                  state ? "Ui TranscriptPatch perm:" + key + " {\"t\":\"perm\",\"state\":\"" + state +
                              "\",\"via\":\"other\",\"heard\":null}\n"
                        : std::string());
    }
}

TEST_F(PermissionTest, ResolvedElsewhereClosesTheRequestAndShowsTheNext) {
    working();
    ask("p1", 0);
    ask("p2", 10);
    const auto out = step(
        agent::AgentEvent{agent::ev::PermissionResolved{PermKey{"p1"}, agent::PermResolution::OtherClient}},
        20);
    // The two other prefixes must match nothing: without a reported answer the line is not
    // patched, and the agent is sent none. The question still being spoken is cut and then dropped
    // from the queue.
    EXPECT_EQ(only(out, {"Log", "CutSpeech", "AnswerPermission", "Ui TranscriptPatch"}),
              "Log debug permission p1 resolved: OtherClient\n"
              "CutSpeech u1\n"
              "Log debug speech 1 (Urgent) dropped: Purged\n");
    EXPECT_NE(out.find("Ui Permission {\"requestId\":\"p2\""), std::string::npos) << out;
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::AwaitingAnswer);
    // Checked with ASSERT because the next line reads the front of the queue.
    ASSERT_EQ(s.desk.queue().size(), 1u);
    EXPECT_EQ(s.desk.queue().front().key.text, "p2");
}

TEST_F(PermissionTest, SpokenStopCancelsTheTurnAndAPivotQueuesTheNewInstruction) {
    working();
    ask("p1", 0);
    // "stop" is more than a no to this request: it cancels the whole turn, as the CancelTurn below
    // shows.
    engine.apply_desk_effects(given(engine).desk().answer_voice("stop", 0.95f, 50), 50);
    const auto out = tick(50);
    // Timer 2 is due 10000 after the stop at 50, hence 10050. The prefix names the timer's number
    // to leave the other timers out.
    EXPECT_EQ(only(out, {"Ui Permission", "CancelTurn", "ArmTimer 2"}),
              "ArmTimer 2 at 10050\nCancelTurn\nUi Permission none\n");
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::Stopping);
    EXPECT_EQ(s.track.cancel_confirmation(), "Okay, I stopped Kiro.");

    // The second half needs a new engine, because the first one is now in Stopping.
    Engine e{mrm::types::settings::Settings{}};
    given(e).phase(eng::EnginePhase::Working);
    given(e).turn(turn("t1"));
    e.handle(agent::AgentEvent{agent::ev::PermissionAsked{PermKey{"p1"}, request("p1")}}, 0);
    e.apply_desk_effects(given(e).desk().answer_voice("no, instead run the linter", 0.95f, 100), 100);
    const auto pivot = eng::dump(e.handle(eng::Tick{}, 100));
    // The words that turn the request down are taken off: "no, instead run the linter" leaves "run
    // the linter" as the follow-up. The turn itself goes on, so the phase is Working again.
    EXPECT_EQ(e.state().track.followups().texts(), std::vector<std::string>{"run the linter"});
    EXPECT_NE(pivot.find("Speak u2 Urgent \"Okay, I'll tell Kiro.\" last"), std::string::npos) << pivot;
    EXPECT_EQ(e.state().out.phase(), eng::EnginePhase::Working);
}

TEST_F(PermissionTest, AgentQuestionIsToastedAndSpokenWithoutChangingThePhase) {
    working();
    const auto out = step(
        agent::AgentEvent{agent::ev::QuestionAsked{
            agent::QuestionKey{"q7"}, agent::AgentQuestion{std::nullopt, "Which branch?", {}, false, true}}},
        5);
    // Compared in full, so an added action would show. A question without a title gets "Kiro asks"
    // on its toast, while the second one below shows its own title, "Deploy".
    EXPECT_EQ(out,
              "ArmTimer 1 at 60005\n"
              "Log debug question q7: Which branch?\n"
              "Ui Toast t1 amber help \"Kiro asks\" \"Which branch?\"\n"
              "Speak u1 Urgent \"Which branch?\" last\n"
              "Ui WispCaption u1 \"Which branch?\"\n"
              "Ui Phase speaking\n");
    // The published phase and the engine's own differ here: the windows are told "speaking" while
    // the engine stays in Working.
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::Working);
    const auto titled =
        step(agent::AgentEvent{agent::ev::QuestionAsked{
                 agent::QuestionKey{"q8"}, agent::AgentQuestion{"Deploy", "Now?", {}, false, false}}},
             6);
    EXPECT_NE(titled.find("Ui Toast t2 amber help \"Deploy\" \"Now?\""), std::string::npos) << titled;
}

// An agent started again numbers its requests from the start: its first request has the key of the
// crashed agent's, whose line is withdrawn. The new request gets a line of its own, and its answer
// is recorded there, not on the old one.
TEST_F(PermissionTest, ARequestWithAKeySeenBeforeGetsItsOwnLine) {
    working();
    ask("0", 0);
    // A Cancelled resolution marks the line as withdrawn, unlike OtherClient without an answer,
    // which leaves it untouched.
    const auto gone = step(
        agent::AgentEvent{agent::ev::PermissionResolved{PermKey{"0"}, agent::PermResolution::Cancelled}}, 10);
    EXPECT_NE(gone.find("Ui TranscriptPatch perm:0 {\"t\":\"perm\",\"state\":\"withdrawn\""),
              std::string::npos)
        << gone;
    const auto again = ask("0", 20);
    // The suffix goes on the line's id alone. requestId stays "0", the key the agent knows the
    // request by.
    EXPECT_NE(again.find("Ui TranscriptAppend {\"t\":\"perm\",\"id\":\"perm:0#2\",\"requestId\":\"0\""),
              std::string::npos)
        << again;
    // The click names just the key "0"; the patch has to land on perm:0#2, the line of the request
    // now open.
    const auto answered = click("0", perm::PermChoice::by_kind(K::AllowOnce), ui::AnswerVia::Click, 30);
    EXPECT_EQ(only(answered, {"Ui TranscriptPatch"}),
              "Ui TranscriptPatch perm:0#2 "
              "{\"t\":\"perm\",\"state\":\"approved\",\"via\":\"click\",\"heard\":null}\n");
}

// A prompt typed while a permission waits is no answer to it: it waits behind the turn, told.
TEST_F(PermissionTest, APromptTypedWhileAPermissionWaitsIsQueuedAndSaysSo) {
    working();
    ask("p1", 100);
    const std::string out = step(ui::UiCommand{ui::cmd::TypedPrompt{"and once more"}}, 200);
    // The three other prefixes must match nothing: the prompt is neither sent to the agent nor
    // written to the transcript in this step, and the toast is the sign that it was kept.
    EXPECT_EQ(only(out, {"Ui Toast", "SendFollowUp", "SendPrompt", "Ui TranscriptAppend"}),
              "Ui Toast t1 brand clock \"Queued\" \"and once more\"\n");
    EXPECT_EQ(s.out.phase(), eng::EnginePhase::AwaitingAnswer);
}
