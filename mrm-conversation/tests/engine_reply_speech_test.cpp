/*
 * Drives the engine with direct calls and events at hand-picked times, then checks the text dump
 * of what it returns. Calls such as speak_say_sentences leave their output pending, and the next
 * handled event hands it over, so most cases speak first and drain afterwards. Utterance ids count
 * up from u1 within each test, which lets a case name the utterance it expects to be spoken, cut
 * or finished. The cases cover streamed replies, interruption, silent turns, progress lines and
 * the end of a permission question.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_given.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace engine_reply_speech_test {

namespace eng = mrm::conv::engine;
namespace seg = mrm::conv::segment;
using eng::UttKind;
using mrm::conv::templates::NarrationClass;
using mrm::types::settings::Verbosity;

using mrm::conv::engine::testing::given;

namespace {

// The constructor discards what the tick at time 0 returns, so output from the phase change can't
// leak into a test's first drain. The turn is set after that tick. The st reference must stay
// declared below engine, since members are initialised in that order; it shows later state changes
// without being fetched again.
struct ReplySpeech : ::testing::Test {
    eng::Engine engine{mrm::types::settings::Settings{}};
    const eng::EngineState& st = engine.state();

    ReplySpeech() {
        given(engine).phase(eng::EnginePhase::Working);
        engine.handle(eng::Tick{}, 0);
        given(engine).turn("t1");
    }
    // A tick serves as a neutral event here: it collects what earlier calls left pending. Pass the
    // same time as the call before it, so that the clock doesn't run backwards.
    std::string drain(std::uint64_t now = 1) { return eng::dump(engine.handle(eng::Tick{}, now)); }
    static seg::StreamItem sentence(std::string s) { return seg::Sentence{std::move(s)}; }
    static seg::StreamItem end() { return seg::End{}; }
};

// Plain substring search, so part of a dumped line is enough; "CutSpeech u1" would also match
// "CutSpeech u10".
bool has(const std::string& out, const std::string& line) {
    return out.find(line) != std::string::npos;
}

}  // namespace

TEST_F(ReplySpeech, EachSayBlockIsOneStreamedUtterance) {
    // The doubled end is deliberate: the second one closes nothing and uses up no id, so the next
    // block still becomes u2.
    engine.speak_say_sentences({sentence("First block."), end(), end()}, 10);
    engine.speak_say_sentences({sentence("Second block."), sentence("Still second.")}, 20);
    EXPECT_EQ(st.track.turn()->say_text, "First block. Second block. Still second.");
    ASSERT_TRUE(st.track.turn()->say_utterance);
    EXPECT_EQ(st.track.turn()->say_utterance->value, 2u);
    const std::string out = drain(20);
    EXPECT_TRUE(has(out, "Speak u1 Reply \"First block.\"\n")) << out;
    // A streamed block can't know which sentence is its last, so the end arrives as a separate
    // empty piece marked last.
    EXPECT_TRUE(has(out, "Speak u1 Reply \"\" last\n")) << out;
    // The second block waits behind the first and keeps its own utterance.
    EXPECT_TRUE(has(out, "\"say\":\"First block. Second block. Still second.\",\"sayOrigin\":\"say-tag\""))
        << out;
    EXPECT_EQ(st.out.caption_texts().at(eng::UttId{2}).kind, UttKind::Reply);
}

// The transcript's reply says when its spoken line did not play to its end; a line of the
// engine's own that is cut marks no reply.
TEST_F(ReplySpeech, AReplyWhoseSpokenLineIsCutIsMarkedInterrupted) {
    const auto stop = [&](std::uint64_t now) {
        return eng::dump(engine.handle(mrm::types::ui::UiCommand{mrm::types::ui::cmd::StopSpeaking{}}, now));
    };
    // This line takes id u1, which makes the reply below u2.
    engine.speak(UttKind::Urgent, "Kiro wants to run the tests.", {}, 5);
    drain(5);
    std::string out = stop(6);
    EXPECT_TRUE(has(out, "CutSpeech u1")) << out;
    EXPECT_FALSE(has(out, "\"cut\":true")) << out;

    engine.speak_say_sentences({sentence("Reading the parser now."), sentence("Then the lexer.")}, 10);
    drain(10);
    // The started event matters: without a first sound, the stop below would cut the speech but
    // leave the reply unmarked.
    engine.handle(eng::TtsEvent{eng::tts::Started{eng::UttId{2}}}, 12);
    out = stop(20);
    EXPECT_TRUE(has(out, "CutSpeech u2")) << out;
    EXPECT_TRUE(has(out, "TranscriptPatch a1 {\"t\":\"agent\"")) << out;
    EXPECT_TRUE(has(out, "\"cut\":true")) << out;
    EXPECT_FALSE(has(stop(30), "\"cut\":true")) << "marked once";
}

// An urgent line (a permission question) over a reply being said drops the reply's utterance: the
// rest of it is not said after the question, so it ended unsaid and is marked.
TEST_F(ReplySpeech, AReplyCutOffByAnUrgentLineIsMarkedAndNotSaidAfter) {
    engine.speak_say_sentences({sentence("Reading the parser now.")}, 10);
    drain(10);
    engine.handle(eng::TtsEvent{eng::tts::Started{eng::UttId{1}}}, 12);
    engine.speak(UttKind::Urgent, "Kiro wants to run the tests. Is that okay?", {}, 20);
    std::string out = drain(20);
    EXPECT_TRUE(has(out, "CutSpeech u1")) << out;
    EXPECT_TRUE(has(out, "\"cut\":true")) << out;
    // This sentence belongs to the block that was just cut, as no end was sent in between.
    engine.speak_say_sentences({sentence("Then the lexer.")}, 30);
    out = drain(30);
    // Finishing the question is the moment a waiting reply would start, so both outputs are joined
    // and searched together.
    out += eng::dump(engine.handle(eng::TtsEvent{eng::tts::Finished{eng::UttId{2}}}, 40));
    EXPECT_FALSE(has(out, "Reply \"Then the lexer.\"")) << out;
    EXPECT_FALSE(has(out, "Reply \"Reading the parser now.\"")) << out;
}

// A reply whose first sound had not come yet when it was stopped was not heard at all: nothing of
// it was cut.
TEST_F(ReplySpeech, AReplyStoppedBeforeItsFirstSoundIsNotMarkedInterrupted) {
    engine.speak_say_sentences({sentence("Reading the parser now.")}, 10);
    drain(10);
    const std::string out =
        eng::dump(engine.handle(mrm::types::ui::UiCommand{mrm::types::ui::cmd::StopSpeaking{}}, 20));
    // The speech had already been handed out at time 10, so it is still cut even though the reply
    // gets no mark.
    EXPECT_TRUE(has(out, "CutSpeech u1")) << out;
    EXPECT_FALSE(has(out, "\"cut\":true")) << out;
}

TEST_F(ReplySpeech, EverySayPatchKeepsTheTextOfItsOwnSentence) {
    // The patches share the turn's growing text; one taken early must not
    // change as later sentences are appended (and the text moves to larger
    // buffers).
    std::vector<eng::UiUpdate> updates;
    std::string expected;
    std::vector<std::string> wanted;
    // 300 sentences add up to 8589 characters, enough to make the growing text outgrow its buffer
    // several times.
    for (int i = 0; i < 300; ++i) {
        const std::string s = "Sentence number " + std::to_string(i) + " is here.";
        engine.speak_say_sentences({sentence(s)}, 10 + static_cast<std::uint64_t>(i));
        expected += (expected.empty() ? "" : " ") + s;
        wanted.push_back(expected);
        // The update is moved out because the returned list is gone after this loop, while the
        // patches must outlive all later appends.
        for (auto& out : engine.handle(eng::Tick{}, 10 + static_cast<std::uint64_t>(i)))
            if (auto* ui = std::get_if<eng::act::Ui>(&out))
                if (std::holds_alternative<eng::upd::TranscriptPatch>(ui->update))
                    updates.push_back(std::move(ui->update));
    }
    // One patch per sentence is required before the loop below may pair updates and wanted by
    // index.
    ASSERT_EQ(updates.size(), wanted.size());
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const auto& patch = std::get<eng::upd::TranscriptPatch>(updates[i]).patch;
        const auto& agent = std::get<mrm::types::ui::patch::Agent>(patch);
        ASSERT_TRUE(agent.say);
        EXPECT_EQ(agent.say->view(), wanted[i]) << i;
    }
    EXPECT_EQ(st.track.turn()->say_text, expected);
}

TEST_F(ReplySpeech, SilentTurnsShowTheirSayTextWithoutSpeaking) {
    given(engine).quiet_turns(3);
    given(engine).say_suppressed();
    engine.speak_say_sentences({sentence("Stopped mid-way.")}, 10);
    const std::string out = drain(10);
    EXPECT_FALSE(has(out, "Speak")) << out;
    EXPECT_TRUE(has(out, "\"say\":\"Stopped mid-way.\"")) << out;
    // One silenced reply takes the count from 3 straight to 0, not down to 2.
    EXPECT_EQ(st.track.quiet_turns(), 0u);

    // Without a turn the rest of the list is ignored.
    given(engine).no_turn();
    engine.speak_say_sentences({sentence("Nobody hears this.")}, 20);
    EXPECT_EQ(drain(20), "");
}

TEST_F(ReplySpeech, EngineRepliesAreOneUtteranceAndNeverDuringReplay) {
    // With the whole list known up front, the final sentence itself carries the last mark, and no
    // empty closing piece follows as it does for a streamed block. The caption grows with each
    // sentence under the same id.
    engine.speak_sentences({"All done.", "Three files changed."}, 10);
    EXPECT_EQ(drain(10),
              "Speak u1 Reply \"All done.\"\n"
              "Ui WispCaption u1 \"All done.\"\n"
              "Speak u1 Reply \"Three files changed.\" last\n"
              "Ui WispCaption u1 \"All done. Three files changed.\"\n"
              "Ui Phase speaking\n");
    given(engine).replaying(true);
    engine.speak_sentences({"Old news."}, 20);
    EXPECT_EQ(drain(20), "");
}

// Each class that Milestones speaks is also spoken by Chatty, and Minor is spoken by neither. A
// new class needs its own row here, because the loop checks just the listed ones.
TEST(VerbosityFilter, WhichClassesEachVerbositySpeaks) {
    struct Row {
        NarrationClass cls;
        bool milestones, chatty;
    };
    const Row rows[] = {
        {NarrationClass::Minor, false, false},     {NarrationClass::Normal, false, true},
        {NarrationClass::Major, true, true},       {NarrationClass::PlanCreated, true, true},
        {NarrationClass::PlanStep, false, true},   {NarrationClass::MachineWide, true, true},
        {NarrationClass::TestResult, true, true},  {NarrationClass::BuildFailed, true, true},
        {NarrationClass::StepFailed, false, true},
    };
    for (const auto& r : rows) {
        const int c = static_cast<int>(r.cls);
        EXPECT_FALSE(eng::verbosity_allows(Verbosity::Quiet, r.cls)) << c;
        EXPECT_FALSE(eng::verbosity_allows(Verbosity::Silent, r.cls)) << c;
        EXPECT_EQ(eng::verbosity_allows(Verbosity::Milestones, r.cls), r.milestones) << c;
        EXPECT_EQ(eng::verbosity_allows(Verbosity::Chatty, r.cls), r.chatty) << c;
    }
}

TEST_F(ReplySpeech, ProgressLinesPassTheVerbosityAndTheGate) {
    // A line held back by verbosity vanishes without a trace, whereas one dropped by the gate
    // leaves a debug log entry, as the last check shows.
    engine.narrate(NarrationClass::Major, "Running the build.", "bash_build", false, false, 10);
    EXPECT_EQ(drain(10), "") << "the default verbosity says nothing and logs nothing";

    given(engine).verbosity(Verbosity::Milestones);
    engine.narrate(NarrationClass::Normal, "Reading the config.", "tool_read", false, false, 20);
    EXPECT_EQ(drain(20), "");
    engine.narrate(NarrationClass::MachineWide, "Installing the toolchain.", "bash_install", false, false,
                   30);
    EXPECT_TRUE(has(drain(30), "Speak u1 Progress \"Installing the toolchain.\" last\n"));
    EXPECT_EQ(st.queue.current()->max_age_ms, 15000u);
    // The same words come back 39970 ms later under another class and still count as a repeat, so
    // neither the class change nor the 15000 ms age limit lets them through.
    engine.narrate(NarrationClass::Major, "Installing the toolchain.", "bash_install", true, false, 40000);
    EXPECT_EQ(drain(40000), "Log debug progress line dropped (Repeat): Installing the toolchain.\n");
}

TEST_F(ReplySpeech, TheEndOfAQuestionStartsItsRequestsClock) {
    mrm::types::permission::PermissionRequest req;
    req.request_id = "r1";
    req.title = "Run tests";
    given(engine).desk().on_request(mrm::types::ids::PermKey{"k1"}, req, nullptr, 5);
    req.request_id = "r2";
    given(engine).desk().on_request(mrm::types::ids::PermKey{"k2"}, req, nullptr, 6);
    ASSERT_TRUE(st.desk.front()->announced);
    // Captions are planted by hand, so no speech is needed. The second field ties the utterance to
    // a request: "k2" is not the front one, so the end of u8 must leave k1 unasked.
    given(engine).caption(eng::UttId{8}, {"Run the tests?", "k2", UttKind::Urgent, {}});
    engine.utterance_ended(eng::UttId{8}, 300);
    EXPECT_FALSE(st.desk.front()->asked) << "a later request's question changes nothing";
    given(engine).caption(eng::UttId{9}, {"Run the tests?", "k1", UttKind::Urgent, {}});
    engine.utterance_ended(eng::UttId{9}, 400);
    EXPECT_TRUE(st.desk.front()->asked);
    EXPECT_EQ(st.desk.front()->asked_at, 400u);
    EXPECT_EQ(st.out.caption_texts().count(eng::UttId{9}), 0u);
    // The caption of u9 is already gone, so a repeated end can't restart the clock: asked_at stays
    // 400 instead of moving to 900.
    engine.utterance_ended(eng::UttId{9}, 900);
    EXPECT_EQ(st.desk.front()->asked_at, 400u);
}

}  // namespace engine_reply_speech_test
}  // namespace
