/*
 * Gives callers the handle to a streaming speech client that runs as its own task. unstarted()
 * builds the queues and a failure cell shared by both sides, and spawn() gives the far ends to the
 * task. Audio and control calls check refusal() first, then put commands on one bounded queue
 * without waiting. Events and notices come back through receivers that the caller takes from the
 * handle.
 */
#include <boost/asio/strand.hpp>

#include <mrm/voice/speech/flux_stt.hpp>

namespace mrm::voice::speech {

using audio::EngineError;

std::pair<std::unique_ptr<FluxStt>, FluxSttEnds> FluxStt::unstarted() {
    auto [ctx, crx] = rt::channel<FluxCommand>(kFluxCommandSlots);
    auto [etx, erx] = rt::channel<SttEvent>(kSttEventSlots);
    auto [ntx, nrx] = rt::channel<ServiceNotice>(kNoticeCapacity);
    auto [stx, srx] = rt::watch<bool>(false);
    std::unique_ptr<FluxStt> h(new FluxStt());
    h->commands_ = std::move(ctx);
    h->close_signal_ = std::move(stx);
    h->events_ = std::move(erx);
    h->notices_ = std::move(nrx);
    h->failure_ = std::make_shared<EngineFailureCell>();
    FluxSttEnds ends{std::move(crx), std::move(srx), std::move(etx), std::move(ntx), h->failure_};
    return {std::move(h), std::move(ends)};
}

std::unique_ptr<FluxStt> FluxStt::spawn(FluxSttConfig config, FluxSttDeps deps) {
    auto [h, ends] = unstarted();
    // The strand keeps the client's handlers from overlapping even when the executor has several
    // threads. The executor is copied out next because deps is moved away in the spawn call.
    deps.executor = boost::asio::make_strand(deps.executor);
    rt::Executor ex = deps.executor;
    rt::spawn(std::move(ex), run_flux_stt(std::move(config), std::move(ends), std::move(deps)));
    return std::move(h);
}

FluxStt::~FluxStt() {
    close();
}

std::optional<EngineError> FluxStt::refusal() const {
    if (closed_) return EngineError::closed();
    // A client that gave up answers with its failure, not with a success for audio it drops.
    if (auto f = failure_->get()) return f;
    if (commands_.is_closed()) return EngineError::closed();
    return std::nullopt;
}

// Packs samples as little-endian 16-bit bytes into fixed-size blocks; a part-filled block waits
// for the next call. With 1280-byte blocks, 1000 samples send one block of 640 and leave 360
// samples, so fill_ is 720.
EngineResult FluxStt::send_audio(std::span<const std::int16_t> samples) {
    if (auto r = refusal()) return std::unexpected(std::move(*r));
    bool refused = false;
    std::size_t i = 0;
    while (i < samples.size()) {
        if (block_.size() != flux_stt::kChunkBytes) block_.resize(flux_stt::kChunkBytes);
        const std::size_t n = std::min(samples.size() - i, (flux_stt::kChunkBytes - fill_) / 2);
        std::byte* out = block_.data() + fill_;
        for (std::size_t k = 0; k < n; ++k) {
            const auto u = static_cast<std::uint16_t>(samples[i + k]);
            out[2 * k] = static_cast<std::byte>(u & 0xFF);
            out[2 * k + 1] = static_cast<std::byte>(u >> 8);
        }
        fill_ += 2 * n;
        i += n;
        if (fill_ < flux_stt::kChunkBytes) break;
        auto chunk = std::make_shared<const std::vector<std::byte>>(std::move(block_));
        block_ = std::vector<std::byte>(flux_stt::kChunkBytes);
        fill_ = 0;
        // Audio leaves the last slots of the queue to control commands. The block is dropped here,
        // but the loop goes on with the newer samples, so queue_full can mean that only part of
        // the audio was lost.
        if (commands_.free() <= kFluxAudioReserve) {
            refused = true;
            continue;
        }
        if (!commands_.try_send(flux_cmd::Audio{std::move(chunk)})) refused = true;
    }
    if (refused) return std::unexpected(EngineError::queue_full());
    return {};
}

EngineResult FluxStt::control(FluxCommand c) {
    if (auto r = refusal()) return std::unexpected(std::move(*r));
    auto sent = commands_.try_send(std::move(c));
    if (sent) return {};
    return std::unexpected(sent.error().kind == rt::SendErrorKind::closed ? EngineError::closed()
                                                                          : EngineError::queue_full());
}

EngineResult FluxStt::force_end_turn() {
    return control(flux_cmd::ForceEndTurn{});
}
EngineResult FluxStt::configure(TurnTuning tuning) {
    return control(flux_cmd::Configure{std::move(tuning)});
}
EngineResult FluxStt::reconnect() {
    return control(flux_cmd::Reconnect{});
}

void FluxStt::close() {
    if (closed_) return;
    closed_ = true;
    // Closing has its own signal, so it gets through even when the command queue is full.
    close_signal_.send(true);
}

rt::Receiver<SttEvent> FluxStt::take_events() {
    return take_once(events_);
}
rt::Receiver<ServiceNotice> FluxStt::take_notices() {
    return take_once(notices_);
}

}  // namespace mrm::voice::speech
