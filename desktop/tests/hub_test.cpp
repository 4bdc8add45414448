#include <mrm/desktop/hub.hpp>

#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mrm::desktop {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using types::ui::Phase;

struct HubTest : ::testing::Test {
    Hub hub{types::settings::Settings{}};
};

TEST_F(HubTest, NumbersEachWindowFromOneAndAReloadContinuesAfterTheLastNumber) {
    auto first = open_page(hub, "main");
    EXPECT_TRUE(std::holds_alternative<ev::Snapshot>(first->events.at(0)));
    EXPECT_EQ(hub.publish(phase(Phase::Home)), 1u);
    EXPECT_THAT(first->seqs(), ElementsAre(1u, 2u));
    for (int i = 0; i < 40; ++i) hub.publish(phase(Phase::Idle));
    ASSERT_EQ(first->count(), 42u);

    auto reload = std::make_shared<Page>();
    auto snap = hub.subscribe("main", std::make_unique<RecordingSink>(reload),
                              std::make_unique<RecordingHot>(reload));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->seq(), 43u);
    hub.publish(phase(Phase::Listening));
    hub.send_hot(HotFrame{});
    EXPECT_EQ(first->count(), 42u) << "the old page's channels get nothing more";
    EXPECT_EQ(first->hot_count(), 0u);
    EXPECT_THAT(reload->seqs(), ElementsAre(43u, 44u));
    EXPECT_EQ(reload->hot_count(), 1u);
}

// Composer words are numbered once for every page: the one open gets the number with them, and a
// page loaded later finds the same words under the same number in its snapshot.
TEST_F(HubTest, ComposerWordsCarryOneNumberInTheEventAndInALaterSnapshot) {
    auto main = open_page(hub, "main");
    auto widget = open_page(hub, "widget");
    hub.publish(ev::ComposerDraft{.text = "check the logs"});
    hub.publish(ev::ComposerDraft{.text = "and the docs", .draft = 3});
    for (auto const* page : {main.get(), widget.get()}) {
        ASSERT_EQ(page->count(), 3u);
        EXPECT_EQ(std::get<ev::ComposerDraft>(page->events[1]).id, 1u);
        EXPECT_EQ(std::get<ev::ComposerDraft>(page->events[2]).id, 2u);
    }
    auto later = open_page(hub, "main");
    auto const& snap = std::get<ev::Snapshot>(later->events.at(0));
    EXPECT_THAT(snap.state->composer,
                ElementsAre(types::ui::ComposerWords{.id = 1, .text = "check the logs"},
                            types::ui::ComposerWords{.id = 2, .text = "and the docs", .draft = 3}));
    hub.publish(ev::TranscriptClear{});
    hub.publish(ev::ComposerDraft{.text = "new"});
    EXPECT_EQ(std::get<ev::ComposerDraft>(later->events.back()).id, 3u) << "numbers never repeat";
}

TEST_F(HubTest, NumberingWrapsToOneNeverZero) {
    auto page = open_page(hub, "main");
    HubTestAccess::set_seq(hub, "main", 4294967294u);
    hub.publish(phase(Phase::Home));
    hub.publish(phase(Phase::Idle));
    hub.publish(phase(Phase::Listening));
    EXPECT_THAT(page->seqs(), ElementsAre(1u, 4294967295u, 1u, 2u));
    // The page's ordering rule reads the wrap as one step forward.
    EXPECT_TRUE(seq_after(1, 4294967295u));
    EXPECT_FALSE(seq_after(4294967295u, 1));
}

TEST(SeqAfter, ComparesOnTheRingThatSkipsZero) {
    struct Case {
        std::uint32_t a, b;
        bool after;
    };
    for (auto c : {Case{2, 1, true}, Case{1, 2, false}, Case{1, 1, false}, Case{1, 0, true},
                   Case{0, 5, false}, Case{1, 4294967295u, true}, Case{3, 4294967290u, true},
                   Case{4294967290u, 3, false}, Case{2147483647u, 1, true}, Case{2147483648u, 1, false}}) {
        EXPECT_EQ(seq_after(c.a, c.b), c.after) << c.a << " after " << c.b;
    }
}

