// Connection, reach and engine records and the displayed values: written
// names and the strict readers of the four value sets that are read back.
#include <mrm/types/ui/state.hpp>

#include "types_records_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mrm::types::ui;
using V = std::vector<std::string>;
using rec_test::value_error;

// Whole lists are compared, so a name that moves, is added or goes missing fails the test just as
// a misspelt one does.
TEST(UiStateJson, EnumNamesInDeclarationOrder) {
    EXPECT_EQ(
        rec_test::written_names<Phase>(),
        (V{R"("splash")", R"("onboarding")", R"("home")", R"("connecting")", R"("idle")", R"("listening")",
           R"("hearing")", R"("recording")", R"("sent")", R"("thinking")", R"("working")", R"("asking")",
           R"("speaking")", R"("offline")", R"("restarting")", R"("ended")"}));
    // MicState uses hyphens for its two push-to-talk names, whereas Phase has single words only.
    EXPECT_EQ(rec_test::written_names<MicState>(),
              (V{R"("live")", R"("hearing")", R"("paused")", R"("muted")", R"("ptt-idle")", R"("ptt-hold")",
                 R"("off")"}));
    EXPECT_EQ(rec_test::written_names<InputMode>(), (V{R"("handsfree")", R"("ptt")"}));
    EXPECT_EQ(rec_test::written_names<WidgetMode>(), (V{R"("pill")", R"("card")", R"("mini")"}));
    EXPECT_EQ(rec_test::written_names<Screen>(),
              (V{R"("splash")", R"("onboarding")", R"("home")", R"("attach")", R"("connecting")",
                 R"("session")", R"("ended")", R"("settings")"}));
    EXPECT_EQ(
        rec_test::written_names<WispEmotion>(),
        (V{R"("idle")", R"("listening")", R"("hearing")", R"("recording")", R"("thinking")", R"("working")",
           R"("asking")", R"("speaking")", R"("happy")", R"("surprised")", R"("nervous")", R"("sad")",
           R"("reading")", R"("resting")", R"("muted")", R"("waving")", R"("connecting")", R"("sleepy")"}));
    // Each of these four is also a WispEmotion name, spelled the same way.
    EXPECT_EQ(rec_test::written_names<ReactionEmotion>(),
              (V{R"("happy")", R"("surprised")", R"("nervous")", R"("waving")"}));
    EXPECT_EQ(rec_test::written_names<Tone>(), (V{R"("brand")", R"("mint")", R"("coral")", R"("violet")",
                                                  R"("amber")", R"("red")", R"("gray")"}));
    EXPECT_EQ(rec_test::written_names<AgentBrand>(),
              (V{R"("kiro")", R"("opencode")", R"("claude")", R"("cursor")", R"("other")"}));
    EXPECT_EQ(rec_test::written_names<ConnDot>(), (V{R"("ok")", R"("err")", R"("off")", R"("connecting")"}));
    EXPECT_EQ(
        rec_test::written_names<ConnHow>(),
        (V{R"("native-acp")", R"("mrm-wrapper")", R"("click-to-type")", R"("server-api")", R"("ide-hook")"}));
    // The remedies are in camel case, unlike the hyphenated ConnHow names just above, so the
    // spelling of one set tells nothing about another.
    EXPECT_EQ(rec_test::written_names<ReachRemedy>(),
              (V{R"("restartWithMrm")", R"("busyElsewhere")", R"("openCodeServiceDown")"}));
    EXPECT_EQ(rec_test::written_names<EngineKind>(), (V{R"("deepgram")", R"("local")", R"("windows")"}));
}

TEST(UiStateJson, WidgetSizes) {
    // The numbers are written out here, so a new size for a mode has to be entered in this test
    // too.
    EXPECT_EQ(widget_size(WidgetMode::Pill), (WidgetSize{340, 62}));
    EXPECT_EQ(widget_size(WidgetMode::Card), (WidgetSize{360, 420}));
    EXPECT_EQ(widget_size(WidgetMode::Mini), (WidgetSize{72, 72}));
}

