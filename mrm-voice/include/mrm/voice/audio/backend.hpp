#pragma once
// What the engine needs of the sound system: endpoints and defaults, change notices, capture,
// output streams and the watcher of other programs that record. The engine's logic is written
// against this interface alone; a backend turns it into server calls (or a script, in tests).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mrm/voice/audio/error.hpp"
#include "mrm/voice/audio/render.hpp"
#include "mrm/voice/audio/ring.hpp"
#include "mrm/voice/audio/types.hpp"
#include "mrm/voice/audio/wake.hpp"

namespace mrm::voice::audio {

// Every active endpoint of both directions and the two defaults.
struct EndpointSnapshot {
    std::vector<EndpointInfo> endpoints;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
};

// What the device watcher tells the control thread.
namespace notice {
struct DefaultChanged {
    AudioDirection direction;
    std::string id;
};
struct Added {
    std::string id;
};
struct Removed {
    std::string id;
};
struct StateChanged {
    std::string id;
    bool active;
};
}  // namespace notice
using DeviceNotice =
    std::variant<notice::DefaultChanged, notice::Added, notice::Removed, notice::StateChanged>;

struct CaptureError {
    enum class Kind : std::uint8_t { Busy, AccessDenied, NotFound, Failed };
    Kind kind = Kind::Failed;
    std::string text;
    // "microphone busy (exclusive mode): …", "microphone access denied: …",
    // "microphone not found: …", "capture failed: …".
    [[nodiscard]] std::string display() const;
};

// What an opened capture reports.
struct CaptureInfo {
    std::string device_id;
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool raw = false;
    bool oem_aec = false;
    bool aec_control = false;
    bool bt_hands_free = false;
    std::uint8_t format = 0;
    std::uint32_t latency_ms = 0;  // from the microphone to the ring, as opened; 0 = not known
};

// Sent once by a capture that opened, when it stops.
struct CaptureEnded {
    struct Stopped {};
    struct DeviceLost {
        std::string id;
    };
    struct Failed {
        std::string text;
    };
    std::uint64_t generation = 0;
    std::variant<Stopped, DeviceLost, Failed> reason;
};

struct CaptureStats {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> silent_packets{0};
    std::atomic<std::uint64_t> discontinuities{0};
    std::atomic<std::uint64_t> overflows{0};
    // The device's measured latency (microseconds from the microphone to our ring), kept fresh by
    // the capture; the echo canceller's stream delay is this plus the output's.
    std::atomic<std::uint32_t> latency_us{0};
};

inline constexpr std::size_t kCaptureRingSamples = 96000;  // two seconds at 48 kHz

struct CaptureRequest {
    std::optional<std::string> device_id;  // none: the server's default microphone
    bool raw = true;
    RingProducer<float> ring;          // mono floats at the device's rate
    std::shared_ptr<WakeTokens> wake;  // one token after each push
    Mailbox<CaptureEnded> ended;
    std::shared_ptr<CaptureStats> stats;
    std::uint64_t generation = 0;
};

// A running capture; dropping it stops it and waits for its thread.
class CaptureHandle {
  public:
    virtual ~CaptureHandle() = default;
    [[nodiscard]] virtual const CaptureInfo& info() const = 0;
};

// From a running output stream: no failure text means the device went away.
struct RenderNotice {
    std::optional<std::string> failure;
};

struct OutputRequest {
    std::optional<std::string> device_id;  // none: the default speaker
    std::shared_ptr<FeedCell> feed;        // the stream's callbacks run output_f32 / I16Output on it
    Mailbox<RenderNotice> notify;
};

// A running output stream; dropping it stops the device and its callbacks.
class OutputStreamHandle {
  public:
    virtual ~OutputStreamHandle() = default;
    // With nothing to play the stream rests: the device stops asking for silence (and the callbacks
    // stop) until it is woken, which it is before anything is queued to play. Never blocks for long.
    virtual void set_resting(bool resting) = 0;
};

struct OutputStream {
    std::unique_ptr<OutputStreamHandle> stream;
    std::string name;
    std::optional<std::string> id;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t latency_ms = 0;  // from the stream to the speaker, as opened; 0 = not known
};

// Registered change notices; dropping it unregisters.
class DeviceWatch {
  public:
    virtual ~DeviceWatch() = default;
};

// Watches other programs' record streams; dropping it stops it.
class MicInUseWatch {
  public:
    virtual ~MicInUseWatch() = default;
    // Processes to ignore besides our own.
    virtual void set_ignored(std::vector<std::uint32_t> pids) = 0;
    // Tell the state as it stands again, once settled: the microphone is taken again, and the
    // session forgot the hold when it let go of it.
    virtual void retell() {}
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;
    // Every active endpoint and the defaults; fails when the server cannot be asked.
    virtual std::expected<EndpointSnapshot, EngineError> list_endpoints() = 0;
    // One endpoint by id (prefix removed).
    virtual std::expected<EndpointInfo, EngineError> read_endpoint(const std::string& id) = 0;
    virtual std::expected<std::unique_ptr<DeviceWatch>, EngineError> watch_devices(
        Mailbox<DeviceNotice> sink) = 0;
    virtual std::expected<std::unique_ptr<MicInUseWatch>, std::string> watch_mic_in_use(
        Mailbox<AudioEvent> sink) = 0;
    // Opens and starts capture; waits at most a few seconds for the device.
    virtual std::expected<std::unique_ptr<CaptureHandle>, CaptureError> open_capture(
        CaptureRequest request) = 0;
    // The default format's rate of an output device (none: the default one).
    virtual std::expected<std::uint32_t, EngineError> output_device_rate(
        const std::optional<std::string>& id) = 0;
    virtual std::expected<OutputStream, EngineError> open_output(OutputRequest request) = 0;

    // The snapshot, or an empty one when the server cannot be asked.
    EndpointSnapshot scan_endpoints();
};

// The sorted device list of all active endpoints.
std::expected<std::vector<DeviceEntry>, EngineError> list_devices(AudioBackend& backend);

}  // namespace mrm::voice::audio
