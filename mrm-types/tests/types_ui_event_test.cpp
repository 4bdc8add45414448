// User-interface events, the session snapshot and their payload records:
// exact bytes, "type" first and "seq" second.
#include <mrm/types/settings/json.hpp>
#include <mrm/types/ui/command.hpp>
#include <mrm/types/ui/event.hpp>

#include "types_records_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mrm::types::ui;
namespace perm = mrm::types::permission;
namespace work = mrm::types::work;
namespace settings = mrm::types::settings;

// Gives the default settings as the settings writer puts them, so that expected strings can embed
// them and need no edit when a default changes.
std::string defaults_json() {
    return settings::to_text(settings::Settings{});
}

// Latency and voice stay unset, so both appear as null wherever this engine is expected.
EngineInfo flux() {
    return {.kind = EngineKind::Deepgram, .stt = "Deepgram Flux", .tts = "Flux TTS"};
}

TEST(UiEventJson, VariantsTable) {
    // Only four members are set. The workStep row below shows how the rest come out: [] for the
    // lists and null for the optional ones.
    work::WorkStep step{
        .id = "c1", .kind = work::StepKind::Execute, .title = "Run", .status = work::StepStatus::InProgress};
    // Each row pairs an event with its exact text. Written names can differ from the C++ ones:
    // is_final becomes final and stable_chars becomes stableChars. The caption "héllo" has 5
    // stable characters although it takes 6 bytes in UTF-8. Optional payloads such as conn,
    // request and banner are written as null, while empty lists such as plan, options and actions
    // are written as []. The last row uses the largest 32-bit seq.
    const std::vector<std::pair<UiEvent, std::string>> cases = {
        {ev::Phase{.seq = 17, .phase = Phase::Thinking},
         R"({"type":"phase","seq":17,"phase":"thinking","sub":null})"},
        {ev::Phase{.seq = 1, .phase = Phase::Working, .sub = "2 steps"},
         R"({"type":"phase","seq":1,"phase":"working","sub":"2 steps"})"},
        {ev::TranscriptClear{.seq = 18}, R"({"type":"transcriptClear","seq":18})"},
        {ev::Mic{.seq = 2, .mic = MicState::PttIdle}, R"({"type":"mic","seq":2,"mic":"ptt-idle"})"},
        {ev::Mode{.seq = 3, .mode = InputMode::Ptt}, R"({"type":"mode","seq":3,"mode":"ptt"})"},
        {ev::Engine{.seq = 4, .engine = flux()},
         R"({"type":"engine","seq":4,"engine":{"kind":"deepgram","stt":"Deepgram Flux","tts":"Flux TTS",)"
         R"("latencyMs":null,"voice":null},"reason":null})"},
        {ev::Conn{.seq = 5}, R"({"type":"conn","seq":5,"conn":null})"},
        {ev::YouCaption{.seq = 6, .text = "héllo", .stable_chars = 5, .is_final = true},
         R"({"type":"youCaption","seq":6,"text":"héllo","stableChars":5,"final":true})"},
        {ev::WispCaption{.seq = 7, .utterance_id = "u3", .text = "one two three four", .cut = CaptionCut{3}},
         R"({"type":"wispCaption","seq":7,"utteranceId":"u3","text":"one two three four","cut":{"atWord":3}})"},
        {ev::WispCaption{.seq = 7, .utterance_id = "u4", .text = "ok"},
         R"({"type":"wispCaption","seq":7,"utteranceId":"u4","text":"ok","cut":null})"},
        {ev::TranscriptAppend{.seq = 8,
                              .item = item::You{.id = "y1", .text = "hi", .via = YouVia::Voice, .at = 9}},
         R"({"type":"transcriptAppend","seq":8,"item":{"t":"you","id":"y1","text":"hi","via":"voice","at":9}})"},
        {ev::TranscriptPatch{.seq = 9, .id = "y1", .patch = patch::You{.text = "hey"}},
         R"({"type":"transcriptPatch","seq":9,"id":"y1","patch":{"t":"you","text":"hey"}})"},
        {ev::WorkStep{.seq = 10, .work_id = "w1", .step = step},
         R"({"type":"workStep","seq":10,"workId":"w1","step":{"id":"c1","kind":"execute","title":"Run",)"
         R"("status":"in_progress","now":null,"command":null,"output":null,"diffs":[],"added":null,"removed":null,)"
         R"("durationMs":null,"locations":[],"query":null}})"},
        {ev::WorkPlan{.seq = 11, .work_id = "w1"}, R"({"type":"workPlan","seq":11,"workId":"w1","plan":[]})"},
        {ev::Permission{.seq = 12}, R"({"type":"permission","seq":12,"request":null})"},
        {ev::Reaction{.seq = 13, .emotion = ReactionEmotion::Waving, .ttl_ms = 1500},
         R"({"type":"reaction","seq":13,"emotion":"waving","ttlMs":1500})"},
        {ev::Toast{.seq = 14,
                   .toast = Toast{.id = "t1",
                                  .tone = ToastTone::Amber,
                                  .icon = "alert",
                                  .title = "Paused",
                                  .text = "Mic paused"}},
         R"({"type":"toast","seq":14,"toast":{"id":"t1","tone":"amber","icon":"alert","title":"Paused",)"
         R"("text":"Mic paused","ttlMs":null,"key":null}})"},
        {ev::Toast{.seq = 14,
                   .toast = Toast{.id = "t2",
                                  .tone = ToastTone::Red,
                                  .icon = "mic",
                                  .title = "A",
                                  .text = "B",
                                  .ttl_ms = 4000,
                                  .key = "toast.settingsReset"}},
         R"({"type":"toast","seq":14,"toast":{"id":"t2","tone":"red","icon":"mic","title":"A","text":"B",)"
         R"("ttlMs":4000,"key":"toast.settingsReset"}})"},
        {ev::Banner{.seq = 15}, R"({"type":"banner","seq":15,"banner":null})"},
        {ev::Banner{.seq = 15,
                    .banner = Banner{.title = "Agent exited",
                                     .text = "It stopped.",
                                     .actions = {{"restart", "Restart"}, {"openLog", "Open log"}}}},
         R"({"type":"banner","seq":15,"banner":{"title":"Agent exited","text":"It stopped.","actions":)"
         R"([{"id":"restart","label":"Restart"},{"id":"openLog","label":"Open log"}],"key":null}})"},
        {ev::Banner{.seq = 15, .banner = Banner{.title = "T", .text = "x"}},
         R"({"type":"banner","seq":15,"banner":{"title":"T","text":"x","actions":[],"key":null}})"},
        {ev::Navigate{.seq = 16, .screen = Screen::Attach},
         R"({"type":"navigate","seq":16,"screen":"attach"})"},
        {ev::WidgetMode{.seq = 19, .mode = WidgetMode::Card},
         R"({"type":"widgetMode","seq":19,"mode":"card"})"},
        {ev::AgentConfig{.seq = 20}, R"({"type":"agentConfig","seq":20,"options":[]})"},
        {ev::ComposerDraft{.seq = 21, .text = "fix the build"},
         R"({"type":"composerDraft","seq":21,"text":"fix the build","draft":null,"revised":null,"id":null})"},
        {ev::ComposerDraft{.seq = 21, .text = "bug", .draft = 3, .revised = "fix the bug", .id = 9},
         R"({"type":"composerDraft","seq":21,"text":"bug","draft":3,"revised":"fix the bug","id":9})"},
        {ev::Connecting{.seq = 22,
                        .target = ConnectTarget{.agent = AgentBrand::Kiro,
                                                .agent_label = "Kiro CLI",
                                                .way = ConnectWay::Attach,
                                                .folder = "/w",
                                                .session_id = "s-1",
                                                .route = ConnHow::MrmWrapper}},
         R"({"type":"connecting","seq":22,"target":{"agent":"kiro","agentLabel":"Kiro CLI","way":"attach",)"
         R"("folder":"/w","sessionId":"s-1","route":"mrm-wrapper","continueChat":false}})"},
        {ev::Mic{.seq = 4294967295U, .mic = MicState::Live},
         R"({"type":"mic","seq":4294967295,"mic":"live"})"},
    };
    // One serialize call handles all variants, because each row holds its event as a UiEvent.
    for (auto const& [event, json] : cases) EXPECT_EQ(serialize(event), json);
}

