#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <string>

#include "engine_given.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

namespace eng = mrm::conv::engine;
namespace ev = mrm::types::agent::ev;
namespace ui = mrm::types::ui;
using eng::EnginePhase;
using mrm::types::agent::TurnId;

using mrm::conv::engine::testing::given;

using mrm::conv::engine::testing::given;

namespace {

struct AgentEvents : ::testing::Test {
    eng::Engine engine{mrm::types::settings::Settings{}};
    const eng::EngineState& st = engine.state();

    AgentEvents() {
        given(engine).phase(EnginePhase::Idle);
        engine.handle(eng::Tick{}, 0);  // the first step's status publication
    }

    // One step's transcript, without the absent members of patches.
    std::string step(mrm::types::agent::AgentEvent e, std::uint64_t now) {
        static const std::regex absent(R"(,?"[A-Za-z]+":null)");
        return std::regex_replace(eng::dump(engine.handle(eng::EngineInput{std::move(e)}, now)), absent, "");
    }
    // A finished read of parser.cpp.
    static mrm::types::work::WorkStep read_step(std::string id) {
        mrm::types::work::WorkStep read;
        read.id = std::move(id);
        read.kind = mrm::types::work::StepKind::Read;
        read.title = "Read parser.cpp";
        read.status = mrm::types::work::StepStatus::Completed;
        return read;
    }
    std::string delta(std::string text, std::uint64_t now, std::string turn = "t1",
                      std::optional<std::string> message = std::nullopt) {
        return step(ev::AssistantDelta{TurnId{std::move(turn)}, std::move(message), std::move(text)}, now);
    }

    // The replayed turns so far: what they gave, and each one's first reply or card.
    std::string history;
    std::vector<std::string> ids;
    // One replayed turn asked `prompt`, with a finished step and a reply when asked for.
    void replayed(std::string prompt, bool with_step, std::string reply) {
        std::string turn = step(ev::UserMessage{TurnId{"replay"}, std::nullopt, std::move(prompt)}, 2);
        if (with_step) turn += step(ev::Step{read_step("c1")}, 2);
        if (!reply.empty()) turn += delta(std::move(reply), 2, "replay");
        static const std::regex appended(R"re(TranscriptAppend \{"t":"(agent|work)","id":"([aw][0-9]+)")re");
        std::smatch m;
        ids.push_back(std::regex_search(turn, m, appended) ? std::string(m[2]) : std::string());
        history += turn + step(ev::TurnEnded{TurnId{"replay"}, mrm::types::agent::stop::EndTurn{}}, 3);
    }
    // The patch that marks the `turn`th replayed turn's reply or card cut, or not.
    std::string cut(std::size_t turn, bool on) const {
        const char* t = ids.at(turn).starts_with('w') ? "work" : "agent";
        return fmt::format("TranscriptPatch {} {{\"t\":\"{}\",\"cut\":{}}}", ids.at(turn), t, on);
    }
};

bool has(const std::string& out, const std::string& line) {
    return out.find(line) != std::string::npos;
}

}  // namespace

TEST_F(AgentEvents, SayTagCutByADeltaIsSpokenOnceAndTheTextBeforeItStaysShown) {
    EXPECT_EQ(step(ev::TurnStarted{TurnId{"t1"}}, 10), "Ui Phase thinking\n");
    EXPECT_EQ(delta("Looking at the tests now. <sa", 20),
              "ArmTimer 1 at 60020\n"
              "Ui TranscriptAppend "
              "{\"t\":\"agent\",\"id\":\"a1\",\"say\":\"\",\"sayOrigin\":\"say-tag\",\"markdown\":\"\","
              "\"cut\":false,\"streaming\":true,\"at\":20}\n"
              "Ui TranscriptPatch a1 {\"t\":\"agent\",\"markdownAppend\":\"Looking at the tests now. \"}\n");
    EXPECT_EQ(
        delta("y>All forty tests pass. Nothing else changed.</say>", 30),
        "ArmTimer 1 at 60030\n"
        "Ui TranscriptPatch a1 {\"t\":\"agent\",\"say\":\"All forty tests "
        "pass.\",\"sayOrigin\":\"say-tag\"}\n"
        "Speak u1 Reply \"All forty tests pass.\"\n"
        "Ui WispCaption u1 \"All forty tests pass.\"\n"
        "Ui TranscriptPatch a1 {\"t\":\"agent\",\"say\":\"All forty tests pass. Nothing else changed.\","
        "\"sayOrigin\":\"say-tag\"}\n"
        "Speak u1 Reply \"Nothing else changed.\"\n"
        "Ui WispCaption u1 \"All forty tests pass. Nothing else changed.\"\n"
        "Speak u1 Reply \"\" last\n"
        "Ui Phase speaking\n");
    EXPECT_EQ(st.track.turn()->display_text(), "Looking at the tests now. ");
    // The end of the message speaks nothing again.
    EXPECT_EQ(step(ev::AssistantMessageEnd{TurnId{"t1"}, std::nullopt}, 40), "ArmTimer 1 at 60040\n");
}

