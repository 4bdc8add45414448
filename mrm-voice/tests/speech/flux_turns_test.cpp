// Turn messages to recognition events, the replay ring, the offline queue and the choice of what
// a new socket gets first, driven by values and instants alone.
#include <gtest/gtest.h>

#include "mrm/voice/speech/flux_turns.hpp"

namespace dg = mrm::voice::speech;
namespace fs = dg::flux_stt;
namespace wire = dg::wire;
namespace stt = mrm::conv::engine::stt;
using namespace std::chrono_literals;
using Ev = mrm::conv::engine::SttEvent;

template <class... V>
std::vector<Ev> evs(V... v) {
    return {Ev(std::move(v))...};
}

namespace {

const dg::SteadyTime kRef{std::chrono::hours(10)};

wire::TurnInfo info(wire::TurnEvent ev, std::string transcript,
                    std::vector<std::pair<std::string, double>> words = {}) {
    wire::TurnInfo t;
    t.event = ev;
    t.transcript = std::move(transcript);
    for (auto& [w, c] : words) t.words.push_back({w, {c}, {}, {}});
    return t;
}

fs::Chunk chunk(int tag) {
    return std::make_shared<const std::vector<std::byte>>(fs::kChunkBytes, static_cast<std::byte>(tag));
}
int tag_of(const fs::UplinkItem& i) {
    if (std::holds_alternative<fs::ForceEndMarker>(i)) return -1;
    return static_cast<int>(std::get<fs::Chunk>(i)->front());
}
std::vector<int> tags(const std::vector<fs::UplinkItem>& items) {
    std::vector<int> out;
    for (auto& i : items) out.push_back(tag_of(i));
    return out;
}
std::vector<int> range(int from, int to) {  // [from, to)
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

struct Tracker : ::testing::Test {
    dg::SttTimings tm;
    fs::TurnTracker t{tm, kRef, false, true};
};

}  // namespace

TEST_F(Tracker, TurnMessagesBecomeEvents) {
    using E = wire::TurnEvent;
    const auto now = kRef + 10'000ms;
    auto start = info(E::StartOfTurn, "  hello ");
    auto ev = t.on_turn_info(start, now);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], Ev(stt::StartOfTurn{10'000}));
    EXPECT_EQ(ev[1], Ev(stt::Interim{"hello", {}}));
    EXPECT_TRUE(t.turn_open);
    // A second start in the same turn is an update only.
    ev = t.on_turn_info(info(E::StartOfTurn, "hello there", {{"hello", 0.5}, {"there", 0.25}}), now);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], Ev(stt::Interim{"hello there", {{"hello", 0.5f}, {"there", 0.25f}}}));
    EXPECT_TRUE(t.on_turn_info(info(E::Update, "   "), now).empty());
    EXPECT_EQ(t.on_turn_info(info(E::EagerEndOfTurn, "hello there"), now),
              evs(stt::EagerEndOfTurn{"hello there"}));
    EXPECT_TRUE(t.on_turn_info(info(E::EagerEndOfTurn, " "), now).empty());
    EXPECT_EQ(t.on_turn_info(info(E::TurnResumed, ""), now), evs(stt::TurnResumed{}));
    EXPECT_TRUE(t.on_turn_info(info(E::Unknown, "x"), now).empty());

    struct Case {
        std::vector<std::pair<std::string, double>> words;
        std::optional<std::string> trigger;
        float confidence;
        std::uint8_t code;
    } cases[] = {
        {{{"a", 0.9}, {"b", 0.42}, {"c", 0.7}}, std::nullopt, 0.42f, 0},
        {{}, "manual", 0.0f, 1},
        {{{"a", 1.7}}, "timeout", 1.0f, 2},
        {{{"a", 0.5}}, "MANUAL", 0.5f, 0},
    };
    for (const auto& c : cases) {
        t.turn_open = true;
        t.force_end_pending = true;
        auto eot = info(E::EndOfTurn, " done ", c.words);
        eot.trigger = c.trigger;
        EXPECT_EQ(t.on_turn_info(eot, now), evs(stt::EndOfTurn{"done", c.confidence, c.code}));
        EXPECT_FALSE(t.turn_open || t.force_end_pending || t.turn_started_at);
    }
    t.turn_open = true;
    EXPECT_EQ(t.on_turn_info(info(E::EndOfTurn, "  "), now), evs(stt::EndOfTurnEmpty{}));
    EXPECT_FALSE(t.turn_open);
}

