/*
 * Pins down the exact text that debug_string, js::dbg and the fmt formatters give for records,
 * variants, enums, optionals, containers and parse outcomes. The local records and those from the
 * fixtures and the ui types are built with known values and compared with literal strings, so a
 * change of spacing, member order or escaping fails a test. The tests share no state and can run
 * in any order.
 */
#include "fixtures.hpp"

#include <mrm/types/ui/state.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace js = mrm::json;
namespace ui = mrm::types::ui;

namespace {
struct Inner {
    std::uint32_t a = 0;
    std::vector<std::string> list;
};
MRM_RECORD(Inner, (a, list))
struct Outer {
    std::optional<Inner> inner;
    float level = 0;
};
// The members print in the order listed here.
MRM_RECORD(Outer, (inner, level))
struct Exited {
    std::optional<std::int32_t> code;
    std::string stderr_tail;
};
MRM_RECORD(Exited, (code, stderr_tail))
}  // namespace

TEST(JsonDebug, OneLineForms) {
    ui::EngineInfo e{
        .kind = ui::EngineKind::Deepgram, .stt = "Flux", .tts = "", .latency_ms = 12, .voice = {}};
    EXPECT_EQ(js::debug_string(e),
              R"(EngineInfo { kind: Deepgram, stt: "Flux", tts: "", latency_ms: Some(12), voice: None })");
    EXPECT_EQ(js::debug_string(ui::ConnHow::MrmWrapper), "MrmWrapper");
    // The held alternative prints under its own name; the name of the variant does not show.
    EXPECT_EQ(js::debug_string(ui::Reach{ui::reach::Ready{ui::ConnHow::IdeHook}}), "Ready { via: IdeHook }");
    EXPECT_EQ(js::debug_string(ui::Reach{ui::reach::Attached{}}), "Attached");
    EXPECT_EQ(js::debug_string(jt::UttId{5}), "UttId(5)");
    // PermKey prints as a record with its member name, whereas UttId above prints in the tuple
    // form, though both are built from one value.
    EXPECT_EQ(js::debug_string(jt::PermKey{"k"}), "PermKey { value: \"k\" }");
    EXPECT_EQ(js::debug_string(jt::Pair{7, "C:\\x"}), R"(Pair(7, "C:\\x"))");
    EXPECT_EQ(js::debug_string(jt::Choice{jt::choice::Kind{jt::StepStatus::WaitingPermission}}),
              "Kind(WaitingPermission)");
    EXPECT_EQ(js::debug_string(Exited{}), R"(Exited { code: None, stderr_tail: "" })");
    EXPECT_EQ(js::debug_string(Exited{-1, "x"}), R"(Exited { code: Some(-1), stderr_tail: "x" })");
    // An optional holding empty text stays distinct from an empty optional.
    EXPECT_EQ(js::debug_string(std::optional<std::string>("")), R"(Some(""))");
    EXPECT_EQ(js::debug_string(Inner{}), "Inner { a: 0, list: [] }");
    EXPECT_EQ(js::debug_string(js::Value("\xff")), "\"\xff\"");  // not UTF-8: still no exception
    EXPECT_EQ(js::debug_string(Inner{1, {"x", "y"}}), R"(Inner { a: 1, list: ["x", "y"] })");
    EXPECT_EQ(js::debug_string(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
    EXPECT_EQ(js::debug_string(Outer{std::nullopt, 12.5f}), "Outer { inner: None, level: 12.5 }");
    // Small values change to exponent form. The digits are the shortest for a float; widened to
    // double, the value would print as 9.99999974e-06 or longer.
    EXPECT_EQ(js::debug_string(Outer{std::nullopt, 0.00001f}), "Outer { inner: None, level: 1e-5 }");
}

TEST(JsonDebug, OutcomesAndErrors) {
    // Empty input fails before any character is read, hence column 0.
    auto bad = js::from_str<jt::UttId>("");
    EXPECT_EQ(js::debug_string(bad), R"(Err(Error("EOF while parsing a value", line: 1, column: 0)))");
    // Reading null into an optional succeeds, so the empty optional stands inside Ok.
    EXPECT_EQ(js::debug_string(js::from_str<std::optional<jt::UttId>>("null")), "Ok(None)");
    EXPECT_EQ(js::debug_string(js::from_str<std::optional<jt::UttId>>("3")), "Ok(Some(UttId(3)))");
    // An error made without a position prints neither line nor column.
    EXPECT_EQ(js::debug_string(js::Error::missing_field("id")), R"(Error("missing field `id`"))");
    // Plain formatting of an error gives a sentence, not the field list of the debug form.
    EXPECT_EQ(fmt::format("{}", bad.error()), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonDebug, TextEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Invisible and combining characters come out as hexadecimal escapes without leading zeros,
    // while visible ones such as the accented e and the emoji pass through. The text with the zero
    // byte needs an explicit length, or it would end there. The lone 0xFF becomes U+FFFD here,
    // whereas the js::Value case above keeps the raw byte.
    Case cases[] = {
        {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
        {"it's", R"("it's")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {std::string("\r\t\0", 3), R"("\r\t\0")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"e\xcc\x81", R"("e\u{301}")"},     // combining acute accent
        {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format)
        {"\xc2\xa0", R"("\u{a0}")"},        // no-break space
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xff", "\"\xef\xbf\xbd\""},
    };
    for (auto const& c : cases) EXPECT_EQ(js::debug_string(c.in), c.out) << c.in;
}

TEST(JsonDebug, PrettyForm) {
    Outer o{Inner{3, {}}, 2.0f};
    // Each level indents by four spaces and each entry ends in a comma, the last one too. An empty
    // list stays on one line, and 2.0 keeps its decimal point.
    EXPECT_EQ(js::debug_string(o, true),
              "Outer {\n"
              "    inner: Some(\n"
              "        Inner {\n"
              "            a: 3,\n"
              "            list: [],\n"
              "        },\n"
              "    ),\n"
              "    level: 2.0,\n"
              "}");
    EXPECT_EQ(js::debug_string(std::vector<int>{1, 2}, true), "[\n    1,\n    2,\n]");
    EXPECT_EQ(js::debug_string(jt::UttId{5}, true), "UttId(\n    5,\n)");
}

TEST(JsonDebug, FmtFormatter) {
    ui::ConnInfo c{.agent = ui::AgentBrand::Kiro,
                   .agent_label = "K",
                   .folder = "f",
                   .how = ui::ConnHow::NativeAcp,
                   .dot = ui::ConnDot::Off,
                   .session_id = {},
                   .title = {}};
    EXPECT_EQ(
        fmt::format("conn={}", c),
        R"(conn=ConnInfo { agent: Kiro, agent_label: "K", folder: "f", how: NativeAcp, dot: Off, session_id: None, title: None })");
    EXPECT_EQ(fmt::format("{}", ui::MicState::PttIdle), "PttIdle");
    // The # flag selects the same spread-out form as passing true to debug_string.
    EXPECT_EQ(fmt::format("{:#}", jt::UttId{1}), "UttId(\n    1,\n)");
    // The optional goes through js::dbg, while the record and the enum above are handed to fmt
    // directly.
    EXPECT_EQ(fmt::format("{}", js::dbg(std::optional<jt::UttId>(jt::UttId{2}))), "Some(UttId(2))");
}
