/*
 * Feeds tool steps, plans and thoughts of one turn to the engine and checks what the user would
 * see and hear: the work card, the narration lines and the caption. The handlers are called
 * directly and return nothing that is checked; their actions gather in the engine until flush
 * sends a tick and dumps them. Spoken lines are read from the queue's state instead, where they
 * stay because no test reports playback as finished.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_steps.hpp"

namespace ev = mrm::types::agent::ev;

namespace {

constexpr auto step = work_step;

work::WorkStep shell(std::string id, std::string command, work::StepStatus status) {
    // The title must be built before the command is moved into the step on the next line.
    auto s = step(std::move(id), work::StepKind::Execute, "Run " + command, status);
    s.command = std::move(command);
    return s;
}

struct StepsTest : ::testing::Test {
    // Chatty verbosity is set at construction, so the narration these tests count is switched on
    // from the start.
    Engine engine{chatty()};
    const eng::EngineState& st = engine.state();

    static mrm::types::settings::Settings chatty() {
        mrm::types::settings::Settings s;
        s.narration.verbosity = mrm::types::settings::Verbosity::Chatty;
        return s;
    }
    // The two ticks take out the actions of the starting state and of the turn's opening, so a
    // test's first flush shows only what the test caused. Turn t1 starts at 1000, and the tests
    // use later times.
    void SetUp() override {
        given(engine).phase(eng::EnginePhase::Idle);
        engine.handle(eng::Tick{}, 0);
        engine.begin_turn(std::string("t1"), 1000);
        engine.handle(eng::Tick{}, 1000);
    }
    std::string flush(std::uint64_t now) { return eng::dump(engine.handle(eng::Tick{}, now)); }
    // The progress lines the queue holds, current first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        if (const auto* c = st.queue.current()) out.push_back(c->segments.at(0));
        for (const auto& p : st.queue.pending()) out.push_back(p.segments.at(0));
        return out;
    }
    static int count(const std::string& out, std::string_view what) {
        int n = 0;
        // The search goes on one character after each hit, so overlapping matches would count too.
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(StepsTest, FirstStepOpensTheCardAndMovesToWorking) {
    engine.handle_step(step("s1", work::StepKind::Read, "Read src/app.ts", work::StepStatus::InProgress),
                       1200);
    const std::string out = flush(1200);
    // The pattern stops before the end of the JSON, so further fields do not break the match.
    EXPECT_EQ(count(out, R"(TranscriptAppend {"t":"work","id":"w1","turnId":"t1","title":"Kiro is working")"),
              1)
        << out;
    EXPECT_EQ(count(out, R"(WorkStep w1 {"id":"s1")"), 1) << out;
    EXPECT_EQ(st.out.phase(), eng::EnginePhase::Working);
    EXPECT_EQ(st.track.turn()->current_step, std::optional<std::string>("s1"));
    EXPECT_TRUE(st.track.turn()->steps.at(0).now.has_value());  // the label the caption shows
    // Asking again returns the card that is already open instead of making a second one.
    EXPECT_EQ(engine.ensure_work_item(1300), std::optional<std::string>("w1"));
}

TEST_F(StepsTest, RepeatedReportsNarrateTheStartAndTheEndOnce) {
    auto s = shell("s1", "npm test", work::StepStatus::InProgress);
    engine.handle_step(s, 1100);
    engine.handle_step(s, 1200);
    s.status = work::StepStatus::Completed;
    s.output = "Tests:       5 passed, 5 total\n";
    engine.handle_step(s, 30000);  // the gate lets a second line through only after a while
    engine.handle_step(s, 30100);
    const std::string out = flush(30100);
    // Each of the four reports updates the card, even an unchanged one; only the narration leaves
    // out repeats. All four come out in this single flush.
    EXPECT_EQ(count(out, "WorkStep w1"), 4) << out;
    const auto said = lines();
    ASSERT_EQ(said.size(), 2u) << out;
    // The line is drawn from the output's "5 passed, 5 total", not from the step's title.
    EXPECT_EQ(said[1], "Tests pass, all 5.");
    EXPECT_FALSE(st.track.turn()->current_step);
    EXPECT_FALSE(st.track.turn()->files_changed);  // running tests changes no file
}

TEST_F(StepsTest, AStepFirstReportedFailedGetsOnlyItsFailureLine) {
    engine.handle_step(shell("s1", "cargo build", work::StepStatus::Failed), 1100);
    flush(1100);
    EXPECT_EQ(lines().size(), 1u);
    // The step was never seen running, so no start was narrated and its id is not recorded here.
    EXPECT_TRUE(st.track.turn()->narrated_steps.empty());
}

TEST_F(StepsTest, FileChangesByKindAndCommand) {
    engine.handle_step(shell("b", "cargo build", work::StepStatus::Completed), 1100);
    // A completed command does not count as a file change by itself, while the completed edit
    // below does.
    EXPECT_FALSE(st.track.turn()->files_changed);
    engine.handle_step(step("e", work::StepKind::Edit, "Edit src/a.ts", work::StepStatus::Completed), 1200);
    EXPECT_TRUE(st.track.turn()->files_changed);
}

TEST_F(StepsTest, PlansAnnounceCreationOnceAndNewlyStartedEntries) {
    using P = work::PlanStatus;
    const mrm::types::agent::TurnId t{"t1"};
    engine.handle_plan(ev::Plan{t, {}}, 1100);  // an empty first plan says nothing ...
    // The empty plan is still published to the card, although nothing is said.
    EXPECT_EQ(count(flush(1100), "WorkPlan w1 []"), 1);
    EXPECT_TRUE(lines().empty());
    engine.handle_plan(ev::Plan{t, {{"Read the code", P::InProgress}, {"Fix the bug", P::Pending}}}, 1200);
    flush(1200);
    EXPECT_EQ(lines().size(), 1u);  // ... and a later plan is not announced as made, only its running entry
    // Only "Fix the bug" has newly started, so it gets the second line; the completed entry gets
    // none. The late time lets the line pass the narration gate.
    engine.handle_plan(ev::Plan{t, {{"Read the code", P::Completed}, {"Fix the bug", P::InProgress}}}, 30000);
    flush(30000);
    EXPECT_EQ(lines().size(), 2u);
    // Each report replaces the plan, so three reports leave two entries, not four.
    EXPECT_EQ(st.track.turn()->plan.size(), 2u);
}

TEST_F(StepsTest, TheCaptionFollowsTheStepAndTheThoughts) {
    // Only the text inside the say tags becomes the caption; the plain line before it is not
    // shown.
    given(engine).thoughts("Looking around\n<say>It is the cache.</say>\n");
    given(engine).phase(eng::EnginePhase::Thinking);
    EXPECT_EQ(count(flush(1100), R"(Ui Phase thinking "It is the cache.")"), 1);
    engine.handle_step(step("s1", work::StepKind::Read, "Read src/app.ts", work::StepStatus::InProgress),
                       1200);
    // The running step takes the caption over from the thoughts, with its title "Read" turned into
    // "Reading".
    EXPECT_EQ(count(flush(1200), R"(Ui Phase working "Reading src/app.ts")"), 1);
    EXPECT_EQ(flush(1300), "");  // nothing changed, nothing published
    engine.handle_step(step("s1", work::StepKind::Read, "Read src/app.ts", work::StepStatus::Completed),
                       1400);
    // The line break right after the phase name is what proves that no caption follows.
    EXPECT_EQ(count(flush(1400), "Ui Phase working\n"), 1);  // no step in progress: no caption
    // After this the earlier thoughts no longer supply a caption, even though the phase is
    // Thinking again.
    given(engine).turn_replayed();
    given(engine).phase(eng::EnginePhase::Thinking);
    EXPECT_EQ(count(flush(1500), "Ui Phase thinking\n"), 1);
}
