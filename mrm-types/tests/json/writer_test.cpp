/*
 * Checks the exact JSON text the writer produces for the fixtures, for a few UI types and for
 * generic values. Most tests build a value, write it in the compact layout and compare the whole
 * string, so member order and spelling are part of the contract. Separate tests cover the indented
 * layout and writing into a buffer that already holds text.
 */
#include "fixtures.hpp"

#include <mrm/types/ui/state.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace js = mrm::json;
namespace ui = mrm::types::ui;

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1b\x1f", 3), R"("\u0001\u001b\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"/ \x7f caf\xc3\xa9 \xe2\x80\x94", "\"/ \x7f caf\xc3\xa9 \xe2\x80\x94\""},
    };
    for (auto const& c : cases) EXPECT_EQ(js::to_json(c.in), c.out);
}

TEST(JsonWriter, RecordsWriteEveryMemberInOrder) {
    // sessionId and title are left unset here and still appear, as null. A reader of the output
    // can rely on the names being there.
    ui::ConnInfo c{.agent = ui::AgentBrand::Opencode,
                   .agent_label = "OpenCode",
                   .folder = "C:\\w",
                   .how = ui::ConnHow::ServerApi,
                   .dot = ui::ConnDot::Connecting};
    EXPECT_EQ(
        js::to_json(c),
        R"({"agent":"opencode","agentLabel":"OpenCode","folder":"C:\\w","how":"server-api","dot":"connecting",)"
        R"("sessionId":null,"title":null})");
    ui::EngineInfo e{.kind = ui::EngineKind::Windows, .stt = "S", .tts = "T"};
    EXPECT_EQ(js::to_json(e), R"({"kind":"windows","stt":"S","tts":"T","latencyMs":null,"voice":null})");
    // A zero that was set must stay distinct from no value, which was written as null above.
    e.latency_ms = 0;
    EXPECT_NE(js::to_json(e).find(R"("latencyMs":0,)"), std::string::npos);
    // The largest 32-bit value must not turn negative. The comma in the searched text ensures that
    // no further digits follow.
    e.latency_ms = 4294967295u;
    EXPECT_NE(js::to_json(e).find(R"("latencyMs":4294967295,)"), std::string::npos);
}

TEST(JsonWriter, EnumRenameRules) {
    EXPECT_EQ(js::to_json(ui::ConnHow::IdeHook), R"("ide-hook")");
    EXPECT_EQ(js::to_json(ui::ConnHow::MrmWrapper), R"("mrm-wrapper")");
    EXPECT_EQ(js::to_json(ui::ReachRemedy::OpenCodeServiceDown), R"("openCodeServiceDown")");
    EXPECT_EQ(js::to_json(jt::StepStatus::WaitingPermission), R"("waiting_permission")");
    // Camel case lowers the first letter and leaves the rest, so existing capitals and digits
    // survive. Variant names start from capitalized words, while the field names below start from
    // words joined by underscores.
    EXPECT_EQ(js::rename_variant("KiroAcpV3", js::Rename::CamelCase), "kiroAcpV3");
    EXPECT_EQ(js::rename_variant("PttIdle", js::Rename::ScreamingSnakeCase), "PTT_IDLE");
    EXPECT_EQ(js::rename_field("agent_label", js::Rename::PascalCase), "AgentLabel");
    EXPECT_EQ(js::rename_field("agent_label", js::Rename::KebabCase), "agent-label");
    EXPECT_EQ(js::rename_rule_text(js::Rename::KebabCase), "kebab-case");
}

TEST(JsonWriter, InternallyTaggedUnion) {
    // The tag is written before the members of the alternative, in the same object.
    EXPECT_EQ(js::to_json(ui::Reach{ui::reach::Ready{ui::ConnHow::MrmWrapper}}),
              R"({"kind":"ready","via":"mrm-wrapper"})");
    EXPECT_EQ(js::to_json(ui::Reach{ui::reach::NeedsSetup{ui::ReachRemedy::RestartWithMrm}}),
              R"({"kind":"needsSetup","remedy":"restartWithMrm"})");
    // An alternative without members still needs an object here, because the tag has to live in
    // one. The external form writes a bare string instead.
    EXPECT_EQ(js::to_json(ui::Reach{ui::reach::Attached{}}), R"({"kind":"attached"})");
    EXPECT_EQ(js::to_json(jt::Item{jt::item::Cap{{"hi", 2, true}}}),
              R"({"t":"cap","text":"hi","stableChars":2,"final":true})");
    EXPECT_EQ(js::to_json(jt::Item{jt::item::Clear{}}), R"({"t":"clear"})");
}

