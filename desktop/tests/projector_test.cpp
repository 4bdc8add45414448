/*
 * Checks that UI events reach the pages in fewer pieces yet leave the same state. The first tests
 * drive Coalescer by hand with times in milliseconds: coalesce takes one event and returns what
 * may leave now, sweep returns what has fallen due, flush_all returns the rest. The ProjectorRun
 * tests start the task on a runtime, where events go from a UiSender through the channel to the
 * hub and its page, and a manual clock moves the deadline. The last test feeds random events to
 * one state directly and to another through a Coalescer, then compares the transcripts.
 */
#include <mrm/desktop/projector.hpp>

#include "projector/coalescer.hpp"
#include "support.hpp"

#include <mrm/rt/runtime.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace mrm::desktop::projector {
namespace {

using namespace desktop::testing;
using types::ui::Phase;
namespace patch = types::ui::patch;
using namespace std::chrono_literals;

// Both gets throw std::bad_variant_access when the event is not a transcript patch for an agent
// item, so a wrong kind fails the test. The reference points into `e` and must not outlive it.
patch::Agent const& agent_of(UiEvent const& e) {
    return std::get<patch::Agent>(std::get<ev::TranscriptPatch>(e).patch);
}
std::string id_of(UiEvent const& e) {
    return std::get<ev::TranscriptPatch>(e).id;
}

TEST(Coalescer, FirstPatchGoesAtOnceAndABurstMergesIntoOneAtTheDeadline) {
    Coalescer c;
    auto out = c.coalesce(md_append("7", "a"), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(agent_of(out[0]).markdown_append, "a");
    EXPECT_TRUE(c.coalesce(md_append("7", "b"), 10).empty());
    EXPECT_TRUE(c.coalesce(md_append("7", "c"), 20).empty());
    EXPECT_TRUE(c.coalesce(md_append("7", "d"), 30).empty());
    // The window runs from the patch that left at 0, so the deadline is 0 + 50; the patches at 10,
    // 20 and 30 do not push it back.
    EXPECT_EQ(c.deadline(), 50u);
    // The deadline itself counts as due: 49 releases nothing, 50 releases the merged patch.
    EXPECT_TRUE(c.sweep(49).empty());
    out = c.sweep(50);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(agent_of(out[0]).markdown_append, "bcd");
    // The merged patch must stay an append: as full markdown, "bcd" would replace the "a" that has
    // already gone out.
    EXPECT_FALSE(agent_of(out[0]).markdown);
    EXPECT_FALSE(c.deadline());
}

TEST(Coalescer, MergedPatchEqualsApplyingThemInTurn) {
    // `held` is waiting when `newer` arrives; `want` is the one patch that must come out for both.
    struct Case {
        const char* name;
        patch::Agent held, newer, want;
    };
    const Case cases[] = {
        {"full markdown wins over a held append",
         {.markdown_append = "x"},
         {.markdown = "full"},
         {.markdown = "full"}},
        {"append joins a held markdown", {.markdown = "m"}, {.markdown_append = "n"}, {.markdown = "mn"}},
        {"appends join", {.markdown_append = "a"}, {.markdown_append = "b"}, {.markdown_append = "ab"}},
        {"newer fields win, older ones stay",
         {.say = "A", .cut = true},
         {.say = "B"},
         {.say = "B", .cut = true}},
        {"both halves fold first",
         {.markdown = "x", .markdown_append = "y"},
         {.markdown_append = "z"},
         {.markdown = "xyz"}},
    };
    for (auto const& c : cases) {
        Coalescer co;
        // The empty patch takes the free pass at time 0, so the next two are held and merged.
        // Without it `held` would leave at once and only `newer` would come out.
        co.coalesce(agent_patch_event("7", {}), 0);
        co.coalesce(agent_patch_event("7", c.held), 10);
        co.coalesce(agent_patch_event("7", c.newer), 20);
        // At 30 the deadline of 50 has not come, so this also shows that flush_all does not wait
        // for it.
        auto out = co.flush_all(30);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(agent_of(out[0]), c.want) << c.name;

        // The same result as applying both to an item.
        auto state = initial_state(nullptr);
        desktop::apply(state, append(agent_item("7", "base")));
        // Copied after the item is in, so both states start equal: one gets the two patches in
        // turn, the other the merged one.
        auto by_one = state;
        desktop::apply(state, agent_patch_event("7", c.held));
        desktop::apply(state, agent_patch_event("7", c.newer));
        desktop::apply(by_one, out[0]);
        EXPECT_EQ(json::to_json(state.transcript), json::to_json(by_one.transcript)) << c.name;
    }
}

TEST(Coalescer, BarriersFlushWhatIsHeldFirstAndPassThroughKindsDoNot) {
    Coalescer c;
    c.coalesce(md_append("7", "a"), 0);
    c.coalesce(md_append("7", "b"), 10);
    // Only the Mic event comes back; "b" stays held, which the deadline still being set confirms.
    auto out = c.coalesce(ev::Mic{}, 20);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Mic>(out[0]));
    EXPECT_TRUE(c.deadline());

    // These must not overtake older patches: a clear sent ahead of a held patch, for one, would
    // let the patch arrive after the transcript it belonged to was emptied.
    for (UiEvent barrier : {append(agent_item("8")), phase(Phase::Idle), UiEvent{ev::Permission{}},
                            UiEvent{ev::TranscriptClear{}}, UiEvent{ev::Conn{}}}) {
        c.coalesce(md_append("7", "x"), 100);
        c.coalesce(md_append("7", "y"), 110);
        out = c.coalesce(barrier, 120);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(id_of(out[0]), "7");
        // Compares the kind of event only, not its contents.
        EXPECT_EQ(out[1].index(), barrier.index());
        // The times start at 100 again on each pass, so a window left over from the last barrier
        // would change what is held. With a fresh coalescer "x" leaves at once and "y" is what the
        // barrier pushes out.
        c = Coalescer{};
    }
}

TEST(Coalescer, HeldEventsLeaveInTheOrderTheyBecameHeld) {
    Coalescer c;
    // The ids are out of sorted order on purpose: a release sorted by key would give 1, 2, 3 and
    // fail. This round opens the windows, the next one fills them.
    for (auto id : {"3", "1", "2"}) c.coalesce(md_append(id, "a"), 0);
    for (auto id : {"3", "1", "2"}) c.coalesce(md_append(id, "b"), 10);
    auto out = c.sweep(50);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(id_of(out[0]), "3");
    EXPECT_EQ(id_of(out[1]), "1");
    EXPECT_EQ(id_of(out[2]), "2");
}

TEST(Coalescer, WorkStepsReplaceWholeAndKindsThatDifferDoNotMerge) {
    Coalescer c;
    // A step is replaced, not joined: "one" leaves at once, "two" is held, "three" takes its
    // place, and "two" is never sent.
    EXPECT_EQ(c.coalesce(step_event("w", "s", "one"), 0).size(), 1u);
    EXPECT_TRUE(c.coalesce(step_event("w", "s", "two"), 10).empty());
    EXPECT_TRUE(c.coalesce(step_event("w", "s", "three"), 20).empty());
    EXPECT_EQ(c.coalesce(step_event("w", "other", "x"), 20).size(), 1u) << "another step has its own window";
    auto out = c.sweep(50);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<ev::WorkStep>(out[0]).step.title, "three");

