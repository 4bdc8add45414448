/*
 * Speaks utterances over a WebSocket from one coroutine, turning engine commands into JSON frames
 * and the service's replies into TtsEvents. Replies are matched to utterances purely by order:
 * pending_ lists the speeches the socket still owes, and audio or a closing message belongs to its
 * front. Begin registers an utterance, its first Text appends to pending_, End sends the Flush,
 * and the service's closing message pops the entry. Since a Flush ends one speech, commands of
 * other utterances wait in held_ while one is open. Cancels arrive on their own lane and may
 * overtake commands, so cancelled ids are remembered. When a socket is lost, the lines in pending_
 * are reported and the next text connects again.
 */
#include "mrm/voice/speech/tts/flux_tts.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include <mrm/log/log.hpp>
#include <mrm/net/websocket.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/rt/select.hpp>
#include <mrm/rt/timer.hpp>
#include <mrm/types/unicode.hpp>
#include <mrm/voice/speech/messages.hpp>
#include <mrm/voice/speech/wire/speak.hpp>

#include "speech/tts/socket_reader.hpp"

namespace mrm::voice::speech::tts {

namespace {

using log::kv;
using rt::SteadyTime;
using namespace std::chrono_literals;
namespace msg = wire::speak_msg;

const log::Logger& lg() {
    static const log::Logger l("mrm_voice::deepgram::flux_tts");
    return l;
}

constexpr std::size_t kCancelledMax = 256;
constexpr float kSpeedEpsilon = std::numeric_limits<float>::epsilon();

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t cap_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Prewarm and StopAll belong to no utterance and give nullopt, which is why they are never held
// behind an open line.
std::optional<Utt> utt_of(const EngineCommand& cmd) {
    if (auto* b = std::get_if<engine_cmd::Begin>(&cmd)) return b->utt;
    if (auto* t = std::get_if<engine_cmd::Text>(&cmd)) return t->utt;
    if (auto* e = std::get_if<engine_cmd::End>(&cmd)) return e->utt;
    return std::nullopt;
}

// Bounds memory by forgetting: the 257th distinct id empties the set and stays as its only member.
void add_bounded(std::unordered_set<Utt>& set, Utt utt) {
    set.insert(utt);
    if (set.size() > kCancelledMax) {
        set.clear();
        set.insert(utt);
    }
}

// One connection and the counters that hold only for it. Voice is fixed when connecting, while
// speed can be changed later by a Configure frame.
struct FluxSocket {
    std::shared_ptr<net::WebSocket> ws;
    rt::Receiver<SocketItem> items;
    std::string voice;
    SteadyTime opened_at{};
    // Playback clock reading taken at connect; subtracting it turns the player's running total
    // into time on this socket.
    std::uint64_t clock_base_ms = 0;
    // Includes audio that is discarded after a cut, because the interrupt offset is limited by all
    // audio received on the socket.
    std::uint64_t bytes_received = 0;
    // Largest offset given out so far; the next one may repeat it but not fall below it.
    std::uint64_t last_offset_ms = 0;
    float speed = 1.0f;
};

// A speech the socket still owes an ending. A cut entry stays queued until its ending arrives,
// otherwise that ending would be taken for the next line's.
struct PendingSpeech {
    // Set while the front line's Interrupt awaits an answer; both cut_answer_wait and
    // interrupt_ack are measured from it.
    std::optional<SteadyTime> interrupt_sent_at;
    Utt utt = 0;
    bool flushed = false;
    bool started = false;
    bool interrupted = false;
    // The Interrupted event has already gone out, so the closing message must only remove the
    // entry.
    bool reported = false;
};

// Lives from Begin until End or cancel. A failed entry is kept for that time so that the line's
// later text is ignored.
struct UtteranceEntry {
    std::string voice;
    float speed = 1.0f;
    bool failed = false;
    // Lets End tell a line that had no text, which it must finish itself, from one whose speech
    // has already ended.
    bool text_sent = false;
};

// Only this coroutine touches the members, so there are no locks. An awaited helper can still drop
// the socket or empty pending_, so pointers and iterators into them must not be used after such an
// await.
class FluxTtsTask {
  public:
    // Members initialise in declaration order: clock_ refers into site_, and the two intervals
    // read clock_ and cfg_, so those fields must stay declared before them.
    FluxTtsTask(EngineSite site, FluxTtsConfig cfg, EngineEnds ends)
        : site_(std::move(site)),
          clock_(*site_.clock),
          cfg_(std::move(cfg)),
          commands_(std::move(ends.commands)),
          cancels_(std::move(ends.cancels)),
          stop_(std::move(ends.stop)),
          events_(std::move(ends.events)),
          notices_(std::move(ends.notices)),
          keepalive_(clock_, cfg_.timings.keepalive_every, clock_.now() + cfg_.timings.keepalive_every,
                     rt::MissedTick::delay),
          housekeeping_(clock_, tick_period(cfg_.timings.interrupt_ack), clock_.now(),
                        rt::MissedTick::delay) {}

    rt::Task<void> run();