TEST(UiEventJson, PayloadsWithNestedRecords) {
    // The tool call id, the reason and the risk flag are left at their defaults, which must show
    // up below as null, null and false.
    perm::PermissionRequest req{.request_id = "9",
                                .title = "Bash",
                                .command = "ls",
                                .cwd = "/p",
                                .options = {{"o1", "Allow", perm::PermOptionKind::AllowOnce}}};
    EXPECT_EQ(
        serialize(ev::Permission{.seq = 1, .request = req}),
        R"({"type":"permission","seq":1,"request":{"requestId":"9","toolCallId":null,"title":"Bash",)"
        R"("command":"ls","why":null,"cwd":"/p","options":[{"optionId":"o1","name":"Allow","kind":"allow_once"}],)"
        R"("risky":false}})");
    // Sets the session id and the title, so the text below shows both as strings instead of null.
    ConnInfo c{.agent = AgentBrand::Opencode,
               .agent_label = "OpenCode",
               .folder = "/p",
               .how = ConnHow::ServerApi,
               .dot = ConnDot::Ok,
               .session_id = "ses_1",
               .title = "Fix"};
    EXPECT_EQ(serialize(ev::Conn{.seq = 2, .conn = c}),
              R"({"type":"conn","seq":2,"conn":{"agent":"opencode","agentLabel":"OpenCode","folder":"/p",)"
              R"("how":"server-api","dot":"ok","sessionId":"ses_1","title":"Fix"}})");
    // make_config_value is given no group. It takes the group from the value: "openrouter/x"
    // yields openrouter, and "gpt", which has no slash, yields null.
    AgentConfigOption model{
        .id = "model",
        .kind = AgentConfigKind::Model,
        .name = "Model",
        .values = {make_config_value("openrouter/x", "X"), make_config_value("gpt", "GPT")}};
    // The opposite of the model option: a current value is set but no values are listed, so
    // current is a string and values is [].
    AgentConfigOption effort{
        .id = "effort", .kind = AgentConfigKind::Effort, .name = "Effort", .current = "high"};
    EXPECT_EQ(
        serialize(ev::AgentConfig{.seq = 3, .options = {model, effort}}),
        R"({"type":"agentConfig","seq":3,"options":[{"id":"model","kind":"model","name":"Model","current":null,)"
        R"("values":[{"value":"openrouter/x","name":"X","group":"openrouter"},{"value":"gpt","name":"GPT",)"
        R"("group":null}]},{"id":"effort","kind":"effort","name":"Effort","current":"high","values":[]}]})");
    // A caption text with quotes, a backslash, a tab, a line break and a control character.
    EXPECT_EQ(serialize(ev::YouCaption{.seq = 1,
                                       .text = "a\"b\\c\td\ne\x01"
                                               "é"}),
              "{\"type\":\"youCaption\",\"seq\":1,\"text\":\"a\\\"b\\\\c\\td\\ne\\u0001é\",\"stableChars\":0,"
              "\"final\":false}");
}