TEST_F(HubTest, TextOfEveryKindCarriesTheWindowsNumber) {
    auto page = open_page(hub, "w");
    std::vector<UiEvent> kinds = {
        phase(Phase::Idle, "x"),
        ev::Mic{},
        ev::Engine{},
        ev::Conn{},
        ev::YouCaption{0, "hi", 2, false},
        ev::WispCaption{},
        append(agent_item("a1", "m")),
        md_append("a1", "more"),
        step_event("w1", "s1", "t"),
        ev::WorkPlan{},
        ev::Permission{},
        ev::Reaction{},
        ev::Toast{0, toast("t1")},
        ev::Banner{},
        ev::Settings{0, std::make_shared<types::settings::Settings const>()},
        ev::Navigate{},
        ev::WidgetMode{},
        ev::TranscriptClear{},
        ev::AgentConfig{},
    };
    for (auto const& e : kinds) hub.publish(e);
    hub.resync("w");
    std::lock_guard lock(page->mu);
    ASSERT_EQ(page->events.size(), kinds.size() + 3);  // the snapshots, and the banner after the resync
    for (std::size_t i = 0; i < page->events.size(); ++i)
        EXPECT_EQ(page->texts[i], json::to_json(page->events[i])) << i;
}

// What a window gets of an engine event is the whole record: the side the event did not name keeps
// its name, in the event and in the next snapshot.
TEST_F(HubTest, EngineEventsReachTheWindowsWithBothSidesNamed) {
    auto page = open_page(hub, "main");
    types::ui::EngineInfo tts_side{types::ui::EngineKind::Deepgram, "", "Aura-2", std::nullopt, std::nullopt};
    hub.publish(ev::Engine{0, tts_side, "Tts: switched"});
    {
        std::lock_guard lock(page->mu);
        auto const& e = std::get<ev::Engine>(page->events.back());
        EXPECT_EQ(e.engine.stt, "Deepgram Flux");
        EXPECT_EQ(e.engine.tts, "Aura-2");
        EXPECT_EQ(page->texts.back(), json::to_json(page->events.back()));
    }
    EXPECT_EQ(hub.with_state([](auto const& st) { return st.engine.stt; }), "Deepgram Flux");
}

// A standing banner (the speech service in trouble) shows while the session shows none of its
// own: the session's banner takes its place, and clearing that brings the standing one back. A
// page that subscribes gets the banner on screen right after its snapshot.
TEST_F(HubTest, AStandingBannerGivesWayToTheSessionsAndComesBack) {
    auto page = open_page(hub, "main");
    auto shown = [&] {
        std::lock_guard lock(page->mu);
        std::vector<std::string> out;
        for (auto const& e : page->events)
            if (auto* b = std::get_if<ev::Banner>(&e)) out.push_back(b->banner ? b->banner->title : "none");
        return out;
    };
    auto banner = [](std::string title) { return types::ui::Banner{std::move(title), "", {}, std::nullopt}; };
    hub.set_standing_banner(banner("voice trouble"));
    hub.set_standing_banner(banner("voice trouble"));  // unchanged: nothing sent
    hub.publish(ev::Banner{0, banner("agent stopped")});
    hub.set_standing_banner(banner("voice off"));  // under the session's banner: nothing sent
    auto late = open_page(hub, "widget");
    hub.publish(ev::Banner{0, std::nullopt});
    hub.set_standing_banner(std::nullopt);
    hub.publish(ev::Banner{0, std::nullopt});
    EXPECT_THAT(shown(), ElementsAre("voice trouble", "agent stopped", "voice off", "none", "none"));
    std::lock_guard lock(late->mu);
    ASSERT_GE(late->events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::Snapshot>(late->events[0]));
    EXPECT_EQ(std::get<ev::Banner>(late->events[1]).banner->title, "agent stopped");
}

