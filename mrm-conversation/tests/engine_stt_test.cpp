#include <gtest/gtest.h>

#include <string>

#include "engine_steps.hpp"

namespace {

struct SttTest : eng::testing::EngineSteps {
    std::string stt(eng::SttEvent e, std::uint64_t now) { return step(std::move(e), now); }
    static eng::stt::Interim interim(std::string transcript, std::initializer_list<const char*> words) {
        eng::stt::Interim in{std::move(transcript), {}};
        for (auto w : words) in.words.push_back({w});
        return in;
    }
};

}  // namespace

TEST_F(SttTest, InterimCaptionsMarkAllButTheLastTwoWordsStable) {
    connect();
    struct Case {
        eng::stt::Interim in;
        const char* expected;
    };
    const Case cases[] = {
        // 6 + 1 and 3 + 1 characters.
        {interim("change the app login", {"change", "the", "app", "login"}),
         "Ui YouCaption \"change the app login\" stable=11\n"},
        {interim("hello there", {"hello", "there"}), "Ui YouCaption \"hello there\" stable=0\n"},
        // Characters, not bytes; never more than the transcript holds.
        {interim("\u00e9t\u00e9 a b", {"\u00e9t\u00e9", "a", "b"}),
         "Ui YouCaption \"\u00e9t\u00e9 a b\" stable=4\n"},
        {interim("ab", {"abcdef", "x", "y"}), "Ui YouCaption \"ab\" stable=2\n"},
    };
    bool first = true;
    for (const auto& c : cases) {
        std::string out = stt(c.in, 50);
        if (first) {
            // The first sign of speech marks it and turns the microphone to hearing.
            EXPECT_EQ(out, std::string(c.expected) + "Ui Phase hearing\nUi Mic hearing\n");
            EXPECT_EQ(s.listen.user_speech(), 50u);
            EXPECT_TRUE(s.queue.hold());
            first = false;
        } else {
            EXPECT_EQ(out, c.expected);
        }
    }
    EXPECT_EQ(s.listen.user_speech(), 50u);  // kept by later interims
    EXPECT_EQ(stt(eng::stt::EagerEndOfTurn{"change the app login"}, 60),
              "Ui YouCaption \"change the app login\" stable=20\n");
}

TEST_F(SttTest, StartOfTurnMarksTheEarlierOfNowAndItsTime) {
    connect();
    stt(eng::stt::StartOfTurn{500}, 300);  // reported later than now
    EXPECT_EQ(s.listen.user_speech(), 300u);
    EXPECT_EQ(s.listen.state(), ListenState::Hearing);
    stt(eng::stt::StartOfTurn{250}, 400);  // overwrites the earlier mark
    EXPECT_EQ(s.listen.user_speech(), 250u);
}

TEST_F(SttTest, PushToTalkIdleHoldsSpeechButStaysIdle) {
    connect(ListenState::PttIdle);
    stt(eng::stt::StartOfTurn{10}, 10);
    EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
    EXPECT_TRUE(s.queue.hold());
}

TEST_F(SttTest, EventsOutsideLiveStatesAreDropped) {
    for (auto ls : {ListenState::Typing, ListenState::Paused, ListenState::Muted, ListenState::Off}) {
        Engine e{st::Settings{}};
        given(e).phase(EnginePhase::Idle);
        given(e).listening(ls);
        e.handle(eng::Tick{}, 0);
        auto run = [&](eng::SttEvent ev) { return eng::dump(e.handle(std::move(ev), 10)); };
        EXPECT_EQ(run(eng::stt::StartOfTurn{5}), "");
        EXPECT_EQ(run(interim("one two three", {"one", "two", "three"})), "");
        EXPECT_EQ(run(eng::stt::EagerEndOfTurn{"one two three"}), "");
        // Only the final one is logged, and it shows no caption.
        EXPECT_EQ(run(eng::stt::EndOfTurn{"one two three", 0.9f, 0}),
                  "Log debug end of turn dropped: mic not live\n");
        EXPECT_EQ(e.state().listen.user_speech(), std::nullopt);
        EXPECT_EQ(e.state().listen.state(), ls);
        EXPECT_FALSE(e.state().queue.hold());
    }
}

TEST_F(SttTest, EndOfTurnOfOnlySpacesReturnsToListening) {
    connect();
    stt(eng::stt::StartOfTurn{10}, 10);
    EXPECT_EQ(stt(eng::stt::EndOfTurn{"   ", 0.4f, 0}, 900),
              "Ui YouCaption \"\" stable=0 final\nUi Phase listening\nUi Mic live\n");
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);
    EXPECT_FALSE(s.queue.hold());
}

// An empty end closes the user's speech, a push-to-talk press's once its release asked for it; while
// the key is held an empty end nobody asked for (the service's time-out, the late end of an earlier
// press) leaves the press's turn going.
TEST_F(SttTest, EmptyEndOfTurnEndsTheUsersSpeechInAnyState) {
    connect(ListenState::PttIdle, mrm::types::ui::InputMode::Ptt);
    step(eng::PttEvent::Down, 5);
    EXPECT_EQ(stt(eng::stt::EndOfTurnEmpty{}, 10),
              "Log debug empty end of turn not asked for: the key is still held\n");
    EXPECT_EQ(s.listen.state(), ListenState::PttHeld);
    EXPECT_EQ(s.listen.user_speech(), 5u);
    EXPECT_EQ(step(eng::PttEvent::Up, 15), "FinishPttTurn\n");
    EXPECT_EQ(stt(eng::stt::EndOfTurnEmpty{}, 20),
              "Ui YouCaption \"\" stable=0 final\nSetListening off\nUi Phase idle\nUi Mic ptt-idle\n");
    EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);
}

