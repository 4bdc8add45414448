/*
 * Checks what the JSON reader accepts and the exact wording of its errors. Input takes one of two
 * paths: straight from text into a type, where errors carry a line and column, or first into a
 * generic value and then into the type, where they carry none. Two helpers reduce either path to
 * one string, "ok" or the error message, so that a table can mix good and bad input. The tests go
 * from enumerations through records, numbers and unions to round trips, nesting depth, syntax
 * errors and broken UTF-8.
 */
#include "fixtures.hpp"

#include <mrm/types/ui/state.hpp>

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace js = mrm::json;
namespace ui = mrm::types::ui;

namespace {
// Reads T directly from text. The result is "ok" on success, so this shows that the input was
// accepted, not which value came out.
template <class T>
std::string text_err(std::string_view text, js::TextOptions o = {}) {
    auto r = js::from_str<T>(text, o);
    return r ? std::string("ok") : r.error().message();
}
template <class T>
std::string value_err(std::string_view text) {
    auto v = js::parse(text);
    // The prefix keeps a syntax error apart from a failed conversion. Without it, a malformed
    // table entry could pass for a conversion error.
    if (!v) return "parse: " + v.error().message();
    auto r = js::from_value<T>(*v);
    return r ? std::string("ok") : r.error().message();
}
}  // namespace