    Coalescer k;
    k.coalesce(md_append("7", "a"), 0);
    k.coalesce(md_append("7", "b"), 10);
    // Same id, but a work patch cannot be folded into an agent patch. The held "b" is pushed out
    // at 20 and the work patch is held in its place with a new window, hence the deadline of 20 +
    // 50 = 70.
    UiEvent work = ev::TranscriptPatch{0, "7", types::ui::TranscriptPatch{patch::Work{.title = "t"}}};
    out = k.coalesce(work, 20);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(agent_of(out[0]).markdown_append, "b");
    EXPECT_EQ(k.deadline(), 70u);
    out = k.sweep(70);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<patch::Work>(std::get<ev::TranscriptPatch>(out[0]).patch));
}

TEST(Coalescer, QuietKeysAreForgottenAfterFiveSeconds) {
    Coalescer c;
    c.coalesce(md_append("old", "a"), 0);
    c.coalesce(md_append("recent", "a"), 3000);
    // Opens a window that ends at 6040, so the sweep below both releases "b" and drops quiet keys.
    // "busy" was used 40 ms before and stays, as does "recent".
    c.coalesce(md_append("busy", "a"), 5990);
    c.coalesce(md_append("busy", "b"), 6000);
    c.sweep(6040);
    EXPECT_EQ(c.keys(), 2u) << "idle 6 s: gone; idle 3 s: kept";
    EXPECT_EQ(c.coalesce(md_append("old", "c"), 6041).size(), 1u);
}

