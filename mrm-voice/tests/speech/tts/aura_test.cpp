// The Aura engine against the fake service's synthesizer: streaming in order, the two rate
// windows, Clear and resend, the character limit's drop triage, the request form (same audio,
// classified failures, inactivity limit), and the faults its design leaves open.
#include <gtest/gtest.h>

#include "mrm/net/http_types.hpp"
#include "speech/tts/aura.hpp"
#include "tts_harness.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace aura_test {

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
using namespace std::chrono_literals;

namespace {

ft::Route synth_route(ft::Synth s = {}) {
    ft::Route r;
    r.synth = s;
    return r;
}

ft::Script script_with(std::vector<ft::Route> socket, std::vector<ft::Route> rest = {synth_route()}) {
    ft::Script s;
    s.speak_v1 = std::move(socket);
    s.speak_rest = std::move(rest);
    return s;
}

dg::AuraConfig quick_config() {
    dg::AuraConfig c;
    c.timings.connect = 2s;
    c.timings.close_frame = 100ms;
    return c;
}

ft::Synth slow_synth() {
    ft::Synth s;
    s.frame_gap_ms = 10;
    return s;
}

std::string long_text(char lead) {
    return std::string(1, lead) + std::string(1999, 'o');  // 2000 characters: one piece, many frames
}

struct Aura : dg::tts::testing::EngineHarness<dg::AuraConfig> {
    explicit Aura(ft::Script s, dg::AuraConfig c = quick_config())
        : EngineHarness(std::move(s), std::move(c), [](mrm::rt::Runtime& rt, dg::AuraConfig cfg) {
              return dg::tts::AuraTts::spawn(dg::tts::EngineSite::of(rt), std::move(cfg));
          }) {}
    void say(dg::tts::Utt utt, const std::string& text, std::string voice = "", float speed = 1.0f) {
        ASSERT_TRUE(engine->begin(utt, voice, speed));
        ASSERT_TRUE(engine->push_text(utt, text));
        ASSERT_TRUE(engine->end(utt));
    }
    // Targets of every request so far ("/v1/speak?..."), sockets and requests alike.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : fake.received()) out.push_back(r.request.method + " " + r.request.target);
        return out;
    }
};

}  // namespace

TEST(AuraTts, StreamsUtterancesInOrder) {
    ft::Synth s;
    s.frame_bytes = 333;
    Aura a(script_with({synth_route(s)}));
    a.say(1, " alpha one ");
    a.say(2, "bravo two");
    ASSERT_TRUE(a.until("Finished 2 9"));
    EXPECT_EQ(a.log.lines,
              (std::vector<std::string>{"Started 1", "Finished 1 9", "Started 2", "Finished 2 9"}));
    EXPECT_EQ(a.log.audio[1], ft::synth_samples("alpha one", s));
    EXPECT_EQ(a.log.audio[2], ft::synth_samples("bravo two", s));
    EXPECT_EQ(a.targets(),
              (std::vector<std::string>{
                  "GET /v1/speak?model=aura-2-luna-en&encoding=linear16&sample_rate=48000&tag=murmel"}));
    EXPECT_EQ(a.texts(0),
              (std::vector<std::string>{R"({"type":"Speak","text":"alpha one"})", R"({"type":"Flush"})",
                                        R"({"type":"Speak","text":"bravo two"})", R"({"type":"Flush"})"}));
    ASSERT_TRUE(a.close_and_drain());
    EXPECT_EQ(a.texts(0).back(), R"({"type":"Close"})");
}