// The enumeration rule, from a value (no position) and from text.
TEST(JsonReader, EnumRule) {
    struct Case {
        std::string_view in;
        std::string_view value_text;
    };
    // A variant is either its name as a string or a map with that one name as key and null as
    // value. Names must match exactly, including case and spaces. The value keeps the difference
    // between 1 and 1.0, so the two give different error texts.
    Case cases[] = {
        {R"("card")", "ok"},
        {R"({"card": null})", "ok"},
        {R"({"card": true})", "invalid type: boolean `true`, expected unit"},
        {R"({"card": null, "pill": null})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(1.0)", "invalid type: floating point `1.0`, expected string or map"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"([])", "invalid type: sequence, expected string or map"},
        {R"("Card")", "unknown variant `Card`, expected one of `pill`, `card`, `mini`"},
        {R"(" card")", "unknown variant ` card`, expected one of `pill`, `card`, `mini`"},
        {R"("big")", "unknown variant `big`, expected one of `pill`, `card`, `mini`"},
        {R"("")", "unknown variant ``, expected one of `pill`, `card`, `mini`"},
        {R"({"huge": 5})", "unknown variant `huge`, expected one of `pill`, `card`, `mini`"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_err<jt::WidgetMode>(c.in), c.value_text) << c.in;
    // The wording of the expected names depends on how many there are: one stands alone, two are
    // joined with "or", and longer lists start with "one of".
    EXPECT_EQ(value_err<jt::LogLevel>(R"("verbose")"),
              "unknown variant `verbose`, expected `info` or `debug`");
    EXPECT_EQ(value_err<jt::Only>(R"("x")"), "unknown variant `x`, expected `single`");
    EXPECT_EQ(js::from_value<ui::ConnHow>(js::Value("mrm-wrapper")).value(), ui::ConnHow::MrmWrapper);
    EXPECT_EQ(value_err<ui::ConnHow>(R"("mrm_wrapper")"),
              "unknown variant `mrm_wrapper`, expected one of `native-acp`, `mrm-wrapper`, `click-to-type`, "
              "`server-api`, `ide-hook`");
    EXPECT_EQ(js::from_value<ui::AgentBrand>(js::Value::parse(R"({"cursor":null})")).value(),
              ui::AgentBrand::Cursor);

    // widget.json reads the mode from text, with positions.
    struct TextCase {
        std::string_view in;
        std::string_view text;
    };
    // The text path meets problems in reading order, so its wording can differ from the value
    // path: `{}` fails with "expected value" instead of the single key message. Columns count from
    // 1. In `{"card": 1}` the digit is the tenth character, hence column 10, while empty input
    // reports column 0.
    TextCase text_cases[] = {
        {R"({"card": null})", "ok"},
        {R"({"card": 1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({})", "expected value at line 1 column 1"},
        {R"({5: null})", "key must be a string at line 1 column 2"},
        {R"({"card" null})", "expected `:` at line 1 column 9"},
        {R"({"card": nul})", "expected ident at line 1 column 13"},
        {R"({"card": null, "x": 1})", "expected value at line 1 column 13"},
        {R"({"card")", "EOF while parsing an object at line 1 column 7"},
        {R"("mega")", "unknown variant `mega`, expected one of `pill`, `card`, `mini` at line 1 column 6"},
        {R"(2)", "invalid type: integer `2`, expected string or map at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (auto const& c : text_cases) EXPECT_EQ(text_err<jt::WidgetMode>(c.in), c.text) << c.in;
}

TEST(JsonReader, RecordFromObject) {
    // Members may come in any order, and the unknown "extra" is skipped together with its nested
    // content. The absent sessionId and resume take an empty optional and false.
    auto r = js::from_str<jt::ConnectRequest>(R"({"folder":"/f","extra":{"deep":[1,{}]},"agent":"kiro"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (jt::ConnectRequest{"kiro", "/f", std::nullopt, false}));

    struct Case {
        std::string_view in;
        std::string_view text;
    };
    // A missing field is known only once the object ends, so `{"agent":"a"}` reports column 13,
    // the closing brace. A duplicate is reported at the colon after the repeated name, and before
    // the check for missing fields: two "folder" members fail as a duplicate although agent is
    // absent too. Skipped members must still be valid JSON, as the `[1,}` case shows.
    Case cases[] = {
        {R"({"agent":"a","folder":"b","sessionId":null,"resume":true})", "ok"},
        {R"({"agent":"a"})", "missing field `folder` at line 1 column 13"},
        {R"({"agent":"a","agent":"b","folder":"c"})", "duplicate field `agent` at line 1 column 21"},
        {R"(null)", "invalid type: null, expected struct ConnectRequest at line 1 column 4"},
        {R"({"folder":"x","folder":"y"})", "duplicate field `folder` at line 1 column 23"},
        {R"("x")", "invalid type: string \"x\", expected struct ConnectRequest at line 1 column 3"},
        {R"({"agent":1,"folder":"b"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"agent":"a","folder":"b","resume":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 40"},
        {R"({"agent":"a","folder":"b","extra":[1,})", "expected value at line 1 column 38"},
        {R"({"agent":"a","folder":"b"} x)", "trailing characters at line 1 column 28"},
        {R"({"agent":"a",})", "trailing comma at line 1 column 14"},
        {R"({"agent":"a" "folder":"b"})", "expected `,` or `}` at line 1 column 14"},
        {"{\n  \"agent\": \"a\",\n  \"folder\": 7\n}",
         "invalid type: integer `7`, expected a string at line 3 column 13"},
    };
    for (auto const& c : cases) EXPECT_EQ(text_err<jt::ConnectRequest>(c.in), c.text) << c.in;
    // The same through a value: no position.
    EXPECT_EQ(value_err<jt::ConnectRequest>(R"({"agent":"a"})"), "missing field `folder`");
    // Null does not stand for a record, not even for TtsSettings below, where `{}` is enough.
    EXPECT_EQ(value_err<jt::ConnectRequest>(R"(null)"), "invalid type: null, expected struct ConnectRequest");
    EXPECT_EQ(value_err<jt::TtsSettings>(R"(null)"), "invalid type: null, expected struct TtsSettings");
    EXPECT_EQ(value_err<jt::ConnectRequest>(R"({"agent":1,"folder":"b"})"),
              "invalid type: integer `1`, expected a string");
    // A generic value keeps the first place and the last value of a repeated name.
    EXPECT_EQ(js::parse(R"({"a":1,"b":2,"a":3})")->dump(), R"({"a":3,"b":2})");
    // Also in an object large enough for its names to be looked up by index.
    std::string many = "{", want = "{";
    // Builds m0 to m39 and the expected output side by side. In the expected text m3 is already
    // "x" and m39 already true, at their first places, because the later repeats replace the
    // values without moving the names.
    for (int i = 0; i < 40; ++i) {
        many += fmt::format("\"m{}\":{},", i, i);
        want += fmt::format("\"m{}\":{}{}", i,
                            i == 3    ? "\"x\""
                            : i == 39 ? "true"
                                      : std::to_string(i),
                            i < 39 ? "," : "");
    }
    // Repeats one name from near the start and the last one, with the new name n between them.
    // Only n may add a member at the end.
    many += R"("m3":"x","n":[],"m39":true})";
    want += R"(,"n":[]})";
    EXPECT_EQ(js::parse(many)->dump(), want);
    // Thirty unknown members separate agent from the rest. They must not make the reader forget
    // which declared fields it has seen.
    std::string late = R"({"agent":"a",)";
    for (int i = 0; i < 30; ++i) late += fmt::format("\"x{}\":0,", i);
    EXPECT_TRUE(text_err<jt::ConnectRequest>(late + R"("folder":"c"})") == "ok");
    // Compares just the start of the message, since the column depends on the length of the
    // filler.
    EXPECT_TRUE(text_err<jt::ConnectRequest>(late + R"("agent":"b","folder":"c"})")
                    .starts_with("duplicate field `agent`"));
}

TEST(JsonReader, RecordFromArray) {
    struct Case {
        std::string_view in;
        std::string_view text;
    };
    // Elements map to members by position, so an optional member that is absent needs null to hold
    // its place. An array may end early where the remaining members have defaults. In the value
    // path the whole length is known, so seven elements are reported as length 7.
    Case cases[] = {
        {R"(["a","b",null,true])", "ok"},
        {R"(["a","b",null])", "ok"},  // resume has a default
        {R"(["a"])", "invalid length 1, expected struct ConnectRequest with 4 elements"},
        {R"([])", "invalid length 0, expected struct ConnectRequest with 4 elements"},
        {R"(["a","b",null,true,1,2,3])", "invalid length 7, expected fewer elements in array"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_err<jt::ConnectRequest>(c.in), c.text) << c.in;
    EXPECT_EQ(text_err<jt::ConnectRequest>(R"(["a"])"),
              "invalid length 1, expected struct ConnectRequest with 4 elements at line 1 column 5");
    // Text stops at the first surplus element, as the text reader sees it.
    EXPECT_EQ(text_err<jt::ConnectRequest>(R"(["a","b",null,true,1])"),
              "trailing characters at line 1 column 20");
    // After the fourth element the reader looks for the end of the array. A comma followed by the
    // bracket is a trailing comma, while a comma followed by another element counts as trailing
    // characters.
    EXPECT_EQ(text_err<jt::ConnectRequest>(R"(["a","b",null,true,])"), "trailing comma at line 1 column 20");
    EXPECT_EQ(text_err<jt::ConnectRequest>(R"(["a","b",null,true] )"), "ok");
    // The expected text says "tuple struct" here, because Pair is declared with the tuple shape
    // and ConnectRequest is not.
    EXPECT_EQ(text_err<jt::Pair>(R"([1])"),
              "invalid length 1, expected tuple struct Pair with 2 elements at line 1 column 3");
    EXPECT_EQ(js::from_str<jt::Pair>(R"([1,"i"])").value(), (jt::Pair{1, "i"}));
}

TEST(JsonReader, NumbersByWidth) {
    struct Case {
        std::string_view in;
        std::string_view text;
    };
    // Two kinds of error are kept apart. An integer outside the range is an invalid value, such as
    // 256 for u8; a number read as floating point is an invalid type, even when it is whole, such
    // as 2.0 or 1e2. -0 is read as floating point, which keeps its sign. 18446744073709551616 is
    // one past the largest u64, so it becomes a float and prints with rounded digits. The other
    // direction is allowed: the integer 3 fits a float member.
    Case cases[] = {
        {R"({"volume":255})", "ok"},
        {R"({"volume":256})", "invalid value: integer `256`, expected u8"},
        {R"({"volume":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"volume":2.0})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"volume":1e2})", "invalid type: floating point `100.0`, expected u8"},
        {R"({"volume":-0})", "invalid type: floating point `-0.0`, expected u8"},
        {R"({"pitch":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"speed":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"offset":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"big":18446744073709551615})", "ok"},
        {R"({"big":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"rate":3})", "ok"},
        {R"({"rate":"3"})", "invalid type: string \"3\", expected f32"},
        {R"({"gain":-1e300})", "ok"},
        {R"({"voices":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"voices":[1]})", "invalid type: integer `1`, expected a string"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_err<jt::TtsSettings>(c.in), c.text) << c.in;
    EXPECT_EQ(js::from_str<jt::TtsSettings>(R"({"rate":3,"offset":-7})")->offset, -7);
    // 1e400 is beyond the range of a double, so it fails as text before any member type matters.
    // The value's five characters occupy columns 9 to 13, and the error points at the last one.
    EXPECT_EQ(text_err<jt::TtsSettings>(R"({"gain":1e400})"), "number out of range at line 1 column 13");
    // A leading zero, a lone minus and a dot without digits are not JSON numbers. The column is
    // that of the first character that cannot continue the number.
    EXPECT_EQ(text_err<jt::TtsSettings>(R"({"gain":01})"), "invalid number at line 1 column 10");
    EXPECT_EQ(text_err<jt::TtsSettings>(R"({"gain":-})"), "invalid number at line 1 column 10");
    EXPECT_EQ(text_err<jt::TtsSettings>(R"({"gain":1.})"), "invalid number at line 1 column 11");
    EXPECT_EQ(text_err<jt::TtsSettings>(R"({"volume":1e2})"),
              "invalid type: floating point `100.0`, expected u8 at line 1 column 13");
    // Too many digits for 64 bits is still a number.
    EXPECT_TRUE(js::from_str<jt::TtsSettings>(R"({"gain":123456789012345678901234567890})"));
}

TEST(JsonReader, SingleRenamesAndDefaults) {
    auto c = js::from_str<jt::Caption>(R"({"text":"t","stableChars":3,"final":true})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, (jt::Caption{"t", 3, true}));
    // isFinal is skipped as unknown, so the error names the missing "final" and appears at the
    // closing brace.
    EXPECT_EQ(text_err<jt::Caption>(R"({"text":"t","stableChars":3,"isFinal":true})"),
              "missing field `final` at line 1 column 43");
    auto t = js::from_str<jt::TtsSettings>("{}");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, jt::TtsSettings{});  // container default keeps the member initializers
    // An optional member may be left out even though this input gives no latencyMs, not even as
    // null.
    EXPECT_EQ(js::from_str<ui::EngineInfo>(R"({"kind":"local","stt":"a","tts":"b"})")->latency_ms,
              std::nullopt);
}

TEST(JsonReader, Unions) {
    // The key selects the alternative Kind, and its payload is then read as a StepStatus. The
    // error therefore lists the status names, not the alternatives of Choice.
    EXPECT_EQ(js::from_str<jt::Choice>(R"({"kind":"allow_once"})").error().message(),
              "unknown variant `allow_once`, expected one of `pending`, `in_progress`, `waiting_permission` "
              "at line 1 "
              "column 20");
    EXPECT_EQ(std::get<jt::choice::Kind>(*js::from_str<jt::Choice>(R"({"kind":"in_progress"})")).value,
              jt::StepStatus::InProgress);
    EXPECT_EQ(
        std::get<jt::choice::OptionId>(*js::from_value<jt::Choice>(js::Value::parse(R"({"optionId":"o"})")))
            .value,
        "o");
    // An alternative without members can be given as a bare string or as a key with null. Both
    // select index 2.
    EXPECT_EQ(js::from_str<jt::Choice>(R"("nothing")")->index(), 2u);
    EXPECT_EQ(js::from_str<jt::Choice>(R"({"nothing":null})")->index(), 2u);
    // Column 15 is the inner closing brace: the missing field belongs to the payload record, not
    // to the union around it.
    EXPECT_EQ(text_err<jt::Choice>(R"({"both":{"a":1}})"), "missing field `b` at line 1 column 15");
    // A bare name carries no payload, so it cannot stand for an alternative that needs one.
    EXPECT_EQ(text_err<jt::Choice>(R"("both")"),
              "invalid type: unit variant, expected newtype variant at line 1 column 6");
    EXPECT_EQ(value_err<jt::Choice>(R"({"kind":"pending","optionId":"x"})"),
              "invalid value: map, expected map with a single key");

    // The tag comes after the member here. The reader must hold on to "via" until "kind" tells it
    // which alternative to fill.
    auto r = js::from_str<ui::Reach>(R"({"via":"native-acp","kind":"ready"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::get<ui::reach::Ready>(*r).via, ui::ConnHow::NativeAcp);
    EXPECT_EQ(js::from_str<ui::Reach>(R"({"kind":"dormant"})")->index(), 3u);
    EXPECT_EQ(text_err<ui::Reach>(R"({"via":"native-acp"})"), "missing field `kind` at line 1 column 20");
    EXPECT_EQ(text_err<ui::Reach>(R"({"kind":"gone"})"),
              "unknown variant `gone`, expected one of `attached`, `ready`, `needsSetup`, `dormant` at line "
              "1 column 15");
    // The tag follows the same duplicate rule as ordinary members, even when both occurrences
    // agree.
    EXPECT_EQ(text_err<jt::Item>(R"({"t":"sys","id":"a","t":"sys","text":"x"})"),
              "duplicate field `t` at line 1 column 24");
    EXPECT_EQ(text_err<jt::Item>(R"({"t":"sys","id":"a","id":"b","text":"x"})"),
              "duplicate field `id` at line 1 column 25");
    EXPECT_EQ(text_err<ui::Reach>(R"({"kind":"ready"})"), "missing field `via` at line 1 column 16");
    // The tag must be a string. An integer is not taken as the index of an alternative.
    EXPECT_EQ(value_err<ui::Reach>(R"({"kind":5})"),
              "invalid type: integer `5`, expected variant identifier");
    EXPECT_EQ(value_err<ui::Reach>(R"([])"), "invalid type: sequence, expected internally tagged enum Reach");
    auto cap = js::from_str<jt::Item>(R"({"t":"cap","text":"x","stableChars":1,"final":false})");
    ASSERT_TRUE(cap) << cap.error().message();
    EXPECT_EQ(std::get<jt::item::Cap>(*cap).value, (jt::Caption{"x", 1, false}));
}

TEST(JsonReader, RoundTripsEverything) {
    jt::Holder h;
    // The text holds a quote, a line break and a two-byte UTF-8 character, so escaping and
    // unescaping must undo each other exactly.
    h.caption = std::make_unique<jt::Caption>(jt::Caption{"q\"\n\xc3\xa9", 2, true});
    h.starts = std::vector<std::uint32_t>{0, 4294967295u};
    // One of each alternative, so that a record, a wrapped record and an empty record all pass
    // through the internal tag.
    h.items = {jt::item::Sys{"s", "t"}, jt::item::Cap{{"c", 1, false}}, jt::item::Clear{}};
    h.counts = {{"a", -1}, {"b", 2}};
    h.raw = js::Value::parse(R"({"x":[null,true,1.5,-2,"s"]})");
    h.utt = {9};
    h.key = {"k"};
    for (auto layout : {js::Layout::Compact, js::Layout::Pretty}) {
        // Writing, reading and writing again must give identical text in either layout. This would
        // not notice a member that the writer itself leaves out; the writer tests fix the full
        // output.
        auto text = js::to_json(h, layout);
        auto back = js::from_str<jt::Holder>(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(js::to_json(*back, layout), text);
        // Takes the same text through a generic value. The comparison uses the compact layout for
        // both sides, whatever layout was read.
        auto via_value = js::from_value<jt::Holder>(*js::parse(text));
        ASSERT_TRUE(via_value);
        EXPECT_EQ(js::to_json(*via_value), js::to_json(h));
    }
}

TEST(JsonReader, DepthLimit) {
    // Builds balanced empty arrays: nested(2) is "[[]]".
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(js::parse(nested(127)));
    // The 128th opening bracket is the one refused, hence column 128.
    EXPECT_EQ(js::parse(nested(128)).error().message(), "recursion limit exceeded at line 1 column 128");
    // The limit must stop the reader long before the end of this input, or the missing closing
    // brackets would be reported instead. text() gives the message without the position.
    EXPECT_EQ(js::parse(std::string(100000, '[')).error().text(), "recursion limit exceeded");
    // Skipped members count too.
    std::string deep = R"({"agent":"a","folder":"b","x":)" + nested(128) + "}";
    EXPECT_EQ(js::from_str<jt::ConnectRequest>(deep).error().text(), "recursion limit exceeded");
    // The surrounding object takes one level itself, so 126 arrays inside it reach exactly the
    // allowed 127.
    std::string ok = R"({"agent":"a","folder":"b","x":)" + nested(126) + "}";
    EXPECT_TRUE(js::from_str<jt::ConnectRequest>(ok));
}

TEST(JsonReader, TextErrors) {
    struct Case {
        std::string_view in;
        std::string_view text;
    };
    Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\n\n  x", "expected value at line 3 column 3"},
    };
    for (auto const& c : cases) {
        auto r = js::parse(c.in);
        // Stops the test if the input was accepted, because the next line needs an error to look
        // at.
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.text) << c.in;
    }
    EXPECT_EQ(js::parse("\"\\ud83d\\ude00 \\u00e9\"")->get<std::string>(), "\xf0\x9f\x98\x80 \xc3\xa9");
}

TEST(JsonReader, InvalidUtf8StrictOrLossy) {
    // The literal is split because b, c and d are hex digits and would otherwise be taken into the
    // preceding \x escape. It holds a byte that is never valid, a three-byte sequence cut short,
    // and a surrogate encoded as three bytes.
    std::string bad =
        "\"a\xff"
        "b\xe2\x82"
        "c\xed\xa0\x80"
        "d\"";
    // Strict reading stops at the first bad byte, the third character after the quote and the a.
    EXPECT_EQ(js::parse(bad).error().message(), "invalid unicode code point at line 1 column 3");
    auto lossy = js::parse(bad, {.lossy_utf8 = true});
    ASSERT_TRUE(lossy);
    // The stray byte and the cut sequence give one replacement character each. The encoded
    // surrogate gives three, one per byte, since ed cannot be followed by a0.
    EXPECT_EQ(lossy->get<std::string>(),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd"
              "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
              "d");
    // Lossy mode also covers a lone surrogate written as an escape: it becomes one replacement
    // character, and the x after it is kept.
    auto esc = js::parse("\"\\ud800x\"", {.lossy_utf8 = true});
    ASSERT_TRUE(esc);
    EXPECT_EQ(esc->get<std::string>(), "\xef\xbf\xbdx");
    // Bytes outside strings are never text.
    EXPECT_EQ(js::parse("\xc3\xa9").error().text(), "expected value");
}