TEST_F(AgentEvents, AnEventWhileATurnIsUnderWayPushesTheWatchTimersAway) {
    given(engine).phase(EnginePhase::Sent);
    engine.arm_timer(eng::TimerKind::SlowAnswer, 8000);
    engine.arm_timer(eng::TimerKind::QuietAgent, 60000);
    engine.handle(eng::Tick{}, 1);
    EXPECT_EQ(step(ev::TurnStarted{TurnId{"t1"}}, 500),
              "CancelTimer 0\nArmTimer 1 at 60500\nUi Phase thinking\n");
    // While stopping only the slow-start timer goes.
    given(engine).phase(EnginePhase::Stopping);
    engine.arm_timer(eng::TimerKind::SlowAnswer, 9000);
    engine.handle(eng::Tick{}, 850);
    EXPECT_EQ(step(ev::ThoughtDelta{TurnId{"t1"}, "hmm"}, 900), "CancelTimer 0\n");
    // Connection events have no preamble.
    EXPECT_EQ(step(ev::Replaying{false}, 1000), "Log debug replaying=false\n");
}

TEST_F(AgentEvents, NudgeFollowsAgentEventsAtChattyVerbosity) {
    given(engine).verbosity(mrm::types::settings::Verbosity::Milestones);
    step(ev::TurnStarted{TurnId{"t1"}}, 100);  // Idle: no preamble yet, the turn begins
    EXPECT_TRUE(has(step(ev::ThoughtDelta{TurnId{"t1"}, "a"}, 200), "ArmTimer 10 at 45100\n"));
    given(engine).nudges(1, 50000);
    EXPECT_TRUE(has(step(ev::ThoughtDelta{TurnId{"t1"}, "b"}, 51000), "ArmTimer 10 at 140000\n"));
    given(engine).nudges(3);  // the maximum: no more nudges
    EXPECT_TRUE(has(step(ev::ThoughtDelta{TurnId{"t1"}, "c"}, 52000), "CancelTimer 10\n"));
}

TEST_F(AgentEvents, TurnsAreAdoptedBegunAndSuperseded) {
    delta("Hello", 10, "");
    ASSERT_TRUE(st.track.turn());
    EXPECT_EQ(st.track.turn()->id, "local-1");
    EXPECT_EQ(st.out.phase(), EnginePhase::Thinking);
    delta(" there", 20, "");
    EXPECT_EQ(st.track.turn()->raw_text, "Hello there");
    // The same id again changes nothing; a new one closes the old turn's reply.
    step(ev::TurnStarted{TurnId{"local-1"}}, 30);
    EXPECT_EQ(st.track.turn()->raw_text, "Hello there");
    const std::string out = step(ev::TurnStarted{TurnId{"t9"}}, 40);
    EXPECT_TRUE(has(out, "Log debug turn local-1 superseded by t9\n")) << out;
    EXPECT_TRUE(
        has(out, "TranscriptPatch a1 {\"t\":\"agent\",\"markdown\":\"Hello there\",\"streaming\":false}"))
        << out;
    EXPECT_EQ(st.track.turn()->id, "t9");
    EXPECT_EQ(st.track.turn()->raw_text, "");
    EXPECT_EQ(st.track.turn()->started_at_ms, 40u);
    EXPECT_EQ(st.track.turn_counter(), 2u);
}

TEST_F(AgentEvents, ALiveTurnTakesThePromptKindAndTheSummaryLimits) {
    given(engine).prompt_sent(mrm::types::agent::PromptKind::Voice, true);
    step(ev::TurnStarted{TurnId{"t1"}}, 10);
    EXPECT_EQ(st.track.turn()->prompt_kind, mrm::types::agent::PromptKind::Voice);
    EXPECT_EQ(st.track.pending_prompt_kind(), std::nullopt);
    EXPECT_EQ(st.track.turn()->reply.say_limits.max_sentences, 6u);
    EXPECT_FALSE(st.track.turn()->replayed);
}

TEST_F(AgentEvents, ReplayedTurnsNeitherMoveThePhaseNorSpeak) {
    given(engine).prompt_sent(mrm::types::agent::PromptKind::Typed);
    step(ev::Replaying{true}, 5);
    const std::string out = delta("Old reply. <say>Said long ago.</say>", 10);
    ASSERT_TRUE(st.track.turn());
    EXPECT_TRUE(st.track.turn()->replayed);
    EXPECT_EQ(st.track.turn()->prompt_kind, std::nullopt);
    EXPECT_EQ(st.track.pending_prompt_kind(), mrm::types::agent::PromptKind::Typed);
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
    EXPECT_FALSE(has(out, "Speak")) << out;
    // The reply item still shows the old spoken text.
    EXPECT_TRUE(has(out, "\"say\":\"Said long ago.\"")) << out;
}