TEST_F(Tracker, StartOfTurnEstimatesWhenSpeechBegan) {
    auto start = info(wire::TurnEvent::StartOfTurn, "");
    start.audio_window_end = {2.4};
    start.words.push_back({"hi", {0.9}, {1.9}, {}});
    auto ev = t.on_turn_info(start, kRef + 10'000ms);
    EXPECT_EQ(ev, evs(stt::StartOfTurn{9'500}));
    // Never before the reference instant.
    fs::TurnTracker early(tm, kRef, false, true);
    start.audio_window_end = {30.0};
    EXPECT_EQ(early.on_turn_info(start, kRef + 100ms), evs(stt::StartOfTurn{0}));
}

TEST_F(Tracker, EagerMessagesNeedEagerAutomaticTurns) {
    for (auto [manual, eager] : {std::pair{true, true}, {false, false}}) {
        fs::TurnTracker m(tm, kRef, manual, eager);
        EXPECT_TRUE(m.on_turn_info(info(wire::TurnEvent::EagerEndOfTurn, "x"), kRef).empty());
        EXPECT_TRUE(m.on_turn_info(info(wire::TurnEvent::TurnResumed, ""), kRef).empty());
    }
}

TEST_F(Tracker, OfflineQueueKeepsTenSeconds) {
    for (int i = 0; i < 130; ++i) t.queue_offline(chunk(i % 200));
    EXPECT_EQ(t.pending().size(), 125u);
    EXPECT_EQ(tag_of(t.pending().front()), 5);
    EXPECT_TRUE(t.audio_dropped);
    // The ring holds 38 chunks (3.04 s).
    for (int i = 0; i < 50; ++i) t.remember(chunk(i));
    EXPECT_EQ(t.recent().size(), 38u);
    EXPECT_EQ(static_cast<int>(t.recent().front()->front()), 12);
}

TEST_F(Tracker, ForceEndWithNothingToEnd) {
    EXPECT_TRUE(t.queue_offline_force_end());
    EXPECT_TRUE(t.pending().empty());
    t.queue_offline(chunk(1));
    EXPECT_FALSE(t.queue_offline_force_end());
    EXPECT_EQ(tags({t.pending().begin(), t.pending().end()}), (std::vector<int>{1, -1}));
}

TEST_F(Tracker, ReplayOfAnOpenTurn) {
    const auto t0 = kRef + 20s;
    for (int i = 0; i < 50; ++i) t.remember(chunk(i));  // more than 3.04 s of audio
    t.on_turn_info(info(wire::TurnEvent::StartOfTurn, ""), t0);
    t.force_end_sent(t0 + 900ms);
    t.save(t0 + 1s);
    EXPECT_TRUE(t.recent().empty());
    EXPECT_FALSE(t.force_end_pending);
    EXPECT_TRUE(t.turn_open);
    for (int i = 100; i < 105; ++i) t.queue_offline(chunk(i));
    std::vector<Ev> events;
    auto start = t.start_session(t0 + 2500ms, events);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(start.lost_turn);
    EXPECT_EQ(start.replayed, 38u);
    std::vector<int> want = range(12, 50);
    for (int i = 100; i < 105; ++i) want.push_back(i);
    want.push_back(-1);  // the ForceEndTurn sent on the lost socket goes again
    EXPECT_EQ(tags(start.items), want);
    EXPECT_TRUE(t.turn_open);  // still open on the new socket
    EXPECT_FALSE(t.saved);
}

// A stall is only noticed after seconds without an answer (3 s with audio flowing), so a turn
// lost to it is older than the few seconds of the plain ring: the open turn's audio is kept from a
// little before its start until it ends, and the whole of it is replayed.
TEST_F(Tracker, AnOpenTurnIsKeptWholeForItsReplay) {
    const auto t0 = kRef + 20s;
    for (int i = 0; i < 50; ++i) t.remember(chunk(i));  // before the turn: 4 s
    t.on_turn_info(info(wire::TurnEvent::StartOfTurn, ""), t0);
    for (int i = 50; i < 150; ++i) t.remember(chunk(i % 250));  // 8 s of turn, a stalled socket
    EXPECT_EQ(t.recent().size(), 131u) << "the turn and 2.48 s before its start";
    t.save(t0 + 8s);
    std::vector<Ev> events;
    auto start = t.start_session(t0 + 8500ms, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(start.replayed, 131u);
    EXPECT_EQ(tags(start.items), range(19, 150));
    // Still the open turn on the new socket: a second loss replays it again, whole.
    t.remember(chunk(150));
    t.save(t0 + 9s);
    start = t.start_session(t0 + 9500ms, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tags(start.items), range(19, 151));
    // Once the service has ended the turn, the ring is the last 3.04 s again.
    t.on_turn_info(info(wire::TurnEvent::EndOfTurn, "done"), t0 + 10s);
    t.remember(chunk(151));
    EXPECT_EQ(t.recent().size(), 38u);
}

TEST_F(Tracker, ReplayDoesNotRepeatAQueuedForceEnd) {
    t.on_turn_info(info(wire::TurnEvent::StartOfTurn, ""), kRef);
    t.remember(chunk(1));
    t.force_end_sent(kRef);
    t.save(kRef + 500ms);
    t.queue_offline(chunk(2));
    EXPECT_FALSE(t.queue_offline_force_end());
    std::vector<Ev> events;
    EXPECT_EQ(tags(t.start_session(kRef + 600ms, events).items), (std::vector<int>{1, 2, -1}));
}

TEST_F(Tracker, WhenATurnCannotBeReplayed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds turn_age, gap;
        bool dropped;
        int chunks = 1;  // of audio since the turn's start
    } cases[] = {
        {"the turn outgrew what is kept of it (30 s)", 33s, 100ms, false, 400},
        {"reconnected too late", 500ms, 2100ms, false},
        {"queued audio was dropped", 500ms, 100ms, true},
    };
    for (const auto& c : cases) {
        fs::TurnTracker tr(tm, kRef, false, true);
        tr.on_turn_info(info(wire::TurnEvent::StartOfTurn, ""), kRef);
        for (int i = 0; i < c.chunks; ++i) tr.remember(chunk(1));
        tr.save(kRef + c.turn_age);
        for (int i = 0; i < 40; ++i) tr.queue_offline(chunk(i));
        tr.queue_offline_force_end();
        tr.audio_dropped = c.dropped;
        std::vector<Ev> events;
        auto start = tr.start_session(kRef + c.turn_age + c.gap, events);
        EXPECT_TRUE(start.lost_turn) << c.name;
        EXPECT_EQ(events, evs(stt::Error{std::string(fs::kLostTurnText), false,
                                         mrm::conv::engine::FailureKind::Network}))
            << c.name;
        EXPECT_EQ(tags(start.items), range(21, 40)) << c.name;  // the last 1.5 s, no marker
        EXPECT_FALSE(tr.turn_open || tr.audio_dropped) << c.name;
    }
}

TEST_F(Tracker, WithoutAnOpenTurn) {
    // A long gap keeps the last 1.5 s of queued audio; a queued ForceEndTurn keeps it all.
    for (bool marker : {false, true}) {
        fs::TurnTracker tr(tm, kRef, false, true);
        tr.save(kRef);
        for (int i = 0; i < 50; ++i) tr.queue_offline(chunk(i));
        if (marker) tr.queue_offline_force_end();
        std::vector<Ev> events;
        auto start = tr.start_session(kRef + 4s, events);
        EXPECT_TRUE(events.empty());
        auto want = marker ? range(0, 50) : range(31, 50);
        if (marker) want.push_back(-1);
        EXPECT_EQ(tags(start.items), want);
    }
    // A turn ended offline after queued audio was lost: said once, the marker dropped.
    fs::TurnTracker tr(tm, kRef, false, true);
    tr.queue_offline(chunk(7));
    tr.queue_offline_force_end();
    tr.audio_dropped = true;
    std::vector<Ev> events;
    auto start = tr.start_session(kRef, events);
    EXPECT_TRUE(start.lost_turn);
    EXPECT_EQ(tags(start.items), (std::vector<int>{7}));
}

TEST_F(Tracker, AnOpenTurnIsReleasedWhileTheServiceStaysAway) {
    t.on_turn_info(info(wire::TurnEvent::StartOfTurn, ""), kRef);
    t.remember(chunk(1));
    t.save(kRef + 1s);
    ASSERT_EQ(t.replay_deadline(), kRef + 3s);
    EXPECT_FALSE(t.expire_replay(kRef + 2999ms));
    auto lost = t.expire_replay(kRef + 3s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(std::get<stt::Error>(*lost).message, fs::kLostTurnText);
    EXPECT_FALSE(t.turn_open);
    EXPECT_FALSE(t.replay_deadline());
    // The next socket does not say it again and sends only recent queued audio.
    for (int i = 0; i < 30; ++i) t.queue_offline(chunk(i));
    std::vector<Ev> events;
    auto start = t.start_session(kRef + 9s, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tags(start.items), range(11, 30));
}

// A service that goes quiet with no turn open answered nothing for the audio sent since its last
// turn message: that audio (the ring's worth at most) goes first to the next socket. What came
// before that message is never sent again, so a word the service did transcribe is not repeated.
TEST_F(Tracker, AudioTheServiceNeverAnsweredIsReplayed) {
    const auto t0 = kRef + 20s;
    struct Case {
        const char* name;
        int answered;  // chunks remembered before the service's last turn message
        int unanswered;
        std::chrono::milliseconds gap;
        bool dropped;
        std::vector<int> replayed;
        bool lost;  // the lost-turn line instead
    } cases[] = {
        {"after the service's last message", 10, 12, 300ms, false, range(10, 22), false},
        {"bounded by the ring", 0, 50, 300ms, false, range(12, 50), false},
        {"nothing unanswered", 10, 0, 300ms, false, {}, false},
        {"reconnected too late: the speech is said to be lost", 10, 12, 2100ms, false, {}, true},
        {"queued audio was dropped", 10, 12, 300ms, true, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::TurnTracker tr(tm, kRef, false, true);
        int tag = 0;
        for (int i = 0; i < c.answered; ++i) tr.remember(chunk(tag++));
        EXPECT_TRUE(tr.on_turn_info(info(wire::TurnEvent::Update, ""), t0).empty());
        for (int i = 0; i < c.unanswered; ++i) tr.remember(chunk(tag++));
        tr.save(t0 + 3s);
        tr.remember(chunk(200));  // spoken while no socket is open
        tr.queue_offline(chunk(200));
        tr.audio_dropped = c.dropped;
        std::vector<Ev> events;
        auto start = tr.start_session(t0 + 3s + c.gap, events);
        auto want = c.replayed;
        want.push_back(200);
        EXPECT_EQ(tags(start.items), want);
        EXPECT_EQ(start.replayed, c.replayed.size());
        EXPECT_EQ(start.lost_turn, c.lost);
        EXPECT_EQ(events.size(), c.lost ? 1u : 0u);
    }
}

// What a turn message answered is its audio window: the chunks sent on the socket after the
// window's end (sent before the message came, but not yet heard by the service) are unanswered
// still, and a stall right after it sends them again. Silence the task made up for a refused end
// of turn is counted in the window but never replayed.
TEST_F(Tracker, TheAudioWindowOfTheLastMessageDecidesWhatWasAnswered) {
    const auto t0 = kRef + 20s;
    struct Case {
        const char* name;
        int fillers;        // made-up silence sent after the ten chunks
        double window_end;  // seconds on the socket; 0: the message has none
        std::vector<int> replayed;
    } cases[] = {
        {"the window covers all that was sent", 0, 0.8, {}},
        {"the window lags three chunks", 0, 0.56, range(7, 10)},
        {"a chunk the window ends inside is not answered", 0, 0.6, range(7, 10)},
        {"no window: all that was sent", 0, 0.0, {}},
        {"a window past what was sent", 0, 5.0, {}},
        {"made-up silence is counted, not replayed", 3, 0.56, range(7, 10)},
        {"the window ends in made-up silence", 3, 0.88, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::TurnTracker tr(tm, kRef, false, true);
        std::vector<Ev> events;
        (void)tr.start_session(t0, events);
        for (int i = 0; i < 10; ++i) {
            tr.remember(chunk(i));
            tr.sent();
        }
        for (int i = 0; i < c.fillers; ++i) tr.sent(true);
        auto update = info(wire::TurnEvent::Update, "");
        update.audio_window_end = {c.window_end};
        EXPECT_TRUE(tr.on_turn_info(update, t0 + 1s).empty());
        tr.remember(chunk(10));  // sent after the message
        tr.sent();
        tr.save(t0 + 4s);
        auto start = tr.start_session(t0 + 4s + 300ms, events);
        auto want = c.replayed;
        want.push_back(10);
        EXPECT_EQ(tags(start.items), want);
        EXPECT_TRUE(events.empty());
    }

    // On the next socket the replayed audio is sent first: a message there covering part of it
    // leaves the rest unanswered.
    fs::TurnTracker tr(tm, kRef, false, true);
    std::vector<Ev> events;
    (void)tr.start_session(t0, events);
    for (int i = 0; i < 6; ++i) {
        tr.remember(chunk(i));
        tr.sent();
    }
    tr.save(t0 + 4s);
    auto start = tr.start_session(t0 + 4s + 300ms, events);
    ASSERT_EQ(tags(start.items), range(0, 6));
    for (std::size_t i = 0; i < start.items.size(); ++i) tr.sent();
    auto update = info(wire::TurnEvent::Update, "");
    update.audio_window_end = {0.32};
    tr.on_turn_info(update, t0 + 5s);
    tr.save(t0 + 8s);
    EXPECT_EQ(tags(tr.start_session(t0 + 8s + 300ms, events).items), range(4, 6));
}

TEST_F(Tracker, UnansweredAudioIsSentAgainAfterASecondLossAndOnlyLoudAudioIsMissed) {
    const auto t0 = kRef + 20s;
    for (int i = 0; i < 5; ++i) t.remember(chunk(i + 10));
    t.save(t0);
    std::vector<Ev> events;
    EXPECT_EQ(tags(t.start_session(t0 + 300ms, events).items), range(10, 15));
    // Still unanswered on the new socket: lost again, it goes again, with what came since.
    t.remember(chunk(15));
    t.save(t0 + 1s);
    EXPECT_EQ(tags(t.start_session(t0 + 1300ms, events).items), range(10, 16));
    // Once answered, it is not.
    t.on_turn_info(info(wire::TurnEvent::Update, ""), t0 + 2s);
    t.remember(chunk(16));
    t.save(t0 + 3s);
    EXPECT_EQ(tags(t.start_session(t0 + 3300ms, events).items), (std::vector<int>{16}));
    EXPECT_TRUE(events.empty());

    // Quiet unanswered audio that can no longer be sent is let go without a word; loud audio is
    // said to be lost while the service stays away (once), and the next socket does not say it again.
    for (int level : {1, 16}) {
        SCOPED_TRACE(level);
        fs::TurnTracker tr(tm, kRef, false, true);
        tr.remember(chunk(level));  // every sample 0x0101 (quiet) or 0x1010 (loud)
        tr.save(t0);
        ASSERT_EQ(tr.replay_deadline().has_value(), level == 16);
        if (level == 16) {
            EXPECT_FALSE(tr.expire_replay(t0 + 1999ms));
            EXPECT_TRUE(tr.expire_replay(t0 + 2s));
        }
        std::vector<Ev> later;
        auto start = tr.start_session(t0 + 5s, later);
        EXPECT_TRUE(later.empty());
        EXPECT_TRUE(start.items.empty());
    }
}
