// The JSON the front end's bindings test decodes: one of each event, written
// by the real writers. The committed fixture must equal what they write now;
// MRM_UPDATE_FIXTURES=1 rewrites it.
#include <mrm/types/ui/event.hpp>
#include <mrm/types/ui/hot.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mrm/testing/paths.hpp>
#include <string>
#include <vector>

namespace {

using namespace mrm::types::ui;
namespace perm = mrm::types::permission;
namespace work = mrm::types::work;

// A fixed time instead of the clock keeps the text the same on every run. Items add small offsets
// to it, so the work card ends at 1765900005123.
constexpr std::uint64_t kAt = 1765900000123;  // beyond 32 bits, as real times are

// Builds the items in the order Sys, You, Agent, Work, Perm. The order is a contract with
// sample_events, which takes index 2 as the agent message and index 3 as the work card. A new item
// belongs at the end, or those indexes must move with it.
std::vector<TranscriptItem> sample_items() {
    std::vector<TranscriptItem> out;
    item::Sys sys;
    sys.id = "s1";
    sys.icon = SysIcon::Link;
    sys.text = "Connected";
    sys.key = "sys.connected";
    sys.at = kAt;
    out.emplace_back(sys);
    item::You you;
    you.id = "y1";
    you.text = "run the tests";
    you.via = YouVia::Voice;
    you.at = kAt + 1;
    out.emplace_back(you);
    item::Agent agent;
    agent.id = "a1";
    agent.say = "All green.";
    agent.say_origin = SayOrigin::SayTag;
    agent.markdown = "**ok**";
    agent.words = 2;
    agent.streaming = false;
    agent.at = kAt + 2;
    out.emplace_back(agent);
    // The step is finished before push_back copies it into the card, so a field set after that
    // copy would not reach the fixture.
    work::WorkStep step;
    step.id = "c1";
    step.kind = work::StepKind::Edit;
    step.title = "Edit a.ts";
    step.status = work::StepStatus::Completed;
    work::StepDiff diff;
    diff.path = "a.ts";
    diff.new_text = "x";
    step.diffs.push_back(diff);
    work::StepLocation loc;
    loc.path = "a.ts";
    loc.line = 3;
    step.locations.push_back(loc);
    item::Work w;
    w.id = "w1";
    w.turn_id = "t1";
    w.title = "Editing";
    w.state = WorkState::Done;
    w.steps.push_back(step);
    work::PlanEntry entry;
    entry.content = "edit";
    entry.status = work::PlanStatus::InProgress;
    // The WorkPlan event dereferences this plan without a check, so it has to be set here.
    w.plan = std::vector<work::PlanEntry>{entry};
    w.started_at = kAt;
    w.ended_at = kAt + 5000;
    out.emplace_back(w);
    item::Perm p;
    p.id = "p1";
    // The same request id as in sample_request, so the transcript item and the pending request
    // describe one question.
    p.request_id = "7";
    p.command = "rm -rf build";
    p.state = PermState::Approved;
    p.via = PermVia::Click;
    p.at = kAt + 3;
    out.emplace_back(p);
    return out;
}

// Used both in the snapshot and in the Permission event. The tool call id and the reason are left
// unset, so the fixture also shows keys written as null.
perm::PermissionRequest sample_request() {
    perm::PermissionRequest r;
    r.request_id = "7";
    r.title = "Run rm";
    r.command = "rm -rf build";
    r.cwd = "/src";
    r.risky = true;
    perm::PermOption o;
    o.option_id = "allow";
    o.name = "Allow";
    o.kind = perm::PermOptionKind::AllowOnce;
    r.options.push_back(o);
    return r;
}

// Pushes one event per variant, with seq numbered by hand from 1 to 23 in push order. A new
// variant needs a record here with the next number, because the test compares the length of this
// list with the number of alternatives in the variant.
std::vector<UiEvent> sample_events() {
    // One default settings object serves the snapshot and the Settings event, so a change to a
    // written default shows up in both records.
    auto settings = std::make_shared<mrm::types::settings::Settings const>();
    std::vector<UiEvent> out;

    // Kept in scope past its own event, because the Engine and AgentConfig events further down
    // copy their values from it.
    auto snap = std::make_shared<SessionSnapshot>();
    snap->phase = Phase::Asking;
    snap->mic = MicState::PttIdle;
    snap->mode = InputMode::Ptt;
    snap->engine.kind = EngineKind::Deepgram;
    snap->engine.stt = "Flux";
    snap->engine.tts = "Aura";
    snap->engine.latency_ms = 120;
    ConnInfo conn;
    conn.agent = AgentBrand::Kiro;
    conn.agent_label = "Kiro";
    conn.folder = "/src";
    conn.how = ConnHow::NativeAcp;
    conn.dot = ConnDot::Ok;
    conn.session_id = "sess-1";
    snap->conn = conn;
    // The é lies outside ASCII, so the fixture pins how such text is written.
    snap->you_caption = final_caption("héllo");
    snap->transcript = sample_items();
    snap->permission = sample_request();
    snap->settings = settings;
    snap->screen = Screen::Session;
    snap->widget_mode = WidgetMode::Card;
    AgentConfigOption option;
    option.id = "model";
    option.kind = AgentConfigKind::Model;
    option.name = "Model";
    option.current = "openrouter/x";
    option.values.push_back(make_config_value("openrouter/x", "X"));
    snap->agent_config.push_back(option);
    // Leaves route at its default and sets continue_chat, while the Connecting event at the end
    // does the reverse. Between them both fields appear filled and unfilled.
    snap->connecting = ConnectTarget{.agent = AgentBrand::Kiro,
                                     .agent_label = "Kiro",
                                     .way = ConnectWay::Resume,
                                     .folder = "/src",
                                     .session_id = "sess-1",
                                     .continue_chat = true};
    // The first entry leaves draft and revised at their defaults and the second sets both, so the
    // decoder meets either shape.
    snap->composer = {ComposerWords{.id = 3, .text = "fix the"},
                      ComposerWords{.id = 4, .text = "build", .draft = 2, .revised = "fix the build"}};
    snap->conversation = 2;
    ev::Snapshot s;
    s.seq = 1;
    s.state = snap;
    out.emplace_back(s);

    ev::Phase phase;
    phase.seq = 2;
    phase.phase = Phase::Working;
    phase.sub = "2 steps";
    out.emplace_back(phase);
    ev::Mic mic;
    mic.seq = 3;
    mic.mic = MicState::Live;
    out.emplace_back(mic);
    ev::Mode mode;
    mode.seq = 4;
    mode.mode = InputMode::Handsfree;
    out.emplace_back(mode);
    ev::Engine engine;
    engine.seq = 5;
    engine.engine = snap->engine;
    engine.reason = "offline";
    out.emplace_back(engine);
    // Only seq is set, so the rest of the event goes out at its defaults. The filled form of the
    // connection is in the snapshot.
    ev::Conn c;
    c.seq = 6;
    out.emplace_back(c);
    ev::YouCaption yc;
    yc.seq = 7;
    yc.text = "run";
    yc.stable_chars = 1;
    out.emplace_back(yc);
    // Shares the utterance id u4 with the speaking hot frame, whose two word starts match the two
    // words of this text.
    ev::WispCaption wc;
    wc.seq = 8;
    wc.utterance_id = "u4";
    wc.text = "one two";
    wc.cut = CaptionCut{1};
    out.emplace_back(wc);
    ev::TranscriptAppend ta;
    ta.seq = 9;
    // Index 2 is the agent message a1, the id that the patch event below names.
    ta.item = sample_items()[2];
    out.emplace_back(ta);
    // A partial patch: two members are set and the others keep their defaults.
    patch::Agent pa;
    pa.markdown_append = " more";
    pa.streaming = true;
    ev::TranscriptPatch tp;
    tp.seq = 10;
    tp.id = "a1";
    tp.patch = pa;
    out.emplace_back(tp);
    ev::WorkStep ws;
    ws.seq = 11;
    ws.work_id = "w1";
    // std::get throws std::bad_variant_access if index 3 is no longer the work card. The list is a
    // temporary, but the step is copied out before the statement ends and the list goes away.
    ws.step = std::get<item::Work>(sample_items()[3]).steps[0];
    out.emplace_back(ws);
    ev::WorkPlan wp;
    wp.seq = 12;
    wp.work_id = "w1";
    wp.plan = *std::get<item::Work>(sample_items()[3]).plan;
    out.emplace_back(wp);
    ev::Permission pe;
    pe.seq = 13;
    pe.request = sample_request();
    out.emplace_back(pe);
    ev::Reaction re;
    re.seq = 14;
    re.emotion = ReactionEmotion::Happy;
    re.ttl_ms = 1500;
    out.emplace_back(re);
    Toast toast;
    toast.id = "t1";
    toast.tone = ToastTone::Amber;
    toast.icon = "alert";
    toast.title = "Heads up";
    toast.text = "Mic lost";
    toast.ttl_ms = 4000;
    ev::Toast to;
    to.seq = 15;
    to.toast = toast;
    out.emplace_back(to);
    Banner banner;
    banner.title = "Offline";
    banner.text = "Retrying";
    BannerAction action;
    action.id = "retry";
    action.label = "Retry";
    banner.actions.push_back(action);
    ev::Banner ba;
    ba.seq = 16;
    ba.banner = banner;
    out.emplace_back(ba);
    ev::Settings se;
    se.seq = 17;
    se.settings = settings;
    out.emplace_back(se);
    ev::Navigate na;
    na.seq = 18;
    na.screen = Screen::Settings;
    out.emplace_back(na);
    ev::WidgetMode wm;
    wm.seq = 19;
    wm.mode = WidgetMode::Mini;
    out.emplace_back(wm);
    ev::TranscriptClear tc;
    tc.seq = 20;
    out.emplace_back(tc);
    ev::AgentConfig ac;
    ac.seq = 21;
    ac.options = snap->agent_config;
    out.emplace_back(ac);
    ev::ComposerDraft cd;
    cd.seq = 22;
    // The quotes inside the text make the writer escape them, which the front end has to undo.
    cd.text = "fix the \"build\"";
    cd.draft = 4;
    cd.revised = "now fix the \"build\"";
    cd.id = 5;
    out.emplace_back(cd);
    ev::Connecting cn;
    cn.seq = 23;
    cn.target = ConnectTarget{.agent = AgentBrand::Opencode,
                              .agent_label = "OpenCode",
                              .way = ConnectWay::Attach,
                              .folder = "/src",
                              .session_id = "ses-2",
                              .route = ConnHow::ServerApi};
    out.emplace_back(cn);
    return out;
}

// Returns an untouched frame and a filled one, so both the default form and the speaking form are
// recorded.
std::vector<HotFrame> sample_frames() {
    HotFrame quiet;
    HotFrame speaking;
    // 0.25 and 0.5 are exact in binary floating point, so their decimal text carries no rounding
    // digits.
    speaking.mic_level = 0.25F;
    speaking.tts_level = 0.5F;
    HotTts tts;
    tts.utterance_id = "u4";
    tts.played_ms = 640;
    tts.word_starts_ms = std::vector<std::uint32_t>{0, 320};
    speaking.tts = tts;
    return {quiet, speaking};
}

// {"events": [...], "hot": [...]}, one record a line for readable diffs.
std::string fixture_text() {
    std::string out = "{\"events\": [\n";
    auto events = sample_events();
    // The separator goes before each record except the first, so no comma trails the last one,
    // which JSON would reject.
    for (std::size_t i = 0; i < events.size(); ++i) out += (i ? ",\n" : "") + serialize(events[i]);
    out += "\n], \"hot\": [\n";
    auto frames = sample_frames();
    for (std::size_t i = 0; i < frames.size(); ++i) out += (i ? ",\n" : "") + serialize(frames[i]);
    out += "\n]}\n";
    return out;
}

TEST(BindingsFixture, CommittedFixtureIsWhatTheWritersProduce) {
    std::string const path = std::string(MRM_TESTDATA_DIR) + "/bindings/records.json";
    std::string const fresh = fixture_text();
    // The null test comes first because a string_view must not be built from a null pointer. Just
    // the exact value 1 rewrites the file, and the test then goes on to read back what it wrote.
    if (char const* update = std::getenv("MRM_UPDATE_FIXTURES"); update && std::string_view(update) == "1") {
        // The temporary stream closes at the end of this statement, which flushes the text before
        // the file is opened again below. Binary mode keeps line ends as written on every
        // platform.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << fresh;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing; run with MRM_UPDATE_FIXTURES=1";
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comparison is byte for byte, so a change of key order or spacing in a writer fails it
    // too.
    EXPECT_EQ(committed, fresh) << "regenerate with MRM_UPDATE_FIXTURES=1";
    // Every event variant is in it once.
    EXPECT_EQ(sample_events().size(), std::variant_size_v<UiEvent::variant>);
}

}  // namespace
