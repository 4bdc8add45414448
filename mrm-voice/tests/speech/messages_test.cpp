// What the client sends: queries, URLs and control messages byte for byte, with their clamps.
#include <gtest/gtest.h>

#include "mrm/voice/speech/messages.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace messages_test {

namespace dg = mrm::voice::speech;
namespace stt = dg::flux_stt;
using dg::TurnTuning;

namespace {
// Builds a tuning in one expression, so the tables below stay readable. Values are stored as
// given, out of range or not; clamping is left to the functions under test. clear_keyterms keeps
// its default.
TurnTuning tuning(float eot, std::optional<float> eager, std::uint32_t timeout,
                  std::vector<std::string> terms = {}) {
    TurnTuning t;
    t.eot_threshold = eot;
    t.eager_eot_threshold = eager;
    t.eot_timeout_ms = timeout;
    // terms is this function's own copy, so moving from it leaves the caller's list alone.
    t.keyterms = std::move(terms);
    return t;
}
}  // namespace

// Rounding works on the float's exact value. 0.625 is exactly halfway and goes to the even digit,
// 0.62, while 0.675f is stored slightly above 0.675 and becomes 0.68. A trailing zero is dropped,
// but one decimal always stays: 0.7 and 1.0.
TEST(QueryDecimal, TwoDecimalsFromTheExactValue) {
    struct Case {
        float in;
        const char* out;
    } cases[] = {{0.7f, "0.7"},    {0.5f, "0.5"},    {0.85f, "0.85"}, {1.0f, "1.0"},   {10.0f, "10.0"},
                 {0.625f, "0.62"}, {0.675f, "0.68"}, {0.0f, "0.0"},   {1.25f, "1.25"}, {0.95f, "0.95"}};
    for (const auto& c : cases) EXPECT_EQ(dg::query_decimal(c.in), c.out) << c.in;
}

// Terms are trimmed, blank ones dropped, and repeats that differ only in case removed. The first
// spelling and the order are kept. The last two entries differ only in the case of an accented
// letter, so folding has to reach beyond ASCII.
TEST(Keyterms, TrimDeduplicateAndCap) {
    const std::vector<std::string> in = {
        " Kiro ", "kiro", "", "  ", "Open Code", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"};
    EXPECT_EQ(dg::normalize_keyterms(in),
              (std::vector<std::string>{"Kiro", "Open Code", "\xC3\x89T\xC3\x89"}));
    std::vector<std::string> many;
    // 150 different terms, so only the cap can shorten the list; the first 100 stay, term0 to
    // term99.
    for (int i = 0; i < 150; ++i) many.push_back("term" + std::to_string(i));
    auto kept = dg::normalize_keyterms(many);
    // ASSERT, because back() on an empty vector would be undefined.
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.back(), "term99");
}

// Whole strings are compared, so the order of the parameters counts too. Each key term gets its
// own keyterm parameter, after normalizing.
TEST(ListenRequest, ExactQueryAndUrl) {
    const auto def = tuning(0.7f, 0.5f, 5000, {"Kiro", "OpenCode"});
    EXPECT_EQ(stt::listen_url("wss://api.deepgram.com", def, false),
              "wss://api.deepgram.com/v2/listen?model=flux-general-en&encoding=linear16&sample_rate=16000&"
              "eot_threshold=0.7&eager_eot_threshold=0.5&eot_timeout_ms=5000&keyterm=Kiro&keyterm=OpenCode&"
              "tag=murmel");
    // An unset eager threshold leaves its parameter out, a space in a term becomes a plus sign,
    // and mip_opt_out appears only when asked for.
    EXPECT_EQ(
        stt::query(tuning(1.0f, std::nullopt, 30000, {" Kiro ", "kiro", "", "Open Code"}), true),
        "model=flux-general-en&encoding=linear16&sample_rate=16000&eot_threshold=1.0&eot_timeout_ms=30000&"
        "keyterm=Kiro&keyterm=Open+Code&tag=murmel&mip_opt_out=true");
    // One tuning goes through both encoders, which must clamp alike: end-of-turn threshold 0.5 to
    // 1.0, timeout 500 to 60000 ms, eager threshold from 0.3 up to the end-of-turn threshold. So
    // 0.95 beside 0.7 goes out as 0.7. They differ in rounding: 0.625 is 0.62 in the query but
    // 0.63 in the JSON.
    struct Clamp {
        TurnTuning t;
        const char* query_part;
        const char* thresholds;
    } clamps[] = {
        {tuning(0.3f, std::nullopt, 100), "eot_threshold=0.5&eot_timeout_ms=500",
         R"({"eot_threshold":0.5,"eot_timeout_ms":500})"},
        {tuning(1.2f, 0.1f, 90000), "eot_threshold=1.0&eager_eot_threshold=0.3&eot_timeout_ms=60000",
         R"({"eot_threshold":1.0,"eager_eot_threshold":0.3,"eot_timeout_ms":60000})"},
        {tuning(0.7f, 0.95f, 0), "eot_threshold=0.7&eager_eot_threshold=0.7&eot_timeout_ms=500",
         R"({"eot_threshold":0.7,"eager_eot_threshold":0.7,"eot_timeout_ms":500})"},
        {tuning(0.625f, std::nullopt, 500), "eot_threshold=0.62&eot_timeout_ms=500",  // the two roundings
         R"({"eot_threshold":0.63,"eot_timeout_ms":500})"},
        {tuning(0.85f, 0.5f, 60000), "eot_threshold=0.85&eager_eot_threshold=0.5&eot_timeout_ms=60000",
         R"({"eot_threshold":0.85,"eager_eot_threshold":0.5,"eot_timeout_ms":60000})"},
    };
    for (const auto& c : clamps) {
        // Only the tuning's part is searched for, since the rest of the query is pinned above.
        EXPECT_NE(stt::query(c.t, false).find(c.query_part), std::string::npos) << stt::query(c.t, false);
        EXPECT_EQ(stt::configure_message(c.t, false),
                  std::string(R"({"type":"Configure","thresholds":)") + c.thresholds + "}");
    }
}

