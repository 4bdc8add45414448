// One whole session through the engine, from the connection to a spoken
// goodbye. Every step's actions are kept in a golden file, so any change in
// what the engine says, shows or asks the agent to do shows up as a diff.
// MRM_UPDATE_GOLDEN=1 rewrites the file from the current engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <mrm/testing/paths.hpp>
#include "engine_steps.hpp"
#include "golden.hpp"

using mrm::types::ids::PermKey;
using mrm::types::ids::UttId;

namespace {

const std::string kGolden = std::string(MRM_TESTDATA_DIR) + "/engine/scenario.actions.txt";

perm::PermissionRequest run_tests_request() {
    perm::PermissionRequest r;
    r.request_id = "p1";
    r.title = "Run npm test";
    r.command = "npm test";
    r.cwd = "/home/user/project";
    r.tool_call_id = "c1";
    r.options = {{"allow", "Allow", perm::PermOptionKind::AllowOnce},
                 {"always", "Always allow", perm::PermOptionKind::AllowAlways},
                 {"reject", "Reject", perm::PermOptionKind::RejectOnce}};
    return r;
}

// The session played step by step; each step's input and actions go to the log.
struct Scenario : EngineSteps {
    std::string log;

    std::string at(TimeMs now, std::string what, eng::EngineInput in) {
        std::string out = step(std::move(in), now);
        log += "@" + std::to_string(now) + " " + what + "\n" + out;
        return out;
    }
    std::string agent_event(TimeMs now, std::string what, agent::AgentEvent e) {
        return at(now, "agent " + what, eng::EngineInput{std::move(e)});
    }
    std::string heard(TimeMs now, std::string text, float confidence = 0.9f) {
        return at(now, "stt final \"" + text + "\"", eng::SttEvent{eng::stt::EndOfTurn{text, confidence, 0}});
    }
    std::string partial(TimeMs now, std::string text) {
        return at(now, "stt interim \"" + text + "\"", eng::SttEvent{eng::stt::Interim{text, {}}});
    }
    std::string speech_start(TimeMs now) {
        return at(now, "stt start of turn", eng::SttEvent{eng::stt::StartOfTurn{now}});
    }
    // The player starts or finishes the line the queue is playing.
    UttId playing() const {
        const auto* cur = s.queue.current();
        EXPECT_NE(cur, nullptr) << "nothing is playing";
        return cur ? cur->id : UttId{0};
    }
    std::string play_started(TimeMs now) {
        const UttId id = playing();
        return at(now, "tts started u" + std::to_string(id.value), eng::TtsEvent{eng::tts::Started{id}});
    }
    std::string play_finished(TimeMs now) {
        const UttId id = playing();
        return at(now, "tts finished u" + std::to_string(id.value), eng::TtsEvent{eng::tts::Finished{id}});
    }
    // The player reports a line cut short after a CutSpeech.
    std::string play_interrupted(TimeMs now, UttId id, std::string spoken) {
        return at(now, "tts interrupted u" + std::to_string(id.value) + " after \"" + spoken + "\"",
                  eng::TtsEvent{eng::tts::Interrupted{spoken, id}});
    }
    std::string delta(TimeMs now, std::string turn, std::string text) {
        return agent_event(now, "delta",
                           agent::ev::AssistantDelta{agent::TurnId{std::move(turn)}, "m1", std::move(text)});
    }
    std::string step_event(TimeMs now, work::WorkStep st) {
        const std::string what = "step " + st.id;
        return agent_event(now, what, agent::ev::Step{std::move(st)});
    }
};

using eng::testing::has_line;

bool has_prefix(const std::string& out, std::string_view prefix) {
    return out.starts_with(prefix) || out.find("\n" + std::string(prefix)) != std::string::npos;
}

}  // namespace

