// Spoken answers to an open question against the echo of that question: what
// the user says is taken, what the microphone hears of the persona is not.
#include <optional>
#include <string>

#include "engine_steps.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace engine_echo_answer_test {

using mrm::types::ids::PermKey;
using mrm::types::ids::UttId;
using K = perm::PermOptionKind;
namespace ev = agent::ev;

namespace {

bool has(const std::string& out, std::string_view text) {
    return out.find(text) != std::string::npos;
}

// One engine, driven as EngineSteps does, several to a test.
struct Session {
    Engine engine{mrm::types::settings::Settings{}};
    const eng::EngineState& s = engine.state();

    std::string step(EngineInput in, TimeMs now) { return eng::dump(engine.handle(std::move(in), now)); }
    void connect() {
        given(engine).phase(EnginePhase::Idle);
        given(engine).has_connected(true);
        given(engine).listening(ListenState::Listening);
        step(eng::Tick{}, 0);
    }
    // After an agent that was ready has exited: "Kiro stopped unexpectedly. Want me to restart it?"
    void agent_exited(TimeMs now) {
        engine.attach_connector({"/w", std::nullopt}, 0);
        step(ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 10);
        given(engine).listening(ListenState::Listening);
        step(ev::AgentExited{1, {}}, now);
    }
    std::string say(std::string text, TimeMs now) {
        return step(eng::SttEvent{eng::stt::EndOfTurn{std::move(text), 0.9f, 0}}, now);
    }
    // The audio route's echo class as the voice side reports it (3: headphones, 2: high risk).
    void route(std::uint8_t cls, TimeMs now) { step(eng::MicEvent{eng::mic::AudioClass{cls}}, now); }
    // A permission question asked and its playback started at `now`:
    // "Kiro wants to run the tests. Is that okay? You can say yes, no, or always."
    UttId ask(TimeMs now) {
        given(engine).phase(EnginePhase::Working);
        given(engine).turn("t1");
        perm::PermissionRequest r;
        r.request_id = "p1";
        r.title = "Run";
        r.command = "npm test";
        r.cwd = "/repo";
        r.options = {{"ok", "Allow", K::AllowOnce},
                     {"ever", "Always", K::AllowAlways},
                     {"nah", "Reject", K::RejectOnce}};
        step(agent::AgentEvent{ev::PermissionAsked{PermKey{"p1"}, std::move(r)}}, now);
        EXPECT_TRUE(s.listen.question_utt());
        step(eng::TtsEvent{eng::tts::Started{*s.listen.question_utt()}}, now);
        return *s.listen.question_utt();
    }
    // The user's speech, begun at `began` (none: the recogniser reported no start) and final at `now`.
    std::string heard(std::string text, std::optional<TimeMs> began, TimeMs now) {
        std::string out;
        if (began) out += step(eng::SttEvent{eng::stt::StartOfTurn{*began}}, *began);
        return out + say(std::move(text), now);
    }
};

}  // namespace

// The question plays from 1000 and is still playing: speech begun at 10000 is
// over its last words ("yes, no, or always").
TEST(EchoAnswer, AnswersOverThePermissionQuestionByEchoClass) {
    struct Case {
        const char* heard;
        std::uint8_t cls;
        std::optional<TimeMs> began;
        bool taken;
    } cases[] = {
        {"Always.", 3, 10000, true},  // headphones: the user talking over the question
        {"or always", 3, 10000, true},
        {"Yes, no, or always.", 2, 10000, false},  // the question heard back at high echo risk
        {"or always", 2, 10000, false},
        {"Always.", 1, 10000, false},         // loudspeakers: cannot tell, so it waits
        {"Always.", 0, 10000, false},         // low measured risk is still a loudspeaker
        {"yes always", 2, 10000, false},      // played words with a gap in them
        {"Always.", 3, std::nullopt, false},  // no speech start: was the question playing?
        {"yes okay", 2, 10000, true},         // "okay" was said too long ago to be heard back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.heard << " class " << int(c.cls));
        Session t;
        t.connect();
        t.route(c.cls, 0);
        t.ask(1000);
        const std::string out = t.heard(c.heard, c.began, 10800);
        EXPECT_EQ(has(out, "AnswerPermission p1"), c.taken) << out;
        EXPECT_EQ(has(out, "self-echo dropped"), !c.taken) << out;
        EXPECT_EQ(t.s.desk.empty(), c.taken);
        if (c.taken) continue;
        // A dropped answer approves nothing and leaves the question open to a click.
        EXPECT_EQ(t.s.out.phase(), EnginePhase::AwaitingAnswer);
        const std::string click =
            t.step(ui::UiCommand{ui::cmd::AnswerPermission{
                       PermKey{"p1"}, perm::PermChoice::by_kind(K::RejectOnce), ui::AnswerVia::Click}},
                   11000);
        EXPECT_TRUE(has(click, "AnswerPermission p1")) << click;
    }
}