// The task on a runtime, driven by a manual clock.
struct ProjectorRun : ::testing::Test {
    rt::ManualClock clock;  // outlives the runtime and the timers on it
    rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<Hub> hub = std::make_shared<Hub>(types::settings::Settings{});
    std::shared_ptr<Page> page = open_page(*hub, "main");

    // Blocks the test thread until the send has finished. True means the channel took the event,
    // false that it was dropped or refused. With a full channel and no reader, an event that may
    // not be dropped would block here for good.
    bool sent(UiSender const& tx, UiEvent e) {
        return boost::asio::co_spawn(rt.executor(), tx.send(std::move(e)), boost::asio::use_future).get();
    }
    template <class P>
    static bool eventually(P pred) {
        // Real time, not the manual clock: the runtime's threads run on their own. The 20 s are
        // used up only when the condition never comes true.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(200us);
        }
        return true;
    }
};

TEST_F(ProjectorRun, PublishesAtOnceAtTheDeadlineAndWhatIsHeldWhenTheSendersAreGone) {
    auto [tx, rx] = channel();
    auto done =
        boost::asio::co_spawn(rt.make_strand(), run(std::move(rx), hub, clock), boost::asio::use_future);
    hub->publish(append(agent_item("7")));  // the item the patches apply to, straight on the hub
    ASSERT_TRUE(sent(tx, md_append("7", "a")));
    ASSERT_TRUE(eventually([&] { return page->count() == 3; }));
    ASSERT_TRUE(sent(tx, md_append("7", "b")));
    // The clock may be moved only once the task has its timer on it; moved earlier, the timer
    // could be set for a time the test never reaches.
    ASSERT_TRUE(eventually([&] { return clock.pending() > 0; })) << "waits for the deadline";
    EXPECT_EQ(page->count(), 3u);
    clock.advance(50ms);
    ASSERT_TRUE(eventually([&] { return page->count() == 4; }));
    ASSERT_TRUE(sent(tx, md_append("7", "c")));
    // Lets the last sender go. The clock stands still from here, so "c" can only come out because
    // the task flushes when the channel ends.
    tx = UiSender{};
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(page->count(), 5u) << "held events are published before the task ends";
    // Each letter is there once and in order, though "a" went alone, "b" at the deadline and "c"
    // at the end.
    EXPECT_EQ(hub->with_state([](SessionSnapshot const& s) {
        return std::get<types::ui::item::Agent>(s.transcript.at(0)).markdown.value_or("");
    }),
              "abc");
}