TEST(YouCaptionChars, CountsCodePointsNotBytes) {
    EXPECT_EQ(code_points(""), 0U);
    // Five letters, a space and one emoji make 7 code points, while the same text takes 11 bytes
    // in UTF-8: two for é and four for the emoji.
    EXPECT_EQ(code_points("héllo 🎉"), 7U);
    // In a final caption the whole text is stable, so stableChars equals the number of code
    // points: 4 for "café", which is 5 bytes long.
    auto c = final_caption("café");
    EXPECT_EQ(mrm::json::to_json(c), R"({"text":"café","stableChars":4,"final":true})");
    // Empty text still makes a final caption, with a stable count of 0.
    EXPECT_EQ(mrm::json::to_json(final_caption("")), R"({"text":"","stableChars":0,"final":true})");
}

TEST(ConfigGroup, ProviderPrefix) {
    EXPECT_EQ(config_group("openrouter/x"), "openrouter");
    // Only the part before the first slash counts, however many slashes follow.
    EXPECT_EQ(config_group("a/b/c"), "a");
    // A leading slash leaves an empty prefix, which gives no group instead of an empty name.
    EXPECT_EQ(config_group("/x"), std::nullopt);
    EXPECT_EQ(config_group("x"), std::nullopt);
    EXPECT_EQ(config_group(""), std::nullopt);
}

TEST(UiEventJson, SettingsTreeByTheSettingsWriter) {
    // The event holds the settings through a shared pointer to const, so the tree is built once
    // and handed over as it is.
    auto tree = std::make_shared<settings::Settings const>();
    // The settings must appear inside the event byte for byte as the settings writer produces them
    // alone.
    EXPECT_EQ(serialize(ev::Settings{.seq = 21, .settings = tree}),
              R"({"type":"settings","seq":21,"settings":)" + defaults_json() + "}");
    // The comparison above uses the same writer on both sides, so a change of member order could
    // slip through it. This pins the start of the text literally. rfind with position 0 returns 0
    // only when the text begins with the pattern.
    EXPECT_EQ(defaults_json().rfind(R"({"schemaVersion":1,"engine":)", 0), 0U);
}

