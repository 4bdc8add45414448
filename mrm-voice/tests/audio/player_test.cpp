/*
 * Checks the order, timing and endings of utterances a Player reports, by rendering buffers and
 * ticking in turn on one thread. Events become short strings, so a whole sequence is compared as
 * text. Fixed cases cover queueing, cancellation, a lost device, played time and rate changes, and
 * a seeded random case checks the ending rule under mixed operations. The last test covers
 * instant_advance on its own, without a player.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "playback_fixture.hpp"

namespace mrm::voice::audio {
namespace {

using testing::PlaybackRig;

// ExactlyOneEndingPerUtterance parses this text back: it splits at the first space and reads a
// number after it. The kind must stay one word with the id second; "other" has no id and would
// make std::stoul throw there.
std::string describe(const AudioEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, event::UtteranceStarted>)
                return "started " + std::to_string(v.utt.value);
            if constexpr (std::is_same_v<V, event::UtteranceFinished>)
                return "finished " + std::to_string(v.utt.value) + (v.unheard ? " unheard" : "");
            if constexpr (std::is_same_v<V, event::UtteranceCut>)
                return "cut " + std::to_string(v.utt.value) + " " + std::to_string(v.played_ms);
            return "other";
        },
        e);
}

// Each round renders 480 frames, 10 ms at 48 kHz, so 200 rounds cover 2 s; without a device it
// only ticks. Running out of rounds is not reported here and shows up as events lacking in the
// caller's comparison.
std::vector<std::string> run_until_quiet(PlaybackRig& rig, int buffers = 200) {
    std::vector<std::string> out;
    for (int i = 0; i < buffers; ++i) {
        if (rig.shared->output_running) rig.render(480);
        for (auto& e : rig.tick()) out.push_back(describe(e));
        // Tested after the tick, so the events of the last round are kept.
        if (!rig.player->busy()) break;
    }
    return out;
}

TEST(Player, QueuesInOrderAndConvertsQueuedAudioAtStart) {
    PlaybackRig rig;
    rig.play(5, 4800);
    rig.play(7, 2400, 24000);                      // queued behind 5, at another rate
    rig.player->begin_utterance(UttId{7}, 24000);  // a second begin is ignored (queued)
    rig.player->begin_utterance(UttId{5}, 48000);  // and while current
    // Only 7 is waiting: 5 is current, and the repeated begins added nothing.
    EXPECT_EQ(rig.player->queued(), 1u);
    EXPECT_EQ(run_until_quiet(rig),
              (std::vector<std::string>{"started 5", "finished 5", "started 7", "finished 7"}));
    // 2400 samples at 24 kHz are 4800 at the device's 48 kHz.
    EXPECT_EQ(rig.shared->frames_total, 4800u + 4800u);
}

TEST(Player, CancelQueuedAndCancelAll) {
    PlaybackRig rig;
    rig.play(1, 48000);
    rig.play(2, 4800);
    rig.play(3, 4800);
    // Plays 100 ms of utterance 1 with no tick in between, so its start is reported only later, by
    // run_until_quiet.
    rig.render(4800);
    std::vector<AudioEvent> ev;
    rig.player->cancel_utterance(UttId{3}, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(describe(ev[0]), "cut 3 0");  // at once, never played
    rig.play(4, 4800);
    ev.clear();
    // Utterance 1 is already playing, so its cut is not in ev; it comes after more rendering, once
    // the fade is done.
    rig.player->cancel_all(ev);
    std::vector<std::string> got;
    for (auto& e : ev) got.push_back(describe(e));
    EXPECT_EQ(got, (std::vector<std::string>{"cut 2 0", "cut 4 0"}));  // queued ones first, in order
    auto rest = run_until_quiet(rig);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0], "started 1");
    // Only the leading digits are compared, so 105 passes without fixing the last digit.
    EXPECT_TRUE(rest[1].starts_with("cut 1 10")) << rest[1];  // 100 ms plus the 5 ms fade
}

TEST(Player, EmptyUtteranceStartsOnlyWithItsFinish) {
    PlaybackRig rig;
    rig.player->begin_utterance(UttId{9}, 48000);
    rig.player->end_utterance(UttId{9});
    // Although the utterance has already ended, a tick before any render reports nothing.
    EXPECT_TRUE(rig.tick().empty());
    EXPECT_EQ(run_until_quiet(rig), (std::vector<std::string>{"started 9", "finished 9"}));
}

TEST(Player, WithoutADeviceUtterancesFinishSilentlyInOrder) {
    PlaybackRig rig(48000, 1);
    rig.shared->output_running = false;
    rig.play(1, 48000 * 3);  // longer than the one-second ring: must not wait for room
    rig.play(2, 100);
    rig.play(3, 100);
    std::vector<AudioEvent> ev;
    rig.player->cancel_utterance(UttId{3}, ev);
    // Finished, so nothing waits for them, but marked as never heard.
    EXPECT_EQ(run_until_quiet(rig, 20), (std::vector<std::string>{"started 1", "finished 1 unheard",
                                                                  "started 2", "finished 2 unheard"}));
    EXPECT_EQ(rig.shared->frames_total, 0u);
    EXPECT_EQ(describe(ev[0]), "cut 3 0");
}

// A speaker lost part-way through a line: the rest is dropped and the line is not played to its end.
// The next line, on a device again, is.
TEST(Player, ALineWhoseSpeakerGoesAwayPartWayIsUnheard) {
    PlaybackRig rig;
    rig.play(1, 48000);
    // Nothing has been rendered yet, so this discarded tick holds no start; "started 1" still
    // appears below.
    rig.tick();
    rig.render(4800);
    rig.shared->output_running = false;
    EXPECT_EQ(run_until_quiet(rig, 20), (std::vector<std::string>{"started 1", "finished 1 unheard"}));
    rig.shared->output_running = true;
    rig.play(2, 4800);
    EXPECT_EQ(run_until_quiet(rig), (std::vector<std::string>{"started 2", "finished 2"}));
}

TEST(Player, PlayedMillisecondsFollowRenderedSamplesNotQueuedOnes) {
    PlaybackRig rig;
    rig.play(1, 48000);  // a second queued
    EXPECT_EQ(rig.shared->utterance_played_ms(), 0u);
    rig.tick();
    EXPECT_EQ(rig.shared->utterance_played_ms(), 0u);
    rig.render(4800);
    EXPECT_EQ(rig.shared->utterance_played_ms(), 100u);
    // 4800 frames at 48000 Hz are 100 ms. The tick before the render left the played time at 0, so
    // only rendering moves it.
    EXPECT_EQ(rig.shared->clock_ms(), 100u);
    rig.render(480);
    EXPECT_EQ(rig.shared->utterance_played_ms(), 110u);
}

TEST(Player, DeviceRateChangeKeepsTheClockAndTheAudio) {
    PlaybackRig rig;
    rig.play(1, 48000, 24000);  // 2 s at the device rate
    rig.render(48000 / 2);      // 500 ms played
    EXPECT_EQ(rig.shared->clock_ms(), 500u);
    {
        // set_device_rate changes the feed, so it is called with the cell's lock held.
        std::lock_guard l(rig.cell->mu);
        rig.player->set_device_rate(rig.feed(), 44100);
    }
    EXPECT_EQ(rig.shared->clock_ms(), 500u);
    EXPECT_EQ(rig.shared->utterance_played_ms(), 500u);
    // 60 ms at the new rate: 44100 * 60 / 1000 = 2646 samples.
    EXPECT_EQ(rig.feed().prime_threshold, 44100u * 60 / 1000);
    // The remaining 1.5 s now lasts 1.5 s at 44.1 kHz.
    std::size_t frames = 0;
    // Up to 400 buffers of 10 ms, 4 s in all, leave ample room for the remaining 1.5 s.
    for (int i = 0; i < 400 && rig.player->busy(); ++i) {
        rig.render(441);
        rig.tick();
        frames = rig.shared->frames_total;
    }
    EXPECT_FALSE(rig.player->busy());
    // Expects 66150 frames, the remaining 1.5 s only: frames_total counts from the rate change,
    // while clock_ms keeps the earlier 500 ms and ends near 2000. The tolerance is one 441-frame
    // buffer.
    EXPECT_NEAR(static_cast<double>(frames), 44100 * 1.5, 441);
    EXPECT_NEAR(static_cast<double>(rig.shared->clock_ms()), 2000, 10);
}

TEST(Player, EqualRatesUseNoConverter) {
    PlaybackRig rig;
    rig.play(1, 1000, 48000, false);
    EXPECT_EQ(rig.feed().speech.available(), 1000u);  // delivered at once, no chunking
}

// Whatever the interleaving of cancel, cut, device loss and end of data, every utterance ends
// with exactly one Finished or Cut, after at most one Started.
TEST(Player, ExactlyOneEndingPerUtterance) {
    for (unsigned seed = 1; seed <= 120; ++seed) {
        // The seed fixes the whole run and is printed on failure, so a failing sequence can be
        // replayed.
        std::mt19937 rng(seed);
        PlaybackRig rig;
        std::map<std::uint32_t, std::vector<std::string>> seen;
        std::vector<std::uint32_t> begun;
        std::uint32_t next = 1;
        auto record = [&](std::vector<AudioEvent> ev) {
            for (auto& e : ev) {
                const auto d = describe(e);
                const auto id = static_cast<std::uint32_t>(std::stoul(d.substr(d.find(' ') + 1)));
                seen[id].push_back(d.substr(0, d.find(' ')));
            }
        };
        for (int step = 0; step < 120; ++step) {
            const int op = static_cast<int>(rng() % 10);
            std::vector<AudioEvent> ev;
            if (op == 0 && begun.size() < 6) {
                const std::uint32_t rates[] = {48000, 24000, 16000};
                rig.player->begin_utterance(UttId{next}, rates[rng() % 3]);
                // Ids stay in this list after their utterance is over, so later pushes, ends and
                // cancels also hit finished or cancelled ones.
                begun.push_back(next++);
            } else if (op == 1 && !begun.empty()) {
                std::vector<std::int16_t> pcm(rng() % 3000, 1000);
                rig.player->push_pcm(UttId{begun[rng() % begun.size()]}, pcm);
            } else if (op == 2 && !begun.empty()) {
                rig.player->end_utterance(UttId{begun[rng() % begun.size()]});
            } else if (op == 3 && !begun.empty() && rng() % 3 == 0) {
                rig.player->cancel_utterance(UttId{begun[rng() % begun.size()]}, ev);
            } else if (op == 4 && rng() % 8 == 0) {
                rig.player->cancel_all(ev);
            } else if (op == 5) {
                rig.shared->output_running = !rig.shared->output_running;  // device lost or back
            } else if (op == 6) {
                rig.shared->swap_state(PlaybackState::Playing, PlaybackState::Pausing);
            } else if (op == 7) {
                rig.shared->swap_state(PlaybackState::Paused, PlaybackState::Playing) ||
                    rig.shared->swap_state(PlaybackState::Pausing, PlaybackState::Playing);
            } else if (rig.shared->output_running) {
                // Reached by operations 8 and 9, and by any earlier one whose extra condition
                // failed, such as a push before the first begin.
                rig.render(rng() % 960 + 1);
            }
            // Events from the cancel calls go in before those of the tick, which keeps each
            // utterance's history in order.
            record(std::move(ev));
            record(rig.tick());
        }
        // Let everything end: resume, end all input, run on a device.
        for (auto id : begun) rig.player->end_utterance(UttId{id});
        rig.shared->output_running = true;
        for (int i = 0; i < 1000 && rig.player->busy(); ++i) {
            rig.shared->swap_state(PlaybackState::Paused, PlaybackState::Playing);
            rig.shared->swap_state(PlaybackState::Pausing, PlaybackState::Playing);
            rig.render(4800);
            record(rig.tick());
        }
        // Stops the test here, since counting endings means nothing while an utterance is still
        // running.
        ASSERT_FALSE(rig.player->busy()) << "seed " << seed;
        for (auto id : begun) {
            const auto& evs = seen[id];
            int ends = 0, starts = 0;
            for (std::size_t i = 0; i < evs.size(); ++i) {
                if (evs[i] == "started") {
                    ++starts;
                    // A start that comes after the ending fails even when both counts are right.
                    EXPECT_EQ(ends, 0) << "seed " << seed << " utt " << id;
                } else {
                    ++ends;
                }
            }
            EXPECT_EQ(ends, 1) << "seed " << seed << " utt " << id;
            // Zero starts are allowed: an utterance cancelled while queued is cut without having
            // started.
            EXPECT_LE(starts, 1) << "seed " << seed << " utt " << id;
        }
    }
}

TEST(InstantAdvance, OncePerTwoWholeSeconds) {
    using namespace std::chrono_literals;
    using T = std::chrono::steady_clock::time_point;
    std::optional<T> slot;
    const T t0(100s);
    EXPECT_TRUE(instant_advance(slot, t0));
    EXPECT_FALSE(instant_advance(slot, t0 + 1900ms));
    EXPECT_FALSE(instant_advance(slot, t0 - 5s));  // a clock that went back
    // Passes only if the refused calls left the slot at t0: measured from t0 + 1900 ms, just 100
    // ms would have gone by.
    EXPECT_TRUE(instant_advance(slot, t0 + 2000ms));
    EXPECT_EQ(slot, t0 + 2000ms);
}

}  // namespace
}  // namespace mrm::voice::audio
