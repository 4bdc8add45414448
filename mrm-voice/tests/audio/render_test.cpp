/*
 * Calls the output callback by hand, buffer by buffer, and checks the samples it writes, the frame
 * counters and the playback state it leaves. PlaybackRig ties a player to the shared state and the
 * cell that the callback reads: play and push_pcm fill the speech ring, render drains it, and tick
 * hands back the events that follow. Speech is a constant level, so a fade shows directly as a
 * ratio to that level. Frame counts are at 48 kHz, where 480 frames are 10 ms.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "playback_fixture.hpp"

namespace mrm::voice::audio {
namespace {

using testing::PlaybackRig;

// The PCM value 8000 as a float sample, about 0.244: what full-level speech must come out as.
constexpr float kLevel = 8000.0f / 32768.0f;

TEST(RenderCallback, PrimesSixtyMillisecondsBeforeSounding) {
    PlaybackRig rig;
    rig.play(1, 2000, 0, /*end=*/false);  // 41.7 ms buffered: not enough
    auto a = rig.render(480);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(rig.shared->frames_total, 0u);

    // 2000 + 880 is exactly the threshold, so a check that wanted more than 60 ms would stay
    // silent here.
    std::vector<std::int16_t> more(880, 8000);  // 2880 = 60 ms
    rig.player->push_pcm(UttId{1}, more);
    auto b = rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, 480u);
    // Fades in over 5 ms (240 frames), then full level.
    EXPECT_LT(b[0], kLevel * 0.05f);
    EXPECT_NEAR(b[120], kLevel * 0.5f, kLevel * 0.05f);
    EXPECT_FLOAT_EQ(b[300], kLevel);
}

TEST(RenderCallback, ShortUtteranceCompleteSoundsAtOnce) {
    PlaybackRig rig;
    rig.play(1, 500);  // complete before the prime threshold
    rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, 480u);
    // Only 20 frames are left. The rest of the buffer is not counted, and reaching the end of a
    // completed utterance gives Idle.
    rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, 500u);
    EXPECT_EQ(rig.shared->load_state(), PlaybackState::Idle);
    EXPECT_EQ(rig.shared->finished_generation, rig.shared->generation);
}

TEST(RenderCallback, UnderrunTailsOffAndReprimesFortyMilliseconds) {
    PlaybackRig rig;
    rig.play(1, 3000, 0, /*end=*/false);
    rig.render(480 * 6);  // 2880 played, 120 left, then the ring runs dry
    auto buf = rig.render(960);
    EXPECT_EQ(rig.shared->underruns, 1u);
    EXPECT_EQ(rig.shared->frames_total, 3000u);
    // A straight 5 ms tail from the last sample to zero, no click.
    EXPECT_FLOAT_EQ(buf[120], kLevel);
    EXPECT_NEAR(buf[121], 0.0f + kLevel * 239.0f / 240.0f, 1e-6);  // tail starts where the sound was
    // Tail frame k is kLevel * (240 - k) / 240: index 120 is k = 0, index 240 is half level and
    // index 360 is zero.
    EXPECT_GT(buf[120 + 120], 0.0f);
    EXPECT_FLOAT_EQ(buf[120 + 241], 0.0f);
    rig.render(480);
    EXPECT_EQ(rig.shared->underruns, 1u);  // one episode

    std::vector<std::int16_t> some(1900, 8000);  // below 40 ms
    rig.player->push_pcm(UttId{1}, some);
    rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, 3000u);
    std::vector<std::int16_t> rest(20, 8000);  // 1920 = 40 ms
    rig.player->push_pcm(UttId{1}, rest);
    rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, 3480u);
}

TEST(RenderCallback, PauseFadesTwentyFiveMillisecondsAndResumesWithoutPriming) {
    PlaybackRig rig;
    rig.play(1, 48000);
    rig.render(4800);
    ASSERT_TRUE(rig.shared->swap_state(PlaybackState::Playing, PlaybackState::Pausing));
    auto fade = rig.render(480);
    EXPECT_EQ(rig.shared->load_state(), PlaybackState::Pausing);  // 10 ms of a 25 ms fade
    // 480 of the 1200 fade frames are done, so 0.6 of the level is left.
    EXPECT_NEAR(fade[479], kLevel * (1 - 480.0f / 1200.0f), kLevel * 0.01f);
    // The fade needs 720 more frames; the last 240 of this buffer are silence and consume nothing.
    rig.render(960);
    EXPECT_EQ(rig.shared->load_state(), PlaybackState::Paused);
    const auto consumed = rig.shared->frames_total.load();
    EXPECT_NEAR(static_cast<double>(consumed), 4800 + 1200, 2);  // consumes while fading only
    auto silent = rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, consumed);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0; }));

    ASSERT_TRUE(rig.shared->swap_state(PlaybackState::Paused, PlaybackState::Playing));
    auto back = rig.render(480);
    EXPECT_EQ(rig.shared->frames_total, consumed + 480);  // no prime
    EXPECT_FLOAT_EQ(back[300], kLevel);
}

