// The recognizer handle alone (no task): 80 ms chunks, the reserve for control commands, close,
// the receivers handed out once.
#include <gtest/gtest.h>

#include "mrm/voice/speech/flux_stt.hpp"

namespace dg = mrm::voice::speech;
using mrm::voice::audio::EngineError;

namespace {

// The test plays the part of the task: unstarted() returns the handle together with the far ends
// of its channels, so queued commands can be read and counted directly. Some tests call SetUp()
// again midway to get a fresh pair.
struct Handle : ::testing::Test {
    std::unique_ptr<dg::FluxStt> h;
    dg::FluxSttEnds ends;
    void SetUp() override { std::tie(h, ends) = dg::FluxStt::unstarted(); }
    // Leaves `free` slots of the command queue.
    void fill_to(std::size_t free) {
        while (ends.commands.capacity() - ends.commands.len() > free) ASSERT_TRUE(h->reconnect());
    }
    // Empties the queue while counting, so each call reports only what was added since the last
    // one, and commands other than audio are thrown away.
    std::size_t audio_queued() {
        std::size_t n = 0;
        while (auto c = ends.commands.try_recv()) n += std::holds_alternative<dg::flux_cmd::Audio>(*c);
        return n;
    }
};

std::vector<std::int16_t> samples(std::size_t n, std::int16_t v = 1) {
    return std::vector<std::int16_t>(n, v);
}

}  // namespace

TEST_F(Handle, GathersChunksOf1280Samples) {
    EXPECT_TRUE(h->send_audio(samples(1279)));
    EXPECT_EQ(ends.commands.len(), 0u);
    EXPECT_TRUE(h->send_audio(samples(1, -2)));
    auto c = ends.commands.try_recv();
    ASSERT_TRUE(c);
    const auto& chunk = *std::get<dg::flux_cmd::Audio>(*c).chunk;
    ASSERT_EQ(chunk.size(), 2560u);
    EXPECT_EQ(chunk[0], std::byte{1});
    EXPECT_EQ(chunk[1], std::byte{0});
    EXPECT_EQ(chunk[2558], std::byte{254});  // -2, low byte first
    EXPECT_EQ(chunk[2559], std::byte{255});
    EXPECT_EQ(h->pending_bytes(), 0u);

    // Eight frames of 160 samples make exactly one chunk of 1280.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(h->send_audio(samples(160)));  // eight 10 ms frames
    EXPECT_EQ(audio_queued(), 1u);
    EXPECT_TRUE(h->send_audio(samples(2560)));
    EXPECT_EQ(audio_queued(), 2u);
    // Empty input is accepted and queues nothing.
    EXPECT_TRUE(h->send_audio({}));
    EXPECT_EQ(audio_queued(), 0u);
}

// 4000 samples are three chunks (3840) and 160 samples over. Audio may use only the slots beyond
// eight: with 11 free all three fit, with 9 just one does, and with 8 none.
TEST_F(Handle, AudioKeepsEightSlotsForControl) {
    struct Case {
        std::size_t free, queued;
        bool ok;
    } cases[] = {{11, 3, true}, {9, 1, false}, {8, 0, false}};
    for (const auto& c : cases) {
        SetUp();
        // The queue is filled with reconnect commands because, unlike audio, they may use the
        // reserved slots too.
        fill_to(c.free);
        const auto before = ends.commands.len();
        const auto r = h->send_audio(samples(4000));
        EXPECT_EQ(r.has_value(), c.ok) << c.free;
        if (!c.ok) {
            EXPECT_EQ(r.error(), EngineError::queue_full());
        }
        EXPECT_EQ(ends.commands.len() - before, c.queued) << c.free;
        // Holds in the refused cases as well: chunks that found no room are dropped, not kept for
        // a retry, and only the 320 bytes of the unfinished chunk remain.
        EXPECT_EQ(h->pending_bytes(), 320u);  // the last 160 samples wait for the next call
    }
    fill_to(1);
    EXPECT_FALSE(h->send_audio(samples(1280)));
    // The control command takes the very last slot, so the next one finds the queue full.
    EXPECT_TRUE(h->force_end_turn());
    EXPECT_EQ(h->reconnect().error(), EngineError::queue_full());
}

TEST_F(Handle, CloseAndTheTaskGoneAnswerClosed) {
    h->close();
    h->close();
    EXPECT_EQ(ends.close_signal.version(), 1u);  // raised once
    EXPECT_EQ(h->send_audio(samples(1280)).error(), EngineError::closed());
    EXPECT_EQ(h->force_end_turn().error(), EngineError::closed());
    EXPECT_EQ(h->configure({}).error(), EngineError::closed());
    EXPECT_EQ(h->reconnect().error(), EngineError::closed());
    EXPECT_EQ(ends.commands.len(), 0u);
    EXPECT_EQ(h->id(), dg::EngineId::FluxStt);

    SetUp();
    // Dropping the receiving end is how the handle learns that the task is gone.
    ends.commands = {};  // the task has ended
    // Ten samples would not fill a chunk, yet the call already answers closed, and nothing is left
    // gathered.
    EXPECT_EQ(h->send_audio(samples(10)).error(), EngineError::closed());
    EXPECT_EQ(h->pending_bytes(), 0u);
    EXPECT_EQ(h->force_end_turn().error(), EngineError::closed());
    h.reset();  // the drop raises the signal
    EXPECT_TRUE(ends.close_signal.has_changed());
}

// The command channel is still open here, so the answer comes from the stored failure alone, which
// is looked at before anything is queued.
TEST_F(Handle, AFailedTaskAnswersWithItsFailure) {
    ends.failure->set(EngineError::service(mrm::conv::engine::FailureKind::Auth, "HTTP 401"));
    EXPECT_EQ(h->send_audio(samples(1280)).error().display(), "Auth: HTTP 401");
    EXPECT_EQ(h->force_end_turn().error().kind, EngineError::Kind::Service);
    EXPECT_EQ(ends.commands.len(), 0u);
}

TEST_F(Handle, ReceiversAreHandedOutOnce) {
    auto first = h->take_events();
    auto second = h->take_events();
    // A second take gives a receiver that is already closed, so a reader of it ends at once and
    // does not wait for ever. The first one keeps working, as the next lines show.
    EXPECT_EQ(second.try_recv().error(), mrm::rt::RecvError::closed);
    ASSERT_TRUE(ends.events.try_send(mrm::conv::engine::stt::TurnResumed{}));
    EXPECT_TRUE(first.try_recv());
    auto n1 = h->take_notices();
    EXPECT_EQ(h->take_notices().try_recv().error(), mrm::rt::RecvError::closed);
    ASSERT_TRUE(ends.notices.try_send(dg::notice::Closed{"idle"}));
    EXPECT_TRUE(n1.try_recv());
}