    // Checks about four times per acknowledgement wait, within bounds: 400 ms gives a 100 ms tick,
    // 4 s is capped at 500 ms and 40 ms is raised to 20 ms.
    static rt::Duration tick_period(rt::Duration ack) {
        return std::clamp<rt::Duration>(ack / 4, 20ms, 500ms);
    }

  private:
    // A vanished sender counts as a stop, so the task does not outlive its handle.
    bool stop_raised() const { return stop_.has_changed() || !stop_.sender_alive(); }

    // Events are awaited, so a slow consumer holds the task back; a notice is merely tried and is
    // lost when its channel is full.
    rt::Task<void> emit(TtsEvent ev) { (void)co_await events_.async_send(std::move(ev)); }
    void notify(ServiceNotice n) { (void)notices_.try_send(std::move(n)); }

    // The pointer survives a push_back but not the removal of its entry, which a failed send can
    // cause through drop_socket.
    PendingSpeech* find_pending(Utt utt) {
        for (auto& p : pending_)
            if (p.utt == utt) return &p;
        return nullptr;
    }
    // The utterance whose text is on the socket without its Flush yet: everything up to a Flush is
    // one speech, so no other utterance's frames may go out before that Flush.
    std::optional<Utt> open_utt() const {
        for (const auto& p : pending_)
            if (!p.flushed) return p.utt;
        return std::nullopt;
    }
    // The front line was cut, the service has not yet answered its Interrupt, and the socket owes
    // no line that was not cut (one that would have to go again ahead of the next).
    bool only_cuts_owed() const {
        return !pending_.empty() && pending_.front().interrupt_sent_at &&
               std::all_of(pending_.begin(), pending_.end(),
                           [](const PendingSpeech& p) { return p.interrupted; });
    }
    // The cut lines' answer is due and the next line has waited for it as long as a new socket
    // would take: the service may have stalled.
    bool cut_answer_overdue() const {
        if (!only_cuts_owed()) return false;
        // Cut before its Flush, the line's text stays with the service, and the Flush that must
        // close it has all of it rendered before the next line: a new socket is sooner.
        if (!pending_.front().flushed) return true;
        const SteadyTime at = *pending_.front().interrupt_sent_at;
        const SteadyTime now = clock_.now();
        // Testing now >= at first keeps a clock reading earlier than the send from counting as
        // waiting time.
        return now >= at && now - at >= cfg_.timings.cut_answer_wait;
    }
    // With 7 open, Text for 8 must wait while Text and End for 7 pass; without an open line
    // nothing waits.
    bool must_wait(const EngineCommand& cmd) const {
        const auto utt = utt_of(cmd);
        if (!utt) return false;
        const auto open = open_utt();
        return open && *open != *utt;
    }

    // ---- commands ----
    rt::Task<void> on_command(EngineCommand cmd);
    rt::Task<void> run_command(EngineCommand cmd);
    rt::Task<void> on_begin(engine_cmd::Begin b);
    rt::Task<void> on_text(engine_cmd::Text t);
    rt::Task<void> on_end(Utt utt);
    rt::Task<void> on_stop_all();
    rt::Task<void> cancel_utterance(Utt utt);
    rt::Task<void> housekeeping();
    rt::Task<void> keepalive();

    // ---- the socket ----
    rt::Task<std::expected<void, DgError>> connect(std::string voice, float speed);
    rt::Task<bool> ensure_socket(std::string voice, Utt utt, float speed);
    rt::Task<bool> send_json(std::string text);
    rt::Task<void> on_item(SocketItem item);
    rt::Task<void> on_message(const wire::SpeakServerMsg& m);
    rt::Task<void> on_audio(std::string_view bytes);
    rt::Task<void> acknowledge_interrupt(bool no_audio);
    std::uint64_t interrupt_offset();
    rt::Task<void> drop_socket(std::string message, FailureKind kind);
    rt::Task<void> leave_unanswered_socket();
    rt::Task<void> report_pending(const std::string& message, bool socket_lost = false);
    rt::Task<void> close_socket();

    EngineSite site_;
    rt::Clock& clock_;
    FluxTtsConfig cfg_;
    rt::Receiver<EngineCommand> commands_;
    rt::Receiver<Utt> cancels_;
    rt::WatchReceiver<bool> stop_;
    rt::Sender<TtsEvent> events_;
    rt::Sender<ServiceNotice> notices_;
    rt::Interval keepalive_;
    rt::Interval housekeeping_;
    // Rung by the command, cancel and stop channels and by the socket's reader, so one wait covers
    // them all.
    rt::Doorbell bell_;

