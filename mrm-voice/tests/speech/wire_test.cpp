// The service's messages as it sends them, the strict reading rules, and the loose numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "mrm/voice/speech/wire/listen.hpp"
#include "mrm/voice/speech/wire/speak.hpp"

namespace w = mrm::voice::speech::wire;
namespace lm = w::listen_msg;
namespace sm = w::speak_msg;
using w::TurnEvent;

namespace {
// A failed read is recorded as a non-fatal failure and replaced by a default message, so the
// caller carries on. If the caller then asks std::get for an alternative the default does not
// hold, that call throws and GoogleTest fails the test.
w::ServerMsg listen_ok(std::string_view text) {
    auto r = w::read_listen_message(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? *r : w::ServerMsg{};
}
}  // namespace

TEST(ListenMessages, EveryShapeTheServiceSends) {
    EXPECT_EQ(
        std::get<lm::Connected>(listen_ok(R"({"type":"Connected","request_id":"abc","sequence_id":0})")),
        lm::Connected{"abc"});

    auto t = std::get<lm::TurnInfo>(listen_ok(
        R"({"type":"TurnInfo","request_id":"abc","sequence_id":3,"event":"EndOfTurn","turn_index":0,)"
        R"("audio_window_start":0.0,"audio_window_end":2.4,"transcript":"hello there",)"
        R"("words":[{"word":"hello","confidence":0.98},{"word":"there","confidence":0.71}],)"
        R"("end_of_turn_confidence":0.91,"trigger":"manual","languages":["en"]})"));
    // The fields are checked one at a time, so a failure names the member that was misread.
    EXPECT_EQ(t.event, TurnEvent::EndOfTurn);
    EXPECT_EQ(t.turn_index, mrm::json::Value(0));
    EXPECT_DOUBLE_EQ(t.audio_window_end, 2.4);
    EXPECT_EQ(t.transcript, "hello there");
    ASSERT_EQ(t.words.size(), 2u);
    EXPECT_EQ(t.words[1].word, "there");
    EXPECT_DOUBLE_EQ(t.end_of_turn_confidence, 0.91);
    EXPECT_EQ(t.trigger, "manual");
    // The result is the lowest confidence among the words, here min(0.98, 0.71). It comes back as
    // a float, hence the float comparison.
    EXPECT_FLOAT_EQ(w::min_word_confidence(t), 0.71f);

    // Event names match by exact case. "endOfTurn" is not an error but reads as
    // TurnEvent::Unknown, as does any other name outside the list, such as the literal "Unknown".
    for (auto [name, ev] :
         {std::pair{"Update", TurnEvent::Update}, std::pair{"StartOfTurn", TurnEvent::StartOfTurn},
          std::pair{"EagerEndOfTurn", TurnEvent::EagerEndOfTurn},
          std::pair{"TurnResumed", TurnEvent::TurnResumed}, std::pair{"EndOfTurn", TurnEvent::EndOfTurn},
          std::pair{"endOfTurn", TurnEvent::Unknown}, std::pair{"Unknown", TurnEvent::Unknown}}) {
        // The event stands before the type here, so the reader may not depend on the tag being the
        // first member.
        auto m = listen_ok(std::string(R"({"event":")") + name + R"(","type":"TurnInfo"})");
        EXPECT_EQ(std::get<lm::TurnInfo>(m).event, ev) << name;
    }
    // An event may also be written as a map with one key, the event's name, and null as its value.
    // Any other value under that key is refused, as the error table below shows with 1.
    EXPECT_EQ(std::get<lm::TurnInfo>(listen_ok(R"({"type":"TurnInfo","event":{"EndOfTurn":null}})")).event,
              TurnEvent::EndOfTurn);

    EXPECT_TRUE(std::holds_alternative<lm::ConfigureSuccess>(
        listen_ok(R"({"type":"ConfigureSuccess","thresholds":{"eot_threshold":0.8},"keyterms":[]})")));
    // A null code becomes an empty optional, because this member is optional. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(std::get<lm::ConfigureFailure>(
                  listen_ok(R"({"type":"ConfigureFailure","code":null,"description":"x"})")),
              (lm::ConfigureFailure{std::nullopt, "x"}));
    // The description is absent here and must read as an empty string, not as an error.
    EXPECT_EQ(
        std::get<lm::Warning>(listen_ok(R"({"type":"Warning","code":"FORCE_END_TURN_NO_ACTIVE_TURN"})")),
        (lm::Warning{"FORCE_END_TURN_NO_ACTIVE_TURN", ""}));
    // The sequence_id of 4 must leave no trace in the result: the expected value is built from
    // code and description alone.
    EXPECT_EQ(std::get<lm::Error>(
                  listen_ok(R"({"type":"Error","sequence_id":4,"code":"NET-0001","description":"idle"})")),
              (lm::Error{"NET-0001", "idle"}));
    // One client library of the service names it "FatalError": the same message, not an unknown one.
    EXPECT_EQ(std::get<lm::Error>(listen_ok(R"({"type":"FatalError","code":"X","description":"y"})")),
              (lm::Error{"X", "y"}));
    // An unfamiliar type is a successful read that yields Unknown. In the last case "turninfo"
    // differs from the real name in case only, so its event of 5 is never judged, though under
    // TurnInfo it would be an error.
    for (const char* unknown : {R"({"type":"Results","x":[1,{"a":null}]})", R"({"type":"KeepAlive"})",
                                R"({"type":"SpeechStarted"})", R"({"type":"turninfo","event":5})"})
        EXPECT_TRUE(std::holds_alternative<lm::Unknown>(listen_ok(unknown))) << unknown;
}