TEST(AuraTts, CharacterBudgetSendsTheRestByRequestWithTheSameAudio) {
    Aura a(script_with({synth_route()}));
    const std::string first(2350, 'a');
    const std::string fits(50, 'b');
    const std::string over(51, 'c');
    a.say(1, first);
    a.say(2, fits);  // 2400 in the window: still the socket
    a.say(3, over);  // 2451: by request
    ASSERT_TRUE(a.until("Finished 3 51"));
    EXPECT_TRUE(a.log.faults.empty());
    EXPECT_EQ(a.log.audio[1], ft::synth_samples(first, {}));
    EXPECT_EQ(a.log.audio[2], ft::synth_samples(fits, {}));
    EXPECT_EQ(a.log.audio[3], ft::synth_samples(over, {})) << "the request form gives the stream's audio";
    EXPECT_EQ(a.notices_until(2), (std::vector<std::string>{"Connected", "Connected"}))
        << "a served request tells the failover the service works";
    auto t = a.targets();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(
        t[1],
        "POST /v1/speak?model=aura-2-luna-en&encoding=linear16&container=none&sample_rate=48000&tag=murmel");
    // The first text went out as two pieces of at most 2000 characters, before its Flush.
    auto texts = a.texts(0);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0].size(), std::string(R"({"type":"Speak","text":""})").size() + 2000);
    EXPECT_EQ(texts[2], R"({"type":"Flush"})");
}

TEST(AuraTts, FlushBudgetHoldsBackTheEarlyFlush) {
    Aura a(script_with({synth_route()}));
    for (dg::tts::Utt u = 1; u <= 19; ++u) a.say(u, "line " + std::to_string(u));
    ASSERT_TRUE(a.until("Finished 19 7"));
    ASSERT_TRUE(a.engine->begin(20, "", 1.0f));
    ASSERT_TRUE(a.engine->push_text(20, "twenty"));
    ASSERT_TRUE(dg::tts::testing::eventually([&] { return a.texts(0).size() == 39; }));
    std::this_thread::sleep_for(50ms);  // a Flush sent at once would be here by now
    EXPECT_EQ(a.texts(0).back(), R"({"type":"Speak","text":"twenty"})");
    ASSERT_TRUE(a.engine->end(20));  // End sends it
    ASSERT_TRUE(a.until("Finished 20 6"));
    EXPECT_EQ(a.texts(0).back(), R"({"type":"Flush"})");
}

TEST(AuraTts, ClearDropsTheCancelledAndResendsTheRest) {
    Aura a(script_with({synth_route(slow_synth())}));
    a.played->store(1000);
    a.say(1, long_text('a'));
    a.say(2, "bravo");
    ASSERT_TRUE(a.until_audio(1));
    a.played->store(1030);
    ASSERT_TRUE(a.engine->cancel(1));
    ASSERT_TRUE(a.until("Finished 2 5"));
    ASSERT_TRUE(a.log.has_prefix("Interrupted 1 "));
    EXPECT_LE(std::stoul(a.log.lines[1].substr(14)), 30u)
        << "no more than the clock moved: " << a.log.lines[1];
    EXPECT_EQ(a.log.audio[2], ft::synth_samples("bravo", {}));
    EXPECT_TRUE(a.log.faults.empty());
    auto texts = a.texts(0);
    auto clear = std::find(texts.begin(), texts.end(), R"({"type":"Clear"})");
    ASSERT_NE(clear, texts.end());
    EXPECT_EQ(std::vector<std::string>(clear + 1, texts.end()),
              (std::vector<std::string>{R"({"type":"Speak","text":"bravo"})", R"({"type":"Flush"})"}));
}

// A line whose Flush the service swallowed is settled by the Clear that cuts it: the lines after
// it keep their own audio, each played once.
TEST(AuraTts, ALineTheServiceSwallowedEndsWithTheClear) {
    auto cfg = quick_config();
    cfg.timings.clear_ack = 1h;
    cfg.timings.cut_answer_wait = 1h;  // the answer always comes first
    Aura a(script_with({synth_route(dg::tts::testing::swallows_first())}), cfg);
    dg::tts::testing::expect_lines_after_a_swallowed_one(a, {"bravo", "charlie"});
}

