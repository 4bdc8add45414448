/*
 * Builds both ends of a speech engine: a handle through which callers queue commands, and an
 * EngineEnds bundle for the task that does the work. Commands share one bounded channel, cancels
 * have an unbounded one and stopping is a watch flag, so neither a cancel nor a stop waits behind
 * queued text. Events and notices come back on two bounded channels whose receivers leave the
 * handle once. After close, commands and cancels are refused here with a closed error.
 */
#include "mrm/voice/speech/tts/engine.hpp"

namespace mrm::voice::speech::tts {

namespace {
// A receiver whose stream has already ended: handed out once the real one is taken.
template <class T>
rt::Receiver<T> ended_receiver() {
    // Dropping the sender before returning is what makes the stream read as ended; with it alive,
    // a reader would wait for items that cannot come.
    auto [tx, rx] = rt::channel<T>(1);
    tx.reset();
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
}
}  // namespace

std::pair<std::unique_ptr<TtsEngineHandle>, EngineEnds> TtsEngineHandle::make(EngineId id) {
    auto [cmd_tx, cmd_rx] = rt::channel<EngineCommand>(kCommandCapacity);
    auto [cancel_tx, cancel_rx] = rt::unbounded_channel<Utt>();
    auto [event_tx, event_rx] = rt::channel<TtsEvent>(kEventCapacity);
    auto [notice_tx, notice_rx] = rt::channel<ServiceNotice>(kNoticeCapacity);
    auto [stop_tx, stop_rx] = rt::watch<bool>(false);
    std::unique_ptr<TtsEngineHandle> h(new TtsEngineHandle(id, std::move(cmd_tx), std::move(cancel_tx),
                                                           std::move(stop_tx), std::move(event_rx),
                                                           std::move(notice_rx)));
    EngineEnds ends{std::move(cmd_rx), std::move(cancel_rx), std::move(stop_rx), std::move(event_tx),
                    std::move(notice_tx)};
    return {std::move(h), std::move(ends)};
}

TtsEngineHandle::TtsEngineHandle(EngineId id, rt::Sender<EngineCommand> commands, rt::Sender<Utt> cancels,
                                 rt::WatchSender<bool> stop, rt::Receiver<TtsEvent> events,
                                 rt::Receiver<ServiceNotice> notices)
    : id_(id),
      commands_(std::move(commands)),
      cancels_(std::move(cancels)),
      stop_(std::move(stop)),
      events_(std::move(events)),
      notices_(std::move(notices)) {}

TtsEngineHandle::~TtsEngineHandle() {
    close();
}

// Does not wait for room: a full queue comes back as queue_full, which the caller can tell from
// closed, and the command is not kept for a retry.
EngineResult TtsEngineHandle::send(EngineCommand cmd) {
    if (closed_) return std::unexpected(EngineError::closed());
    auto r = commands_.try_send(std::move(cmd));
    if (r) return {};
    return std::unexpected(r.error().kind == rt::SendErrorKind::full ? EngineError::queue_full()
                                                                     : EngineError::closed());
}

EngineResult TtsEngineHandle::begin(Utt utt, std::string_view voice, float speed) {
    return send(engine_cmd::Begin{utt, speed, std::string(voice)});
}
EngineResult TtsEngineHandle::push_text(Utt utt, std::string_view text) {
    return send(engine_cmd::Text{utt, std::string(text)});
}
EngineResult TtsEngineHandle::end(Utt utt) {
    return send(engine_cmd::End{utt});
}
EngineResult TtsEngineHandle::prewarm() {
    return send(engine_cmd::Prewarm{});
}
EngineResult TtsEngineHandle::stop_all() {
    return send(engine_cmd::StopAll{});
}

// Skips the command queue, so it can reach the engine before the Begin it refers to. The lane has
// no capacity limit, so a refusal is reported as closed.
EngineResult TtsEngineHandle::cancel(Utt utt) {
    if (closed_) return std::unexpected(EngineError::closed());
    if (!cancels_.try_send(utt)) return std::unexpected(EngineError::closed());
    return {};
}

// Raises the flag once and returns without waiting for the engine; the destructor comes here too.
void TtsEngineHandle::close() {
    if (closed_) return;
    closed_ = true;
    stop_.send(true);
}

rt::Receiver<TtsEvent> TtsEngineHandle::take_events() {
    if (!events_) return ended_receiver<TtsEvent>();
    auto rx = std::move(*events_);
    events_.reset();
    return rx;
}

rt::Receiver<ServiceNotice> TtsEngineHandle::take_notices() {
    if (!notices_) return ended_receiver<ServiceNotice>();
    auto rx = std::move(*notices_);
    notices_.reset();
    return rx;
}

}  // namespace mrm::voice::speech::tts