// History that a loaded session replays carries no times: what it shows (the user's line, the
// reply, the work card and its end) claims none, rather than the time of the replay, which the page
// would show as when each was said. The live turn after it keeps its times.
TEST_F(AgentEvents, ReplayedItemsClaimNoTimeOfTheirOwn) {
    auto read = read_step("c1");
    step(ev::Replaying{true}, 5000);
    std::string replayed = step(ev::UserMessage{TurnId{"replay"}, std::nullopt, "What changed?"}, 5000);
    replayed += step(ev::Step{read}, 5001);
    replayed += delta("Two files.", 5002, "replay");
    replayed += step(ev::TurnEnded{TurnId{"replay"}, mrm::types::agent::stop::EndTurn{}}, 5003);
    step(ev::Replaying{false}, 5004);
    EXPECT_TRUE(
        has(replayed, "{\"t\":\"you\",\"id\":\"y1\",\"text\":\"What changed?\",\"via\":\"typed\",\"at\":0}"))
        << replayed;
    EXPECT_TRUE(has(replayed, "\"startedAt\":0}")) << replayed;
    EXPECT_TRUE(has(replayed, "\"streaming\":true,\"at\":0}")) << replayed;
    EXPECT_FALSE(has(replayed, "endedAt")) << replayed;
    EXPECT_FALSE(has(replayed, ":500")) << "no time of the replay: " << replayed;

    read.id = "c2";
    std::string live = step(ev::TurnStarted{TurnId{"turn-1"}}, 9000);
    live += step(ev::Step{read}, 9000);
    live += delta("Done.", 9001, "turn-1");
    live += step(ev::TurnEnded{TurnId{"turn-1"}, mrm::types::agent::stop::EndTurn{}}, 9002);
    EXPECT_TRUE(has(live, "\"startedAt\":9000}")) << live;
    EXPECT_TRUE(has(live, "\"streaming\":true,\"at\":9001}")) << live;
    EXPECT_TRUE(has(live, "\"endedAt\":9002")) << live;
}

// History that keeps its times (an attached server's) gives them to what it shows: the user's line,
// the card's start and end with the time it worked, and the reply. A live turn whose end comes in a
// replay ended when the history says, and never later than now; a time told outside a replay is
// the agent's own business and changes no item.
TEST_F(AgentEvents, ReplayedItemsTakeTheTimesTheirHistoryGives) {
    auto read = read_step("c1");
    step(ev::Replaying{true}, 900000);
    step(ev::ReplayTime{600000}, 900000);
    std::string replayed = step(ev::UserMessage{TurnId{"replay"}, std::nullopt, "What changed?"}, 900000);
    replayed += step(ev::Step{read}, 900001);
    replayed += step(ev::ReplayTime{660000}, 900001);
    replayed += delta("Two files.", 900002, "replay");
    replayed += step(ev::ReplayTime{725000}, 900002);
    replayed += step(ev::TurnEnded{TurnId{"replay"}, mrm::types::agent::stop::EndTurn{}}, 900003);
    step(ev::Replaying{false}, 900004);
    EXPECT_TRUE(has(replayed, "\"text\":\"What changed?\",\"via\":\"typed\",\"at\":600000}")) << replayed;
    EXPECT_TRUE(has(replayed, "\"startedAt\":600000}")) << replayed;
    EXPECT_TRUE(has(replayed, "\"streaming\":true,\"at\":660000}")) << replayed;
    EXPECT_TRUE(has(replayed, "\"title\":\"Worked for 2:05 \u00b7 1 step\"")) << replayed;
    EXPECT_TRUE(has(replayed, "\"endedAt\":725000")) << replayed;
    EXPECT_FALSE(has(replayed, ":90000")) << "no time of the replay: " << replayed;

    read.id = "c2";
    std::string live = step(ev::TurnStarted{TurnId{"turn-1"}}, 1000000);
    live += step(ev::ReplayTime{5}, 1000000);
    live += step(ev::Step{read}, 1000000);
    live += delta("Working.", 1000001, "turn-1");
    step(ev::Replaying{true}, 1100000);
    live += step(ev::ReplayTime{1045000}, 1100000);
    live += step(ev::TurnEnded{TurnId{"turn-1"}, mrm::types::agent::stop::EndTurn{}}, 1100100);
    step(ev::Replaying{false}, 1100100);
    EXPECT_TRUE(has(live, "\"startedAt\":1000000}")) << live;
    EXPECT_TRUE(has(live, "\"streaming\":true,\"at\":1000001}")) << live;
    EXPECT_TRUE(has(live, "\"endedAt\":1045000")) << live;
    EXPECT_TRUE(has(live, "\"title\":\"Worked for 0:45 \u00b7 1 step\"")) << live;

    step(ev::Replaying{true}, 2000000);
    step(ev::ReplayTime{9000000}, 2000000);
    const std::string later = step(ev::UserMessage{TurnId{"replay-2"}, std::nullopt, "And then?"}, 2000000);
    EXPECT_TRUE(has(later, "\"text\":\"And then?\",\"via\":\"typed\",\"at\":2000000}"))
        << "told later than now: " << later;
}