TEST(AuraTts, UnansweredClearDropsTheSocket) {
    ft::Synth s = slow_synth();
    s.answer_interrupts = false;
    auto cfg = quick_config();
    cfg.timings.clear_ack = 150ms;
    Aura a(script_with({synth_route(s), synth_route()}), cfg);
    a.say(1, long_text('a'));
    a.say(2, "bravo");
    ASSERT_TRUE(a.until_audio(1));
    ASSERT_TRUE(a.engine->cancel(1));
    ASSERT_TRUE(a.until("Error 2 retry lost: Clear not acknowledged"));
    EXPECT_LT(a.log.index("Interrupted 1 0 -"), a.log.lines.size());
    EXPECT_EQ(a.notices_until(2),
              (std::vector<std::string>{"Connected", "Dropped 5 mid: Clear not acknowledged"}));
    a.say(3, "charlie");
    ASSERT_TRUE(a.until("Finished 3 7"));
}

// A cut line is over for the listener at once: a service that answers the Clear in time keeps the
// socket for the next line; one that never answers costs that socket, not the next line's wait.
TEST(AuraTts, TheNextLineWaitsOnlyForAPromptClearAnswer) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        ft::Synth s = slow_synth();
        s.answer_interrupts = answered;
        auto cfg = quick_config();
        cfg.timings.clear_ack = 1h;  // never reached: only a new socket can speak line 2 unanswered
        if (answered) cfg.timings.cut_answer_wait = 1h;  // the answer always comes first
        Aura a(script_with({synth_route(s), synth_route()}), cfg);
        a.say(1, long_text('a'));
        ASSERT_TRUE(a.until_audio(1));
        ASSERT_TRUE(a.engine->cancel(1));
        a.say(2, "bravo");
        ASSERT_TRUE(a.until("Finished 2 5"));
        EXPECT_LT(a.log.index("Interrupted 1 0 -"), a.log.index("Started 2"));
        EXPECT_EQ(a.log.audio[2], ft::synth_samples("bravo", {}));
        EXPECT_TRUE(a.log.faults.empty());
        if (answered) {
            EXPECT_EQ(a.targets().size(), 1u);
            auto texts = a.texts(0);
            auto clear = std::find(texts.begin(), texts.end(), R"({"type":"Clear"})");
            EXPECT_EQ(std::vector<std::string>(clear, texts.end()),
                      (std::vector<std::string>{R"({"type":"Clear"})", R"({"type":"Speak","text":"bravo"})",
                                                R"({"type":"Flush"})"}));
            continue;
        }
        EXPECT_EQ(a.texts(1).front(), R"({"type":"Speak","text":"bravo"})");
        // No Dropped: an answer not yet come is no failure of the service.
        EXPECT_EQ(a.notices_until(3),
                  (std::vector<std::string>{"Connected", "Closed Clear unanswered", "Connected"}));
    }
}

// A line cut while another is sounding ahead of it: the one sounding is heard once, whole, and
// the ones behind the cut keep their audio.
TEST(AuraTts, CancelOfAQueuedLineNeverRepeatsTheOneSounding) {
    Aura a(script_with({synth_route(slow_synth())}));
    a.say(1, long_text('a'));
    a.say(2, "bravo");
    a.say(3, "charlie");
    ASSERT_TRUE(a.until_audio(1));
    ASSERT_TRUE(dg::tts::testing::eventually([&] { return a.texts(0).size() >= 6; }));
    ASSERT_TRUE(a.engine->cancel(2));
    ASSERT_TRUE(a.until("Finished 3 7")) << testing::PrintToString(a.log.lines);
    EXPECT_EQ(a.log.lines, (std::vector<std::string>{"Started 1", "Interrupted 2 0 -", "Finished 1 2000",
                                                     "Started 3", "Finished 3 7"}));
    EXPECT_EQ(a.log.audio[1], ft::synth_samples(long_text('a'), {}));
    EXPECT_FALSE(a.log.audio.contains(2));
    EXPECT_EQ(a.log.audio[3], ft::synth_samples("charlie", {}));
    EXPECT_TRUE(a.log.faults.empty());
}

