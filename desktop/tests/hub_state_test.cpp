/*
 * Feeds UI events through apply into a session snapshot and checks what the snapshot holds
 * afterwards, then checks the tray look and texts that tray_status derives from one. The tests
 * build their state with fresh(), so none depends on what another left behind. Events are folded
 * in one at a time, which makes the order of the apply calls part of each case. Where pages read
 * the snapshot as JSON, the serialized text is checked as well.
 */
#include <mrm/desktop/hub_state.hpp>

#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mrm::desktop {
namespace {

using namespace testing;
using types::ui::ConnDot;
using types::ui::MicState;
using types::ui::Phase;
namespace item = types::ui::item;

// Uses default settings, and the engine names expected below ("Deepgram Flux" and "Flux TTS")
// follow from those defaults.
SessionSnapshot fresh() {
    return initial_state(std::make_shared<types::settings::Settings const>());
}

// Both at and std::get throw, so a missing item or one of another kind fails the test instead of
// reading something else. The reference is good only until the transcript next changes.
item::Agent const& agent_at(SessionSnapshot const& s, std::size_t i) {
    return std::get<item::Agent>(s.transcript.at(i));
}

// Each engine event names one side; the shown record keeps the other side's name, and starts
// with the names of the engines the settings choose.
TEST(HubState, EngineEventsNameOneSideAndTheOtherIsKept) {
    using types::ui::EngineInfo;
    using types::ui::EngineKind;
    auto s = fresh();
    EXPECT_EQ(s.engine, (EngineInfo{EngineKind::Deepgram, "Deepgram Flux", "Flux TTS", {}, {}}));
    types::settings::Settings aura;
    aura.tts.engine = types::settings::TtsEngineChoice::Aura2;
    EXPECT_EQ(initial_state(std::make_shared<types::settings::Settings const>(aura)).engine.tts, "Aura-2");

    // An empty name or an unset latency or voice in the update means "not said", so want holds the
    // earlier value there.
    struct Case {
        const char* name;
        EngineInfo update;
        EngineInfo want;
    };
    // The same record fresh() starts with, as checked above, so one expected value serves both the
    // direct merge and the event.
    const EngineInfo both{EngineKind::Deepgram, "Deepgram Flux", "Flux TTS", {}, {}};
    for (auto const& c : {
             Case{"synthesis side",
                  {EngineKind::Deepgram, "", "Aura-2", {}, {}},
                  {EngineKind::Deepgram, "Deepgram Flux", "Aura-2", {}, {}}},
             Case{"recognition side, local",
                  {EngineKind::Local, "Moonshine", "", {}, {}},
                  {EngineKind::Local, "Moonshine", "Flux TTS", {}, {}}},
             Case{"no engine named (typing only)", {EngineKind::Deepgram, "", "", {}, {}}, both},
             Case{"latency and voice",
                  {EngineKind::Deepgram, "", "", 142u, "Kit"},
                  {EngineKind::Deepgram, "Deepgram Flux", "Flux TTS", 142u, "Kit"}},
         }) {
        // The merge is checked twice, by itself and through apply, so that the event path cannot
        // drift from the plain function.
        EXPECT_EQ(merge_engine(both, c.update), c.want) << c.name;
        auto st = fresh();
        desktop::apply(st, ev::Engine{0, c.update, std::nullopt});
        EXPECT_EQ(st.engine, c.want) << c.name;
    }
}

TEST(HubState, TranscriptKeepsTheNewestThousandAndReplacesByIdInPlace) {
    auto s = fresh();
    // Adds a0 to a1000, one more than the transcript keeps, so a0 is dropped and a1 becomes the
    // first.
    for (int i = 0; i < 1001; ++i) desktop::apply(s, append(agent_item("a" + std::to_string(i))));
    ASSERT_EQ(s.transcript.size(), 1000u);
    EXPECT_EQ(agent_at(s, 0).id, "a1");
    // With a0 gone, a500 sits at index 499. An item with a known id is replaced there: the size
    // stays 1000, and nothing is dropped from the front to make room.
    desktop::apply(s, append(agent_item("a500", "new")));
    ASSERT_EQ(s.transcript.size(), 1000u);
    EXPECT_EQ(agent_at(s, 499).markdown, "new");
    EXPECT_EQ(agent_at(s, 0).id, "a1");
}

TEST(HubState, PatchesFollowThePagesRule) {
    // A patch may carry both a new text and an addition, and the new text goes first. With "x" in
    // the item, set "a" and append "b" give "ab"; the other way round the set would wipe out the
    // addition and leave "a". An item without text takes the addition as its whole text.
    struct Case {
        const char* name;
        std::optional<std::string> markdown;  // of the item
        std::optional<std::string> set;       // the patch's markdown
        std::optional<std::string> add;       // its markdownAppend
        std::optional<std::string> want;
    };
    for (auto const& c : {Case{"set then append", "x", "a", "b", "ab"},
                          Case{"append to none", {}, {}, "b", "b"}, Case{"append", "x", {}, "y", "xy"}}) {
        auto s = fresh();
        desktop::apply(s, append(agent_item("a", c.markdown)));
        types::ui::patch::Agent p;
        p.markdown = c.set;
        p.markdown_append = c.add;
        desktop::apply(s, agent_patch_event("a", p));
        EXPECT_EQ(agent_at(s, 0).markdown, c.want) << c.name;
    }
}

TEST(HubState, UpdatesForMissingOrOtherKindsOfItemsChangeNothing) {
    auto s = fresh();
    desktop::apply(s, append(work_item("w")));
    desktop::apply(s, append(agent_item("a")));
    // Comparing the serialized snapshot covers all that is written out at once, not just the item
    // an update was aimed at.
    auto before = json::to_json(s);
    desktop::apply(s, md_append("w", "x"));         // agent patch on a work item
    desktop::apply(s, md_append("missing", "x"));   // unknown id
    desktop::apply(s, step_event("a", "s1", "t"));  // step for an agent item
    // A plan finds its item by id as a step does; "a" is an agent item, so the plan is dropped.
    desktop::apply(s, ev::WorkPlan{0, "a", {{"p", {}}}});
    EXPECT_EQ(json::to_json(s), before);
}

TEST(HubState, WorkStepsUpsertAndPlansReplace) {
    auto s = fresh();
    desktop::apply(s, append(work_item("w")));
    desktop::apply(s, step_event("w", "s1", "one"));
    desktop::apply(s, step_event("w", "s2", "two"));
    // A step with a known id is updated where it stands, so s1 keeps its place before s2 and the
    // list stays at two.
    desktop::apply(s, step_event("w", "s1", "one again"));
    desktop::apply(s, ev::WorkPlan{0, "w", {{"p", {}}}});
    // Taken after the last apply, since a later change to the transcript could leave the reference
    // dangling.
    auto const& w = std::get<item::Work>(s.transcript.at(0));
    ASSERT_EQ(w.steps.size(), 2u);
    EXPECT_EQ(w.steps[0].title, "one again");
    ASSERT_TRUE(w.plan);
    EXPECT_EQ(w.plan->size(), 1u);
}

TEST(HubState, ClearKeepsPermissionConnectionAndPhaseAndPhaseWithoutSubClearsIt) {
    auto s = fresh();
    desktop::apply(s, phase(Phase::Working, "tool"));
    types::ui::ConnInfo conn;
    conn.dot = ConnDot::Ok;
    desktop::apply(s, ev::Conn{0, conn});
    desktop::apply(s, ev::Permission{0, types::permission::PermissionRequest{.request_id = "p1"}});
    desktop::apply(s, append(agent_item("a")));
    desktop::apply(s, ev::YouCaption{0, "hi", 2, false});
    desktop::apply(s, ev::TranscriptClear{});
    EXPECT_TRUE(s.transcript.empty());
    EXPECT_FALSE(s.you_caption);
    EXPECT_TRUE(s.permission);
    EXPECT_TRUE(s.conn);
    EXPECT_EQ(s.phase, Phase::Working);
    EXPECT_EQ(s.sub, "tool");
    // A phase event sets the phase and its sub text together. If an absent sub left the old one
    // alone, "tool" would still stand beside Idle.
    desktop::apply(s, phase(Phase::Idle));
    EXPECT_FALSE(s.sub);
}

// A page that loads after words were given to the composer still adds them: the snapshot keeps
// the conversation's newest, within its bounds, and a new conversation starts without them.
TEST(HubState, TheSnapshotKeepsTheConversationsNewestComposerWords) {
    using types::ui::ComposerWords;
    using types::ui::kMaxComposerBytes;
    using types::ui::kMaxComposerWords;
    namespace ev = types::ui::ev;
    auto s = fresh();
    // The word entries expected below hold the id but not the event's seq, which belongs to the
    // sending and not to the words.
    desktop::apply(s, UiEvent{ev::ComposerDraft{.seq = 1, .text = "fix th", .draft = 2, .id = 7}});
    desktop::apply(s, UiEvent{ev::ComposerDraft{
                          .seq = 2, .text = "e bug", .draft = 2, .revised = "fix the bug", .id = 8}});
    EXPECT_THAT(s.composer,
                ::testing::ElementsAre(
                    ComposerWords{.id = 7, .text = "fix th", .draft = 2},
                    ComposerWords{.id = 8, .text = "e bug", .draft = 2, .revised = "fix the bug"}));
    std::string text;
    types::ui::serialize_into(text, s);
    // An absent revision is written as null and not left out, and the search text fixes the order
    // of the keys too.
    EXPECT_NE(text.find(R"("composer":[{"id":7,"text":"fix th","draft":2,"revised":null},)"),
              std::string::npos)
        << text;

    // Together with ids 7 and 8 this makes seven more than the limit, so 7, 8 and 100 to 104 go
    // and 105 is the oldest left.
    for (std::uint32_t i = 0; i < kMaxComposerWords + 5; ++i)
        desktop::apply(s, UiEvent{ev::ComposerDraft{.text = "w" + std::to_string(i), .id = 100 + i}});
    ASSERT_EQ(s.composer.size(), kMaxComposerWords);
    EXPECT_EQ(s.composer.front().id, 105u) << "the oldest give way";
    EXPECT_EQ(s.composer.back().id, 100 + kMaxComposerWords + 4);

    // Three halves exceed the byte limit by half, so older entries must give way although their
    // number is far from the count limit.
    const std::string half(kMaxComposerBytes / 2, 'a');
    for (std::uint32_t id : {200u, 201u, 202u})
        desktop::apply(s, UiEvent{ev::ComposerDraft{.text = half, .id = id}});
    ASSERT_FALSE(s.composer.empty());
    // Adds up the text alone; none of the entries left by now has a revision.
    std::size_t bytes = 0;
    for (auto const& w : s.composer) bytes += w.text.size();
    EXPECT_LE(bytes, kMaxComposerBytes);
    EXPECT_EQ(s.composer.back().id, 202u);
    // Twice the byte limit by itself. Older entries are dropped until only the newest is left, and
    // that one is neither cut nor dropped, so here the list may exceed its limit.
    const std::string huge(kMaxComposerBytes * 2, 'b');
    desktop::apply(s, UiEvent{ev::ComposerDraft{.text = huge, .id = 203}});
    EXPECT_THAT(s.composer, ::testing::ElementsAre(ComposerWords{.id = 203, .text = huge}))
        << "the newest stays whole";

    // A new conversation: its words, and a page's kept text, are not the last one's.
    const auto before = s.conversation;
    desktop::apply(s, ev::TranscriptClear{});
    EXPECT_TRUE(s.composer.empty());
    // Compared through next_seq and not before + 1, because the count skips 0 when it wraps.
    EXPECT_EQ(s.conversation, types::ui::next_seq(before));
    s.conversation = UINT32_MAX;
    desktop::apply(s, ev::TranscriptClear{});
    EXPECT_EQ(s.conversation, 1u) << "counted as the pages count, never 0 again";
    // Empties the text of the earlier serialization first, so the search can only match this
    // snapshot.
    types::ui::serialize_into(text = {}, s);
    EXPECT_NE(text.find(R"("conversation":1)"), std::string::npos) << text;
}

// What is being connected is the application's to say: the snapshot a window starts from
// carries it (the connecting screen names it and retries it), and a later connect replaces it.
TEST(HubState, TheConnectionAskedForLastIsInTheSnapshotWhoeverAskedForIt) {
    using types::ui::ConnectTarget;
    using types::ui::ConnectWay;
    namespace ev = types::ui::ev;
    auto s = fresh();
    EXPECT_FALSE(s.connecting);
    const ConnectTarget opencode{.agent = types::ui::AgentBrand::Opencode,
                                 .agent_label = "OpenCode",
                                 .way = ConnectWay::Resume,
                                 .folder = "/w/oc",
                                 .session_id = "ses-1"};
    desktop::apply(s, UiEvent{ev::Connecting{3, opencode}});
    ASSERT_TRUE(s.connecting);
    EXPECT_EQ(*s.connecting, opencode);
    std::string text;
    types::ui::serialize_into(text, s);
    // Fields the target leaves unset are still written: route as null and continueChat as false.
    EXPECT_NE(text.find(R"("connecting":{"agent":"opencode","agentLabel":"OpenCode","way":"resume",)"
                        R"("folder":"/w/oc","sessionId":"ses-1","route":null,"continueChat":false})"),
              std::string::npos)
        << text;
    desktop::apply(s, UiEvent{ev::Phase{4, Phase::Listening, std::string("ready")}});
    EXPECT_EQ(s.connecting, opencode) << "kept once connected: the ended screen's Reconnect may ask again";
    const ConnectTarget kiro{
        .agent = types::ui::AgentBrand::Kiro, .agent_label = "Kiro CLI", .folder = "/w/k"};
    // This target has no session id, so equality with it also shows that the new target replaces
    // the old one whole and "ses-1" does not linger.
    desktop::apply(s, UiEvent{ev::Connecting{5, kiro}});
    EXPECT_EQ(s.connecting, kiro);
}

TEST(TrayStatus, WordLookAndTexts) {
    // No dot means the snapshot gets no connection at all. A null tooltip leaves the tooltip
    // unchecked, and a null away means the header names what hears the user instead of a trouble.
    struct Case {
        Phase phase;
        MicState mic;
        std::optional<ConnDot> dot;
        bool permission;
        TrayLook look;
        const char* tooltip;
        bool can_disconnect = false;  // the session screen offers its Disconnect
        // What the header says of a session the agent of which cannot take a prompt.
        const char* away = nullptr;
    };
    // Read together, the rows show which condition wins. A question or permission comes before
    // everything, even without a connection. Offline comes next and is Quiet whatever the dot,
    // with "muted" shown before "offline". Then a missing or bad connection gives NotConnected
    // even while the agent is Thinking or Restarting. Only with an Ok dot do the phase and the
    // microphone decide, and there work is shown before a silent microphone.
    const Case cases[] = {
        {Phase::Listening, MicState::Live, {}, true, TrayLook::NeedsYou, "murmel \xe2\x80\x94 needs you"},
        {Phase::Asking, MicState::Live, ConnDot::Ok, false, TrayLook::NeedsYou,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 needs you", true},
        {Phase::Offline, MicState::Muted, {}, false, TrayLook::Quiet, "murmel \xe2\x80\x94 muted"},
        {Phase::Offline, MicState::Live, {}, false, TrayLook::Quiet, "murmel \xe2\x80\x94 offline"},
        {Phase::Idle, MicState::Live, ConnDot::Ok, false, TrayLook::Listening,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 listening", true},
        {Phase::Hearing, MicState::Live, ConnDot::Ok, false, TrayLook::Listening, nullptr, true},
        {Phase::Recording, MicState::Live, ConnDot::Ok, false, TrayLook::Listening, nullptr, true},
        {Phase::Sent, MicState::Live, ConnDot::Ok, false, TrayLook::Working,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 working", true},
        {Phase::Restarting, MicState::Live, ConnDot::Ok, false, TrayLook::Working,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 restarting", true, "restarting"},
        {Phase::Speaking, MicState::Live, ConnDot::Ok, false, TrayLook::Speaking, nullptr, true},
        {Phase::Idle, MicState::Live, ConnDot::Connecting, false, TrayLook::NotConnected,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 lost contact, trying again", true, "lost contact, trying again"},
        {Phase::Idle, MicState::Live, ConnDot::Err, false, TrayLook::NotConnected,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 disconnected", true, "disconnected"},
        {Phase::Idle, MicState::Live, ConnDot::Off, false, TrayLook::NotConnected, nullptr, true,
         "disconnected"},
        // The agent crashed, is being started again, or is out of reach: still a session to end.
        {Phase::Offline, MicState::Live, ConnDot::Err, false, TrayLook::Quiet,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 agent offline", true, "agent offline"},
        {Phase::Offline, MicState::Muted, ConnDot::Err, false, TrayLook::Quiet,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 muted", true, "agent offline"},
        {Phase::Restarting, MicState::Live, ConnDot::Err, false, TrayLook::NotConnected,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 restarting", true, "restarting"},
        {Phase::Thinking, MicState::Live, ConnDot::Connecting, false, TrayLook::NotConnected, nullptr, true,
         "lost contact, trying again"},
        // Connected and nothing listens (no key, the speech service given up, no microphone): the
        // tray does not say it listens, and still tells the agent's work.
        {Phase::Idle, MicState::Off, ConnDot::Ok, false, TrayLook::Quiet,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 typing only", true},
        {Phase::Working, MicState::Off, ConnDot::Ok, false, TrayLook::Working,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 working", true},
        // Paused (the user typing, another app holding the microphone): nothing listens either.
        {Phase::Idle, MicState::Paused, ConnDot::Ok, false, TrayLook::Quiet,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 paused", true},
        {Phase::Working, MicState::Paused, ConnDot::Ok, false, TrayLook::Working,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 working", true},
        // Nothing of the session screen's: the connect is under way, or the session is over.
        {Phase::Connecting, MicState::Off, ConnDot::Connecting, false, TrayLook::NotConnected, nullptr, false,
         "connecting"},
        {Phase::Ended, MicState::Off, ConnDot::Err, false, TrayLook::NotConnected,
         "murmel \xe2\x80\x94 Kiro \xc2\xb7 disconnected", false, "disconnected"},
        {Phase::Home, MicState::Off, {}, false, TrayLook::NotConnected, nullptr},
    };
    for (auto const& c : cases) {
        // The fields are set directly and not through events, so each row can combine phase,
        // microphone and connection freely.
        auto s = fresh();
        s.phase = c.phase;
        s.mic = c.mic;
        if (c.dot)
            s.conn =
                types::ui::ConnInfo{.agent_label = "Kiro", .folder = "C:\\Users\\me\\proj\\", .dot = *c.dot};
        if (c.permission) s.permission = types::permission::PermissionRequest{};
        // A known name, different from the default, so the header can be seen to take it from the
        // snapshot.
        s.engine.stt = "Flux";
        auto t = tray_status(s);
        // Rows have no names, so a failure prints the phase; several rows share one, and the other
        // values tell them apart.
        SCOPED_TRACE(json::debug_string(c.phase));
        EXPECT_EQ(t.look, c.look);
        EXPECT_EQ(t.muted, c.mic == MicState::Muted);
        // An empty dot compares unequal to Ok, so rows without a connection expect false here.
        EXPECT_EQ(t.connected, c.dot == ConnDot::Ok);
        EXPECT_EQ(t.can_disconnect, c.can_disconnect);
        // A null pointer must not reach the string comparison, so rows without a tooltip skip it.
        if (c.tooltip) {
            EXPECT_EQ(t.tooltip, c.tooltip);
        }
        // Only Off changes this word. A paused microphone still gives "Flux" in the header, while
        // its tooltip may say "paused".
        const char* heard_by = c.mic == MicState::Off ? "voice off" : "Flux";
        // Three forms: a fixed text without a connection, the agent and folder with the trouble,
        // or "Connected to" with what hears the user. The folder is shown by its last part, so the
        // path set above comes out as "proj" despite its trailing backslash.
        EXPECT_EQ(t.header, !c.dot   ? std::string("murmel \xc2\xb7 not connected")
                            : c.away ? std::string("Kiro \xc2\xb7 proj \xc2\xb7 ") + c.away
                                     : std::string("Connected to Kiro \xc2\xb7 proj \xc2\xb7 ") + heard_by);
    }
}

TEST(TrayStatus, TextsAreCutByCharactersNotBytes) {
    // The ellipsis counts towards the limit: 130 characters cut to 120 leave 119 and the ellipsis.
    EXPECT_EQ(cut_to_chars(std::string(130, 'x'), 120), std::string(119, 'x') + "\xe2\x80\xa6");
    std::string wide;
    // Each of these characters takes two bytes, so the string is 240 bytes long but exactly 120
    // characters, and it must come back uncut.
    for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(cut_to_chars(wide, 120), wide);
    // One character more is over the limit: 119 characters stay, which is 238 bytes, and the
    // ellipsis makes 120. Cutting by bytes would keep about half of that.
    EXPECT_EQ(cut_to_chars(wide + "\xc3\xa9", 120), wide.substr(0, 238) + "\xe2\x80\xa6");
    // Both kinds of separator count, trailing ones are ignored even when doubled, and a path
    // without a separator is its own name.
    EXPECT_EQ(folder_name("C:\\Users\\me\\proj\\"), "proj");
    EXPECT_EQ(folder_name("/home/me/proj//"), "proj");
    EXPECT_EQ(folder_name("proj"), "proj");

    auto s = fresh();
    // A label of 200 characters is longer than either limit, so both texts have to be cut: the
    // header at 120 characters and the tooltip at 127, each count including the ellipsis.
    s.conn = types::ui::ConnInfo{.agent_label = std::string(200, 'K'), .folder = "/p", .dot = ConnDot::Ok};
    auto t = tray_status(s);
    EXPECT_EQ(types::ui::code_points(t.header), 120u);
    EXPECT_EQ(types::ui::code_points(t.tooltip), 127u);
}

}  // namespace
}  // namespace mrm::desktop
