#pragma once
// The synthesis engine interface: both cloud synthesis engines are a session task driven through
// one small handle. Every operation returns at once: it queues one message for the task and says
// whether that worked (Ok, Closed or QueueFull). Audio, progress and failures come back on the
// event channel, connection outcomes on the notice channel.
//
// Commands travel on a bounded queue of 512 in the order sent; cancels on an unbounded lane that
// the task serves before any queued command, so a cancel is never refused for lack of room and
// never waits behind text. Closing (or destroying the handle) raises the stop value once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <mrm/conv/engine/inputs.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/watch.hpp>
#include <mrm/voice/audio/error.hpp>
#include <mrm/voice/speech/notice.hpp>

namespace mrm::voice::speech::tts {

using audio::EngineError;
using conv::engine::EngineId;
using EngineResult = std::expected<void, EngineError>;

// Utterance ids are the caller's opaque numbers; the engines only compare them.
using Utt = std::uint32_t;

inline constexpr std::size_t kCommandCapacity = 512;
inline constexpr std::size_t kEventCapacity = 4096;

// What a synthesis engine reports for its utterances.
namespace tts_event {
struct Started {  // the first audio (or the service's start of speech) of an utterance
    Utt utt = 0;
    friend bool operator==(const Started&, const Started&) = default;
};
struct Audio {
    Utt utt = 0;
    std::uint32_t sample_rate = 0;
    std::vector<std::int16_t> samples;  // mono
    friend bool operator==(const Audio&, const Audio&) = default;
};
struct Finished {
    Utt utt = 0;
    std::uint32_t chars = 0;  // billable (Flux) or accepted (Aura) characters; 0 when no text went out
    friend bool operator==(const Finished&, const Finished&) = default;
};
struct Interrupted {
    Utt utt = 0;
    std::uint32_t played_ms = 0;
    std::optional<std::string> spoken_text;
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
struct Error {
    std::string message;
    std::optional<Utt> utt;
    bool fatal = false;
    // The line went with a socket that was lost, not refused by the service: it may be asked
    // again at once.
    bool socket_lost = false;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace tts_event

struct TtsEvent : std::variant<tts_event::Started, tts_event::Audio, tts_event::Finished,
                               tts_event::Interrupted, tts_event::Error> {
    using variant::variant;
};

// A synthesis failure is fatal (no use retrying on this engine) for Auth, Payment and BadRequest.
constexpr bool is_fatal_for_synthesis(FailureKind k) noexcept {
    return k == FailureKind::Auth || k == FailureKind::Payment || k == FailureKind::BadRequest;
}

namespace engine_cmd {
struct Begin {  // an utterance starts, with its own voice (blank: the configured one) and speed
    Utt utt = 0;
    float speed = 1.0f;
    std::string voice;
};
struct Text {  // the next piece of the utterance's text
    Utt utt = 0;
    std::string text;
};
struct End {  // no more text follows
    Utt utt = 0;
};
struct Prewarm {};  // open the connection now with the configured voice and speed, if none is open
struct StopAll {};  // stop every utterance the engine still holds, as if each were cancelled
}  // namespace engine_cmd

struct EngineCommand : std::variant<engine_cmd::Begin, engine_cmd::Text, engine_cmd::End, engine_cmd::Prewarm,
                                    engine_cmd::StopAll> {
    using variant::variant;
};

// The session task's ends of the engine's channels.
struct EngineEnds {
    rt::Receiver<EngineCommand> commands;
    rt::Receiver<Utt> cancels;
    rt::WatchReceiver<bool> stop;
    rt::Sender<TtsEvent> events;
    rt::Sender<ServiceNotice> notices;
};

class TtsEngine {
  public:
    virtual ~TtsEngine() = default;
    [[nodiscard]] virtual EngineId id() const = 0;
    virtual EngineResult begin(Utt utt, std::string_view voice, float speed) = 0;
    virtual EngineResult push_text(Utt utt, std::string_view text) = 0;
    virtual EngineResult end(Utt utt) = 0;
    // Ok, or Closed when the engine is closed or its task is gone; never QueueFull.
    virtual EngineResult cancel(Utt utt) = 0;
    // Raises the stop value once; later sends answer Closed.
    virtual void close() = 0;
    // The receivers, once; later calls get a receiver whose stream has already ended.
    virtual rt::Receiver<TtsEvent> take_events() = 0;
    virtual rt::Receiver<ServiceNotice> take_notices() = 0;
    virtual EngineResult prewarm() = 0;
    virtual EngineResult stop_all() = 0;
};

// The one handle both cloud engines return; they differ only in `id`.
class TtsEngineHandle final : public TtsEngine {
  public:
    // Creates, in this order, the command queue, the cancel lane, the event and notice channels
    // and the stop value; the caller hands `EngineEnds` to the session task it spawns.
    static std::pair<std::unique_ptr<TtsEngineHandle>, EngineEnds> make(EngineId id);

    ~TtsEngineHandle() override;
    TtsEngineHandle(const TtsEngineHandle&) = delete;
    TtsEngineHandle& operator=(const TtsEngineHandle&) = delete;

    [[nodiscard]] EngineId id() const override { return id_; }
    EngineResult begin(Utt utt, std::string_view voice, float speed) override;
    EngineResult push_text(Utt utt, std::string_view text) override;
    EngineResult end(Utt utt) override;
    EngineResult cancel(Utt utt) override;
    void close() override;
    rt::Receiver<TtsEvent> take_events() override;
    rt::Receiver<ServiceNotice> take_notices() override;
    EngineResult prewarm() override;
    EngineResult stop_all() override;

    // The common send step: never waits, never retries.
    EngineResult send(EngineCommand cmd);

  private:
    TtsEngineHandle(EngineId id, rt::Sender<EngineCommand> commands, rt::Sender<Utt> cancels,
                    rt::WatchSender<bool> stop, rt::Receiver<TtsEvent> events,
                    rt::Receiver<ServiceNotice> notices);
    EngineId id_;
    rt::Sender<EngineCommand> commands_;
    rt::Sender<Utt> cancels_;
    rt::WatchSender<bool> stop_;
    std::optional<rt::Receiver<TtsEvent>> events_;
    std::optional<rt::Receiver<ServiceNotice>> notices_;
    bool closed_ = false;
};

}  // namespace mrm::voice::speech::tts