TEST(ListenMessages, DefaultsAndLooseNumbers) {
    // Only the event is required in a TurnInfo. Everything left out must equal the value a
    // default-constructed TurnInfo has.
    auto t = std::get<lm::TurnInfo>(listen_ok(R"({"type":"TurnInfo","event":"Update"})"));
    lm::TurnInfo bare;
    bare.event = TurnEvent::Update;
    EXPECT_EQ(t, bare);
    // With no words at all the minimum is 0, so an empty turn counts as having no confidence, not
    // full confidence.
    EXPECT_EQ(w::min_word_confidence(t), 0.0f);

    // Rules for a number that may arrive as a string: surrounding spaces are dropped, so " 2.40 "
    // gives 2.4. Forms JSON itself forbids, such as ".5", "1." and "+3", are accepted inside the
    // string. Text that is no number, the empty string and null all give 0 without an error.
    struct Case {
        const char* json;
        double end;
    } windows[] = {{R"(" 2.40 ")", 2.4}, {R"("abc")", 0},  {"null", 0},    {R"("")", 0},  {"7", 7},
                   {R"("-1e1")", -10},   {R"(".5")", 0.5}, {R"("1.")", 1}, {R"("+3")", 3}};
    for (const auto& c : windows) {
        auto m = listen_ok(std::string(R"({"type":"TurnInfo","event":"Update","audio_window_end":)") +
                           c.json + "}");
        EXPECT_DOUBLE_EQ(std::get<lm::TurnInfo>(m).audio_window_end, c.end) << c.json;
    }
    // The string "Infinity" is a readable number and stays infinite, so code that uses a window's
    // end cannot assume that it is finite.
    auto inf = listen_ok(R"({"type":"TurnInfo","event":"Update","audio_window_end":"Infinity"})");
    EXPECT_TRUE(std::isinf(std::get<lm::TurnInfo>(inf).audio_window_end.value));

    auto words = std::get<lm::TurnInfo>(listen_ok(
        R"({"type":"TurnInfo","event":"Update","words":[{"word":"a","start":"x","end":"1.5"},{"word":"b","confidence":1.7}]})"));
    // Word times keep the difference between "no value" and zero: the unreadable "x" gives an
    // empty optional, while an unreadable audio_window_end gives 0. A missing confidence is plain
    // 0.
    EXPECT_EQ(words.words[0].start.value, std::nullopt);
    EXPECT_EQ(words.words[0].end.value, 1.5);
    EXPECT_EQ(words.words[0].confidence.value, 0.0);
    // The first word's missing confidence takes part as 0, so it pulls the minimum down: min(0,
    // 1.7) is 0.
    EXPECT_EQ(w::min_word_confidence(words), 0.0f);
    // With the first word gone, only the confidence of 1.7 is left, so the next check sees the
    // upper limit alone.
    words.words.erase(words.words.begin());
    EXPECT_EQ(w::min_word_confidence(words), 1.0f);  // 1.7 clamped

    // The turn index is kept as the JSON value that was sent, whether number, string or object.
    // Nothing is converted, so 7 and "7" each compare with their own parsed form.
    for (const char* idx : {"7", R"("7")", R"({"a":[1]})"}) {
        auto m = listen_ok(std::string(R"({"type":"TurnInfo","event":"Update","turn_index":)") + idx + "}");
        EXPECT_EQ(std::get<lm::TurnInfo>(m).turn_index, mrm::json::parse(idx).value()) << idx;
    }
    // For optional members an explicit null reads the same as an absent member: the optional is
    // empty and does not hold a JSON null.
    auto nul = listen_ok(R"({"type":"TurnInfo","event":"Update","turn_index":null,"trigger":null})");
    EXPECT_FALSE(std::get<lm::TurnInfo>(nul).turn_index);
    EXPECT_FALSE(std::get<lm::TurnInfo>(nul).trigger);
    // White space after the message is allowed. Anything else there is the "trailing characters"
    // error of the next test.
    EXPECT_TRUE(w::read_listen_message("{\"type\":\"ConfigureSuccess\"}\n \r\t"));
}

