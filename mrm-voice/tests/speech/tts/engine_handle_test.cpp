// The synthesis engine handle on its own: its channels stand in for a session that does not read.
#include <gtest/gtest.h>

#include "mrm/voice/speech/tts/engine.hpp"

namespace dg = mrm::voice::speech;
using dg::tts::EngineError;
using Kind = EngineError::Kind;

namespace {

// A successful result maps to Other, so a send that was wrongly accepted fails a comparison with
// QueueFull or Closed, and error() is read only when there is an error.
Kind kind_of(const dg::tts::EngineResult& r) {
    return r ? Kind::Other : r.error().kind;
}

}  // namespace

TEST(TtsEngineHandle, QueuesCommandsInOrderAndCancelsApart) {
    auto [h, ends] = dg::tts::TtsEngineHandle::make(dg::tts::EngineId::Aura2Ws);
    EXPECT_EQ(h->id(), dg::tts::EngineId::Aura2Ws);
    ASSERT_TRUE(h->begin(7, "aura-2-luna-en", 1.2f));
    ASSERT_TRUE(h->push_text(7, ""));
    ASSERT_TRUE(h->end(7));
    ASSERT_TRUE(h->prewarm());
    ASSERT_TRUE(h->stop_all());
    // Sent last, yet it must not appear among the five commands read below: cancel has a channel
    // of its own, read through ends.cancels.
    ASSERT_TRUE(h->cancel(7));

    auto b = ends.commands.try_recv();
    ASSERT_TRUE(b);
    // The pointer aims into b, so b has to stay alive while begin is used.
    auto* begin = std::get_if<dg::tts::engine_cmd::Begin>(&*b);
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(begin->utt, 7u);
    EXPECT_EQ(begin->voice, "aura-2-luna-en");
    EXPECT_FLOAT_EQ(begin->speed, 1.2f);
    auto t = ends.commands.try_recv();
    ASSERT_TRUE(t && std::holds_alternative<dg::tts::engine_cmd::Text>(*t));
    EXPECT_EQ(std::get<dg::tts::engine_cmd::Text>(*t).text, "");  // an empty text is queued too
    EXPECT_TRUE(std::holds_alternative<dg::tts::engine_cmd::End>(*ends.commands.try_recv()));
    EXPECT_TRUE(std::holds_alternative<dg::tts::engine_cmd::Prewarm>(*ends.commands.try_recv()));
    EXPECT_TRUE(std::holds_alternative<dg::tts::engine_cmd::StopAll>(*ends.commands.try_recv()));
    EXPECT_EQ(ends.cancels.try_recv().value(), 7u);
}

TEST(TtsEngineHandle, FullQueueRefusesCommandsButNeverCancels) {
    auto [h, ends] = dg::tts::TtsEngineHandle::make(dg::tts::EngineId::FluxTts);
    // Nothing reads the queue, so these pushes fill it exactly; on a failure the streamed index
    // shows which push was refused too early.
    for (std::size_t i = 0; i < dg::tts::kCommandCapacity; ++i) ASSERT_TRUE(h->push_text(1, "x")) << i;
    EXPECT_EQ(kind_of(h->push_text(1, "x")), Kind::QueueFull);
    // The limit is shared: utterance 2 is refused although only utterance 1 filled the queue.
    EXPECT_EQ(kind_of(h->begin(2, "", 1.0f)), Kind::QueueFull);
    EXPECT_EQ(h->push_text(1, "x").error().display(), "queue full");
    for (dg::tts::Utt u = 0; u < 1000; ++u) ASSERT_TRUE(h->cancel(u));
    // Neither the three refused sends nor the 1000 cancels added to the command queue.
    EXPECT_EQ(ends.commands.len(), dg::tts::kCommandCapacity);
}

TEST(TtsEngineHandle, CloseOnceThenEverySendIsClosed) {
    auto [h, ends] = dg::tts::TtsEngineHandle::make(dg::tts::EngineId::FluxTts);
    // Taken before the first close, so v0 + 1 after two calls shows that the second one published
    // nothing.
    const auto v0 = ends.stop.version();
    h->close();
    h->close();
    EXPECT_EQ(ends.stop.version(), v0 + 1);
    EXPECT_TRUE(*ends.stop.borrow());
    // The braces make all six calls before the first check. Cancel is among them: a full queue
    // does not stop it, but a closed engine does.
    for (auto r : {h->begin(1, "", 1.0f), h->push_text(1, "a"), h->end(1), h->prewarm(), h->stop_all(),
                   h->cancel(1)}) {
        EXPECT_EQ(kind_of(r), Kind::Closed);
    }
    EXPECT_EQ(h->end(1).error().display(), "engine closed");
    EXPECT_FALSE(ends.commands.try_recv());
    EXPECT_FALSE(ends.cancels.try_recv());
    // The receivers are still handed out after close.
    auto events = h->take_events();
    EXPECT_TRUE(events.valid());
}

TEST(TtsEngineHandle, SessionGoneMeansClosed) {
    auto [h, ends] = dg::tts::TtsEngineHandle::make(dg::tts::EngineId::FluxTts);
    // close() is never called here, so Closed has to come from the lost receivers. Each channel is
    // checked by itself: begin uses commands, cancel uses cancels.
    ends.commands.reset();
    ends.cancels.reset();
    EXPECT_EQ(kind_of(h->begin(1, "", 1.0f)), Kind::Closed);
    EXPECT_EQ(kind_of(h->cancel(1)), Kind::Closed);
}

TEST(TtsEngineHandle, ReceiversAreHandedOutOnce) {
    auto [h, ends] = dg::tts::TtsEngineHandle::make(dg::tts::EngineId::FluxTts);
    auto events = h->take_events();
    auto again = h->take_events();
    // A second take yields a receiver that reads as closed, not merely empty, so its reader would
    // not wait for events that go elsewhere.
    EXPECT_EQ(again.try_recv().error(), mrm::rt::RecvError::closed);
    // Sent after the second take, to show that the first receiver is still connected.
    ASSERT_TRUE(ends.events.try_send(dg::tts::tts_event::Started{3}));
    auto got = events.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<dg::tts::tts_event::Started>(*got).utt, 3u);

    auto notices = h->take_notices();
    EXPECT_EQ(h->take_notices().try_recv().error(), mrm::rt::RecvError::closed);
    ASSERT_TRUE(ends.notices.try_send(dg::notice::Closed{"close"}));
    EXPECT_TRUE(notices.try_recv());
}

TEST(TtsEngineHandle, DestroyingRaisesStop) {
    auto [h, ends] = dg::tts::TtsEngineHandle::make(dg::tts::EngineId::FluxTts);
    ASSERT_TRUE(h->push_text(1, "queued"));
    h.reset();
    EXPECT_TRUE(*ends.stop.borrow());
    // Commands queued before the drop are still delivered, then the stream ends.
    EXPECT_TRUE(ends.commands.try_recv());
    // The single queued command was taken just above, so this read meets the end of the channel.
    EXPECT_EQ(ends.commands.try_recv().error(), mrm::rt::RecvError::closed);
    EXPECT_EQ(ends.cancels.try_recv().error(), mrm::rt::RecvError::closed);
}