    std::optional<FluxSocket> socket_;
    // In the order the service received the text. Only the front may carry interrupt_sent_at.
    std::deque<PendingSpeech> pending_;
    std::unordered_map<Utt, UtteranceEntry> utterances_;
    // Makes Text and End that were still queued when the cancel came fall away; a new Begin with
    // the same id lifts the mark.
    std::unordered_set<Utt> cancelled_;
    // Ids cancelled before their Begin arrived (the cancel lane overtakes queued commands): the
    // Begin that follows is dropped, so that line is never spoken.
    std::unordered_set<Utt> cancelled_ahead_;
    // Commands of other utterances held while one utterance's speech is still open on the socket;
    // they go out in order once it is flushed (or its socket is gone).
    std::deque<EngineCommand> held_;
    // What the decoder keeps between frames. It is cleared at the end of a speech, at a cut and on
    // a new socket, so that one speech's remainder is not joined to another's audio.
    wire::Pcm16Carry carry_;
    // Set when the cancel lane closes during a voice switch, so that the closed lane is not polled
    // again.
    bool cancels_ended_ = false;
};

// Handles one thing per turn and then starts from the top, which gives a fixed priority: stop,
// cancels, socket items, held commands, new commands, timers. It sleeps only when a whole pass
// finds nothing to do.
rt::Task<void> FluxTtsTask::run() {
    // Attached before the first poll, so that an arrival between a poll and the wait still wakes
    // the loop.
    commands_.attach(bell_);
    cancels_.attach(bell_);
    stop_.attach(bell_);
    for (;;) {
        if (stop_raised()) break;
        // Ahead of the commands, so a cut takes effect before more queued text is sent.
        if (!cancels_ended_) {
            auto c = cancels_.try_recv();
            if (c) {
                co_await cancel_utterance(*c);
                continue;
            }
            if (c.error() == rt::RecvError::closed) break;
        }
        // Replies go before commands because they change pending_, which decides whether the next
        // command may go out.
        if (socket_) {
            auto it = socket_->items.try_recv();
            if (it) {
                co_await on_item(std::move(*it));
                continue;
            }
            // The reader ended without giving an error; the lines still owed are reported as after
            // a network loss.
            if (it.error() == rt::RecvError::closed) {
                co_await drop_socket("eof", FailureKind::Network);
                continue;
            }
        }
        // A line held for the cut lines' answer goes on this socket once it comes, or on a new
        // one when it is overdue.
        if (!held_.empty() && only_cuts_owed()) {
            if (cut_answer_overdue()) {
                co_await leave_unanswered_socket();
                continue;
            }
        } else if (!held_.empty() && !must_wait(held_.front())) {
            // Goes straight to run_command: on_command could put it at the back of held_, behind
            // later commands of its own line.
            EngineCommand next = std::move(held_.front());
            held_.pop_front();
            co_await run_command(std::move(next));
            continue;
        }
        // Still read while held_ has entries, since the open line's End comes this way and is what
        // releases them.
        auto cmd = commands_.try_recv();
        if (cmd) {
            co_await on_command(std::move(*cmd));
            continue;
        }
        if (cmd.error() == rt::RecvError::closed) break;
        if (keepalive_.poll()) {
            co_await keepalive();
            continue;
        }
        if (housekeeping_.poll()) {
            co_await housekeeping();
            continue;
        }
        auto deadline = std::min(keepalive_.deadline(), housekeeping_.deadline());
        // Adds the moment the cut answer becomes overdue; otherwise the held line could wait on
        // until the next timer tick.
        if (!held_.empty() && only_cuts_owed())
            deadline = std::min(deadline, *pending_.front().interrupt_sent_at + cfg_.timings.cut_answer_wait);
        co_await bell_.wait(clock_, deadline);
    }
    co_await close_socket();
}

// Either runs a command now or queues it in held_. Commands without an utterance run at once, even
// past held ones.
rt::Task<void> FluxTtsTask::on_command(EngineCommand cmd) {
    // The open utterance's own commands pass (its End is what releases the others).
    const auto utt = utt_of(cmd);
    // Commands of the cut line itself are let through, to be dropped later as cancelled.
    const bool behind_cut = utt && only_cuts_owed() && pending_.front().utt != *utt;
    // Leaving the socket empties pending_, so only_cuts_owed is asked again below and this command
    // need not be held.
    if (behind_cut && cut_answer_overdue()) co_await leave_unanswered_socket();
    // The middle test keeps order once something is held. With Begin 8 held and 7 just flushed, no
    // line is open, yet Text 8 must still queue behind its Begin.
    if (utt &&
        (must_wait(cmd) || (!held_.empty() && open_utt() != utt) || (behind_cut && only_cuts_owed()))) {
        lg().debug("flux tts: utterance waits for the open one's flush or the cut one's answer",
                   kv("utt", *utt), kv("open", open_utt().value_or(0)));
        held_.push_back(std::move(cmd));
        co_return;
    }
    co_await run_command(std::move(cmd));
}

rt::Task<void> FluxTtsTask::run_command(EngineCommand cmd) {
    if (auto* b = std::get_if<engine_cmd::Begin>(&cmd))
        co_await on_begin(std::move(*b));
    else if (auto* t = std::get_if<engine_cmd::Text>(&cmd))
        co_await on_text(std::move(*t));
    else if (auto* e = std::get_if<engine_cmd::End>(&cmd))
        co_await on_end(e->utt);
    else if (std::holds_alternative<engine_cmd::Prewarm>(cmd)) {
        // Connects with the configured voice and speed. A failure yields only a notice, as no
        // utterance depends on it yet.
        if (!socket_) (void)co_await connect(cfg_.voice, cfg_.speed);
    } else
        co_await on_stop_all();
}

// Prepares the socket but adds nothing to pending_; the service owes no speech until text is sent.
rt::Task<void> FluxTtsTask::on_begin(engine_cmd::Begin b) {
    // A voice of only white space counts as none and takes the configured one.
    std::string voice = types::unicode::trim(b.voice).empty() ? cfg_.voice : std::move(b.voice);
    // Erasing uses the mark up, so a later Begin with this id is spoken. No entry is registered
    // for this one, so its Text and End are ignored.
    if (cancelled_ahead_.erase(b.utt) != 0) {
        // Its cancel came first: the utterance is over before it started.
        tts_event::Interrupted ev{b.utt, 0, std::nullopt};
        co_await emit(std::move(ev));
        co_return;
    }
    cancelled_.erase(b.utt);
    // Registered before connecting, so that a failed connect can mark the entry and later text is
    // dropped.
    utterances_[b.utt] = UtteranceEntry{voice, b.speed, false, false};
    if (!co_await ensure_socket(voice, b.utt, b.speed)) co_return;
    // Compared in the same normalised form that connect stores; a socket just opened for this
    // speed therefore needs no Configure frame.
    const float wanted = normalize_speed(b.speed, kFluxSpeedMin);
    if (socket_ && std::abs(socket_->speed - wanted) > kSpeedEpsilon) {
        // The new speed is stored only after a successful send, so it records what the service was
        // told.
        if (co_await send_json(flux_tts::configure_message(wanted)) && socket_) socket_->speed = wanted;
    }
}

rt::Task<void> FluxTtsTask::on_text(engine_cmd::Text t) {
    auto it = utterances_.find(t.utt);
    if (it == utterances_.end() || it->second.failed || cancelled_.contains(t.utt)) co_return;
    const std::string_view trimmed = types::unicode::trim(t.text);
    // Blank text does not open a speech, so a line made only of it still finishes through End's
    // no-text branch.
    if (trimmed.empty()) co_return;
    if (!socket_) {
        const std::string voice = it->second.voice;
        const float speed = it->second.speed;
        if (!co_await ensure_socket(voice, t.utt, speed)) co_return;
        // The entry is looked up again after the await rather than through the old iterator.
        it = utterances_.find(t.utt);
        if (it == utterances_.end() || it->second.failed) co_return;
    }
    // Queued before the frame is sent: if the send fails, drop_socket finds the line in pending_
    // and reports it.
    if (!find_pending(t.utt)) {
        PendingSpeech p;
        p.utt = t.utt;
        pending_.push_back(p);
    }
    it->second.text_sent = true;
    // Pieces are trimmed and given one trailing space, so "Hello" and "world" reach the service as
    // "Hello world " and not run together.
    std::string frame = flux_tts::speak_message(std::string(trimmed) + " ");
    (void)co_await send_json(std::move(frame));
}

// Takes the entry out first, so a repeated End does nothing. A pending line gets its Flush and
// finishes on the service's reply, while one without text finishes here.
rt::Task<void> FluxTtsTask::on_end(Utt utt) {
    auto node = utterances_.extract(utt);
    if (node.empty() || node.mapped().failed || cancelled_.contains(utt)) co_return;
    if (auto* p = find_pending(utt)) {
        if (!p->flushed) {
            // Marked before the send, so the line no longer counts as open while the frame goes
            // out.
            p->flushed = true;
            (void)co_await send_json(std::string(flux_tts::kFlush));
        }
    } else if (!node.mapped().text_sent) {
        tts_event::Finished ev{utt, 0};
        co_await emit(std::move(ev));
    }
}

// Collects the ids first, because cancel_utterance changes the very containers they come from. The
// order is pending lines front first, then begun lines without a pending speech, then lines whose
// Begin is held.
rt::Task<void> FluxTtsTask::on_stop_all() {
    std::vector<Utt> ids;
    for (const auto& p : pending_) ids.push_back(p.utt);
    std::vector<Utt> open;
    for (const auto& [utt, e] : utterances_)
        if (!find_pending(utt)) open.push_back(utt);
    // The map has no useful order; sorting makes the Interrupted events come out by ascending id.
    std::sort(open.begin(), open.end());
    ids.insert(ids.end(), open.begin(), open.end());
    for (const auto& c : held_)
        if (auto* b = std::get_if<engine_cmd::Begin>(&c)) ids.push_back(b->utt);
    for (Utt utt : ids) co_await cancel_utterance(utt);
}

// Ends a line according to how far it got: unknown, held, begun, queued behind others, or at the
// front of the socket. Only the front line gets an Interrupt frame and leaves its event to the
// reply.
rt::Task<void> FluxTtsTask::cancel_utterance(Utt utt) {
    // Held commands of the line go; a held Begin means the line was as good as begun.
    bool held_begin = false;
    std::erase_if(held_, [&](const EngineCommand& c) {
        if (utt_of(c) != utt) return false;
        held_begin = held_begin || std::holds_alternative<engine_cmd::Begin>(c);
        return true;
    });
    auto node = utterances_.extract(utt);
    PendingSpeech* p = find_pending(utt);
    // Marked before the early returns, so commands still in the queue are dropped in each case.
    add_bounded(cancelled_, utt);
    if (node.empty() && !p) {
        if (held_begin) {
            tts_event::Interrupted ev{utt, 0, std::nullopt};
            co_await emit(std::move(ev));
        } else {
            // Neither begun, pending nor held: the Begin may still be in the command queue, so the
            // id waits there for on_begin.
            add_bounded(cancelled_ahead_, utt);
        }
        co_return;
    }
    if (!p) {
        // A failed line already had its Error event and must not get a second ending.
        if (!node.mapped().failed) {
            tts_event::Interrupted ev{utt, 0, std::nullopt};
            co_await emit(std::move(ev));
        }
        co_return;
    }
    // A second cancel would send another Interrupt and restart the wait for the first.
    if (p->interrupted) co_return;
    p->interrupted = true;
    // The event is left to the service's reply, which can say how much was played and which text
    // was spoken. The entry stays at the front to receive it.
    if (p == &pending_.front() && socket_) {
        const std::uint64_t offset = interrupt_offset();
        // Set before the send; if that fails, drop_socket removes the entry and reports the line
        // Interrupted.
        p->interrupt_sent_at = clock_.now();
        carry_ = {};
        (void)co_await send_json(flux_tts::interrupt_message(offset));
        co_return;
    }
    // Not at the front, so nothing of it was passed on as audio and Interrupted with 0 ms can go
    // out now. The entry remains to absorb its own speech.
    p->reported = true;
    const bool was_flushed = std::exchange(p->flushed, true);
    // Without a socket no closing message will come to remove the entry. The pointer p is dead
    // after this.
    if (!socket_) std::erase_if(pending_, [utt](const PendingSpeech& e) { return e.utt == utt; });
    tts_event::Interrupted ev{utt, 0, std::nullopt};
    co_await emit(std::move(ev));
    // Closes the text already sent, so the service ends that speech and held lines can follow.
    if (socket_ && !was_flushed) (void)co_await send_json(std::string(flux_tts::kFlush));
}

// Does the two slow checks: an Interrupt left unanswered for too long, and a socket old enough to
// be replaced.
rt::Task<void> FluxTtsTask::housekeeping() {
    const SteadyTime now = clock_.now();
    if (!pending_.empty() && pending_.front().interrupt_sent_at) {
        const SteadyTime at = *pending_.front().interrupt_sent_at;
        // The longer limit, for a cut with no line waiting behind it; here the silence is reported
        // as a failure of the service.
        if (now >= at && now - at >= cfg_.timings.interrupt_ack) {
            pending_.front().interrupt_sent_at.reset();
            co_await drop_socket("Interrupt not acknowledged", FailureKind::Server);
            co_return;
        }
    }
    // Rotates only while no speech is owed, so none is cut off. A line begun without text simply
    // goes on over the new socket.
    if (socket_ && pending_.empty() && now - socket_->opened_at >= cfg_.timings.rotate_after) {
        lg().info("flux tts: rotating socket before the 1 h limit");
        // Copied because close_socket destroys the record they live in.
        const std::string voice = socket_->voice;
        const float speed = socket_->speed;
        co_await close_socket();
        (void)co_await connect(voice, speed);
    }
}

rt::Task<void> FluxTtsTask::keepalive() {
    if (!socket_) co_return;
    // The shared copy keeps the connection alive across the await, and comparing it afterwards
    // makes sure that only the socket that failed is dropped.
    auto ws = socket_->ws;
    auto r = co_await ws->ping(cfg_.timings.connect);
    if (!r && socket_ && socket_->ws == ws) co_await drop_socket(r.error().message, FailureKind::Network);
}

// ---- the socket ----

rt::Task<std::expected<void, DgError>> FluxTtsTask::connect(std::string voice, float speed) {
    std::string url =
        flux_tts::speak_url(cfg_.ws_base, SpeakParams{voice, cfg_.sample_rate, speed, cfg_.mip_opt_out});
    // The new connection is made before the old one is touched, so a failure leaves the current
    // state as it was.
    auto r = co_await connect_ws(std::move(url), cfg_.api_key, cfg_.timings.connect, site_.connect);
    if (!r) {
        const DgError& e = r.error();
        lg().warn(fmt::format("flux tts connect failed: {}", e.message),
                  kv("kind", failure_kind_name(e.kind)), kv("request_id", e.request_id.value_or("-")));
        notify(notice::ConnectFailed{e.kind, e.message});
        co_return std::unexpected(std::move(r.error()));
    }
    lg().info("flux tts connected", kv("request_id", r->request_id), kv("connect_ms", r->connect_ms),
              kv("voice", voice));
    notify(notice::Connected{r->connect_ms, r->request_id});
    carry_ = {};
    const float rounded = normalize_speed(speed, kFluxSpeedMin);
    // Read after the connect has finished, so playback during the handshake is not counted as time
    // on this socket.
    const std::uint64_t base = cfg_.playback_clock.played_ms();
    if (socket_) socket_->ws->abort();
    socket_.reset();
    auto ws = std::make_shared<net::WebSocket>(std::move(r->socket));
    FluxSocket s{ws, start_reader(site_.executor, ws), std::move(voice), clock_.now(), base, 0, 0, rounded};
    // Without the bell, audio arriving while the task sleeps would wait for the next timer.
    s.items.attach(bell_);
    socket_.emplace(std::move(s));
    co_return std::expected<void, DgError>{};
}

// Returns true with a socket for this voice. A socket keeps its voice for life, so a switch first
// lets the old one finish its speeches, for at most drain_max, then closes it and connects anew.
rt::Task<bool> FluxTtsTask::ensure_socket(std::string voice, Utt utt, float speed) {
    if (socket_ && socket_->voice == voice) co_return true;
    if (socket_) {
        const SteadyTime deadline = clock_.now() + cfg_.timings.drain_max;
        // A small version of run's loop that takes cancels and socket items but no commands, so no
        // new text can slip in during the switch.
        while (!pending_.empty() && socket_ && clock_.now() < deadline) {
            // No event is sent here; run sees the stop on its next turn and closes the socket.
            if (stop_raised()) co_return false;
            bool busy = false;
            // The random order keeps a steady stream of audio from shutting out cancels, or the
            // reverse.
            for (auto source : rt::shuffled_order<2>()) {
                if (source == 0 && !cancels_ended_) {
                    auto c = cancels_.try_recv();
                    if (c) {
                        co_await cancel_utterance(*c);
                        busy = true;
                        break;
                    }
                    if (c.error() == rt::RecvError::closed) cancels_ended_ = true;
                } else if (source == 1 && socket_) {
                    auto it = socket_->items.try_recv();
                    if (it) {
                        co_await on_item(std::move(*it));
                        busy = true;
                        break;
                    }
                    if (it.error() == rt::RecvError::closed) {
                        co_await drop_socket("eof", FailureKind::Network);
                        busy = true;
                        break;
                    }
                }
            }
            if (!busy) co_await bell_.wait(clock_, deadline);
        }
        // Whatever the old socket still owes is never matched against the new one's audio.
        if (socket_ && !pending_.empty())
            co_await report_pending("voice switch: the previous voice's speech did not finish");
        co_await close_socket();
    }
    auto c = co_await connect(voice, speed);
    if (c) co_return true;
    // Searched afresh, since a cancel handled while draining may have removed the entry.
    if (auto it = utterances_.find(utt); it != utterances_.end()) it->second.failed = true;
    tts_event::Error ev{c.error().message, utt, is_fatal_for_synthesis(c.error().kind)};
    co_await emit(std::move(ev));
    co_return false;
}

// On failure it has already dropped the socket and reported the pending lines, which is why
// callers may ignore the result. They must not use a PendingSpeech pointer afterwards.
rt::Task<bool> FluxTtsTask::send_json(std::string text) {
    if (!socket_) co_return false;
    auto ws = socket_->ws;
    auto r = co_await ws->send_text(text, cfg_.timings.connect);
    if (r) co_return true;
    // Acts only if this is still the current socket, so a late failure cannot take down a newer
    // one.
    if (socket_ && socket_->ws == ws) co_await drop_socket(r.error().message, FailureKind::Network);
    co_return false;
}

rt::Task<void> FluxTtsTask::on_item(SocketItem item) {
    // An error item means the stream is over, whereas a message that cannot be parsed is logged
    // and the socket kept.
    if (!item) {
        DgError e = DgError::from_stream_error(item.error());
        co_await drop_socket(std::move(e.message), FailureKind::Network);
        co_return;
    }
    if (item->binary) {
        co_await on_audio(item->data);
        co_return;
    }
    auto m = wire::read_speak_message(item->data);
    if (!m) {
        lg().warn("flux tts: unparsable server message");
        co_return;
    }
    co_await on_message(*m);
}

// Applies a reply to pending_. SpeechStarted marks the first entry not yet started, while
// SpeechMetadata and SpeechInterrupted end the front one.
rt::Task<void> FluxTtsTask::on_message(const wire::SpeakServerMsg& m) {
    if (auto* c = std::get_if<msg::Connected>(&m)) {
        lg().debug("flux tts Connected", kv("request_id", c->request_id));
    } else if (auto* s = std::get_if<msg::SpeechStarted>(&m)) {
        // With 7 started and 8 waiting, the message is for 8. A cut line takes its mark too,
        // without an event, so that the next message reaches the line after it.
        for (auto& p : pending_) {
            if (p.started) continue;
            p.started = true;
            lg().debug("flux tts SpeechStarted", kv("speech_id", s->speech_id), kv("utt", p.utt));
            if (!p.interrupted) {
                tts_event::Started ev{p.utt};
                co_await emit(std::move(ev));
            }
            break;
        }
    } else if (auto* md = std::get_if<msg::SpeechMetadata>(&m)) {
        carry_ = {};
        if (pending_.empty()) co_return;
        // Copied and popped before the emit, so the queue is up to date when the await begins.
        const PendingSpeech front = pending_.front();
        pending_.pop_front();
        // A cut line whose speech completed anyway ends as Interrupted, not Finished, unless that
        // was already said.
        if (!front.interrupted) {
            tts_event::Finished ev{front.utt, cap_u32(wire::value_as_count(md->billable_character_count))};
            co_await emit(std::move(ev));
        } else if (!front.reported) {
            tts_event::Interrupted ev{front.utt, 0, std::nullopt};
            co_await emit(std::move(ev));
        }
    } else if (auto* si = std::get_if<msg::SpeechInterrupted>(&m)) {
        carry_ = {};
        if (pending_.empty()) co_return;
        const PendingSpeech front = pending_.front();
        pending_.pop_front();
        if (!front.interrupted) {
            // An Interrupt that reached the service after the cancelled line's speech had ended
            // stopped the next one: that line was not cancelled, so it fails and is spoken again.
            lg().warn("flux tts: the service interrupted a line nobody cancelled", kv("utt", front.utt));
            if (auto it = utterances_.find(front.utt); it != utterances_.end()) it->second.failed = true;
            tts_event::Error ev{"the service cut the line short", front.utt, false};
            co_await emit(std::move(ev));
        } else if (!front.reported) {
            tts_event::Interrupted ev{front.utt, cap_u32(wire::value_as_count(si->audio_played_ms)),
                                      si->text_spoken};
            co_await emit(std::move(ev));
        }
    } else if (auto* sm = std::get_if<msg::SessionMetadata>(&m)) {
        lg().info("flux tts session metadata",
                  kv("chars", wire::value_as_count(sm->total_billable_character_count)));
    } else if (auto* cf = std::get_if<msg::ConfigureFailure>(&m)) {
        lg().warn("flux tts ConfigureFailure", kv("code", cf->code.value_or("")),
                  kv("description", cf->description.value_or("")));
    } else if (auto* w = std::get_if<msg::Warning>(&m)) {
        // Both codes answer an Interrupt without ending a speech through SpeechInterrupted; only
        // the first says that no audio was made.
        if (w->code == "NO_AUDIO_GENERATED" || w->code == "INVALID_INTERRUPT_OFFSET")
            co_await acknowledge_interrupt(w->code == "NO_AUDIO_GENERATED");
        else
            lg().warn(fmt::format("flux tts warning: {}", w->description), kv("code", w->code));
    } else if (auto* e = std::get_if<msg::Error>(&m)) {
        co_await drop_socket(e->code + ": " + e->description, from_dg_code(e->code));
    }
}

// Ends the wait for the Interrupt's answer and decides what the cut line still needs. Cut before
// its Flush, it is reported, flushed and kept until SpeechMetadata pops it. Flushed, never started
// and without audio, it is removed at once.
rt::Task<void> FluxTtsTask::acknowledge_interrupt(bool no_audio) {
    if (pending_.empty() || !pending_.front().interrupted) co_return;
    PendingSpeech& front = pending_.front();
    // Clearing the time stops both timeouts; the old value tells whether an Interrupt was really
    // outstanding.
    const bool asked = std::exchange(front.interrupt_sent_at, std::nullopt).has_value();
    const bool flush = !std::exchange(front.flushed, true);
    // Flushed before its Interrupt and never started, a line the service made no audio for has no
    // speech to come: kept, it would take the next line's audio and end for its own.
    const bool over = no_audio && asked && !flush && !front.started;
    const bool report = !std::exchange(front.reported, true);
    // Copied because the pop below ends the life of front.
    const Utt utt = front.utt;
    if (over) {
        lg().info("flux tts: the service made no audio for the cut line", kv("utt", utt));
        pending_.pop_front();
    }
    if (report) {
        tts_event::Interrupted ev{utt, 0, std::nullopt};
        co_await emit(std::move(ev));
    }
    if (flush) (void)co_await send_json(std::string(flux_tts::kFlush));
}

rt::Task<void> FluxTtsTask::on_audio(std::string_view bytes) {
    // Counted before the check for a cut, so that discarded audio still enters the offset limit.
    if (socket_) socket_->bytes_received += bytes.size();
    if (pending_.empty() || pending_.front().interrupted) co_return;
    const Utt utt = pending_.front().utt;
    // Audio can come before SpeechStarted; whichever is first sends Started, and the flag prevents
    // a second one.
    if (!pending_.front().started) {
        pending_.front().started = true;
        tts_event::Started ev{utt};
        co_await emit(std::move(ev));
    }
    auto samples = wire::decode_pcm16(
        carry_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // A frame may complete no sample; it then gives no event and its remainder waits in carry_.
    if (samples.empty()) co_return;
    tts_event::Audio ev{utt, cfg_.sample_rate, std::move(samples)};
    co_await emit(std::move(ev));
}

// Gives the position of the cut in ms on this socket: the time played, but no more than the audio
// received. At 24000 Hz, 96000 bytes are 48000 two-byte samples or 2000 ms; with a base of 1000
// and 2500 played, the result is min(1500, 2000) = 1500.
std::uint64_t FluxTtsTask::interrupt_offset() {
    const std::uint64_t played = cfg_.playback_clock.played_ms();
    if (!socket_) return 0;
    std::uint64_t candidate = 0;
    if (cfg_.sample_rate != 0) {
        // The comparison guards the unsigned subtraction, which would wrap if the clock read less
        // than the base.
        const std::uint64_t since = played > socket_->clock_base_ms ? played - socket_->clock_base_ms : 0;
        candidate = std::min(since, (socket_->bytes_received / 2) * 1000 / cfg_.sample_rate);
    }
    socket_->last_offset_ms = std::max(candidate, socket_->last_offset_ms);
    return socket_->last_offset_ms;
}

// Ends the socket at once after a failure and reports the lines it owed. It does not reconnect;
// the next Begin, Text or Prewarm does.
rt::Task<void> FluxTtsTask::drop_socket(std::string message, FailureKind kind) {
    if (!socket_) co_return;
    socket_->ws->abort();
    socket_.reset();
    carry_ = {};
    // Taken before report_pending empties the queue, so the notice can say whether speech was
    // lost.
    const bool mid = !pending_.empty();
    lg().warn(fmt::format("flux tts dropped: {}", message), kv("kind", failure_kind_name(kind)),
              kv("mid_utterance", mid));
    notify(notice::Dropped{kind, mid, message});
    co_await report_pending(message, lost_not_refused(kind));
}

// The cut lines have stopped playing already; what their unanswered Interrupt holds up is only this
// socket's order. Past `cut_answer_wait` the next line goes on a new socket rather than wait behind
// a service that may have stalled, and since the answer may merely be late, nothing counts as the
// service's failure.
rt::Task<void> FluxTtsTask::leave_unanswered_socket() {
    if (!socket_) co_return;
    lg().info("flux tts: the cut line's Interrupt is still unanswered; the next line goes on a new socket");
    socket_->ws->abort();
    socket_.reset();
    carry_ = {};
    notify(notice::Closed{"Interrupt unanswered"});
    // Callers come here only when each owed line is cut, so this sends Interrupted events and no
    // Error.
    co_await report_pending("Interrupt unanswered");
}

// Empties `pending`, front first: a cancelled entry is reported Interrupted (once), any other
// fails with `message`.
rt::Task<void> FluxTtsTask::report_pending(const std::string& message, bool socket_lost) {
    // Emptied before the first await, so the loop walks a private list while pending_ is ready for
    // new lines.
    std::deque<PendingSpeech> gone = std::exchange(pending_, {});
    for (const PendingSpeech& p : gone) {
        if (p.interrupted) {
            if (p.reported) continue;
            tts_event::Interrupted ev{p.utt, 0, std::nullopt};
            co_await emit(std::move(ev));
        } else {
            // Text that still arrives for the line is then ignored rather than spoken without its
            // beginning.
            if (auto it = utterances_.find(p.utt); it != utterances_.end()) it->second.failed = true;
            tts_event::Error ev{message, p.utt, false, socket_lost};
            co_await emit(std::move(ev));
        }
    }
}

// Says goodbye in order: sends the Close frame, reads what is left for at most close_send, then
// closes and aborts. It does not look at pending_, so callers must have settled owed lines if they
// go on working.
rt::Task<void> FluxTtsTask::close_socket() {
    if (!socket_) co_return;
    // Moved to a local first, so the rest of the task sees no socket during the awaits.
    FluxSocket s = std::move(*socket_);
    socket_.reset();
    auto sent = co_await s.ws->send_text(flux_tts::kClose, cfg_.timings.close_send);
    if (sent) {
        const SteadyTime until = clock_.now() + cfg_.timings.close_send;
        for (;;) {
            // Late audio is discarded; only the session totals are looked for. The reader's end,
            // an error or the deadline stops the loop.
            auto it = s.items.try_recv();
            if (it) {
                if (!*it) break;
                if (!(*it)->binary) {
                    auto m = wire::read_speak_message((*it)->data);
                    if (m)
                        if (auto* sm = std::get_if<msg::SessionMetadata>(&*m))
                            lg().info("flux tts session metadata",
                                      kv("chars", wire::value_as_count(sm->total_billable_character_count)));
                }
                continue;
            }
            if (it.error() == rt::RecvError::closed || clock_.now() >= until) break;
            // The bell also rings for commands and cancels; such a wake-up only polls again, and
            // they stay queued.
            co_await bell_.wait(clock_, until);
        }
    }
    (void)co_await s.ws->close(std::nullopt, "", cfg_.timings.close_frame);
    s.ws->abort();
    notify(notice::Closed{"close"});
}

// The parameter lives in the coroutine frame and so owns the task until run ends; run alone would
// hold only a bare this pointer.
rt::Task<void> run_task(std::unique_ptr<FluxTtsTask> task) {
    co_await task->run();
}

}  // namespace

std::unique_ptr<TtsEngine> FluxTts::spawn(EngineSite site, FluxTtsConfig config) {
    auto [handle, ends] = TtsEngineHandle::make(EngineId::FluxTts);
    // Copied out before site is moved into the task.
    rt::Executor ex = site.executor;
    auto task = std::make_unique<FluxTtsTask>(std::move(site), std::move(config), std::move(ends));
    // Runs detached: the returned handle is the only control, and closing or destroying it raises
    // the stop flag that ends the loop.
    rt::spawn(ex, run_task(std::move(task)));
    return handle;
}

}  // namespace mrm::voice::speech::tts