TEST(ListenRequest, ConfigureMessageAndChanges) {
    // The second argument decides whether the key terms are sent along with the thresholds.
    auto t = tuning(0.7f, 0.5f, 5000, {"Kiro", "OpenCode"});
    EXPECT_EQ(
        stt::configure_message(t, true),
        R"({"type":"Configure","thresholds":{"eot_threshold":0.7,"eager_eot_threshold":0.5,"eot_timeout_ms":5000},)"
        R"("keyterms":["Kiro","OpenCode"]})");
    // Blank terms normalize to nothing, yet the empty array is still written when key terms are
    // asked for.
    EXPECT_EQ(
        stt::configure_message(tuning(0.7f, std::nullopt, 5000, {"", " "}), true),
        R"({"type":"Configure","thresholds":{"eot_threshold":0.7,"eot_timeout_ms":5000},"keyterms":[]})");
    // NaN passes through the clamp and is written as null, because JSON has no number for it.
    EXPECT_EQ(stt::configure_message(tuning(NAN, std::nullopt, 5000), false),
              R"({"type":"Configure","thresholds":{"eot_threshold":null,"eot_timeout_ms":5000}})");
    EXPECT_EQ(stt::kCloseStream, R"({"type":"CloseStream"})");
    EXPECT_EQ(stt::kForceEndTurn, R"({"type":"ForceEndTurn"})");

    // The first flag reports a change of thresholds or timeout, the second one of key terms. An
    // unset eager threshold or an empty term list in next means keep the current one. Values are
    // compared as they would be sent: a timeout of 400 counts as 500, which still differs from
    // 5000.
    struct Case {
        TurnTuning next;
        bool semi_manual;
        stt::TuningChange change;
    } cases[] = {
        {tuning(0.7f, std::nullopt, 5000), false, {false, false}},  // same values, empty key terms
        {tuning(0.7f, 0.5f, 5000, {"kiro", "OpenCode"}), false, {false, true}},  // only the case differs
        {tuning(0.8f, std::nullopt, 5000), false, {true, false}},
        {tuning(1.3f, std::nullopt, 5000), false, {true, false}},
        {tuning(0.7f, 0.6f, 5000), false, {true, false}},
        {tuning(0.7f, 0.95f, 5000), false, {true, false}},
        {tuning(0.7f, std::nullopt, 400), false, {true, false}},
        {tuning(1.0f, std::nullopt, 30000), true, {false, false}},  // semi-manual keeps 0.7 / 5000 ms
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, because apply_tuning writes the new values into it.
        auto cur = tuning(0.7f, 0.5f, 5000, {"Kiro", "OpenCode"});
        EXPECT_EQ(stt::apply_tuning(cur, c.next, c.semi_manual), c.change) << stt::query(c.next, false);
    }
    // Clamped values that agree are no change: 1.2 and 1.3 both go out as 1.0.
    auto cur = tuning(1.2f, std::nullopt, 5000);
    EXPECT_EQ(stt::apply_tuning(cur, tuning(1.3f, std::nullopt, 5000), false),
              (stt::TuningChange{false, false}));
    // The value is stored as given, not clamped, even when no change is reported.
    EXPECT_EQ(cur.eot_threshold, 1.3f);

    // Key terms switched off: an empty list that clears those in use, once.
    auto with_terms = tuning(0.7f, 0.5f, 5000, {"Kiro", "OpenCode"});
    // An empty list alone would mean no change; clear_keyterms is what makes it a removal.
    auto off = tuning(0.7f, 0.5f, 5000);
    off.clear_keyterms = true;
    EXPECT_EQ(stt::apply_tuning(with_terms, off, false), (stt::TuningChange{false, true}));
    EXPECT_TRUE(with_terms.keyterms.empty());
    EXPECT_EQ(stt::apply_tuning(with_terms, off, false), (stt::TuningChange{false, false}))
        << "already clear";
}