// Where the reader is strict: a repeated member fails even when both copies agree, null is refused
// for plain strings and lists, and one bad word fails the whole message. The loose numbers have a
// limit too: they take null and strings, but a boolean or an array is an error.
TEST(ListenMessages, UnreadableMessagesGiveTheReadersText) {
    struct Case {
        const char* text;
        const char* error;  // the message without its position
    } cases[] = {
        {R"({"type":"TurnInfo"})", "missing field `event`"},
        {R"({"type":"TurnInfo","event":"Update","type":"TurnInfo"})", "duplicate field `type`"},
        {R"({"type":"Connected"} x)", "trailing characters"},
        {R"({"type":"Connected","request_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"Connected","request_id":null})", "invalid type: null, expected a string"},
        {R"({"type":"TurnInfo","event":"Update","transcript":null})",
         "invalid type: null, expected a string"},
        {R"({"type":"TurnInfo","event":"Update","words":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"TurnInfo","event":"Update","words":[{"word":"a"},{"word":3}]})",
         "invalid type: integer `3`, expected a string"},
        {R"({"type":"TurnInfo","event":"Update","transcript":"a","transcript":"b"})",
         "duplicate field `transcript`"},
        {R"({"type":"TurnInfo","event":"Update","audio_window_end":true})",
         "data did not match any variant of untagged enum NumOrStr"},
        {R"({"type":"TurnInfo","event":"Update","words":[{"confidence":[1]}]})",
         "data did not match any variant of untagged enum NumOrStr"},
        {R"({"type":"TurnInfo","event":4})", "invalid type: integer `4`, expected string or map"},
        {R"({"type":"TurnInfo","event":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"TurnInfo","event":{"EndOfTurn":1}})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"request_id":"x"})", "missing field `type`"},
        {R"(["Connected","x"])", "invalid type: sequence, expected internally tagged enum ServerMsg"},
        {R"("Connected")", "invalid type: string \"Connected\", expected internally tagged enum ServerMsg"},
        {"", "EOF while parsing a value"},
        {R"({"type":"Connected")", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto r = w::read_listen_message(c.text);
        // This must be an ASSERT, since reading error() from a successful result is not allowed.
        // It also ends the test at the first text that is wrongly accepted.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(SpeakMessages, EveryShapeAndItsRules) {
    // Works as listen_ok does, for the speaking messages: a failed read is recorded and a default
    // message returned.
    auto read = [](std::string_view text) {
        auto r = w::read_speak_message(text);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
        return r ? *r : w::SpeakServerMsg{};
    };
    EXPECT_EQ(std::get<sm::Connected>(read(R"({"type":"Connected","request_id":"r1"})")).request_id, "r1");
    EXPECT_EQ(std::get<sm::SpeechStarted>(read(R"({"type":"SpeechStarted","speech_id":"s1"})")).speech_id,
              "s1");
    auto meta = std::get<sm::SpeechMetadata>(read(
        R"({"type":"SpeechMetadata","speech_id":"s1","audio_duration_ms":1234.5,"billable_character_count":"12"})"));
    // Counts are read leniently when they are used, not when the message is parsed: the string
    // "12" gives 12, and 1234.5 loses its fraction to give 1234.
    EXPECT_EQ(w::value_as_count(meta.billable_character_count), 12u);
    EXPECT_EQ(w::value_as_count(meta.audio_duration_ms), 1234u);
    // No member besides the type is required here, so the bare message equals the default value.
    auto intr = std::get<sm::SpeechInterrupted>(read(R"({"type":"SpeechInterrupted"})"));
    EXPECT_EQ(intr, sm::SpeechInterrupted{});
    intr = std::get<sm::SpeechInterrupted>(read(
        R"({"type":"SpeechInterrupted","audio_played_ms":"850","text_spoken":"Hel","text_remaining":null})"));
    // The member still holds the string "850" as it was sent. Turning it into a number is left to
    // value_as_count.
    EXPECT_EQ(intr.audio_played_ms, mrm::json::Value("850"));
    EXPECT_EQ(intr.text_spoken, "Hel");
    EXPECT_FALSE(intr.text_remaining);
    EXPECT_EQ(w::value_as_count(std::get<sm::SessionMetadata>(
                                    read(R"({"type":"SessionMetadata","total_billable_character_count":99})"))
                                    .total_billable_character_count),
              99u);
    // Members the reader does not know, nested ones included, are skipped without an error.
    EXPECT_TRUE(
        std::holds_alternative<sm::Flushed>(read(R"({"type":"Flushed","sequence_id":3,"x":{"y":[true]}})")));
    EXPECT_TRUE(std::holds_alternative<sm::Cleared>(read(R"({"type":"Cleared","sequence_id":4})")));
    EXPECT_TRUE(std::holds_alternative<sm::Metadata>(
        read(R"({"type":"Metadata","request_id":"r","model_name":"m"})")));
    EXPECT_TRUE(
        std::holds_alternative<sm::ConfigureSuccess>(read(R"({"type":"ConfigureSuccess","speed":1.2})")));
    EXPECT_EQ(std::get<sm::ConfigureFailure>(read(R"({"type":"ConfigureFailure","code":null})")),
              sm::ConfigureFailure{});
    // Both members may be absent, yet a null code is refused in the table below. ConfigureFailure
    // differs: it takes a null code as absent.
    EXPECT_EQ(std::get<sm::Warning>(read(R"({"type":"Warning"})")), sm::Warning{});
    EXPECT_EQ(std::get<sm::Error>(read(R"({"type":"Error","code":"DATA-0001","description":"slow"})")),
              (sm::Error{"DATA-0001", "slow"}));
    // The listening and speaking readers know separate sets of types, so a TurnInfo is merely
    // Unknown here, and its members are not examined.
    for (const char* unknown : {R"({"type":"Speak","text":"x"})", R"({"type":"TurnInfo","event":"Update"})"})
        EXPECT_TRUE(std::holds_alternative<sm::Unknown>(read(unknown))) << unknown;

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {R"({"type":"SpeechStarted","speech_id":null})", "invalid type: null, expected a string"},
        {R"({"type":"Warning","code":null})", "invalid type: null, expected a string"},
        {R"({"speech_id":"x"})", "missing field `type`"},
        {R"({"type":"Flushed","type":"Flushed"})", "duplicate field `type`"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum SpeakServerMsg"},
    };
    for (const auto& b : bad) {
        auto r = w::read_speak_message(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().text(), b.error) << b.text;
    }
}

TEST(SpeakMessages, CountsAuraMembersAndPcm) {
    using V = mrm::json::Value;
    // The conversion never fails. Absent, negative, NaN and non-numeric values give 0, fractions
    // are cut off (1234.9 gives 1234), and strings are trimmed and may have an exponent (" 2e3 "
    // gives 2000). A value too large for 64 bits, such as 1e30, stops at UINT64_MAX and does not
    // wrap.
    struct Case {
        std::optional<V> v;
        std::uint64_t count;
    } counts[] = {{std::nullopt, 0},     {V(1234), 1234},    {V(-5), 0},         {V(1234.9), 1234},
                  {V("1234"), 1234},     {V(" 2e3 "), 2000}, {V("abc"), 0},      {V(true), 0},
                  {V(1e30), UINT64_MAX}, {V("nan"), 0},      {V::array({1}), 0}, {V(-0.5), 0}};
    // The absent case is printed by name because an empty optional has nothing to dump.
    for (const auto& c : counts) EXPECT_EQ(w::value_as_count(c.v), c.count) << (c.v ? c.v->dump() : "absent");

    EXPECT_TRUE(std::holds_alternative<w::aura_msg::Flushed>(
        *w::read_aura_message(R"({"type":"Flushed","sequence_id":0})")));
    EXPECT_TRUE(std::holds_alternative<w::aura_msg::Cleared>(*w::read_aura_message(R"({"type":"Cleared"})")));
    auto meta = w::read_aura_message(R"({"type":"Metadata","request_id":"r7","model_name":"aura-2"})");
    EXPECT_EQ(std::get<w::aura_msg::Metadata>(*meta).request_id, "r7");
    auto warn = w::read_aura_message(R"({"type":"Warning","description":"d","code":"c"})");
    // The warning keeps the message's JSON, so its members are looked up by key.
    EXPECT_EQ(std::get<w::aura_msg::Warning>(*warn).message["description"], "d");
    // A code of the wrong type becomes an empty string here, where the listen reader would refuse
    // the message.
    EXPECT_EQ(std::get<w::aura_msg::Error>(*w::read_aura_message(R"({"type":"Error","code":9})")).code, "");
    // This reader has neither an error text nor an Unknown result: broken JSON, a non-object, and
    // a missing, non-string or unfamiliar type all give an empty result.
    for (const char* ignored : {"not json", "[1]", R"({"type":5})", R"({"type":"Speak"})", R"({"x":1})"})
        EXPECT_FALSE(w::read_aura_message(ignored)) << ignored;

    // A sample is two bytes, low byte first, and a chunk may end between them. The carry keeps the
    // odd byte for the next call, so one stream must use the same carry throughout, with its
    // chunks in order.
    w::Pcm16Carry carry;
    const std::uint8_t a[] = {0x01, 0x02, 0x03};
    const std::uint8_t b[] = {0x80};
    // Bytes 01 02 form the sample 0x0201, and 03 is left over and held.
    EXPECT_EQ(w::decode_pcm16(carry, a), (std::vector<std::int16_t>{0x0201}));
    EXPECT_TRUE(carry.holding);
    // An empty chunk gives no samples and must not lose the held byte.
    EXPECT_TRUE(w::decode_pcm16(carry, {}).empty());
    EXPECT_TRUE(carry.holding);
    // The held 03 is the low byte and the new 80 the high byte, giving 0x8003, which is -32765 as
    // a signed sample. The cast is needed because braces do not allow the narrowing from 0x8003.
    EXPECT_EQ(w::decode_pcm16(carry, b), (std::vector<std::int16_t>{static_cast<std::int16_t>(0x8003)}));
    EXPECT_FALSE(carry.holding);
}
