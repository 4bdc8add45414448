// The transition functions of the phase and the listening state: allowed
// moves are taken and kept, any other is refused with a warning.
#include <gtest/gtest.h>

#include <string>

#include "engine_steps.hpp"

namespace {

using P = eng::EnginePhase;
using L = eng::ListenState;

// The table samples moves in both directions. Idle reaches Thinking only through Sent, yet
// Thinking may go back to Sent, and Offline may go to Restarting but not straight to Connecting.
TEST(EngineMoves, ThePhaseMovesOnlyAlongTheTurnsPath) {
    struct Case {
        P from, to;
        bool allowed;
    };
    const Case cases[] = {
        {P::None, P::Connecting, true},
        {P::None, P::Idle, true},
        {P::Idle, P::Sent, true},
        {P::Sent, P::Thinking, true},
        {P::Thinking, P::Working, true},
        {P::Working, P::AwaitingAnswer, true},
        {P::AwaitingAnswer, P::Working, true},
        {P::Working, P::Stopping, true},
        {P::Stopping, P::Idle, true},
        {P::Working, P::Offline, true},
        {P::Offline, P::Restarting, true},
        {P::Idle, P::Thinking, false},
        {P::None, P::Sent, false},
        {P::Offline, P::Sent, false},
        {P::Idle, P::Stopping, false},
        {P::Offline, P::Connecting, false},
        {P::Stopping, P::Working, false},
        {P::Thinking, P::Sent, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eng::phase_move_allowed(c.from, c.to), c.allowed)
            << eng::phase_name(c.from) << " -> " << eng::phase_name(c.to);
}

// The direction and the starting state both count: Listening may pause but Hearing may not, and
// Muted may go to PttIdle but not directly to PttHeld.
TEST(EngineMoves, TheListeningStateMovesOnlyAsTheMicrophoneCan) {
    struct Case {
        L from, to;
        bool allowed;
    };
    const Case cases[] = {
        {L::Off, L::Listening, true},     {L::Listening, L::Hearing, true},
        {L::Hearing, L::Finishing, true}, {L::Finishing, L::Listening, true},
        {L::PttIdle, L::PttHeld, true},   {L::Listening, L::Typing, true},
        {L::Listening, L::Paused, true},  {L::Muted, L::PttIdle, true},
        {L::Off, L::Muted, false},        {L::Off, L::Hearing, false},
        {L::Typing, L::Hearing, false},   {L::Muted, L::PttHeld, false},
        {L::Paused, L::Finishing, false}, {L::Hearing, L::Paused, false},
    };
    // The check is a plain function of the two states, so no engine is needed and no row depends
    // on another.
    for (const auto& c : cases)
        EXPECT_EQ(eng::listen_move_allowed(c.from, c.to), c.allowed)
            << eng::listen_state_name(c.from) << " -> " << eng::listen_state_name(c.to);
}

struct EngineMoveTest : EngineSteps {};

TEST_F(EngineMoveTest, ARefusedMoveLeavesTheStateAndIsLoggedAsAWarning) {
    // This first tick takes out what a new engine has to publish, so the dump of the next tick can
    // be compared whole.
    tick(0);
    // These calls return no actions; the warnings are kept and come out with the next tick, in the
    // order of the calls.
    engine.move_phase(P::Thinking);
    engine.move_listen(L::Hearing);
    EXPECT_EQ(tick(1),
              "Log warn phase None -> Thinking refused\nLog warn listen state Off -> Hearing refused\n");
    EXPECT_EQ(s.out.phase(), P::None);
    EXPECT_EQ(s.listen.state(), L::Off);
    // A refused move leaves no entry in the history either.
    EXPECT_TRUE(s.out.phase_moves().moves.empty());
}

TEST_F(EngineMoveTest, AllowedMovesAreKeptInOrderAndNothingIsSaid) {
    // Attaching moves None to Connecting, Ready moves on to Idle and turns listening on, and the
    // prompt moves to Sent.
    engine.attach_connector({"/w", std::nullopt}, 0);
    step(agent::ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}, 10);
    const auto out = say("run the tests", 20);
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
    using Moves = std::deque<std::pair<P, P>>;
    EXPECT_EQ(s.out.phase_moves().moves,
              (Moves{{P::None, P::Connecting}, {P::Connecting, P::Idle}, {P::Idle, P::Sent}}));
    using LMoves = std::deque<std::pair<L, L>>;
    // The transcript came without a start of turn, so Hearing is missing. Finishing and the return
    // to Listening both happen within the one step.
    EXPECT_EQ(s.listen.moves().moves,
              (LMoves{{L::Off, L::Listening}, {L::Listening, L::Finishing}, {L::Finishing, L::Listening}}));
}

TEST_F(EngineMoveTest, TheBuilderReachesAStateByAllowedMovesOnly) {
    given(engine).connected().working_turn("t1");
    using Moves = std::deque<std::pair<P, P>>;
    // The builder takes shorter allowed moves than a real session: None straight to Idle without
    // Connecting, and Sent straight to Working without Thinking.
    EXPECT_EQ(s.out.phase_moves().moves,
              (Moves{{P::None, P::Idle}, {P::Idle, P::Sent}, {P::Sent, P::Working}}));
    EXPECT_EQ(s.track.turn()->id, "t1");
    EXPECT_EQ(s.listen.state(), L::Listening);
}

}  // namespace