TEST(EchoAnswer, AlwaysOnHeadphonesApprovesAlwaysAndUnpluggingMidSpeechDoesNot) {
    {
        Session t;
        t.connect();
        t.route(3, 0);
        t.ask(1000);
        const std::string out = t.heard("Always.", 10000, 10800);
        EXPECT_TRUE(has(out, "\"state\":\"always\"")) << out;
    }
    // The same words when the headphones came off while the user spoke.
    Session t;
    t.connect();
    t.route(3, 0);
    t.ask(1000);
    t.step(eng::SttEvent{eng::stt::StartOfTurn{10000}}, 10000);
    t.route(1, 10300);
    const std::string out = t.say("Always.", 10800);
    EXPECT_TRUE(has(out, "self-echo dropped: Always.")) << out;
    EXPECT_FALSE(t.s.desk.empty());
    // Said again once the question has ended, it is heard as an answer.
    t.step(eng::TtsEvent{eng::tts::Finished{*t.s.listen.question_utt()}}, 11000);
    EXPECT_TRUE(has(t.heard("Always.", 13000, 13600), "AnswerPermission p1"));
}

// "Kiro stopped unexpectedly. Want me to restart it?" plays from 1000 to 4500;
// "yes restart it" is final 1.5 s later, begun over the question's end or with
// no start reported (the echo test then looks back from now).
TEST(EchoAnswer, YesRestartItAfterTheRestartQuestionRestartsTheAgent) {
    for (const std::optional<TimeMs> began : {std::optional<TimeMs>{}, std::optional<TimeMs>{4200}}) {
        SCOPED_TRACE(began ? "speech start reported" : "no speech start");
        Session t;
        t.agent_exited(1000);
        ASSERT_TRUE(t.s.listen.question_utt());
        t.step(eng::TtsEvent{eng::tts::Started{*t.s.listen.question_utt()}}, 1000);
        if (began) t.step(eng::SttEvent{eng::stt::StartOfTurn{*began}}, *began);
        t.step(eng::TtsEvent{eng::tts::Finished{*t.s.listen.question_utt()}}, 4500);
        // The words alone look like the question heard back.
        EXPECT_TRUE(mrm::conv::echo_filter::is_echo(t.s.echo, "yes restart it", began, 6000, 1).is_echo);
        const std::string out = t.say("yes restart it", 6000);
        EXPECT_TRUE(has(out, "RestartAgent")) << out;
        EXPECT_FALSE(has(out, "self-echo dropped")) << out;
    }
}

TEST(EchoAnswer, YesKeepGoingAfterTheKeepGoingQuestionSendsIt) {
    Session t;
    auto& s = t.s;
    t.connect();
    given(t.engine).phase(EnginePhase::Working);
    given(t.engine).turn("t1");
    t.step(agent::AgentEvent{ev::TurnEnded{agent::TurnId{"t1"}, agent::stop::MaxTokens{}}}, 1000);
    ASSERT_TRUE(s.track.pending_question());
    ASSERT_TRUE(s.listen.question_utt());
    // "Done." plays first, then "I ran out of room. Want me to keep going?" until 4000; the answer is final 1
    // s later.
    t.step(eng::TtsEvent{eng::tts::Started{UttId{1}}}, 1000);
    EXPECT_TRUE(has(t.step(eng::TtsEvent{eng::tts::Finished{UttId{1}}}, 1500), "Want me to keep going?"));
    t.step(eng::TtsEvent{eng::tts::Started{*s.listen.question_utt()}}, 1500);
    t.step(eng::TtsEvent{eng::tts::Finished{*s.listen.question_utt()}}, 4000);
    EXPECT_TRUE(mrm::conv::echo_filter::is_echo(s.echo, "yes keep going", std::nullopt, 5000, 1).is_echo);
    const std::string out = t.say("yes keep going", 5000);
    EXPECT_TRUE(has(out, "SendPrompt voice \"[voice] keep going")) << out;
    EXPECT_FALSE(has(out, "self-echo dropped")) << out;
}

TEST(EchoAnswer, ThePersonasOwnWordsHeardBackAreStillEcho) {
    // The question's own words, while the restart question waits: no restart.
    {
        Session t;
        t.agent_exited(1000);
        t.step(eng::TtsEvent{eng::tts::Started{*t.s.listen.question_utt()}}, 1000);
        const std::string out = t.heard("want me to restart it", 3000, 4600);
        EXPECT_TRUE(has(out, "self-echo dropped")) << out;
        EXPECT_FALSE(has(out, "RestartAgent")) << out;
        EXPECT_TRUE(t.s.track.pending_question());
    }
    // The agent's reply heard back while a permission question is open, even on
    // headphones: only the question's own words are taken over it.
    for (std::uint8_t cls : {1, 3}) {
        Session t;
        t.connect();
        t.route(cls, 0);
        t.ask(1000);
        t.step(eng::TtsEvent{eng::tts::Finished{*t.s.listen.question_utt()}}, 10500);
        const auto reply = t.engine.speak(UttKind::Reply, "All tests passed.", {}, 10600);
        ASSERT_TRUE(reply);
        t.step(eng::TtsEvent{eng::tts::Started{*reply}}, 11000);
        const std::string out = t.heard("all tests passed", 12000, 13000);
        EXPECT_TRUE(has(out, "self-echo dropped")) << out;
        EXPECT_FALSE(has(out, "AnswerPermission")) << out;
        EXPECT_FALSE(t.s.desk.empty());
    }
    // Without an open question the echo rule alone decides.
    Session t;
    t.connect();
    const auto id = t.engine.speak(UttKind::Reply, "Want me to keep going?", {}, 100);
    t.step(eng::TtsEvent{eng::tts::Started{*id}}, 200);
    EXPECT_TRUE(has(t.heard("yes keep going", 1500, 2500), "self-echo dropped: yes keep going"));
}

}  // namespace engine_echo_answer_test
}  // namespace