// The service may have rendered the next line (its audio dropped, as all is while a Clear is
// unanswered) and answered its Flush before the Clear: that line is still sent again, not
// reported finished unheard.
TEST(AuraTts, ALineRenderedBeforeTheClearIsSentAgain) {
    ft::Route r;
    r.steps = {ft::step::RecvUntil{"Flush"},
               ft::step::RecvUntil{"Flush"},
               ft::step::Pcm{960, 1},
               ft::step::RecvUntil{"Clear"},
               ft::step::Send{R"({"type":"Flushed","sequence_id":0})"},
               ft::step::Pcm{960, 1},
               ft::step::Send{R"({"type":"Flushed","sequence_id":1})"},
               ft::step::Send{R"({"type":"Cleared","sequence_id":2})"},
               ft::step::RecvUntil{"Flush"},
               ft::step::Pcm{960, 1},
               ft::step::Send{R"({"type":"Flushed","sequence_id":3})"}};
    Aura a(script_with({r}));
    a.say(1, "alpha");
    a.say(2, "bravo");
    ASSERT_TRUE(a.until_audio(1));
    ASSERT_TRUE(a.engine->cancel(1));
    ASSERT_TRUE(a.until("Finished 2 5")) << testing::PrintToString(a.log.lines);
    EXPECT_EQ(a.log.lines,
              (std::vector<std::string>{"Started 1", "Interrupted 1 0 -", "Started 2", "Finished 2 5"}));
    EXPECT_EQ(a.log.audio[2].size(), 480u) << "the resent line's audio, once";
    EXPECT_EQ(a.texts(0).back(), R"({"type":"Flush"})");
}

TEST(AuraTts, CancelWhileAnotherClearAwaitsNeverBlocksTheQueue) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "Cleared" : "no answer");
        ft::Synth s = slow_synth();
        s.answer_interrupts = answered;
        s.frame_gap_ms = 20;
        auto cfg = quick_config();
        cfg.timings.clear_ack = 300ms;
        Aura a(script_with({synth_route(s), synth_route()}), cfg);
        const std::string first = "a" + std::string(499, 'o');  // both within the socket's budget
        a.say(1, first);
        a.say(2, "b" + std::string(499, 'o'));
        ASSERT_TRUE(a.until_audio(1));
        // Both lines flushed: both have audio still to come.
        ASSERT_TRUE(dg::tts::testing::eventually([&] { return a.texts(0).size() >= 4; }));
        ASSERT_TRUE(a.engine->cancel(1));
        ASSERT_TRUE(a.engine->cancel(2));  // the first Clear still awaits its answer
        ASSERT_TRUE(a.until("Interrupted 2 0 -"));
        a.say(3, "charlie");
        ASSERT_TRUE(a.until("Finished 3 7"))
            << testing::PrintToString(a.log.lines) << testing::PrintToString(a.texts(0))
            << testing::PrintToString(a.targets());
        EXPECT_TRUE(a.log.has_prefix("Interrupted 1 "))
            << testing::PrintToString(a.log.lines) << testing::PrintToString(a.texts(0));
        EXPECT_TRUE(a.log.has("Interrupted 2 0 -"));
        EXPECT_FALSE(a.log.audio.contains(2));
        EXPECT_EQ(a.log.audio[3], ft::synth_samples("charlie", {}));
    }
}