// Speeds snap to steps of 0.05 and then stay within limits: 1.02 becomes 1.0, 1.03 becomes 1.05.
// The top is 1.5 for both services, the bottom 0.5 for flux and 0.7 for aura, so 0.6 is kept by
// one and raised by the other.
TEST(SpeakRequest, SpeedsQueriesAndMessages) {
    struct Speed {
        float in, flux, aura;
    } speeds[] = {{1.0f, 1.0f, 1.0f},    {1.02f, 1.0f, 1.0f},    {0.99f, 1.0f, 1.0f},
                  {1.03f, 1.05f, 1.05f}, {0.974f, 0.95f, 0.95f}, {2.0f, 1.5f, 1.5f},
                  {0.6f, 0.6f, 0.7f},    {0.3f, 0.5f, 0.7f},     {0.2f, 0.5f, 0.7f}};
    for (const auto& s : speeds) {
        // Compared with a small tolerance, as a value computed in steps need not equal the literal
        // bit for bit.
        EXPECT_FLOAT_EQ(dg::normalize_speed(s.in, dg::kFluxSpeedMin), s.flux) << s.in;
        EXPECT_FLOAT_EQ(dg::normalize_speed(s.in, dg::kAuraSpeedMin), s.aura) << s.in;
    }
    dg::SpeakParams p{"flux-kit-en", 48000, 1.0f, false};
    // A speed of 1.0 is left out of the query.
    EXPECT_EQ(dg::flux_tts::speak_url("wss://h", p),
              "wss://h/v2/speak?model=flux-kit-en&encoding=linear16&sample_rate=48000&tag=murmel");
    p.speed = 1.23f;
    p.mip_opt_out = true;
    EXPECT_EQ(dg::flux_tts::query(p),
              "model=flux-kit-en&encoding=linear16&sample_rate=48000&tag=murmel&speed=1.25&mip_opt_out=true");
    // NaN leaves the speed out as well, instead of putting an unreadable number in the URL.
    p.speed = NAN;
    EXPECT_EQ(dg::flux_tts::query(p).find("speed"), std::string::npos);

    dg::SpeakParams a{"aura-2-luna-en", 24000, 0.6f, false};
    EXPECT_EQ(
        dg::aura::ws_url("wss://h", a),
        "wss://h/v1/speak?model=aura-2-luna-en&encoding=linear16&sample_rate=24000&tag=murmel&speed=0.7");
    // The REST address differs from the socket's by container=none.
    EXPECT_EQ(dg::aura::rest_url("https://h", a),
              "https://h/v1/speak?model=aura-2-luna-en&encoding=linear16&"
              "container=none&sample_rate=24000&tag=murmel&speed=0.7");

    // Quote, backslash and newline must be escaped, or the text would break the JSON around it.
    EXPECT_EQ(dg::flux_tts::speak_message("say \"hi\"\\\nnow"),
              R"({"type":"Speak","text":"say \"hi\"\\\nnow"})");
    EXPECT_EQ(dg::aura::request_body("a \"b\"\n"), R"({"text":"a \"b\"\n"})");
    EXPECT_EQ(dg::aura::speak_message("x"), R"({"type":"Speak","text":"x"})");
    // Unlike the query, this message goes through the same snapping and the flux limits: 1.23
    // gives 1.25, 0.2 gives 0.5.
    EXPECT_EQ(dg::flux_tts::configure_message(1.23f), R"({"type":"Configure","speed":1.25})");
    EXPECT_EQ(dg::flux_tts::configure_message(0.2f), R"({"type":"Configure","speed":0.5})");
    // An offset of 0 is still written out, not treated as absent.
    EXPECT_EQ(dg::flux_tts::interrupt_message(0),
              R"({"type":"Interrupt","playback_offset":{"type":"time_ms","value":0}})");
    EXPECT_EQ(dg::flux_tts::interrupt_message(1234),
              R"({"type":"Interrupt","playback_offset":{"type":"time_ms","value":1234}})");
    EXPECT_EQ(dg::flux_tts::kFlush, R"({"type":"Flush"})");
    EXPECT_EQ(dg::aura::kClear, R"({"type":"Clear"})");
}

}  // namespace messages_test
}  // namespace
