#pragma once
// What crosses between the voice supervisor and the audio engine: start options, commands,
// events, the status snapshot, and the device records they carry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <mrm/types/ids.hpp>

namespace mrm::voice::audio {

using types::ids::UttId;

enum class AudioDirection : std::uint8_t { Input = 0, Output = 1 };

// Where microphone audio comes from: native capture (Auto suggests the web view when it
// fails), native only, or samples the web view records and pushes.
enum class CapturePath : std::uint8_t { Auto = 0, Native = 1, Webview = 2 };

// The processing thread's part of the start options.
struct DspConfig {
    float speech_threshold = 0.5f;
    std::uint32_t speech_start_ms = 100;
    std::uint32_t speech_end_ms = 300;
    std::uint8_t dsp_mode = 255;  // forced echo-risk mode 0..3; 255 = measured
    std::uint8_t vad_kind = 1;
    std::string vad_model;  // the neural detector's model file; empty: the one beside the program
    bool processing = true;
    std::uint8_t processing_option = 1;  // noise suppression on (1) or off (0)
    bool echo_cancellation = true;
    bool barge_in_pause = true;
};

struct AudioConfig {
    std::optional<std::string> input_device;   // none = follow the system default
    std::optional<std::string> output_device;  // none = follow the system default
    DspConfig dsp;
    std::uint32_t speech_ring_seconds = 30;  // 0 is taken as 1
    bool raw_capture = true;
    bool mic_released_at_start = false;
    bool watch_devices = true;
    bool watch_mic_in_use = true;
    bool earcons_enabled = true;
    CapturePath capture_path = CapturePath::Auto;
};

// One endpoint as the backend reads it. The flags are the backend's reading of the device's
// properties (bus, profile, port), so the choices below stay pure.
struct EndpointInfo {
    std::string id;
    std::string name;  // empty when it cannot be read
    AudioDirection direction = AudioDirection::Output;
    bool bluetooth = false;      // any Bluetooth endpoint
    bool bt_hands_free = false;  // a Bluetooth hands-free (headset profile) endpoint
    bool headphones = false;     // headphones or a headset: playback cannot reach the microphone
    bool monitor = false;        // an input that records what an output plays; never a microphone
    friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

// One line of the device list.
struct DeviceEntry {
    std::string id;
    std::string name;  // the id when the endpoint has no name
    AudioDirection direction = AudioDirection::Output;
    bool is_default = false;
    bool bt_hands_free = false;
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

namespace device_event {
struct DefaultChanged {
    std::string id;
    AudioDirection direction;
    friend bool operator==(const DefaultChanged&, const DefaultChanged&) = default;
};
struct Added {
    DeviceEntry entry;
    friend bool operator==(const Added&, const Added&) = default;
};
struct Removed {
    std::string id;
    AudioDirection direction;
    friend bool operator==(const Removed&, const Removed&) = default;
};
// The engine moved away from a device or back to it; `to` is empty when there is no default.
struct Switched {
    AudioDirection direction;
    std::optional<std::string> from;
    std::string to;
    std::string reason;
    friend bool operator==(const Switched&, const Switched&) = default;
};
struct MicBusy {
    std::string id;
    bool busy_flag = false;
    friend bool operator==(const MicBusy&, const MicBusy&) = default;
};
struct MicInUse {
    std::optional<std::string> holder;
    bool in_use = false;
    friend bool operator==(const MicInUse&, const MicInUse&) = default;
};
}  // namespace device_event
using DeviceEvent = std::variant<device_event::DefaultChanged, device_event::Added, device_event::Removed,
                                 device_event::Switched, device_event::MicBusy, device_event::MicInUse>;

// 80 ms of 16 kHz mono 16-bit audio. Shared, so a pool may hand blocks out and take them back
// through the deleter when the last holder drops its frame.
using MicBlock = std::shared_ptr<const std::vector<std::int16_t>>;

namespace event {
struct MicFrame {
    MicBlock block;
    friend bool operator==(const MicFrame&, const MicFrame&) = default;
};
struct SpeechStarted {
    std::uint64_t at_ms = 0;  // on the engine clock: ms since the engine started
    float peak = 0;
    friend bool operator==(const SpeechStarted&, const SpeechStarted&) = default;
};
struct SpeechEnded {
    std::uint64_t at_ms = 0;
    friend bool operator==(const SpeechEnded&, const SpeechEnded&) = default;
};
struct UtteranceStarted {
    UttId utt;
    friend bool operator==(const UtteranceStarted&, const UtteranceStarted&) = default;
};
struct UtteranceFinished {
    UttId utt;
    // Ended with no output stream to play it: some or all of it never sounded.
    bool unheard = false;
    friend bool operator==(const UtteranceFinished&, const UtteranceFinished&) = default;
};
struct UtteranceCut {
    std::uint64_t at_ms = 0;  // the playback clock when reported
    UttId utt;
    std::uint32_t played_ms = 0;  // 0 when it never started
    friend bool operator==(const UtteranceCut&, const UtteranceCut&) = default;
};
struct DspStatus {
    float echo_attenuation_db = 0;
    std::uint32_t barge_in_releases = 0;
    std::uint8_t mode = 1;
    bool half_duplex = false;
    bool device_aec = false;
    bool raw = false;
    friend bool operator==(const DspStatus&, const DspStatus&) = default;
};
struct Device {
    DeviceEvent event;
    friend bool operator==(const Device&, const Device&) = default;
};
struct Notice {
    std::string text;
    bool fatal = false;
    // The side whose device cannot be opened or stopped working, when the notice is about one. Such a
    // notice comes once per change of its text: the retries that fail the same way say nothing more.
    std::optional<AudioDirection> device;
    friend bool operator==(const Notice&, const Notice&) = default;
};
// A side that had a device notice works again.
struct DeviceBack {
    AudioDirection direction = AudioDirection::Input;
    friend bool operator==(const DeviceBack&, const DeviceBack&) = default;
};
struct EndOfTurn {
    friend bool operator==(const EndOfTurn&, const EndOfTurn&) = default;
};
// The chain was asked for the neural voice-activity detector and runs `detector` instead, because
// the model file is missing or unreadable. Sent once, when the chain starts; speech decisions and
// barge-in then decide on the other detector's answers.
struct DetectorFallback {
    std::string detector;
    std::string model;  // the file that was looked for
    bool missing = false;
    std::string reason;
    friend bool operator==(const DetectorFallback&, const DetectorFallback&) = default;
};
}  // namespace event
using AudioEvent =
    std::variant<event::MicFrame, event::SpeechStarted, event::SpeechEnded, event::UtteranceStarted,
                 event::UtteranceFinished, event::UtteranceCut, event::DspStatus, event::Device,
                 event::Notice, event::EndOfTurn, event::DetectorFallback, event::DeviceBack>;

namespace cmd {
struct SelectInput {
    std::optional<std::string> id;
};
struct SelectOutput {
    std::optional<std::string> id;
};
struct SetCapturePath {
    CapturePath path;
};
struct SetMicReleased {
    bool released;
};
struct SetSendGate {
    bool open;
};
struct BeginTurn {};
struct EndTurn {};
struct BeginUtterance {
    UttId utt;
    std::uint32_t sample_rate;
};
struct PushPcm {
    UttId utt;
    std::vector<std::int16_t> samples;
};
struct EndUtterance {
    UttId utt;
};
struct PausePlayback {};
struct ResumePlayback {};
struct CancelUtterance {
    UttId utt;
};
struct PlayEarcon {
    std::uint8_t kind;
};
struct PushWebviewPcm {
    std::vector<std::int16_t> samples;
};
struct SetMicInUseIgnored {
    std::vector<std::uint32_t> pids;
};
struct Shutdown {};
}  // namespace cmd
using AudioCommand =
    std::variant<cmd::SelectInput, cmd::SelectOutput, cmd::SetCapturePath, cmd::SetMicReleased,
                 cmd::SetSendGate, cmd::BeginTurn, cmd::EndTurn, cmd::BeginUtterance, cmd::PushPcm,
                 cmd::EndUtterance, cmd::PausePlayback, cmd::ResumePlayback, cmd::CancelUtterance,
                 cmd::PlayEarcon, cmd::PushWebviewPcm, cmd::SetMicInUseIgnored, cmd::Shutdown>;

// A copy of the engine's status, taken under its lock.
struct AudioStatus {
    std::optional<std::string> input_id;
    std::optional<std::string> input_name;
    std::optional<std::string> output_id;
    std::optional<std::string> output_name;
    std::uint32_t input_rate = 0;
    std::uint32_t output_rate = 0;
    bool raw_capture = false;
    bool device_aec = false;
    bool aec_control = false;
    bool mic_released = false;
    bool capture_running = false;
    bool render_running = false;
};

}  // namespace mrm::voice::audio
