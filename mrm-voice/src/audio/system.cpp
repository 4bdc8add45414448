/*
 * Brings up the audio engine as two named threads, one for signal processing and one for control,
 * and gives callers a handle to reach them. Commands travel through an unbounded mailbox to the
 * control thread, while playback, processing, status and statistics live in shared cells that the
 * handle and the threads both hold. Results come back on a bounded queue and an unbounded one,
 * which AudioSystem reads as a single stream. The processing thread starts first and its join
 * handle moves into the control thread, so tearing down the core has to join control alone.
 */
#include "mrm/voice/audio/system.hpp"

#include <system_error>

#include <mrm/rt/thread.hpp>

#include "core.hpp"

namespace mrm::voice::audio {

namespace detail {

// Shutdown is sent first, the sender is let go next, and the join comes last. The send result is
// ignored because the control thread may have ended already. A thread cannot join itself, so the
// last owner of the core must not be released on the control thread.
EngineCore::~EngineCore() {
    (void)commands.try_send(cmd::Shutdown{});
    commands.reset();
    std::lock_guard lock(join_mu);
    // The thread is not joinable when start() failed before it could create the control thread.
    if (control.joinable()) control.join();
}

}  // namespace detail

std::expected<void, EngineError> AudioHandle::send(AudioCommand command) const {
    if (!core_->commands.try_send(std::move(command))) return std::unexpected(EngineError::closed());
    return {};
}

// The returned copy is made before the lock is released, so the caller gets a consistent snapshot
// that may be out of date at once.
AudioStatus AudioHandle::status() const {
    std::lock_guard lock(core_->status->mu);
    return core_->status->status;
}

const std::shared_ptr<PlaybackShared>& AudioHandle::playback() const {
    return core_->playback;
}
const std::shared_ptr<DspShared>& AudioHandle::dsp() const {
    return core_->dsp;
}
const std::shared_ptr<CaptureStats>& AudioHandle::capture_stats() const {
    return core_->stats;
}

std::uint64_t AudioHandle::engine_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(core_->clock->now() - core_->started).count());
}

// Events go before frames, so a backlog of frames cannot delay an event. The price is that order
// between the two queues is not kept. An empty result does not tell an empty queue from a closed
// one.
std::optional<AudioEvent> AudioSystem::try_next_event() {
    if (auto e = events_.try_recv()) return std::move(*e);
    if (auto f = frames_.try_recv()) return std::move(*f);
    return std::nullopt;
}

// Both queues ring the same bell, so one waiter wakes for either of them.
void AudioSystem::attach(const rt::Doorbell& bell) {
    events_.attach(bell);
    frames_.attach(bell);
}

std::expected<AudioSystem, EngineError> AudioSystem::start(AudioConfig config, EngineParts parts) {
    auto core = std::make_shared<detail::EngineCore>();
    core->clock = parts.clock;
    core->started = parts.clock->now();
    auto [frame_tx, frame_rx] = rt::channel<AudioEvent>(kFrameQueueCapacity);
    auto [event_tx, event_rx] = rt::unbounded_channel<AudioEvent>();
    auto control_wake = std::make_shared<Wakeup>();
    auto [cmd_tx, cmd_rx] = mailbox<AudioCommand>(rt::kUnbounded, control_wake);
    core->commands = std::move(cmd_tx);
    core->playback = std::make_shared<PlaybackShared>();
    core->dsp = std::make_shared<DspShared>();
    core->status = std::make_shared<detail::StatusCell>();
    core->stats = std::make_shared<CaptureStats>();
    // The message mailbox and the capture tokens share this wakeup, which lets the processing
    // thread sleep on one object and still notice both kinds of work.
    auto dsp_wake = std::make_shared<Wakeup>();
    auto [dsp_tx, dsp_rx] = mailbox<DspMsg>(rt::kUnbounded, dsp_wake);
    auto capture_wake = std::make_shared<WakeTokens>(kCaptureWakeCapacity, dsp_wake);

    std::jthread dsp_thread;
    // Creating a std::jthread throws std::system_error when the system cannot supply a thread. It
    // is turned into an error result here, before the control thread exists.
    try {
        DspContext ctx{config.dsp,
                       core->playback,
                       core->dsp,
                       std::move(dsp_rx),
                       capture_wake,
                       dsp_wake,
                       EventDelivery(frame_tx, event_tx, core->dsp)};
        dsp_thread = std::jthread([run = std::move(parts.dsp), ctx = std::move(ctx)]() mutable {
            rt::set_current_thread_name("mrm-dsp");
            run(std::move(ctx));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(EngineError::device(std::string("spawn dsp: ") + e.what()));
    }

    // config is moved here, after ctx has taken config.dsp from it; swapping the two steps would
    // read a moved-from object. The processing thread and the sender that feeds it travel
    // together, so the control thread decides when processing ends.
    detail::ControlStart cs{.config = std::move(config),
                            .timings = parts.timings,
                            .clock = parts.clock,
                            .started = core->started,
                            .backend = std::move(parts.backend),
                            .commands = std::move(cmd_rx),
                            .wake = control_wake,
                            .dsp_thread = std::move(dsp_thread),
                            .dsp = std::move(dsp_tx),
                            .capture_wake = std::move(capture_wake),
                            .events = std::move(event_tx),
                            .playback = core->playback,
                            .status = core->status,
                            .stats = core->stats};
    try {
        core->control = std::thread([cs = std::move(cs)]() mutable {
            rt::set_current_thread_name("mrm-audio");
            detail::run_control(std::move(cs));
        });
    } catch (const std::system_error& e) {
        // The closure died with the start: its processing queue closed, so the processing thread
        // ended and was joined.
        return std::unexpected(EngineError::device(std::string("spawn audio control: ") + e.what()));
    }
    return AudioSystem(AudioHandle(std::move(core)), std::move(event_rx), std::move(frame_rx));
}

}  // namespace mrm::voice::audio