// A resumed session whose last turn was still running when murmel ended: its history gives that
// reply back as far as it got, and it is marked cut, never shown as a whole reply. Only the last
// turn's reply, and only when murmel kept that mark; history that comes after the replay's first
// end moves the mark to the reply that is last then, and a live turn's replay marks nothing.
TEST_F(AgentEvents, AResumedTurnCutByMurmelsEndIsMarkedCut) {
    const auto ended = [] { return ev::TurnEnded{TurnId{"replay"}, mrm::types::agent::stop::EndTurn{}}; };
    // One replayed turn; `reply` gets the id of the reply it showed.
    auto replay_turn = [&](std::string said, std::optional<std::string> text, std::string* reply = nullptr) {
        std::string out = step(ev::UserMessage{TurnId{"replay"}, std::nullopt, std::move(said)}, 2);
        if (text) out += delta(*text, 2, "replay");
        static const std::regex appended(R"re(TranscriptAppend \{"t":"agent","id":"(a[0-9]+)")re");
        if (std::smatch m; reply && std::regex_search(out, m, appended)) *reply = m[1];
        return out + step(ended(), 3);
    };
    auto patch = [](const std::string& id, bool cut) {
        return fmt::format("TranscriptPatch {} {{\"t\":\"agent\",\"cut\":{}}}", id, cut);
    };
    struct Case {
        bool marked;
        bool prompt_last;  // the cut came before any reply of the last turn
    };
    for (const auto& c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        engine.attach_connector({"/w", "sess-1", c.marked}, 0);
        std::string first, last;
        std::string out = step(ev::Replaying{true}, 1);
        out += replay_turn("Fix it", "Fixed.", &first);
        out += replay_turn("Tell me more", "It will take me a litt", &last);
        if (c.prompt_last) out += replay_turn("And now?", std::nullopt);
        out += step(ev::Replaying{false}, 4);
        ASSERT_FALSE(last.empty()) << out;
        EXPECT_EQ(has(out, patch(last, true)), c.marked && !c.prompt_last)
            << c.marked << c.prompt_last << out;
        EXPECT_FALSE(has(out, patch(first, true))) << out;
    }

    // The rest of the history after the load's answer: the mark moves to its last reply.
    engine.attach_connector({"/w", "sess-1", true}, 0);
    std::string first, last;
    step(ev::Replaying{true}, 1);
    replay_turn("Fix it", "Fixed.", &first);
    std::string out = step(ev::Replaying{false}, 3);
    EXPECT_TRUE(has(out, patch(first, true))) << out;
    step(ev::Replaying{true}, 4);
    replay_turn("Tell me more", "It will take me a litt", &last);
    out = step(ev::Replaying{false}, 5);
    EXPECT_TRUE(has(out, patch(first, false))) << out;
    EXPECT_TRUE(has(out, patch(last, true))) << out;

    // This run's own turn ends in a replay: it is not history, and what it said stays as it was.
    step(ev::TurnStarted{TurnId{"turn-1"}}, 10);
    delta("Working.", 11, "turn-1");
    step(ev::Replaying{true}, 12);
    out = step(ev::TurnEnded{TurnId{"turn-1"}, mrm::types::agent::stop::EndTurn{}}, 13);
    out += step(ev::Replaying{false}, 14);
    EXPECT_FALSE(has(out, "\"cut\"")) << out;
}