TEST_F(SttTest, EngineSwitchShowsTheEngineAndSpeaksOnlyWhenChatty) {
    connect();
    EXPECT_EQ(stt(eng::stt::EngineSwitched{eng::EngineId::Parakeet110m, "cloud unreachable"}, 10),
              "Log debug stt switched to Parakeet110m: cloud unreachable\n"
              "Ui Engine "
              "{\"kind\":\"local\",\"stt\":\"Parakeet110m\",\"tts\":\"\",\"latencyMs\":null,\"voice\":null} "
              "\"cloud unreachable\"\n");
    EXPECT_EQ(stt(eng::stt::EngineSwitched{eng::EngineId::FluxStt, "back online"}, 20),
              "Log debug stt switched to FluxStt: back online\n"
              "Ui Engine {\"kind\":\"deepgram\",\"stt\":\"Deepgram "
              "Flux\",\"tts\":\"\",\"latencyMs\":null,\"voice\":null} "
              "\"back online\"\n");
    given(engine).verbosity(st::Verbosity::Chatty);
    const std::string out = stt(eng::stt::EngineSwitched{eng::EngineId::Moonshine, "quota"}, 30);
    EXPECT_NE(out.find("Speak u1 Urgent \"Switched to the offline voice.\" last\n"), std::string::npos)
        << out;
    // Cloud engines are never announced.
    EXPECT_EQ(stt(eng::stt::EngineSwitched{eng::EngineId::Aura2Ws, "x"}, 40).find("Speak"),
              std::string::npos);
}

// A lost turn (the recognizer's only error that is not fatal) is heard and seen, and ends the
// user's turn on the page; outside a live state it is only logged.
TEST_F(SttTest, ALostTurnIsSaidShownAndEndsTheUsersSpeech) {
    connect();
    stt(eng::stt::StartOfTurn{10}, 10);
    ASSERT_EQ(s.listen.state(), ListenState::Hearing);
    const std::string line = "I lost you for a second \u2014 say that again?";
    const std::string out = stt(eng::stt::Error{line, false, eng::FailureKind::Network}, 3000);
    EXPECT_EQ(out.find("Log debug stt error Network (fatal=false): " + line + "\n"), 0u) << out;
    EXPECT_NE(out.find("Ui YouCaption \"\" stable=0 final\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Ui Mic live\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Ui Toast t1 amber mic \"Didn't catch that\" \"" + line + "\"\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Speak u1 Urgent \"I lost you for a second"), std::string::npos) << out;
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);

    // Words already heard are not thrown away: the caption keeps them, the toast repeats them and
    // says they went to the composer, and nothing is sent.
    EXPECT_EQ(out.find("ComposerDraft"), std::string::npos) << "nothing heard, nothing to put there";
    stt(eng::stt::StartOfTurn{3100}, 3100);
    stt(eng::stt::Interim{"fix the build", {}}, 3200);
    const std::string kept = stt(eng::stt::Error{line, false, eng::FailureKind::Network}, 3300);
    EXPECT_NE(kept.find("Ui YouCaption \"fix the build\" stable=13 final\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("Ui ComposerDraft \"fix the build\"\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"Didn't catch that\" \"" + line +
                        " Heard so far: \u201cfix the build\u201d \u2014 added to the composer, to send or "
                        "change.\"\n"),
              std::string::npos)
        << kept;
    EXPECT_EQ(kept.find("Prompt"), std::string::npos) << kept;
    EXPECT_EQ(s.listen.heard(), "");
    // The next lost turn, with nothing heard, has nothing to keep.
    stt(eng::stt::StartOfTurn{3400}, 3400);
    EXPECT_NE(stt(eng::stt::Error{line, false, eng::FailureKind::Network}, 3500)
                  .find("Ui YouCaption \"\" stable=0 final\n"),
              std::string::npos);

    given(engine).listening(ListenState::Muted);
    step(eng::Tick{}, 3600);
    EXPECT_EQ(stt(eng::stt::Error{line, false, eng::FailureKind::Network}, 4000),
              "Log debug stt error Network (fatal=false): " + line + "\n");
}

TEST_F(SttTest, ErrorsAreLoggedAndFatalOnesShown) {
    connect();
    const std::string out = stt(eng::stt::Error{"bad key", true, eng::FailureKind::Auth}, 20);
    // A fatal one also ends recognition until an engine connects: the microphone shows off.
    EXPECT_EQ(out,
              "Log debug stt error Auth (fatal=true): bad key\n"
              "Ui Toast t1 red alert \"Speech recognition\" \"bad key\"\n"
              "Ui Phase idle \"typing only\"\nUi Mic off\n");
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    EXPECT_EQ(stt(eng::stt::Connected{eng::EngineId::FluxStt, 120}, 30),
              "Log debug stt connected: FluxStt in 120 ms\nUi Phase listening\nUi Mic live\n");
    // One the host already shows standing ends recognition the same way, without a toast.
    EXPECT_EQ(stt(eng::stt::Error{"bad key", true, eng::FailureKind::Auth, true}, 35),
              "Log debug stt error Auth (fatal=true): bad key\n"
              "Ui Phase idle \"typing only\"\nUi Mic off\n");
    EXPECT_EQ(stt(eng::stt::Connected{eng::EngineId::FluxStt, 120}, 38),
              "Log debug stt connected: FluxStt in 120 ms\nUi Phase listening\nUi Mic live\n");
    EXPECT_EQ(stt(eng::stt::TurnResumed{}, 40), "Log debug stt: turn resumed\n");
}