TEST(UiStateJson, ConnectionReachAndEngineRecords) {
    // No session id and no title are given, and both must still be written, as null.
    ConnInfo c{.agent = AgentBrand::Kiro,
               .agent_label = "Kiro CLI",
               .folder = "/p",
               .how = ConnHow::MrmWrapper,
               .dot = ConnDot::Connecting};
    EXPECT_EQ(
        mrm::json::to_json(c),
        R"({"agent":"kiro","agentLabel":"Kiro CLI","folder":"/p","how":"mrm-wrapper","dot":"connecting",)"
        R"("sessionId":null,"title":null})");
    // A Reach is tagged by kind, and the name of its second member depends on the variant: ready
    // carries via, needsSetup carries remedy, and attached and dormant carry nothing more.
    EXPECT_EQ(mrm::json::to_json(Reach{reach::Ready{ConnHow::NativeAcp}}),
              R"({"kind":"ready","via":"native-acp"})");
    EXPECT_EQ(mrm::json::to_json(Reach{reach::Ready{ConnHow::MrmWrapper}}),
              R"({"kind":"ready","via":"mrm-wrapper"})");
    EXPECT_EQ(mrm::json::to_json(Reach{reach::NeedsSetup{ReachRemedy::BusyElsewhere}}),
              R"({"kind":"needsSetup","remedy":"busyElsewhere"})");
    EXPECT_EQ(mrm::json::to_json(Reach{reach::NeedsSetup{ReachRemedy::RestartWithMrm}}),
              R"({"kind":"needsSetup","remedy":"restartWithMrm"})");
    EXPECT_EQ(mrm::json::to_json(Reach{reach::Attached{}}), R"({"kind":"attached"})");
    EXPECT_EQ(mrm::json::to_json(Reach{reach::Dormant{}}), R"({"kind":"dormant"})");
    EngineInfo e{.kind = EngineKind::Deepgram, .stt = "Deepgram Flux", .tts = "Flux TTS"};
    EXPECT_EQ(mrm::json::to_json(e),
              R"({"kind":"deepgram","stt":"Deepgram Flux","tts":"Flux TTS","latencyMs":null,"voice":null})");
    // Zero is a latency like any other and must not be written as null, which stands for an unset
    // one.
    e.latency_ms = 0;
    EXPECT_NE(mrm::json::to_json(e).find(R"("latencyMs":0,)"), std::string::npos);
    // The largest 32-bit value must come out in full, without a sign or an exponent.
    e.latency_ms = 4294967295U;
    EXPECT_NE(mrm::json::to_json(e).find(R"("latencyMs":4294967295,)"), std::string::npos);
}

// Reads an enum from an already parsed value, not straight from text. The ASSERT leaves only this
// helper when the read fails: the result is then not dereferenced, and the calling test goes on
// with its next line.
template <class E>
void expect_reads(std::string_view json, E want) {
    auto r = mrm::json::from_value<E>(rec_test::value_of(json));
    ASSERT_TRUE(r) << json << ": " << r.error().message();
    EXPECT_EQ(*r, want) << json;
}