// A reply the user never got whole, however its turn was cut short (a disconnect, the agent's end,
// a stop), is marked cut and told with its session and first words, for a later resume; a cut turn
// with steps and no reply yet is told by its prompt's first words; a cut turn with neither tells
// nothing, nor does a turn that ends well.
TEST(CutReplies, AReplyCutShortIsMarkedAndToldWithItsFirstWords) {
    using Stop = mrm::types::agent::StopReason;
    struct Case {
        const char* name;
        std::optional<eng::EngineInput> end;  // none: the turn ends as `stop` says
        Stop stop{mrm::types::agent::stop::EndTurn{}};
        bool reply = true;
        bool steps = false;
        const char* told = "It will take me a litt";  // null: nothing
        bool marked = true;
    };
    const eng::EngineInput disconnect{ui::UiCommand{ui::cmd::Disconnect{}}};
    const eng::EngineInput exited{ev::AgentExited{1, ""}};
    const Stop stopped = mrm::types::agent::stop::Cancelled{true};
    const Case cases[] = {
        {"disconnect", disconnect},
        {"agent's end", exited},
        {"stop", std::nullopt, stopped},
        {"steps and a reply", disconnect, {}, true, true},
        {"steps, no reply: disconnect", disconnect, {}, false, true, "Fix the build please", false},
        {"steps, no reply: agent's end", exited, {}, false, true, "Fix the build please", false},
        {"steps, no reply: stop", std::nullopt, stopped, false, true, "Fix the build please", false},
        {"no reply nor steps yet", disconnect, {}, false, false, nullptr, false},
        {"ended well", std::nullopt, {}, true, true, nullptr, false},
    };
    for (const auto& c : cases) {
        eng::Engine engine{mrm::types::settings::Settings{}};
        engine.attach_connector({"/w", std::nullopt}, 0);
        auto step = [&](eng::EngineInput in, std::uint64_t now) {
            return eng::dump(engine.handle(std::move(in), now));
        };
        step(ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 0);
        given(engine).prompt_sent(mrm::types::agent::PromptKind::Typed, false, "Fix the build please");
        step(ev::TurnStarted{TurnId{"t1"}}, 10);
        if (c.steps) {
            mrm::types::work::WorkStep read;
            read.id = "c1";
            read.kind = mrm::types::work::StepKind::Read;
            read.title = "Read parser.cpp";
            read.status = mrm::types::work::StepStatus::InProgress;
            step(ev::Step{read}, 15);
        }
        if (c.reply) step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "It will take\n\n me a  litt"}, 20);
        const std::string out = c.end ? step(*c.end, 30) : step(ev::TurnEnded{TurnId{"t1"}, c.stop}, 30);
        EXPECT_EQ(has(out, "\"tests\":null,\"cut\":true"), c.marked) << c.name << out;
        const auto told = engine.take_cut_replies();
        ASSERT_EQ(told.size(), c.told ? 1u : 0u) << c.name;
        if (c.told) {
            EXPECT_EQ(told[0].session_id, "s-1") << c.name;
            EXPECT_EQ(told[0].words, c.told) << c.name;
            EXPECT_EQ(told[0].prompt, !c.reply) << c.name;
        }
    }
}

// A turn ended under the user who did not stop it (a disconnect, a restart, another connection)
// has its card closed as cut ("Interrupted"), not as cancelled by them; a stop, even one ended by
// the restart of an agent that ignored it, is theirs; a crash is the agent's failure.
TEST(CutReplies, TheCardOfATurnEndedUnderTheUserIsCutNotCancelled) {
    using ui::cmd::Disconnect;
    using ui::cmd::Restart;
    const ev::Ready ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}};
    struct Case {
        const char* name;
        std::vector<eng::EngineInput> end;
        const char* state;
        bool cut;
        bool attach = false;  // another connection is attached first
    };
    const Case cases[] = {
        {"disconnect", {ui::UiCommand{Disconnect{}}}, "cancel", true},
        {"restart", {ui::UiCommand{Restart{}}, ready}, "cancel", true},
        {"another connection", {eng::Tick{}}, "cancel", true, true},
        {"stop, then disconnect",
         {ui::UiCommand{ui::cmd::CancelTurn{}}, ui::UiCommand{Disconnect{}}},
         "cancel",
         false},
        {"stop, restarted", {ui::UiCommand{ui::cmd::CancelTurn{}}, eng::Tick{}, ready}, "cancel", false},
        {"second stop",
         {ui::UiCommand{ui::cmd::CancelTurn{}}, ui::UiCommand{ui::cmd::CancelTurn{}}},
         "cancel",
         false},
        {"crash", {ev::AgentExited{1, ""}}, "error", false},
    };
    for (const auto& c : cases) {
        eng::Engine engine{mrm::types::settings::Settings{}};
        engine.attach_connector({"/w", std::nullopt}, 0);
        std::string out = eng::dump(engine.handle(ready, 0));
        out = eng::dump(engine.handle(ev::TurnStarted{TurnId{"t1"}}, 10));
        mrm::types::work::WorkStep read;
        read.id = "c1";
        read.kind = mrm::types::work::StepKind::Read;
        read.title = "Read parser.rs";
        read.status = mrm::types::work::StepStatus::InProgress;
        out = eng::dump(engine.handle(ev::Step{read}, 20));
        ASSERT_TRUE(has(out, "TranscriptAppend {\"t\":\"work\"")) << out;
        out.clear();
        std::uint64_t now = 30;
        if (c.attach) engine.attach_connector({"/other", std::nullopt}, now);
        for (const auto& in : c.end) {
            out += eng::dump(engine.handle(in, now));
            now += 20000;  // past the stop's watchdog
        }
        static const std::regex card(
            R"re(TranscriptPatch w[0-9]+ \{"t":"work",[^\n]*"state":"([a-z]+)","plan":null,"cut":(true|null))re");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, card)) << c.name << "\n" << out;
        EXPECT_EQ(m[1], c.state) << c.name;
        EXPECT_EQ(m[2] == "true", c.cut) << c.name << "\n" << out;
    }
}

