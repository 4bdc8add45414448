/*
 * Drives a SpeechQueue directly, with the test passing the clock as plain integers, and compares
 * the effects each call returns in their exact order. The queue plays nothing itself: it only asks
 * for lines to be spoken or cut, and the test reports the end of playback to let the next line
 * start. Ids are handed out in order, also to lines dropped on arrival and to held lines that
 * start again, so the u-numbers in an expectation follow from the calls made earlier on that same
 * queue.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "mrm/conv/engine/speech_queue.hpp"

namespace sq = mrm::conv::speech_queue;
using sq::SpeechOptions;
using sq::SpeechQueue;
using sq::UttKind;

namespace {

// The queue's effects in a compact form, one string per effect.
std::vector<std::string> show(const sq::QueueEffects& effects) {
    std::vector<std::string> out;
    // An effect of a kind not listed here leaves no string, so an expected empty list rules out
    // only these four kinds.
    for (const auto& e : effects) {
        if (auto* s = std::get_if<sq::effect::Speak>(&e))
            out.push_back(fmt::format("Speak u{} {} '{}'{}", s->id.value, sq::kind_name(s->kind), s->text,
                                      s->last ? " last" : ""));
        else if (auto* c = std::get_if<sq::effect::Cut>(&e))
            out.push_back(fmt::format("Cut u{}", c->id.value));
        else if (auto* ear = std::get_if<sq::effect::Earcon>(&e))
            out.push_back(fmt::format("Earcon {}", ear->cue));
        else if (auto* d = std::get_if<sq::effect::Dropped>(&e))
            out.push_back(fmt::format("Dropped u{} {}", d->id.value, sq::reason_name(d->reason)));
    }
    return out;
}

using Lines = std::vector<std::string>;

SpeechOptions aged(std::uint64_t ms) {
    SpeechOptions o;
    o.max_age_ms = ms;
    return o;
}

// The key is what withdraw_key matches; the important flag changes how overflow, mute and a
// barge-in treat the line.
SpeechOptions keyed(std::string key, bool important = false) {
    SpeechOptions o;
    o.key = std::move(key);
    o.important = important;
    return o;
}

}  // namespace

// A line of only spaces is dropped but still uses up id 2. The highest 32-bit id, 4294967295, is
// handed out as usual, and the one after it is 1, so no line gets id 0.
TEST(SpeechQueueIds, CountFromOneSkipZeroOnWrapAndAreSpentOnEmptyLines) {
    SpeechQueue q;
    EXPECT_EQ(q.say(UttKind::Progress, "a", {}, 0).id.value, 1u);
    auto empty = q.say(UttKind::Reply, "   ", {}, 0);
    EXPECT_EQ(empty.id.value, 2u);
    EXPECT_EQ(show(empty.effects), (Lines{"Dropped u2 Empty"}));
    q.set_next_id(4294967295u);
    EXPECT_EQ(q.say(UttKind::Progress, "b", {}, 0).id.value, 4294967295u);
    EXPECT_EQ(q.say(UttKind::Progress, "c", {}, 0).id.value, 1u);
}

// At most one progress line waits: u2 waits silently behind u1, then u3 takes its place and u2 is
// reported as Superseded.
TEST(SpeechQueueOrder, ProgressWaitsBehindProgressAndTheNewestWaitingOneWins) {
    SpeechQueue q;
    EXPECT_EQ(show(q.say(UttKind::Progress, "one", {}, 0).effects), (Lines{"Speak u1 Progress 'one' last"}));
    EXPECT_TRUE(show(q.say(UttKind::Progress, "two", {}, 1).effects).empty());
    EXPECT_EQ(show(q.say(UttKind::Progress, "three", {}, 2).effects), (Lines{"Dropped u2 Superseded"}));
    EXPECT_EQ(show(q.on_playback_finished(sq::UttId{1}, 3)), (Lines{"Speak u3 Progress 'three' last"}));
    // A finish report for an id that is not playing changes nothing, so u3 stays current.
    EXPECT_TRUE(q.on_playback_finished(sq::UttId{99}, 4).empty());
    EXPECT_EQ(q.current()->id.value, 3u);
}

// The order of effects matters here: the waiting u2 goes first, then u1 is cut and dropped, and
// only then does the reply start. Both sentences share id u3, and only the final one is marked
// last.
TEST(SpeechQueueOrder, ReplyPreemptsPlayingProgressAfterDroppingTheWaitingOne) {
    SpeechQueue q;
    q.say(UttKind::Progress, "reading files", {}, 0);
    q.say(UttKind::Progress, "running tests", {}, 1);
    auto r = q.enqueue(UttKind::Reply, {"All done.", "Two files changed."}, {}, 2);
    EXPECT_EQ(show(r.effects),
              (Lines{"Dropped u2 Superseded", "Cut u1", "Dropped u1 Preempted", "Speak u3 Reply 'All done.'",
                     "Speak u3 Reply 'Two files changed.' last"}));
}

// The preempted reply u1 is dropped for good, not put back in line. The later reply u3 returns no
// effects while it waits and starts once the urgent line is reported finished.
TEST(SpeechQueueOrder, UrgentPreemptsReplyButReplyWaitsBehindUrgent) {
    SpeechQueue q;
    q.say(UttKind::Reply, "reply", {}, 0);
    EXPECT_EQ(show(q.say(UttKind::Urgent, "urgent", {}, 1).effects),
              (Lines{"Cut u1", "Dropped u1 Preempted", "Speak u2 Urgent 'urgent' last"}));
    EXPECT_TRUE(q.say(UttKind::Reply, "later", {}, 2).effects.empty());
    EXPECT_EQ(show(q.on_playback_finished(sq::UttId{2}, 3)), (Lines{"Speak u3 Reply 'later' last"}));
}

TEST(SpeechQueueOrder, ProgressIsRefusedBehindHigherOrWhenAlreadyStale) {
    SpeechQueue q;
    q.say(UttKind::Reply, "reply", {}, 0);
    // Progress does not wait behind a reply as a reply waits behind an urgent line; it is dropped
    // at once.
    EXPECT_EQ(show(q.say(UttKind::Progress, "p", {}, 1).effects), (Lines{"Dropped u2 BehindHigher"}));
    // A second, empty queue leaves the age limit of 0 as the only thing that could refuse the
    // line.
    SpeechQueue idle;
    // Age counts from admission, so a line with a limit is never stale on arrival.
    EXPECT_EQ(show(idle.say(UttKind::Progress, "fresh", aged(0), 100).effects),
              (Lines{"Speak u1 Progress 'fresh' last"}));
}

TEST(SpeechQueueOverflow, EvictsTheOldestPlainWaitingReplyAndImportantLast) {
    SpeechQueue q;
    q.say(UttKind::Urgent, "urgent", {}, 0);  // u1 plays
    // r0 to r4 become u2 to u6, and five waiting replies fit. The next one, r5, is admitted as u7
    // and pushes out the oldest, u2.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(q.say(UttKind::Reply, fmt::format("r{}", i), {}, 1).effects.empty());
    EXPECT_EQ(show(q.say(UttKind::Reply, "r5", {}, 2).effects), (Lines{"Dropped u2 Overflow"}));

    SpeechQueue imp;
    imp.say(UttKind::Urgent, "urgent", {}, 0);
    imp.say(UttKind::Reply, "important", keyed("k", true), 1);  // u2
    // The four plain replies are u3 to u6, so with u2 five are waiting. The next plain one drops
    // u3, because the older u2 is important and is passed over.
    for (int i = 0; i < 4; ++i) imp.say(UttKind::Reply, "plain", {}, 1);
    EXPECT_EQ(show(imp.say(UttKind::Reply, "plain", {}, 1).effects), (Lines{"Dropped u3 Overflow"}));
}

TEST(SpeechQueueMute, RefusesPlainLinesCuesImportantOnesAndKeepsSpeakWhenMuted) {
    SpeechQueue q;
    q.say(UttKind::Reply, "playing", {}, 0);
    // Muting also ends the line that is already playing, and it is dropped rather than held for
    // later.
    EXPECT_EQ(show(q.set_muted(true, 1)), (Lines{"Cut u1", "Dropped u1 Muted"}));
    EXPECT_EQ(show(q.say(UttKind::Reply, "plain", {}, 2).effects), (Lines{"Dropped u2 Muted"}));
    // An important line is not spoken either, but its earcon comes before the drop, so the user
    // still hears that something was asked.
    EXPECT_EQ(show(q.say(UttKind::Urgent, "ask", keyed("k", true), 3).effects),
              (Lines{"Earcon 5", "Dropped u3 Muted"}));
    SpeechOptions loud;
    loud.speak_when_muted = true;
    EXPECT_EQ(show(q.say(UttKind::Urgent, "loud", loud, 4).effects), (Lines{"Speak u4 Urgent 'loud' last"}));
}

// A barge-in cuts u1 without a Dropped effect, which is how a held line differs from a lost one.
// Progress p is refused meanwhile but uses up u2, so the reply comes back as u3, from its first
// sentence.
TEST(SpeechQueueBargeIn, HoldsTheReplyAndSpeaksItAgainUnderANewId) {
    SpeechQueue q;
    auto stream = q.open_stream(UttKind::Reply, {}, 0);  // u1
    EXPECT_EQ(show(q.append_stream(stream.id, "First.")), (Lines{"Speak u1 Reply 'First.'"}));
    EXPECT_EQ(show(q.barge_in()), (Lines{"Cut u1"}));
    EXPECT_EQ(show(q.say(UttKind::Progress, "p", {}, 1).effects), (Lines{"Dropped u2 UserSpeaking"}));
    EXPECT_TRUE(q.append_stream(stream.id, "Second.").empty()) << "kept for when it starts again";
    EXPECT_EQ(show(q.pump(true, 2)), (Lines{"Speak u3 Reply 'First.'", "Speak u3 Reply 'Second.'"}));
    // The old id still reaches the renumbered stream.
    EXPECT_EQ(show(q.append_stream(stream.id, "Third.")), (Lines{"Speak u3 Reply 'Third.'"}));
    // The sentences were already sent without the last mark, so finishing sends an empty closing
    // segment to carry it.
    EXPECT_EQ(show(q.finish_stream(stream.id, 3)), (Lines{"Speak u3 Reply '' last"}));
    EXPECT_TRUE(q.finish_stream(stream.id, 4).empty());
    // The text holds each sentence once, although the first was spoken twice.
    EXPECT_EQ(q.last_reply_text(), "First. Second. Third.");
}

TEST(SpeechQueueBargeIn, PumpWithoutResumeDropsAllButImportantLines) {
    SpeechQueue q;
    q.say(UttKind::Reply, "reply", {}, 0);                  // u1 plays
    q.say(UttKind::Urgent, "ask", keyed("perm", true), 0);  // u2 preempts u1
    q.say(UttKind::Progress, "p", {}, 0);                   // u3 behind higher
    q.say(UttKind::Reply, "waiting", {}, 0);                // u4 waits
    EXPECT_EQ(show(q.barge_in()), (Lines{"Cut u2"}));
    // Passing false gives up the held plain lines: u4 is dropped for the new prompt, while the
    // important u2 is spoken again. It becomes u5 because u3 and u4 are spent.
    EXPECT_EQ(show(q.pump(false, 1)), (Lines{"Dropped u4 NewPrompt", "Speak u5 Urgent 'ask' last"}));
}

TEST(SpeechQueueBargeIn, ElevenHeldLinesLoseTheFirstPlainOne) {
    SpeechQueue q;
    // The hold also applies with nothing playing, so the lines below wait instead of starting.
    q.barge_in();
    q.say(UttKind::Urgent, "important", keyed("k", true), 0);  // u1
    // With u1 these nine replies, u2 to u10, make ten held lines. The eleventh drops u2, the
    // oldest that is not important.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(q.say(UttKind::Reply, "r", {}, 0).effects.empty());
    EXPECT_EQ(show(q.say(UttKind::Reply, "r", {}, 0).effects), (Lines{"Dropped u2 Overflow"}));
}

TEST(SpeechQueueStreams, WaitingStreamKeepsTextAndEmptyStreamsDrop) {
    SpeechQueue q;
    q.say(UttKind::Urgent, "urgent", {}, 0);        // u1
    auto s = q.open_stream(UttKind::Reply, {}, 0);  // u2 waits
    EXPECT_TRUE(q.append_stream(s.id, "One.").empty());
    EXPECT_TRUE(q.append_stream(s.id, "Two.").empty());
    // The stream has not started, so finishing it is silent; the mark lands on its final sentence,
    // and no empty closing segment is needed.
    EXPECT_TRUE(q.finish_stream(s.id, 1).empty());
    EXPECT_EQ(show(q.on_playback_finished(sq::UttId{1}, 2)),
              (Lines{"Speak u2 Reply 'One.'", "Speak u2 Reply 'Two.' last"}));

    SpeechQueue e;
    // An open stream takes the playing place before it has any text, so u2 has to wait. Finishing
    // it empty must free that place, or the next line would never start.
    auto empty = e.open_stream(UttKind::Reply, {}, 0);  // u1 current, silent
    e.say(UttKind::Reply, "next", {}, 0);               // u2 waits
    EXPECT_EQ(show(e.finish_stream(empty.id, 1)), (Lines{"Dropped u1 Empty", "Speak u2 Reply 'next' last"}));
}

// With a limit of 6000 from t = 1000, the line is kept at 7000, where its age equals the limit,
// and dropped at 7001. The deadline names that later moment, so a tick at the deadline finds the
// line stale.
TEST(SpeechQueueTime, StaleDeadlineIsOneAfterTheLimit) {
    SpeechQueue q;
    q.say(UttKind::Progress, "playing", {}, 0);  // u1
    const std::uint64_t t = 1000;
    q.say(UttKind::Progress, "waiting", aged(6000), t);  // u2 waits
    EXPECT_EQ(q.next_deadline(), t + 6001);
    EXPECT_TRUE(q.tick(t + 6000).empty());
    EXPECT_EQ(show(q.tick(t + 6001)), (Lines{"Dropped u2 Stale"}));
    EXPECT_EQ(q.next_deadline(), std::nullopt);
}

TEST(SpeechQueueWithdraw, ByKeyNewPromptTypingAndSilence) {
    SpeechQueue q;
    q.say(UttKind::Urgent, "ask", keyed("perm-1"), 0);  // u1 plays
    q.say(UttKind::Reply, "reply", {}, 0);              // u2 waits
    EXPECT_TRUE(q.withdraw_key("other", 1).empty());
    // Withdrawing the playing line also starts the next one within the same call.
    EXPECT_EQ(show(q.withdraw_key("perm-1", 1)),
              (Lines{"Cut u1", "Dropped u1 Purged", "Speak u2 Reply 'reply' last"}));
    EXPECT_EQ(show(q.withdraw_for_new_prompt(2)), (Lines{"Cut u2", "Dropped u2 NewPrompt"}));

    q.say(UttKind::Progress, "a", {}, 3);  // u3 plays
    q.say(UttKind::Progress, "b", {}, 3);  // u4 waits
    // Typing drops the waiting line but lets u3 play on; silence is what cuts it.
    EXPECT_EQ(show(q.drop_for_typing()), (Lines{"Dropped u4 Typing"}));
    EXPECT_EQ(show(q.silence()), (Lines{"Cut u3", "Dropped u3 Silenced"}));
}

TEST(SpeechQueueReplay, NoneWithoutAReplyElseTheSentencesAgain) {
    SpeechQueue q;
    EXPECT_FALSE(q.replay_last(0));
    q.enqueue(UttKind::Reply, {"One.", "Two."}, {}, 0);  // u1
    q.on_playback_finished(sq::UttId{1}, 1);
    auto again = q.replay_last(2);
    ASSERT_TRUE(again);
    EXPECT_EQ(show(again->effects), (Lines{"Speak u2 Reply 'One.'", "Speak u2 Reply 'Two.' last"}));
    // The replay becomes the last reply itself, under its new id.
    EXPECT_EQ(q.last_reply()->id.value, 2u);
}