TEST(UiStateRead, AgentBrandAndConnHow) {
    expect_reads(R"("opencode")", AgentBrand::Opencode);
    // An enum is accepted in two forms, as a string or as an object whose single key is the name
    // and whose value is null. Both forms are tried for both types.
    expect_reads(R"({"cursor": null})", AgentBrand::Cursor);
    expect_reads(R"("other")", AgentBrand::Other);
    expect_reads(R"("native-acp")", ConnHow::NativeAcp);
    expect_reads(R"({"ide-hook": null})", ConnHow::IdeHook);
    const std::string brands = "expected one of `kiro`, `opencode`, `claude`, `cursor`, `other`";
    // Names are matched exactly, including case, and the message repeats the refused name as it
    // was given.
    EXPECT_EQ(value_error<AgentBrand>(R"("Kiro")"), "unknown variant `Kiro`, " + brands);
    EXPECT_EQ(value_error<AgentBrand>(R"("KIRO")"), "unknown variant `KIRO`, " + brands);
    // The key is a known name, but these values carry no data, so anything other than null beside
    // it is refused.
    EXPECT_EQ(value_error<AgentBrand>(R"({"cursor": 1})"), "invalid type: integer `1`, expected unit");
    // Both names are valid on their own. Two keys together are refused, since they would leave the
    // choice open.
    EXPECT_EQ(value_error<AgentBrand>(R"({"kiro": null, "cursor": null})"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_error<AgentBrand>(R"(3)"), "invalid type: integer `3`, expected string or map");
    const std::string hows =
        "expected one of `native-acp`, `mrm-wrapper`, `click-to-type`, `server-api`, `ide-hook`";
    // Near misses: underscores, camel case, the C++ name and half of a real name. None of them may
    // be taken for native-acp or mrm-wrapper.
    for (auto const* bad : {"native_acp", "nativeAcp", "NativeAcp", "wrapper"})
        EXPECT_EQ(value_error<ConnHow>("\"" + std::string(bad) + "\""),
                  "unknown variant `" + std::string(bad) + "`, " + hows);
}

TEST(UiStateRead, InputModeAndWidgetMode) {
    expect_reads(R"("ptt")", InputMode::Ptt);
    expect_reads(R"({"handsfree": null})", InputMode::Handsfree);
    expect_reads(R"("mini")", WidgetMode::Mini);
    // With just two names the message reads "expected a or b". Sets of three or more are listed
    // after "expected one of", as the WidgetMode errors below show.
    const std::string modes = "expected `handsfree` or `ptt`";
    // The rows go through the ways to fail: a wrong spelling, including a leading space that is
    // not trimmed, a value other than null beside the key, an object with no key or two keys, and
    // JSON of another kind. Null is accepted only beside a key, never on its own.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {R"("PTT")", "unknown variant `PTT`, " + modes},
        {R"(" ptt")", "unknown variant ` ptt`, " + modes},
        {R"("hands-free")", "unknown variant `hands-free`, " + modes},
        {R"({"ptt": true})", "invalid type: boolean `true`, expected unit"},
        {R"({"ptt": {}})", "invalid type: map, expected unit"},
        {R"({"ptt": ""})", "invalid type: string \"\", expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"ptt": null, "handsfree": null})", "invalid value: map, expected map with a single key"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(["ptt"])", "invalid type: sequence, expected string or map"},
    };
    // The input is printed with a failure, because several rows expect the same message.
    for (auto const& [json, text] : refused) EXPECT_EQ(value_error<InputMode>(json), text) << json;
    // The first letter in upper case is enough to be refused, just as for the agent brands.
    EXPECT_EQ(value_error<WidgetMode>(R"("Mini")"),
              "unknown variant `Mini`, expected one of `pill`, `card`, `mini`");
    EXPECT_EQ(value_error<WidgetMode>(R"("big")"),
              "unknown variant `big`, expected one of `pill`, `card`, `mini`");
}

// widget.json is read from text: errors carry their position.
TEST(UiStateRead, WidgetModeFromText) {
    // from_str takes the text itself, and the object form is accepted on this path too.
    auto card = mrm::json::from_str<WidgetMode>(R"({"card": null})");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(*card, WidgetMode::Card);
    auto one = mrm::json::from_str<WidgetMode>(R"({"card": 1})");
    ASSERT_FALSE(one);
    // text() gives the message alone, the same one that the value reader gives, and the position
    // is asked for separately.
    EXPECT_EQ(one.error().text(), "invalid type: integer `1`, expected unit");
    EXPECT_TRUE(one.error().has_position());
    // Here the two paths differ: from text an empty object gives "expected value", while the
    // InputMode table above expects "invalid value: map, expected map with a single key" for the
    // same input as a parsed value.
    auto empty = mrm::json::from_str<WidgetMode>("{}");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "expected value");
}

}  // namespace