TEST(RenderCallback, CutFadesFiveMillisecondsThenDiscards) {
    PlaybackRig rig;
    rig.play(1, 48000);
    rig.render(4800);
    std::vector<AudioEvent> ev;
    rig.player->cancel_utterance(UttId{1}, ev);
    EXPECT_TRUE(ev.empty());  // reported by the tick once it took effect
    EXPECT_EQ(rig.shared->load_state(), PlaybackState::Cutting);
    auto buf = rig.render(480);
    EXPECT_EQ(rig.shared->load_state(), PlaybackState::Idle);
    EXPECT_EQ(rig.feed().speech.available(), 0u);
    EXPECT_FLOAT_EQ(buf[479], 0.0f);
    auto events = rig.tick();
    ASSERT_EQ(events.size(), 2u);  // started (first frames were consumed), then the cut
    const auto& cut = std::get<event::UtteranceCut>(events[1]);
    EXPECT_EQ(cut.utt, UttId{1});
    EXPECT_NEAR(cut.played_ms, 105, 1);  // 100 ms plus the fade
}

TEST(RenderCallback, CutWhilePausedCompletesInTheNextBuffer) {
    PlaybackRig rig;
    rig.play(1, 48000);
    rig.render(4800);
    rig.shared->swap_state(PlaybackState::Playing, PlaybackState::Pausing);
    // 2400 frames are more than the 1200 of the pause fade, so Paused is reached in this one
    // buffer.
    rig.render(2400);
    ASSERT_EQ(rig.shared->load_state(), PlaybackState::Paused);
    std::vector<AudioEvent> ev;
    rig.player->cancel_utterance(UttId{1}, ev);
    // 48 frames are 1 ms, less than the 5 ms cut fade. With nothing sounding there is nothing to
    // fade, so the cut is done at once.
    rig.render(48);
    EXPECT_EQ(rig.shared->load_state(), PlaybackState::Idle);
    EXPECT_EQ(rig.shared->cut_generation, rig.shared->generation);
}

TEST(RenderCallback, EarconsMixInEveryStateUnfaded) {
    PlaybackRig rig;
    std::vector<std::int16_t> tone = {16384, -16384, 3276};
    rig.player->earcon_ring().push(tone);
    auto buf = rig.render(4);
    EXPECT_FLOAT_EQ(buf[0], 0.5f);
    EXPECT_FLOAT_EQ(buf[1], -0.5f);
    EXPECT_FLOAT_EQ(buf[2], 3276.0f / 32768.0f);
    EXPECT_FLOAT_EQ(buf[3], 0.0f);

    rig.play(1, 48000);
    rig.render(4800);
    rig.player->earcon_ring().push(tone);
    auto mixed = rig.render(2);
    // The earcon is added on top of full-level speech: 0.244 + 0.5.
    EXPECT_FLOAT_EQ(mixed[0], kLevel + 0.5f);
}

TEST(RenderCallback, ChannelLayouts) {
    for (unsigned ch : {1u, 2u, 6u}) {
        PlaybackRig rig;
        rig.play(1, 48000);
        rig.render(4800, ch);
        auto buf = rig.render(10, ch);
        // Samples are interleaved, so channel c of frame 5 is at 5 * ch + c. The first two
        // channels carry the speech and further ones stay at zero.
        for (unsigned c = 0; c < ch; ++c)
            EXPECT_FLOAT_EQ(buf[5 * ch + c], c < 2 ? kLevel : 0.0f) << ch << "/" << c;
    }
}

TEST(RenderCallback, BusyLockGivesSilenceAndCountsNothing) {
    PlaybackRig rig;
    rig.play(1, 48000);
    rig.render(4800);
    const auto before = rig.shared->frames_total.load();
    {
        // The lock is held by the very thread that calls the callback, so a callback that waited
        // for it would never return.
        std::lock_guard hold(rig.cell->mu);
        // Filled with ones, so silence has to be written and cannot be left over from the buffer.
        std::vector<float> buf(480, 1.0f);
        output_f32(*rig.cell, buf, 1);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float v) { return v == 0; }));
        I16Output i16;
        std::vector<std::int16_t> b16(480, 7);
        i16(*rig.cell, b16, 1);
        EXPECT_TRUE(std::all_of(b16.begin(), b16.end(), [](std::int16_t v) { return v == 0; }));
    }
    EXPECT_EQ(rig.shared->frames_total, before);
}

TEST(RenderCallback, I16DeviceTruncatesTowardZero) {
    PlaybackRig rig;
    std::vector<std::int16_t> tone = {16384, -16384, 32767, -32768};
    rig.player->earcon_ring().push(tone);
    I16Output out;
    std::vector<std::int16_t> buf(4);
    out(*rig.cell, buf, 1);
    // The scale up is by 32767 after a scale down by 32768: 16384 becomes 0.5, then 16383.5, cut
    // to 16383. -32768 becomes -1.0 and so -32767.
    EXPECT_EQ(buf, (std::vector<std::int16_t>{16383, -16383, 32766, -32767}));
}

TEST(RenderCallback, ReferenceAndLevel) {
    PlaybackRig rig;
    auto [ref_tx, ref_rx] = make_ring<float>(24000);
    rig.feed().reference = std::move(ref_tx);
    rig.play(1, 48000);
    auto buf = rig.render(4800);
    EXPECT_EQ(ref_rx.available(), 4800u);  // every played sample, in order
    std::vector<float> got(4800);
    ref_rx.pop(std::span<float>(got));
    EXPECT_EQ(got, buf);
    EXPECT_NEAR(rig.shared->level.load(), kLevel, 1e-4);
    // Set directly, without a fade, so that the next window is silence from its first frame.
    rig.shared->store_state(PlaybackState::Paused);
    rig.render(960);  // silence: the level decays by half per 20 ms window
    EXPECT_NEAR(rig.shared->level.load(), kLevel / 2, 1e-4);
}

}  // namespace
}  // namespace mrm::voice::audio