TEST_F(HubTest, ToastsWaitForMainAndThenArriveRightAfterItsSnapshot) {
    hub.queue_toast(toast("a"));
    hub.queue_toast(toast("b"));
    auto widget = open_page(hub, "widget");
    EXPECT_EQ(widget->count(), 1u) << "the widget's subscribe leaves the toasts queued";
    EXPECT_EQ(hub.queued_toasts(), 2u);

    auto main = open_page(hub, "main");
    ASSERT_EQ(main->count(), 3u);
    EXPECT_THAT(main->seqs(), ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(std::get<ev::Toast>(main->events[1]).toast.id, "a");
    EXPECT_EQ(std::get<ev::Toast>(main->events[2]).toast.id, "b");
    EXPECT_EQ(hub.queued_toasts(), 0u);
}

// What waits for main is what is true when it subscribes: a newer toast of one id (or the toast
// that takes it down) waits in the older one's place, behind the others.
TEST_F(HubTest, AWaitingToastIsReplacedByANewerOneOfItsId) {
    hub.queue_toast(toast("a"));
    hub.queue_toast(toast("b"));
    auto gone = toast("a");
    gone.ttl_ms = 0;
    hub.queue_toast(gone);
    EXPECT_EQ(hub.queued_toasts(), 2u);
    auto main = open_page(hub, "main");
    ASSERT_EQ(main->count(), 3u);
    EXPECT_EQ(std::get<ev::Toast>(main->events[1]).toast.id, "b");
    EXPECT_EQ(std::get<ev::Toast>(main->events[2]).toast, gone);
}

TEST_F(HubTest, AToastRaisedWhileThePagesRunReachesThemAtOnce) {
    auto main = open_page(hub, "main");
    auto widget = open_page(hub, "widget");
    hub.queue_toast(toast("hook failed"));
    EXPECT_EQ(hub.queued_toasts(), 0u);
    ASSERT_EQ(main->count(), 2u);
    EXPECT_EQ(std::get<ev::Toast>(main->events[1]).toast.id, "hook failed");
    EXPECT_EQ(widget->count(), 1u) << "toasts are main's";
    EXPECT_THAT(main->seqs(), ElementsAre(1u, 2u));
}

// Why voice is off outlives its toast on every page: the widget gets the notice too, and a page that
// subscribes or resyncs while voice stays off gets it again after its snapshot (a snapshot holds none);
// once something listens, or the session ends, it is gone.
TEST_F(HubTest, WhyVoiceIsOffReachesEveryPageAndStandsWhileVoiceStaysOff) {
    using types::ui::MicState;
    auto notices = [](Page& p) {
        std::vector<std::string> out;
        std::lock_guard lock(p.mu);
        for (auto const& e : p.events)
            if (auto* t = std::get_if<ev::Toast>(&e)) out.push_back(t->toast.id);
        return out;
    };
    auto no_mic = toast("audio-mic");
    no_mic.key = "toast.audioMic";
    auto other = toast("hook failed");
    hub.publish(ev::Conn{0, types::ui::ConnInfo{.agent_label = "Kiro", .folder = "/p"}});
    auto widget = open_page(hub, "widget");
    hub.queue_toast(no_mic);  // said before the microphone's state it explains
    hub.queue_toast(other);
    hub.publish(ev::Mic{0, MicState::Off});
    EXPECT_THAT(notices(*widget), ElementsAre("audio-mic")) << "the other toasts stay main's";

    auto main = open_page(hub, "main");
    EXPECT_THAT(notices(*main), ElementsAre("audio-mic", "hook failed", "audio-mic"));
    auto late = open_page(hub, "card");
    EXPECT_THAT(notices(*late), ElementsAre("audio-mic"));
    hub.resync("widget");
    EXPECT_THAT(notices(*widget), ElementsAre("audio-mic", "audio-mic"));

    hub.publish(ev::Mic{0, MicState::Live});
    hub.publish(ev::Mic{0, MicState::Off});
    EXPECT_THAT(notices(*open_page(hub, "later")), ElementsAre()) << "voice listened since";
    hub.queue_toast(no_mic);
    auto gone = no_mic;
    gone.ttl_ms = 0;
    hub.queue_toast(gone);
    EXPECT_THAT(notices(*widget), ElementsAre("audio-mic", "audio-mic", "audio-mic", "audio-mic"))
        << "the withdrawal too";
    EXPECT_THAT(notices(*open_page(hub, "after")), ElementsAre()) << "taken back";
    hub.queue_toast(no_mic);
    hub.publish(ev::Conn{0, std::nullopt});
    EXPECT_THAT(notices(*open_page(hub, "ended")), ElementsAre()) << "the session ended";
}

TEST_F(HubTest, AToastMainCannotTakeWaitsForItsNextSubscribe) {
    auto main = open_page(hub, "main");
    main->fail = true;
    hub.queue_toast(toast("save failed"));
    EXPECT_FALSE(hub.is_subscribed("main"));
    EXPECT_EQ(hub.queued_toasts(), 1u);
    auto again = open_page(hub, "main");
    ASSERT_EQ(again->count(), 2u);
    EXPECT_EQ(std::get<ev::Toast>(again->events[1]).toast.id, "save failed");
}

TEST_F(HubTest, AFailedSendDetachesOnlyThatWindowAndReportsIt) {
    std::vector<std::string> lost;
    hub.on_window_lost([&](std::string const& label) { lost.push_back(label); });
    auto main = open_page(hub, "main");
    auto widget = open_page(hub, "widget");
    widget->fail = true;
    EXPECT_EQ(hub.publish(phase(Phase::Idle)), 1u);
    EXPECT_THAT(lost, ElementsAre("widget"));
    EXPECT_FALSE(hub.is_subscribed("widget"));
    widget->fail = false;
    hub.publish(phase(Phase::Listening));
    hub.send_hot(HotFrame{});
    EXPECT_EQ(widget->count(), 1u) << "a detached window gets nothing further";
    EXPECT_EQ(widget->hot_count(), 0u);
    EXPECT_EQ(main->count(), 3u);

    // get_snapshot still answers with fresh numbers; a new subscribe reattaches.
    EXPECT_EQ(hub.resync("widget").seq(), 3u);
    auto reloaded = open_page(hub, "widget");
    ASSERT_EQ(reloaded->count(), 1u);
    auto const& snap = std::get<ev::Snapshot>(reloaded->events[0]);
    EXPECT_EQ(snap.seq, 4u);
    EXPECT_EQ(snap.state->phase, Phase::Listening);
    EXPECT_THAT(lost, ElementsAre("widget"));
}

TEST_F(HubTest, AFailedSnapshotLeavesTheWindowDetachedAndTheToastsQueued) {
    hub.queue_toast(toast("a"));
    auto page = std::make_shared<Page>();
    page->fail = true;
    EXPECT_FALSE(
        hub.subscribe("main", std::make_unique<RecordingSink>(page), std::make_unique<RecordingHot>(page)));
    EXPECT_FALSE(hub.is_subscribed("main"));
    EXPECT_EQ(hub.queued_toasts(), 1u);
    EXPECT_EQ(hub.last_seq("main"), 1u);
}

// A page resyncs after missing events; a banner's change may be among them, and a snapshot holds
// no banner: the one on screen follows the snapshot, or none to take a stale one down.
TEST_F(HubTest, ResyncSendsTheSameSnapshotOnTheChannelAndAsTheReplyAndThenTheBanner) {
    auto page = open_page(hub, "main");
    hub.publish(phase(Phase::Idle));
    UiEvent snap = hub.resync("main");
    EXPECT_EQ(snap.seq(), 3u);
    EXPECT_THAT(page->seqs(), ElementsAre(1u, 2u, 3u, 4u));
    EXPECT_EQ(std::get<ev::Snapshot>(snap).state->phase, Phase::Idle);
    auto last_banner = [&]() -> std::optional<std::string> {
        std::lock_guard lock(page->mu);
        auto const& b = std::get<ev::Banner>(page->events.back()).banner;
        return b ? std::optional(b->title) : std::nullopt;
    };
    EXPECT_EQ(last_banner(), std::nullopt);
    hub.publish(ev::Banner{0, types::ui::Banner{"agent stopped", "", {}, std::nullopt}});
    hub.resync("main");
    EXPECT_EQ(last_banner(), "agent stopped");
    hub.publish(ev::Banner{0, std::nullopt});
    hub.resync("main");
    EXPECT_EQ(last_banner(), std::nullopt);
}

TEST_F(HubTest, HiddenWindowsKeepOrderedEventsButNotHotFrames) {
    hub.set_visible("widget", false);
    EXPECT_FALSE(hub.is_subscribed("widget"));
    auto widget = open_page(hub, "widget");
    EXPECT_THAT(widget->seqs(), ElementsAre(1u)) << "a set_visible entry starts at 1";
    hub.send_hot(HotFrame{});
    EXPECT_EQ(widget->hot_count(), 1u) << "subscribe forces visible";
    hub.set_visible("widget", false);
    hub.send_hot(HotFrame{});
    hub.publish(phase(Phase::Idle));
    EXPECT_EQ(widget->hot_count(), 1u);
    EXPECT_EQ(widget->count(), 2u);
    hub.remove("widget");
    EXPECT_FALSE(hub.is_subscribed("widget"));
    EXPECT_EQ(hub.publish(phase(Phase::Home)), 0u);
    EXPECT_EQ(widget->count(), 2u);
}

TEST_F(HubTest, PublishingWithoutWindowsChangesStateAndTrayButAnUnchangedTrayIsNotWoken) {
    auto tray = hub.tray_status();
    EXPECT_EQ(hub.publish(ev::Mic{0, types::ui::MicState::Muted}), 0u);
    EXPECT_TRUE(tray.has_changed());
    EXPECT_EQ(tray.borrow_and_update()->look, TrayLook::Quiet);
    EXPECT_TRUE(hub.with_state([](SessionSnapshot const& s) { return s.mic == types::ui::MicState::Muted; }));
    hub.publish(ev::Reaction{});
    hub.publish(phase(Phase::Idle));
    EXPECT_FALSE(tray.has_changed());
}

}  // namespace
}  // namespace mrm::desktop