// A reply whose spoken line is cut (talked over, stopped) is told too, with all its turn gave of
// it: while its turn goes on (told when the turn is over) or after it ended; once.
TEST(CutReplies, AReplyWhoseSpokenLineIsCutIsToldWithItsFirstWords) {
    for (const bool after_end : {false, true}) {
        eng::Engine engine{mrm::types::settings::Settings{}};
        engine.attach_connector({"/w", std::nullopt}, 0);
        auto step = [&](eng::EngineInput in, std::uint64_t now) {
            return eng::dump(engine.handle(std::move(in), now));
        };
        const auto stop_speaking = [&](std::uint64_t now) {
            return step(ui::UiCommand{ui::cmd::StopSpeaking{}}, now);
        };
        step(ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 0);
        step(ev::TurnStarted{TurnId{"t1"}}, 10);
        step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, "Sure. <say>Reading the parser.</say>"}, 20);
        step(eng::TtsEvent{eng::tts::Started{eng::UttId{1}}}, 21);
        std::string out;
        if (!after_end) {
            out = stop_speaking(22);
            EXPECT_TRUE(engine.take_cut_replies().empty()) << "told once its turn is over";
        }
        step(ev::AssistantDelta{TurnId{"t1"}, std::nullopt, " The lexer is next."}, 23);
        step(ev::TurnEnded{TurnId{"t1"}, mrm::types::agent::stop::EndTurn{}}, 30);
        if (after_end) out = stop_speaking(31);
        EXPECT_TRUE(has(out, "\"cut\":true")) << after_end << out;
        const auto told = engine.take_cut_replies();
        ASSERT_EQ(told.size(), 1u) << after_end;
        EXPECT_EQ(told[0].session_id, "s-1");
        EXPECT_EQ(told[0].words, "Sure. The lexer is next.") << after_end;
        EXPECT_FALSE(told[0].prompt);
        stop_speaking(40);
        EXPECT_TRUE(engine.take_cut_replies().empty()) << after_end;
    }
}

// A resumed session's replies that an earlier run saw cut read cut again, each of them, not only
// the last: a reply whose history begins with the words kept (or is them, when they are few). The
// reply a quit cut, and its card, are marked when the replay ends and told at the first live turn.
TEST_F(AgentEvents, EveryReplyCutInAnEarlierRunIsMarkedOnResume) {
    std::string& out = history;
    const auto replay_turn = [&](std::string text, bool with_step = false) {
        replayed("go", with_step, std::move(text));
    };
    engine.attach_connector({"/w", "s-1", true, {"It will take me a litt", "Short"}}, 0);
    out = step(ev::Replaying{true}, 1);
    replay_turn("Fixed.");
    replay_turn("It will take me a little while.");
    replay_turn("Short");
    replay_turn("Short and more");
    replay_turn("", true);  // the quit cut it with only a step
    out += step(ev::Replaying{false}, 4);
    EXPECT_FALSE(has(out, cut(0, true))) << out;
    EXPECT_TRUE(has(out, cut(1, true))) << out;
    EXPECT_TRUE(has(out, cut(2, true))) << out;
    EXPECT_FALSE(has(out, cut(3, true))) << "a few words match only whole: " << out;
    EXPECT_TRUE(has(out, cut(4, true))) << out;
    // More history: the quit's mark moves on; the marks of the earlier run's cuts stay.
    out = step(ev::Replaying{true}, 5);
    replay_turn("Short");
    replay_turn("Then it went on.");
    out += step(ev::Replaying{false}, 6);
    EXPECT_TRUE(has(out, cut(4, false))) << out;
    EXPECT_TRUE(has(out, cut(5, true))) << out;
    EXPECT_TRUE(has(out, cut(6, true))) << out;
    EXPECT_FALSE(has(out, cut(5, false))) << out;
    EXPECT_TRUE(engine.take_cut_replies().empty()) << "told once the history is over";
    step(ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 7);
    step(ev::TurnStarted{TurnId{"t1"}}, 8);
    const auto told = engine.take_cut_replies();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].session_id, "s-1");
    EXPECT_EQ(told[0].words, "Then it went on.");
}

// A turn an earlier run saw cut with steps before any reply is found again on resume by its
// prompt: its card reads cut (a turn so asked without a card, or asked with fewer words, does not),
// and stays so when a quit's mark moves past it. The quit cutting a turn with only steps tells its
// prompt at the first live turn.
TEST_F(AgentEvents, ATurnCutWithStepsBeforeAnyReplyIsMarkedOnResumeByItsPrompt) {
    std::string& out = history;
    const auto replay_turn = [&](std::string prompt, bool with_step, std::string reply = {}) {
        replayed(std::move(prompt), with_step, std::move(reply));
    };
    engine.attach_connector({"/w", "s-1", true, {}, {"Fix the build please"}}, 0);
    out = step(ev::Replaying{true}, 1);
    replay_turn("Fix the  build\nplease", true);
    replay_turn("Fix the build please", false, "Done.");
    replay_turn("Fix the", true);
    replay_turn("Fix the build please", true, "It went on.");  // the quit cut it too
    out += step(ev::Replaying{false}, 4);
    EXPECT_TRUE(has(out, cut(0, true))) << out;
    EXPECT_FALSE(has(out, cut(1, true))) << "no card: " << out;
    EXPECT_FALSE(has(out, cut(2, true))) << out;
    EXPECT_TRUE(has(out, cut(3, true))) << out;
    out = step(ev::Replaying{true}, 5);
    replay_turn("Check it", true);
    out += step(ev::Replaying{false}, 6);
    EXPECT_FALSE(has(out, cut(3, false))) << "cut in an earlier run: " << out;
    EXPECT_TRUE(has(out, cut(4, true))) << out;
    step(ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 7);
    step(ev::TurnStarted{TurnId{"t1"}}, 8);
    const auto told = engine.take_cut_replies();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].words, "Check it");
    EXPECT_TRUE(told[0].prompt);
}