TEST(AuraTts, CharacterLimitDropMovesUnheardLinesToRequests) {
    ft::Synth s = slow_synth();
    s.char_limit = 2100;
    Aura a(script_with({synth_route(s)}));
    const std::string second(150, 'b');
    a.say(1, long_text('a'));
    ASSERT_TRUE(a.until_audio(1));
    a.say(2, second);  // past the service's limit
    ASSERT_TRUE(a.until("Finished 2 150"));
    EXPECT_TRUE(a.log.has_prefix("Error 1 retry: server error {\"type\":\"Error\",\"code\":\"DATA-0001\""))
        << testing::PrintToString(a.log.lines);
    EXPECT_EQ(a.log.audio[2], ft::synth_samples(second, {}));
    EXPECT_EQ(a.notices_until(2)[1].substr(0, 10), "Dropped 2 ") << "RateLimited";
    EXPECT_EQ(a.targets().back().substr(0, 16), "POST /v1/speak?m");
}

// An error the service sends on the socket is what its code says, not a lost connection: a refused
// key must not be retried as a network blip, nor a limit read as the service away.
TEST(AuraTts, SocketErrorsAreClassifiedByTheirCode) {
    const struct {
        const char* code;
        dg::FailureKind kind;
    } cases[] = {
        {"DATA-0001", dg::FailureKind::RateLimited},
        {"INVALID_AUTH", dg::FailureKind::Auth},
        {"INSUFFICIENT_CREDITS", dg::FailureKind::Payment},
        {"TOO_MANY_REQUESTS", dg::FailureKind::RateLimited},
        {"UNPARSABLE_CLIENT_MESSAGE", dg::FailureKind::BadRequest},
        {"INTERNAL_SERVER_ERROR", dg::FailureKind::Server},
        {"NET-0001", dg::FailureKind::Network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ft::Route r;
        r.steps = {ft::step::RecvUntil{"Flush"},
                   ft::step::SendJson{{{"type", "Error"}, {"code", c.code}, {"description", "refused"}}},
                   ft::step::Stall{5'000}};
        Aura a(script_with({r}));
        a.say(1, "alpha");
        const auto notices = a.notices_until(2);
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[1].substr(0, 9), fmt::format("Dropped {}", static_cast<int>(c.kind))) << notices[1];
    }
}

TEST(AuraTts, RequestFailuresAreClassified) {
    struct Case {
        std::uint16_t status;
        const char* dg_error;
        const char* body;
        bool fatal;
    } cases[] = {
        {401, "INVALID_AUTH", R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})", true},
        {402, nullptr, R"({"err_code":"ASR_PAYMENT_REQUIRED","err_msg":"no credit"})", true},
        {429, nullptr, R"({"err_code":"TOO_MANY_REQUESTS","err_msg":"slow down"})", false},
        {500, nullptr, "oops", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ft::Route refused;
        refused.mode = ft::Mode::Refuse;
        refused.status = c.status;
        if (c.dg_error) refused.dg_error = c.dg_error;
        refused.body = c.body;
        Aura a(script_with({synth_route()}, {refused}));
        a.say(1, std::string(2450, 'z'));  // beyond the socket's budget at once: by request
        ASSERT_TRUE(a.until_prefix("Error 1 "));
        ASSERT_EQ(a.log.lines.size(), 1u) << testing::PrintToString(a.log.lines);
        mrm::net::Headers h;
        if (c.dg_error) h.set("dg-error", c.dg_error);
        h.set("dg-request-id", "fake-request-id");
        const auto want = dg::DgError::from_response(c.status, h, c.body);
        EXPECT_EQ(a.log.lines[0],
                  "Error 1 " + std::string(c.fatal ? "fatal" : "retry") + ": " + want.message);
        EXPECT_EQ(a.targets().size(), 2u) << "the second piece is never requested";
        // The failover learns of a refused request as of a refused socket: else a rate limit or a
        // refused key by request would leave every line silent with nothing said.
        EXPECT_EQ(a.notices_until(2),
                  (std::vector<std::string>{"Connected",
                                            fmt::format("ConnectFailed {}", static_cast<int>(want.kind))}));
    }
}

TEST(AuraTts, StalledRequestBodyFailsWithANetworkError) {
    ft::Route stalled = synth_route();
    stalled.body_stall_ms = 10'000;
    auto cfg = quick_config();
    cfg.timings.connect = 300ms;  // also each read of the answer
    Aura a(script_with({synth_route()}, {stalled}), cfg);
    a.say(1, std::string(2450, 'z'));
    ASSERT_TRUE(a.until("Error 1 retry: timeout during stream")) << testing::PrintToString(a.log.lines);
    EXPECT_TRUE(a.log.has("Started 1")) << "the first half arrived and was played";
}

TEST(AuraTts, CancelThatOvertakesItsBeginIsNeverUndone) {
    ft::Route hang;
    hang.mode = ft::Mode::Hang;
    auto cfg = quick_config();
    cfg.timings.connect = 300ms;
    Aura a(script_with({hang, synth_route()}), cfg);
    a.say(1, "alpha");  // its Begin waits on a connect that never completes, reading nothing else
    a.say(5, "echo never spoken");
    ASSERT_TRUE(a.engine->cancel(5));
    a.say(6, "foxtrot");
    ASSERT_TRUE(a.until("Finished 6 7"));
    EXPECT_TRUE(a.log.has("Error 1 retry: connect timeout (300 ms)"));
    EXPECT_TRUE(a.log.has("Interrupted 5 0 -"));
    for (const auto& t : a.texts(1)) EXPECT_EQ(t.find("echo"), std::string::npos) << t;
}

TEST(AuraTts, AnotherVoiceIsNeverSpokenInThePreviousOne) {
    Aura a(script_with({synth_route(slow_synth()), synth_route()}));
    a.say(1, long_text('a'));
    ASSERT_TRUE(a.until_audio(1));
    a.say(2, "bravo", "aura-2-other-en");  // a preview while line 1 is in flight
    ASSERT_TRUE(a.until("Finished 2 5"));
    EXPECT_LT(a.log.index("Finished 1 2000"), a.log.index("Started 2"));
    EXPECT_EQ(a.log.audio[2], ft::synth_samples("bravo", {}));
    for (const auto& t : a.texts(0)) EXPECT_EQ(t.find("bravo"), std::string::npos) << "not on the old socket";
    bool other = false;
    for (const auto& t : a.targets()) other = other || t.find("model=aura-2-other-en&") != std::string::npos;
    EXPECT_TRUE(other);
}

TEST(AuraTts, ShutdownWithAStalledServiceStillEnds) {
    ft::Route r;
    r.steps = {ft::step::Stall{60'000}};
    Aura a(script_with({r}));
    ASSERT_TRUE(a.engine->prewarm());
    ASSERT_EQ(a.notices_until(1), (std::vector<std::string>{"Connected"}));
    ASSERT_TRUE(a.close_and_drain());
}

TEST(AuraText, ChunkTextCutsAtSentencesThenSpaces) {
    EXPECT_TRUE(dg::tts::aura::chunk_text("   ", 10).empty());
    EXPECT_EQ(dg::tts::aura::chunk_text(" short ", 10), (std::vector<std::string>{"short"}));
    EXPECT_EQ(dg::tts::aura::chunk_text("One two. Three four five", 12),
              (std::vector<std::string>{"One two.", "Three four", "five"}));
    EXPECT_EQ(dg::tts::aura::chunk_text("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
    EXPECT_EQ(dg::tts::aura::chunk_text("a. bcdefghijkl", 10),
              (std::vector<std::string>{"a.", "bcdefghijk", "l"}))
        << "a stop within the first third is not taken: the space is";
    EXPECT_EQ(dg::tts::aura::chunk_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2),
              (std::vector<std::string>{"\xC3\xA9\xC3\xA9", "\xC3\xA9"}));
    EXPECT_EQ(dg::tts::aura::chunk_text("xy", 0), (std::vector<std::string>{"x", "y"}));
}

}  // namespace aura_test
}  // namespace