// Builds the smallest snapshot the tests need: the plain values and the settings pointer are set,
// while the optional members and the lists stay empty. Tests that need more change a copy of it.
SessionSnapshot empty_snapshot() {
    SessionSnapshot s;
    s.phase = Phase::Home;
    s.mic = MicState::Off;
    s.mode = InputMode::Handsfree;
    s.engine = flux();
    s.settings = std::make_shared<settings::Settings const>();
    s.screen = Screen::Home;
    s.widget_mode = WidgetMode::Pill;
    return s;
}

TEST(SessionSnapshotJson, AllMembersInOrder) {
    // Made const and shared because the snapshot event holds a pointer to its state, not the state
    // itself.
    auto snap = std::make_shared<SessionSnapshot const>(empty_snapshot());
    // With nothing else filled in, the captions, conn, permission and connecting are null, the
    // transcript, agentConfig and composer are [], and conversation is 0. The settings text is
    // spliced in from the helper, so the literal is in two parts around it.
    EXPECT_EQ(
        serialize(ev::Snapshot{.seq = 1, .state = snap}),
        R"({"type":"snapshot","seq":1,"state":{"phase":"home","sub":null,"mic":"off","mode":"handsfree",)"
        R"("engine":{"kind":"deepgram","stt":"Deepgram Flux","tts":"Flux TTS","latencyMs":null,"voice":null},)"
        R"("conn":null,"youCaption":null,"wispCaption":null,"transcript":[],"permission":null,"settings":)" +
            defaults_json() +
            R"(,"screen":"home","widgetMode":"pill","agentConfig":[],"connecting":null,)"
            R"("composer":[],"conversation":0}})");

    SessionSnapshot full = empty_snapshot();
    // An empty caption that is present must be written as an object, which sets it apart from the
    // null of a missing one.
    full.you_caption = YouCaption{.text = "", .stable_chars = 0, .is_final = true};
    full.wisp_caption = WispCaption{.utterance_id = "u1", .text = "Hi"};
    full.transcript = {item::Sys{.id = "s1", .icon = SysIcon::Cpu, .text = "Model: x", .at = 1}};
    std::string out;
    // Writes the bare state into a string the caller owns, without the type and seq that an event
    // puts around it.
    serialize_into(out, full);
    // Looks only for the stretch from youCaption to transcript, which proves that the three
    // members follow one another directly. The captions here carry neither type nor seq, because
    // in a snapshot they are records and not events.
    EXPECT_NE(
        out.find(R"("youCaption":{"text":"","stableChars":0,"final":true},)"
                 R"("wispCaption":{"utteranceId":"u1","text":"Hi","cut":null},)"
                 R"("transcript":[{"t":"sys","id":"s1","icon":"cpu","text":"Model: x","key":null,"at":1}],)"),
        std::string::npos)
        << out;
}

// The hub stamps each window's copy; the snapshot and the settings tree are
// shared between the copies, never copied.
TEST(UiEventSeq, CopiesShareStateAndStampTheirOwnSeq) {
    auto snap = std::make_shared<SessionSnapshot const>(empty_snapshot());
    UiEvent original = ev::Snapshot{.seq = 0, .state = snap};
    UiEvent main_copy = original;
    UiEvent widget_copy = original;
    // Stamps the copy alone. The original must keep its 0, as checked below, so that more copies
    // can be made from it.
    main_copy.set_seq(next_seq(41));
    // The largest 32-bit number is followed by 1, not by 0, so the count skips 0 when it wraps.
    widget_copy.set_seq(next_seq(4294967295U));
    EXPECT_EQ(original.seq(), 0U);
    EXPECT_EQ(main_copy.seq(), 42U);
    EXPECT_EQ(widget_copy.seq(), 1U);
    // Compares addresses, because equal contents would also pass if the snapshot had been copied.
    EXPECT_EQ(std::get<ev::Snapshot>(main_copy).state.get(), snap.get());
    EXPECT_EQ(std::get<ev::Snapshot>(widget_copy).state.get(), snap.get());
    // The new number has to reach the written text as well, not only the value that seq() returns.
    EXPECT_EQ(serialize(main_copy).rfind(R"({"type":"snapshot","seq":42,"state":{"phase":"home",)", 0), 0U);

    // Takes the pointer out of the snapshot, so a settings event and a snapshot event can refer to
    // one and the same tree.
    UiEvent s = ev::Settings{.seq = 0, .settings = snap->settings};
    UiEvent s2 = s;
    EXPECT_EQ(std::get<ev::Settings>(s2).settings.get(), snap->settings.get());
    EXPECT_EQ(next_seq(0), 1U);
    EXPECT_EQ(next_seq(5), 6U);
}