TEST_F(Scenario, ASpokenSessionFromConnectionToGoodbye) {
    // Connect: the agent's session opens and the microphone goes live.
    tick(0);
    engine.attach_connector({"/home/user/project", std::nullopt}, 5);
    const auto ready =
        agent_event(10, "ready s-1", agent::ev::Ready{"s-1", {"kiro-cli", std::nullopt, "1.2"}, {}});
    EXPECT_TRUE(has_line(ready, "SetListening on")) << ready;
    EXPECT_EQ(s.out.phase(), EnginePhase::Idle);
    EXPECT_EQ(s.listen.state(), ListenState::Listening);

    // A spoken prompt.
    speech_start(1000);
    partial(1400, "run the tests");
    const auto prompt = heard(2000, "Run the tests and fix what fails.");
    EXPECT_TRUE(has_prefix(prompt, "SendPrompt")) << prompt;
    EXPECT_EQ(s.out.phase(), EnginePhase::Sent);

    // The reply streams with a tool step that needs permission.
    agent_event(2300, "turn started t1", agent::ev::TurnStarted{agent::TurnId{"t1"}});
    delta(2500, "t1", "I'll run the test suite first. <say>Running the tests now.</say>\n\n");
    play_started(2600);
    step_event(2700, work_step("c1", work::StepKind::Execute, "Run npm test", work::StepStatus::Pending));
    const auto asked =
        agent_event(2800, "permission p1", agent::ev::PermissionAsked{PermKey{"p1"}, run_tests_request()});
    EXPECT_TRUE(has_line(asked, "CutSpeech u1")) << "the question goes before the reply: " << asked;
    EXPECT_EQ(s.out.phase(), EnginePhase::AwaitingAnswer);
    play_interrupted(2850, UttId{1}, "Running the");
    play_started(2900);  // the permission question
    play_finished(6000);

    // Answered by voice.
    speech_start(6500);
    const auto yes = heard(7000, "Yes, go ahead.");
    EXPECT_TRUE(has_prefix(yes, "AnswerPermission p1 {\"kind\":\"allow_once\"}")) << yes;
    EXPECT_TRUE(yes.find("\"state\":\"approved\",\"via\":\"voice\"") != std::string::npos) << yes;
    EXPECT_EQ(s.out.phase(), EnginePhase::Working);
    EXPECT_TRUE(s.desk.empty());

    // The step runs, a file is edited and the turn ends with a spoken summary.
    auto run = work_step("c1", work::StepKind::Execute, "Run npm test", work::StepStatus::InProgress);
    run.command = "npm test";
    step_event(7200, run);
    run.status = work::StepStatus::Completed;
    run.output = "Tests:       1 failed, 4 passed, 5 total\n";
    step_event(9000, run);
    auto edit = work_step("c2", work::StepKind::Edit, "Edit src/parser.ts", work::StepStatus::Completed);
    edit.diffs = {{"src/parser.ts", std::string("return a;\n"), "return a ?? b;\n"}};
    edit.added = 1;
    edit.removed = 1;
    step_event(9500, edit);
    delta(10000, "t1",
          "The parser dropped empty fields; I fixed it and all five tests pass now.\n\n"
          "<say>One test failed because the parser dropped empty fields. I fixed it, and all five tests pass "
          "now.</say>");
    agent_event(10200, "message end", agent::ev::AssistantMessageEnd{agent::TurnId{"t1"}, "m1"});
    const auto end = agent_event(10300, "turn ended t1",
                                 agent::ev::TurnEnded{agent::TurnId{"t1"}, agent::stop::EndTurn{}});
    EXPECT_EQ(s.out.phase(), EnginePhase::Idle);
    EXPECT_FALSE(s.track.turn());

    // Barge-in: the user talks over the spoken summary with real words.
    play_started(10400);
    const UttId summary = playing();
    speech_start(11000);
    const auto barge = partial(11300, "hold on, also update the changelog");
    EXPECT_TRUE(has_line(barge, "CutSpeech u" + std::to_string(summary.value))) << barge;
    play_interrupted(11350, summary, "One test failed because");
    const auto second = heard(12000, "Hold on, also update the changelog.");
    EXPECT_TRUE(has_prefix(second, "SendPrompt")) << second;

    // A cancel by voice while the agent works on it.
    agent_event(12300, "turn started t2", agent::ev::TurnStarted{agent::TurnId{"t2"}});
    step_event(12500,
               work_step("c3", work::StepKind::Read, "Read CHANGELOG.md", work::StepStatus::InProgress));
    speech_start(13000);
    const auto stop = heard(13500, "Wisp, stop please.");
    EXPECT_TRUE(has_line(stop, "CancelTurn")) << stop;
    EXPECT_TRUE(stop.find("\"Okay, I stopped Kiro. Nothing was changed.\"") != std::string::npos) << stop;
    EXPECT_EQ(s.out.phase(), EnginePhase::Stopping);
    play_started(13600);
    agent_event(14000, "turn ended t2",
                agent::ev::TurnEnded{agent::TurnId{"t2"}, agent::stop::Cancelled{true}});
    EXPECT_EQ(s.out.phase(), EnginePhase::Idle);
    EXPECT_FALSE(s.track.turn());
    play_finished(15500);

    // Goodbye by voice, said to the persona by name; the farewell is let finish.
    speech_start(16000);
    const auto bye = heard(16500, "Wisp, bye.");
    EXPECT_TRUE(bye.find("\"Talk soon! Everything's saved in the transcript.\"") != std::string::npos) << bye;
    EXPECT_TRUE(has_line(bye, "Close")) << bye;
    EXPECT_TRUE(has_line(bye, "SetMicActive off")) << bye;
    play_started(16600);
    play_finished(19000);

    if (mrm::conv::testing::update_golden(kGolden, log)) GTEST_SKIP() << "rewrote " << kGolden;
    EXPECT_TRUE(mrm::conv::testing::same_as_golden(kGolden, log));
}
