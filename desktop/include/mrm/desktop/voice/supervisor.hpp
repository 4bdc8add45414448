// The voice supervisor: one task that owns everything that listens or makes sound (the audio
// engine, recognition, synthesis, the push-to-talk hook, and a second engine for the microphone
// test). Its inbox carries `VoiceMsg`; as soon as a source has something it moves microphone
// frames to recognition (while the send gate is open), synthesised audio to the player and the
// session's events to its outbox, and on its tick it publishes the level frames of the windows.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/voice_port.hpp>
#include <mrm/desktop/voice/parts.hpp>
#include <mrm/json.hpp>
#include <mrm/platform/secrets.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mrm::desktop::voice {

using namespace std::chrono_literals;
using session::VoiceCmd;
using session::VoiceEvent;

inline constexpr std::size_t kInboxCapacity = 64;
inline constexpr std::size_t kOutboxCapacity = 256;
// The preview's own utterance (-2 as a u32).
inline constexpr std::uint32_t kPreviewUtt = 4294967294u;
inline constexpr std::string_view kNoKey = "Add a Deepgram key";
// Why voice waits while the keyring holds the key read (its unlock prompt is up), and the id of the
// toasts of the key.
inline constexpr std::string_view kKeyringWaits = "waiting for the keyring to be unlocked";
inline constexpr std::string_view kKeyToastId = "voice-key";
// The end of a line no voice runtime can speak (none runs, or it stopped with the line in flight).
inline constexpr std::string_view kVoiceOff = "voice is not running";
inline constexpr std::string_view kPreviewTimedOut = "preview timed out";
inline constexpr std::string_view kPreviewNoAudio = "the preview produced no audio";
inline constexpr std::string_view kPreviewNoSpeaker = "the preview could not be played: no speaker works";
// A preview of the other engine while a reply is being synthesised on the running one.
inline constexpr std::string_view kPreviewBusy =
    "Wisp is speaking; play the preview once the reply has ended";
// Previews play one after another; more than this many waiting is refused.
inline constexpr std::size_t kPreviewsWaiting = 4;
inline constexpr std::string_view kPreviewsFull = "other previews are still waiting to play";
inline constexpr std::string_view kQueueFull = "voice supervisor queue is full";
inline constexpr std::string_view kStopped = "voice supervisor stopped";

// A recorded push-to-talk key as the page takes it.
struct RecordedKey {
    std::string name;
    std::string label;
    std::uint32_t vk = 0;
    std::uint32_t scan_code = 0;
    bool extended = false;
    friend bool operator==(const RecordedKey&, const RecordedKey&) = default;
};
MRM_RECORD(RecordedKey, (name, label, vk, scan_code, extended), .module = "murmel_lib::commands",
           .rename = ::mrm::json::Rename::CamelCase)

namespace msg {
struct Command {
    VoiceCmd command;
};
struct SelectDevice {
    std::optional<std::string> id;  // none: follow the system default
    ::mrm::voice::audio::AudioDirection direction = ::mrm::voice::audio::AudioDirection::Input;
};
struct MicTest {
    bool on = false;
};
struct Preview {
    std::string voice;
    std::string text;
    float speed = 1.0f;
    types::settings::TtsEngineChoice engine = types::settings::TtsEngineChoice::Flux;
    rt::OneshotSender<std::expected<void, std::string>> reply;
};
struct RecordPttKey {
    rt::OneshotSender<std::expected<RecordedKey, std::string>> reply;
};
struct Shutdown {};
// The stored Deepgram key was set or removed. The key is read again from the store: a running
// runtime's recognition and synthesis take the new one (no key: voice stops with "Add a Deepgram
// key"), and voice the session has asked for that could not start for want of a key starts now.
struct KeyChanged {};
}  // namespace msg
using VoiceMsg = std::variant<msg::Command, msg::SelectDevice, msg::MicTest, msg::Preview, msg::RecordPttKey,
                              msg::Shutdown, msg::KeyChanged>;

