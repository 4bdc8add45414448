#pragma once
// The streaming speech-to-text client: a handle that gathers 16 kHz audio into 80 ms chunks and
// queues commands without waiting, and one task that owns every socket to /v2/listen. The task
// connects, runs one session at a time, reconnects with back-off and jitter after a retryable
// failure, queues the audio spoken while no socket is open (10 s at most), replays an open turn
// (or the audio the service never answered) to the next socket or says once that it was lost, and
// watches for a service that goes quiet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>
#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/engine_handle.hpp>
#include <mrm/voice/speech/flux_turns.hpp>
#include <mrm/voice/speech/stt_engine.hpp>

namespace mrm::voice::speech {

inline constexpr std::size_t kFluxCommandSlots = 72;
// Audio is refused while this many slots or fewer are free, so control commands always fit.
inline constexpr std::size_t kFluxAudioReserve = 8;
inline constexpr std::size_t kSttEventSlots = 256;

namespace flux_cmd {
struct Audio {
    flux_stt::Chunk chunk;
};
struct ForceEndTurn {};
struct Configure {
    TurnTuning tuning;
};
struct Reconnect {};
}  // namespace flux_cmd

struct FluxCommand
    : std::variant<flux_cmd::Audio, flux_cmd::ForceEndTurn, flux_cmd::Configure, flux_cmd::Reconnect> {
    using variant::variant;
};

// The task's ends of the handle's channels.
struct FluxSttEnds {
    rt::Receiver<FluxCommand> commands;
    rt::WatchReceiver<bool> close_signal;
    rt::Sender<SttEvent> events;
    rt::Sender<ServiceNotice> notices;
    std::shared_ptr<EngineFailureCell> failure;
};

struct FluxSttDeps {
    rt::Executor executor;  // the task gets a strand of its own on it
    rt::Clock* clock = nullptr;
    ConnectOptions connect;  // tests: the TLS authority of a fake
};

class FluxStt final : public SttEngine {
  public:
    // Starts the client's task; never fails (connection problems arrive as notices and events).
    static std::unique_ptr<FluxStt> spawn(FluxSttConfig config, FluxSttDeps deps);
    // A handle whose task is not started: the caller gets the task's ends (tests of the handle).
    static std::pair<std::unique_ptr<FluxStt>, FluxSttEnds> unstarted();

    FluxStt(const FluxStt&) = delete;
    FluxStt& operator=(const FluxStt&) = delete;
    // Closes first, then releases the senders: the task finds its command stream ended.
    ~FluxStt() override;

    [[nodiscard]] EngineId id() const override { return EngineId::FluxStt; }
    // Samples become little-endian bytes; each full chunk is queued or, with 8 or fewer slots
    // free, refused (`QueueFull` for the whole call; later chunks of the call still go).
    EngineResult send_audio(std::span<const std::int16_t> samples) override;
    EngineResult force_end_turn() override;
    EngineResult configure(TurnTuning tuning) override;
    EngineResult reconnect() override;
    void close() override;
    rt::Receiver<SttEvent> take_events() override;
    rt::Receiver<ServiceNotice> take_notices() override;

    // Bytes of a chunk not yet complete.
    [[nodiscard]] std::size_t pending_bytes() const noexcept { return fill_; }

  private:
    FluxStt() = default;
    EngineResult control(FluxCommand c);
    [[nodiscard]] std::optional<audio::EngineError> refusal() const;

    std::vector<std::byte> block_;  // sized to a chunk once the first sample arrives
    std::size_t fill_ = 0;
    rt::Sender<FluxCommand> commands_;
    rt::WatchSender<bool> close_signal_;
    std::optional<rt::Receiver<SttEvent>> events_;
    std::optional<rt::Receiver<ServiceNotice>> notices_;
    std::shared_ptr<EngineFailureCell> failure_;
    bool closed_ = false;
};
using FluxSttHandle = FluxStt;

// The client task itself (what spawn starts on its strand).
rt::Task<void> run_flux_stt(FluxSttConfig config, FluxSttEnds ends, FluxSttDeps deps);

}  // namespace mrm::voice::speech