TEST(CutReplies, FirstWordsStandOnOneLineWithinTheirBound) {
    EXPECT_EQ(eng::reply_first_words("  \n "), "");
    EXPECT_EQ(eng::reply_first_words("\tOne\r\ntwo   three\x01 "), "One two three");
    const std::string long_text = std::string(119, 'x') + "\u00e9tait la suite";
    const std::string first = eng::reply_first_words(long_text);
    EXPECT_EQ(first, std::string(119, 'x')) << "never half a character";
    EXPECT_EQ(eng::reply_first_words(std::string(300, 'y')).size(), 120u);
}

// History that the agent still replays after its session is ready, while the user's prompt is
// already on its way: the replayed turn's end closes only its own lines; the prompt's phase,
// timers and cancel stay the live turn's.
TEST_F(AgentEvents, TheEndOfAReplayedTurnLeavesTheLiveTurnAlone) {
    step(ev::Replaying{true}, 5);
    step(ev::TurnStarted{TurnId{"replay"}}, 5);
    step(ev::UserMessage{TurnId{"replay"}, std::nullopt, "What changed?"}, 5);
    delta("Two files.", 6, "replay");
    const std::string prompt =
        eng::dump(engine.handle(eng::EngineInput{ui::UiCommand{ui::cmd::TypedPrompt{"and now?"}}}, 10));
    ASSERT_TRUE(has(prompt, "SendPrompt")) << prompt;
    engine.cancel_turn(20, true);
    ASSERT_EQ(st.out.phase(), EnginePhase::Stopping);

    const std::string end = step(ev::TurnEnded{TurnId{"replay"}, mrm::types::agent::stop::EndTurn{}}, 30);
    EXPECT_TRUE(has(end, "\"markdown\":\"Two files.\",\"streaming\":false")) << end;
    EXPECT_FALSE(has(end, "Speak")) << end;
    EXPECT_FALSE(has(end, "CancelTimer 2")) << end;
    step(ev::Replaying{false}, 30);
    EXPECT_EQ(st.out.phase(), EnginePhase::Stopping);
    EXPECT_TRUE(st.track.cancel_pending());
    EXPECT_FALSE(st.track.turn());
    EXPECT_EQ(st.out.timers().count(eng::TimerKind::CancelWatchdog), 1u);
    // The live turn then ends as the stop it is.
    const std::string live =
        step(ev::TurnEnded{TurnId{"turn-1"}, mrm::types::agent::stop::Cancelled{true}}, 40);
    EXPECT_TRUE(has(live, "Okay, I stopped Kiro.")) << live;
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
}

TEST_F(AgentEvents, SecondMessageIdFinishesTheFirstMessageFirst) {
    delta("<say>First message speaks", 10, "t1", "m1");
    const std::string out = delta("Second message.", 20, "t1", "m2");
    const auto spoken = out.find("Speak u1 Reply \"First message speaks.\"");
    const auto shown = out.find("Second message.");
    ASSERT_NE(spoken, std::string::npos) << out;
    ASSERT_NE(shown, std::string::npos) << out;
    EXPECT_LT(spoken, shown);
    EXPECT_EQ(st.track.turn()->message_id, "m2");
    EXPECT_EQ(st.track.turn()->display_text(), "Second message.");
}

TEST_F(AgentEvents, WhiteSpaceWaitsForTheNextVisibleText) {
    delta("Hi.", 10);
    EXPECT_EQ(delta("  \n", 20), "ArmTimer 1 at 60020\n");
    EXPECT_EQ(
        delta("Next", 30),
        "ArmTimer 1 at 60030\nUi TranscriptPatch a1 {\"t\":\"agent\",\"markdownAppend\":\"  \\nNext\"}\n");
    // A shown length that falls inside a character resends the whole text.
    given(engine).reply_shown(1000);
    EXPECT_EQ(
        delta("!", 40),
        "ArmTimer 1 at 60040\nUi TranscriptPatch a1 {\"t\":\"agent\",\"markdown\":\"Hi.  \\nNext!\"}\n");
}