// The commands' way in. Copies send to the same supervisor.
class VoiceHandle {
  public:
    VoiceHandle() = default;
    explicit VoiceHandle(rt::Sender<VoiceMsg> tx) : tx_(std::move(tx)) {}
    // Waits for room; a stopped supervisor gives the message back.
    rt::Task<std::expected<void, VoiceMsg>> send(VoiceMsg m) const;
    // Never waits: "voice supervisor queue is full" or "voice supervisor stopped".
    std::expected<void, std::string> try_send(VoiceMsg m) const;
    [[nodiscard]] const rt::Sender<VoiceMsg>& sender() const { return tx_; }

  private:
    rt::Sender<VoiceMsg> tx_;
};

// Every duration of the supervisor.
struct Timings {
    // While voice or the microphone test runs: a level frame per tick, and the stall watch. What
    // the sources queue does not wait for it; each ring is drained at once.
    std::chrono::milliseconds tick{33};
    // With nothing to drain the loop waits for the inbox, waking at most this often.
    std::chrono::milliseconds idle_wait{1000};
    std::chrono::milliseconds stall{250};  // a late tick, a long command or drain is logged
    // Unchanged levels with nothing playing: a frame this often, under the pages' 250 ms staleness.
    std::chrono::milliseconds hot_rest_every{200};
    // A runtime whose microphone the session let go (muted, or the session ended) goes on speaking;
    // once nothing has been said for this long it ends, and a line to speak later builds it again.
    std::chrono::milliseconds released_linger{10'000};
    std::chrono::milliseconds preview_deadline{15'000};
    std::chrono::milliseconds preview_poll{5};
    // A key read the keyring has not answered this long is told (its unlock prompt may be up):
    // the lines and previews waiting for it end then, rather than wait for the user for good.
    std::chrono::milliseconds key_wait_notice{2000};
};

// Counters of what the loop did, for tests, the benchmark and diagnostics.
struct VoiceStats {
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> stalls{0};
    std::atomic<std::uint64_t> last_stall_ms{0};
    std::atomic<std::uint64_t> blocked_commands{0};
    std::atomic<std::uint64_t> last_blocked_ms{0};
    std::atomic<std::uint64_t> blocked_drains{0};
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> refused_frames{0};
    std::atomic<std::uint64_t> gated_frames{0};
    std::atomic<std::uint64_t> hot_frames{0};
    std::atomic<std::uint64_t> runtime_builds{0};
    std::atomic<bool> running{false};  // a voice runtime exists
    std::atomic<bool> mic_test{false};
    std::atomic<bool> key_waiting{false};  // a read of the key is under way, off the loop
    std::atomic<bool> ended{false};
};

// The stored Deepgram key, none when no key is stored, or why the store could not be read.
using KeyRead = std::expected<std::optional<platform::secrets::SecretText>, std::string>;
// Where the stored Deepgram key comes from; none: no key (tests without a store).
using KeySource = std::function<rt::Task<KeyRead>()>;
// Without a credential store on this machine, every read answers that the keyring is unavailable.
KeySource key_source(std::optional<platform::secrets::SecretsHandle> secrets);
// What the voice says when the key could not be read: not that there is none.
std::string key_unreadable_text(std::string_view error);

struct VoiceConfig {
    rt::Runtime* runtime = nullptr;
    rt::Clock* clock = nullptr;  // none: the runtime's
    rt::WatchReceiver<Settings> settings;
    KeySource key;
    std::shared_ptr<Hub> hub;
    projector::UiSender ui;
    VoiceParts parts;
    Timings timings{};
    std::shared_ptr<VoiceStats> stats{};  // none: made here
};

struct Started {
    VoiceHandle handle;
    std::shared_ptr<session::VoicePort> port;  // for the session actor
    std::shared_ptr<VoiceStats> stats;
};
// Starts the supervisor on a strand of its own. Cannot fail.
Started start(VoiceConfig config);

// ---- pieces the supervisor is made of, pure ----

// The playback level of the hot frame: 0 for x <= 0, else (20·log10(x) + 50) / 40 within 0..1.
float tts_level(float amplitude) noexcept;
// What a key recording answers.
std::expected<RecordedKey, std::string> record_result(input::ptt::KeyRecordOutcome const& outcome);
// The toast of an engine that runs the simpler voice-activity detector because its model file is
// missing (or, `missing` false, present but unreadable).
types::ui::Toast detector_fallback_toast(bool missing);
// The toast of a voice runtime that could not start.
types::ui::Toast start_failure_toast(std::string text);
// The toasts of a microphone or speaker that cannot be used (`reason` as the audio engine words it)
// and of a speaker that works again. The engine retries by itself, so they say that it comes back
// alone. `line_cut`: a speaker lost while a line played also says that line stopped part-way. A
// microphone back is the session's to tell: what it means depends on how the user talks now.
types::ui::Toast device_trouble_toast(::mrm::voice::audio::AudioDirection side, std::string_view reason,
                                      bool line_cut = false);
types::ui::Toast speaker_back_toast();
// A toast that stays no time: it takes down the toast shown under `id`, whose reason has cleared.
types::ui::Toast withdrawn_toast(std::string id);
// The toast of an audio warning that names no device (a device or microphone-in-use watcher that
// could not start): voice goes on without what failed.
types::ui::Toast audio_notice_toast(std::string_view text);
// A line the session waited for that ended in a failure before its end: said once, until a line
// plays to its end again, so a run of failing lines is one toast.
types::ui::Toast line_cut_toast();
// The same for a line that ended before any of it played (nothing was cut: it was not spoken); not
// said while the banner tells that spoken replies are off.
types::ui::Toast line_unspoken_toast();
// The key read waits for the keyring (locked, its prompt up): voice starts once it answers.
types::ui::Toast keyring_wait_toast();
// In the place of the toast of a refused key (its id), once the key saved after it works.
types::ui::Toast key_accepted_toast();
// The id of the toasts of a failed engine, a key saved after it and how that key went.
inline constexpr std::string_view kVoiceFailureToastId = "voice-failure";
// In its place when the service refuses that key in turn: the key just saved (its last four
// characters when known) is named as the one refused, and what stays off.
types::ui::Toast new_key_refused_toast(conv::engine::FailureKind kind, EngineSide side,
                                       std::optional<std::string> const& last4);

// The speech service's trouble as the engine notices tell it, per side (Stt, Tts): degraded, and
// the text of a switch to no engine (typing only, no voice) until an engine comes back.
// A refused key or credit (failing) is given up at once: the switch to no engine follows it, so
// the side's degraded flag in between is not shown as "still trying".
struct SpeechTrouble {
    bool degraded[2] = {false, false};
    bool failing[2] = {false, false};
    bool limited[2] = {false, false};  // its latest trouble is a rate limit
    std::optional<std::string> offline[2];
    bool trying_key[2] = {false, false};  // a key saved after a refused one, not yet answered
    void apply(EngineNotice const& notice);
    friend bool operator==(const SpeechTrouble&, const SpeechTrouble&) = default;
};
// The user-interface update of an engine notice, given the trouble it left; none for the notices
// the windows do not show, and none for an announcement the standing banner already says (its
// side has no engine).
std::optional<conv::engine::UiUpdate> notice_update(EngineNotice const& notice,
                                                    SpeechTrouble const& trouble = {});
inline constexpr std::string_view kTroubleBannerKey = "voice.degraded";
// The same banner while recognition is fine and only the spoken replies are in trouble: the
// windows still say the user is heard.
inline constexpr std::string_view kRepliesTroubleBannerKey = "voice.replies";
// The standing banner of that trouble; none while both sides are fine.
std::optional<types::ui::Banner> trouble_banner(SpeechTrouble const& trouble);
// The whitespace-trimmed key; none when the stored key is blank.
std::optional<net::SecretString> usable_key(std::optional<platform::secrets::SecretText> stored);

}  // namespace mrm::desktop::voice