TEST(UiCommandJson, DeclaredFormForTheBindings) {
    using mrm::json::to_json;
    // Commands without data are written as an object that holds nothing but the type.
    EXPECT_EQ(to_json(UiCommand{cmd::StopSpeaking{}}), R"({"type":"stopSpeaking"})");
    EXPECT_EQ(to_json(UiCommand{cmd::CancelTurn{}}), R"({"type":"cancelTurn"})");
    EXPECT_EQ(to_json(UiCommand{cmd::Disconnect{}}), R"({"type":"disconnect"})");
    EXPECT_EQ(to_json(UiCommand{cmd::Restart{}}), R"({"type":"restart"})");
    // config_id is written as configId, in camel case like the members of the events.
    EXPECT_EQ(to_json(UiCommand{cmd::SetAgentConfig{.config_id = "model", .value = "gpt"}}),
              R"({"type":"setAgentConfig","configId":"model","value":"gpt"})");
    // The key is written as a plain string, and a choice made by kind becomes an object with a
    // kind member. The kind keeps its underscore, allow_once, while the type and member names
    // around it are in camel case.
    EXPECT_EQ(to_json(UiCommand{
                  cmd::AnswerPermission{.key = mrm::types::ids::PermKey("7"),
                                        .choice = perm::PermChoice::by_kind(perm::PermOptionKind::AllowOnce),
                                        .via = AnswerVia::Widget}}),
              R"({"type":"answerPermission","key":"7","choice":{"kind":"allow_once"},"via":"widget"})");
    EXPECT_EQ(to_json(UiCommand{cmd::SettingsChanged{std::make_shared<settings::Settings const>()}}),
              R"({"type":"settingsChanged","settings":)" + defaults_json() + "}");
    EXPECT_EQ(to_json(UiCommand{cmd::SetMode{InputMode::Ptt}}), R"({"type":"setMode","mode":"ptt"})");
    // These are the names PermVia writes for transcript items, except that there is no "other"
    // here.
    EXPECT_EQ(rec_test::written_names<AnswerVia>(),
              (std::vector<std::string>{R"("voice")", R"("click")", R"("widget")", R"("keyboard")"}));
}

TEST(UiEventDebug, DeclaredNamesInLogText) {
    // Log text follows the C++ declaration and not the JSON names: ttl_ms instead of ttlMs, Mint
    // instead of "mint", and None where JSON has null.
    Toast t{.id = "t", .tone = ToastTone::Mint, .icon = "refresh", .title = "Back", .text = "ok"};
    EXPECT_EQ(
        mrm::json::debug_string(t),
        R"(Toast { id: "t", tone: Mint, icon: "refresh", title: "Back", text: "ok", ttl_ms: None, key: None })");
    // The flag keeps its declared name is_final here, although JSON writes it as final.
    EXPECT_EQ(mrm::json::debug_string(YouCaption{.text = "a", .stable_chars = 1, .is_final = false}),
              R"(YouCaption { text: "a", stable_chars: 1, is_final: false })");
    // An event prints as the variant it holds, with no UiEvent around it.
    EXPECT_EQ(mrm::json::debug_string(UiEvent{ev::Phase{.seq = 17, .phase = Phase::Thinking}}),
              "Phase { seq: 17, phase: Thinking, sub: None }");
    // Shared members print what they point at.
    auto text = mrm::json::debug_string(
        UiEvent{ev::Settings{.seq = 2, .settings = std::make_shared<settings::Settings const>()}});
    // Only the start is compared, so the test does not depend on the rest of the settings. It is
    // enough to show the tree's contents in place of a pointer.
    EXPECT_EQ(text.rfind("Settings { seq: 2, settings: Settings { schema_version: 1, ", 0), 0U) << text;
}

}  // namespace