TEST(JsonWriter, ExternallyTaggedUnionAndWrappers) {
    EXPECT_EQ(js::to_json(jt::Choice{jt::choice::Kind{jt::StepStatus::InProgress}}),
              R"({"kind":"in_progress"})");
    EXPECT_EQ(js::to_json(jt::Choice{jt::choice::OptionId{"o1"}}), R"({"optionId":"o1"})");
    EXPECT_EQ(js::to_json(jt::Choice{jt::choice::Nothing{}}), R"("nothing")");
    EXPECT_EQ(js::to_json(jt::Choice{jt::choice::Both{1, "x"}}), R"({"both":{"a":1,"b":"x"}})");
    EXPECT_EQ(js::to_json(jt::PermKey{"k"}), R"("k")");
    EXPECT_EQ(js::to_json(jt::UttId{7}), "7");
    EXPECT_EQ(js::to_json(jt::Pair{3, "img"}), R"([3,"img"])");
}

TEST(JsonWriter, NumbersAndContainers) {
    jt::TtsSettings t;
    // A whole float keeps its ".0", which sets it apart from the integer members in the output.
    t.rate = 1.0f;
    t.big = std::numeric_limits<std::uint64_t>::max();
    t.offset = -5;
    // NaN has no JSON form and is written as null, although gain is not optional.
    t.gain = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(
        js::to_json(t),
        R"({"rate":1.0,"volume":80,"pitch":0,"speed":0,"offset":-5,"big":18446744073709551615,"gain":null,)"
        R"("enabled":false,"voices":[]})");
    jt::Holder h;
    EXPECT_EQ(js::to_json(h),
              R"({"caption":null,"starts":null,"items":[],"counts":{},"raw":null,"utt":0,"key":""})");
    h.caption = std::make_unique<jt::Caption>(jt::Caption{"a", 1, false});
    // An optional that holds an empty vector is written as [], whereas the unset one above was
    // null.
    h.starts = std::vector<std::uint32_t>{};
    // Generic objects keep the order of their input: b stays before a, with no sorting.
    h.raw = js::Value::parse(R"({"b":[1,2.5,-3],"a":"x"})");
    EXPECT_EQ(js::to_json(h),
              R"({"caption":{"text":"a","stableChars":1,"final":false},"starts":[],"items":[],)"
              R"("counts":{},"raw":{"b":[1,2.5,-3],"a":"x"},"utt":0,"key":""})");
}

TEST(JsonWriter, PrettyLayout) {
    jt::Holder h;
    h.starts = std::vector<std::uint32_t>{1, 2};
    h.counts["n"] = 1;
    h.items.push_back(jt::item::Clear{});
    // Nesting adds two spaces per level, and a colon is followed by one space. An unset or simple
    // member stays on its own line.
    EXPECT_EQ(js::to_pretty_json(h),
              "{\n"
              "  \"caption\": null,\n"
              "  \"starts\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"t\": \"clear\"\n"
              "    }\n"
              "  ],\n"
              "  \"counts\": {\n"
              "    \"n\": 1\n"
              "  },\n"
              "  \"raw\": null,\n"
              "  \"utt\": 0,\n"
              "  \"key\": \"\"\n"
              "}");
    // Empty containers stay closed on one line, with no line break between the brackets.
    EXPECT_EQ(js::to_pretty_json(std::vector<int>{}), "[]");
    EXPECT_EQ(js::to_pretty_json(js::Value::object()), "{}");
}

TEST(JsonWriter, AppendsToCallersBuffer) {
    std::string out = "x=";
    // Output goes after the existing "x=" and does not clear it, so a caller can build a longer
    // text in one string.
    js::write_json(out, std::optional<std::string>{});
    EXPECT_EQ(out, "x=null");
}