TEST_F(AgentEvents, ThoughtsKeepTheirLast400BytesOnCharacterBoundaries) {
    step(ev::ThoughtDelta{TurnId{"t1"}, std::string(401, 'x')}, 10);
    EXPECT_EQ(st.track.turn()->thoughts, std::string(400, 'x'));
    // Two-byte characters: the cut lands on a boundary, then inside one.
    std::string two;
    for (int i = 0; i < 201; ++i) two += "\xC3\xA9";
    step(ev::ThoughtDelta{TurnId{"t1"}, "a" + two}, 20);
    EXPECT_EQ(st.track.turn()->thoughts.size(), 400u);
    EXPECT_EQ(st.track.turn()->thoughts, two.substr(2));
    step(ev::ThoughtDelta{TurnId{"t1"}, "b"}, 30);
    EXPECT_EQ(st.track.turn()->thoughts.size(), 399u);  // never half a character
    EXPECT_EQ(st.track.turn()->thoughts.back(), 'b');
}

TEST_F(AgentEvents, ATurnDroppedByANewConnectorIsNotLeftStreaming) {
    delta("Working on it. <say>One sentence. Half", 10);
    given(engine).work_card("w9");
    given(engine).phase(EnginePhase::Working);
    engine.attach_connector({"/src", std::nullopt}, 50);
    const std::string out = step(ev::Replaying{false}, 50);
    EXPECT_FALSE(st.track.turn());
    // The open say utterance stops with its turn, not said over the new session; the reply item
    // and the work card are closed.
    EXPECT_TRUE(has(out, "CutSpeech u1\n")) << out;
    EXPECT_FALSE(st.queue.current());
    EXPECT_TRUE(
        has(out,
            "TranscriptPatch a1 {\"t\":\"agent\",\"markdown\":\"Working on it. <say>One sentence. Half\","
            "\"streaming\":false}"))
        << out;
    EXPECT_TRUE(has(out,
                    "TranscriptPatch w9 {\"t\":\"work\",\"title\":\"Worked for 0:00 \u00b7 0 "
                    "steps\",\"state\":\"cancel\""))
        << out;
}

// A hands-free turn from the spoken prompt to the spoken say line.
TEST(HandsFreeTurn, TheSayLineIsSpokenAndTheRestOnlyShown) {
    eng::Engine engine{mrm::types::settings::Settings{}};
    const auto& st = engine.state();
    engine.attach_connector({"/src/app", std::nullopt}, 0);
    auto step = [&](mrm::types::agent::AgentEvent e, std::uint64_t now) {
        return eng::dump(engine.handle(eng::EngineInput{std::move(e)}, now));
    };
    const std::string ready = step(ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 0);
    EXPECT_TRUE(has(ready, "SetListening on\n")) << ready;
    EXPECT_EQ(st.listen.state(), eng::ListenState::Listening);

    // The user speaks; the final transcript becomes a decorated voice prompt.
    const std::string heard =
        eng::dump(engine.handle(eng::SttEvent{eng::stt::EndOfTurn{"rename the helper in io", 0.9f, 0}}, 500));
    EXPECT_TRUE(has(heard, "SendPrompt voice \"[voice] rename the helper in io")) << heard;
    EXPECT_EQ(st.out.phase(), EnginePhase::Sent);
    step(ev::TurnStarted{TurnId{"turn-7"}}, 1000);
    EXPECT_EQ(st.out.phase(), EnginePhase::Thinking);
    std::string spoken;
    for (const char* d : {"I renamed the helper in `src/io.cpp` and ", "updated both callers.\n\n<s",
                          "ay>I renamed the helper and updated both callers. ", "The tests pass.</say>"}) {
        spoken += step(ev::AssistantDelta{TurnId{"turn-7"}, std::string("m1"), d}, 2000);
    }
    spoken += step(ev::TurnEnded{TurnId{"turn-7"}, mrm::types::agent::stop::EndTurn{}}, 3000);
    EXPECT_TRUE(has(spoken, "Speak u1 Reply \"I renamed the helper and updated both callers.\"\n")) << spoken;
    EXPECT_TRUE(has(spoken, "Speak u1 Reply \"The tests pass.\"\n")) << spoken;
    EXPECT_TRUE(has(spoken, "Speak u1 Reply \"\" last\n")) << spoken;
    EXPECT_FALSE(std::regex_search(spoken, std::regex("Speak[^\n]*(src|io\\.cpp|renamed the helper in)")))
        << "the on-screen part is not spoken: " << spoken;
    EXPECT_TRUE(has(spoken, "\"markdownAppend\":\"I renamed the helper in `src/io.cpp` and \"")) << spoken;
    EXPECT_TRUE(has(spoken, "\"say\":\"I renamed the helper and updated both callers. The tests pass.\""))
        << spoken;
    EXPECT_FALSE(st.track.turn());
    EXPECT_EQ(st.out.phase(), EnginePhase::Idle);
}