TEST_F(ProjectorRun, AFullChannelDropsOnlyCaptionsAndReactionsAndMakesTheRestWait) {
    // No task reads this channel, so two events fill it and it stays full until the test takes one
    // out.
    auto [tx, rx] = channel(2);
    ASSERT_TRUE(sent(tx, phase(Phase::Idle)));
    ASSERT_TRUE(sent(tx, phase(Phase::Idle)));
    EXPECT_FALSE(sent(tx, ev::YouCaption{}));
    EXPECT_FALSE(sent(tx, ev::Reaction{}));
    EXPECT_FALSE(sent(tx, ev::WispCaption{0, "u1", "Which file?", std::nullopt}));
    EXPECT_EQ(tx.dropped(), 3u);

    struct Waits {
        const char* what;
        UiEvent event;
    };
    // A caption with empty text takes an earlier one back, so unlike the caption with text above
    // it must not be lost.
    const Waits waits[] = {
        {"a permission", ev::Permission{}},
        {"a caption taken back", ev::WispCaption{0, "u1", "", std::nullopt}},
    };
    for (auto const& w : waits) {
        SCOPED_TRACE(w.what);
        // Spawned without waiting for the result, since `sent` would block until there is room.
        auto waiting = boost::asio::co_spawn(rt.executor(), tx.send(w.event), boost::asio::use_future);
        EXPECT_NE(waiting.wait_for(20ms), std::future_status::ready) << "waits for room";
        // Frees one place, which the waiting send fills at once, so the channel is full again for
        // the next row.
        ASSERT_TRUE(rx.try_recv());
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }
    EXPECT_EQ(tx.dropped(), 3u);
    rx.reset();
    EXPECT_FALSE(sent(tx, phase(Phase::Home))) << "a stopped projector refuses";
}

}  // namespace
}  // namespace mrm::desktop::projector

namespace mrm::desktop::projector {
namespace {

// Whatever the timing, the hub ends with the state the unthrottled events give.
TEST(Coalescer, ThrottledStreamEndsInTheSameStateAsTheRawOne) {
    // The fixed seed makes a failure repeatable. The remainder is used because the standard fixes
    // the generator's numbers but not those of its distributions.
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto raw = initial_state(nullptr);
    auto seen = raw;
    for (auto* s : {&raw, &seen}) {
        desktop::apply(*s, append(agent_item("a1", "")));
        desktop::apply(*s, append(agent_item("a2")));
        desktop::apply(*s, append(work_item("w1")));
    }
    Coalescer c;
    std::uint64_t now = 0;
    auto take = [&](std::vector<UiEvent> out) {
        for (auto& e : out) desktop::apply(seen, e);
    };
    for (int i = 0; i < 5000; ++i) {
        // Steps of 0 to 29 ms against a window of 50 ms, so several events often share one window
        // and others fall past it.
        now += static_cast<std::uint64_t>(pick(30));
        if (auto due = c.deadline(); due && now >= *due) take(c.sweep(now));
        UiEvent e = ev::Mic{};
        switch (pick(6)) {
            case 0:
                e = md_append(pick(2) ? "a1" : "a2", std::string(1, static_cast<char>('a' + pick(26))));
                break;
            case 1: {
                // Any mix of fields, even none; `cut` may also be set to false, which must
                // override a held true.
                patch::Agent p;
                if (pick(2)) p.markdown = "m" + std::to_string(i);
                if (pick(2)) p.markdown_append = "+";
                if (pick(2)) p.say = "say" + std::to_string(i);
                if (pick(3) == 0) p.cut = pick(2) == 1;
                e = agent_patch_event(pick(2) ? "a1" : "a2", p);
                break;
            }
            case 2:
                e = ev::TranscriptPatch{0, "w1",
                                        types::ui::TranscriptPatch{patch::Work{.title = std::to_string(i)}}};
                break;
            case 3:
                e = step_event("w1", "s" + std::to_string(pick(3)), std::to_string(i));
                break;
            case 4:
                e = pick(4) == 0 ? phase(types::ui::Phase::Idle) : UiEvent{ev::Reaction{}};
                break;
            default:
                // A work patch aimed at an agent item: whatever applying it does, both states must
                // agree, and it forces a held agent patch out.
                e = ev::TranscriptPatch{0, "a1", types::ui::TranscriptPatch{patch::Work{.title = "x"}}};
                break;
        }
        // Must come before the next line, which moves the event away.
        desktop::apply(raw, e);
        take(c.coalesce(std::move(e), now));
    }
    // Without this the patches still held after the last step would be missing from `seen`.
    take(c.flush_all(now));
    EXPECT_EQ(json::to_json(seen.transcript), json::to_json(raw.transcript));
}

}  // namespace
}  // namespace mrm::desktop::projector
