/*
 * Speaks queued utterances over one socket that is reused from line to line, and turns to HTTP
 * requests when the character budget, a voice change or a service limit rules the socket out. One
 * loop takes stop, cancels, socket items, request results, commands and timers in that order, a
 * single step at a time. Text moves from a registration into a slot, and slots with text finish
 * from the front of the queue, so a line waits for those ahead of it. Cutting a line may send a
 * Clear, after which the text of surviving lines is sent again.
 */
#include "speech/tts/aura.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <mrm/log/log.hpp>
#include <mrm/net/http.hpp>
#include <mrm/net/http_stream.hpp>
#include <mrm/net/websocket.hpp>
#include <mrm/rt/doorbell.hpp>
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

// Built on first use, so it does not depend on the order in which globals are initialized.
const log::Logger& lg() {
    static const log::Logger l("mrm_voice::deepgram::aura");
    return l;
}

// Bound on each of the two sets of cancelled ids.
constexpr std::size_t kCancelledMax = 256;
// The id given to ws_connect when no utterance asked for the connection, as for a prewarm; a
// failure is then reported under this id.
constexpr Utt kNoUtterance = 4294967295u;
constexpr float kSpeedEpsilon = std::numeric_limits<float>::epsilon();
// Once this many results wait, a request task pauses in its send until the session catches up.
constexpr std::size_t kRestResults = 256;
constexpr std::size_t kErrorBodyMax = 64u << 10;

// Saturates instead of wrapping: anything above 4294967295 becomes 4294967295.
std::uint32_t cap_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Counts the bytes that do not continue a UTF-8 sequence, so "né", three bytes long, counts as 2.
// The input is taken to be valid UTF-8.
std::uint32_t scalar_count(std::string_view s) {
    std::uint32_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Passing the bound forgets all older ids at once rather than the oldest one: the 257th distinct
// id is left alone in the set.
void add_bounded(std::unordered_set<Utt>& set, Utt utt) {
    set.insert(utt);
    if (set.size() > kCancelledMax) {
        set.clear();
        set.insert(utt);
    }
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "dg-char-count": trimmed, an optional "+", an unsigned 32-bit decimal; none otherwise.
std::optional<std::uint32_t> char_count_header(const net::Headers& h) {
    auto v = plain_header(h, "dg-char-count");
    if (!v) return std::nullopt;
    std::string_view t = types::unicode::trim(*v);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t n = 0;
    // from_chars takes no minus sign for an unsigned type and reports overflow as an error.
    // Requiring the whole text to be consumed rejects "12a", where it would stop at 12.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return n;
}

// Sums what was added during the last `window_`. Entries must be added in time order, since expiry
// looks at the front alone.
class RateWindow {
  public:
    explicit RateWindow(rt::Duration window) : window_(window) {}
    std::uint64_t sum(SteadyTime now) {
        // An entry exactly one window old is already out. The first comparison keeps an entry
        // stamped later than `now`, whose age would be negative.
        while (!entries_.empty() && now >= entries_.front().first && now - entries_.front().first >= window_)
            entries_.pop_front();
        std::uint64_t total = 0;
        for (const auto& e : entries_) total += e.second;
        return total;
    }
    void add(SteadyTime now, std::uint32_t n) { entries_.emplace_back(now, n); }

  private:
    rt::Duration window_;
    std::deque<std::pair<SteadyTime, std::uint32_t>> entries_;
};

// What a request task sends back.
namespace rest {
struct Chunk {
    std::vector<std::int16_t> samples;
    Utt utt = 0;
};
struct Done {
    Utt utt = 0;
    std::uint32_t billed = 0;
    std::string request_id;  // the last answer's, "-" when it had none
};
struct Failed {
    DgError error;
    Utt utt = 0;
};
}  // namespace rest
using RestMsg = std::variant<rest::Chunk, rest::Done, rest::Failed>;

// Shared by the session and one request task, both on the session's strand: an aborted task
// stops at its next step and sends nothing more.
struct RestControl {
    bool aborted = false;
    void abort() { aborted = true; }
};

// Holds its own copies of the url, key and texts, so the task does not reach into the slot that
// started it. The control is the one thing it shares with that slot.
struct RestJob {
    std::string url;
    net::SecretString api_key;
    Utt utt = 0;
    std::vector<std::string> texts;
    rt::Sender<RestMsg> results;
    std::shared_ptr<RestControl> control;
    std::chrono::milliseconds io_timeout{};
    const net::TlsContext* tls = nullptr;
};

// The abort flag is tested before the wait for room, not after it, so a result may still reach the
// queue of a line that was just cut; on_rest looks the slot up again for that reason.
rt::Task<void> send_result(const RestJob& job, RestMsg m) {
    if (job.control->aborted) co_return;
    (void)co_await job.results.async_send(std::move(m));
}

// Requests the pieces one after another, so samples arrive in text order. The first failure sends
// Failed and ends the job, leaving later pieces unasked; Done is sent after the last piece. An
// aborted job ends without either.
rt::Task<void> rest_request(RestJob job) {
    std::uint32_t billed = 0;
    std::string request_id = "-";
    wire::Pcm16Carry carry;
    for (const std::string& text : job.texts) {
        for (const std::string& piece : aura::chunk_text(text, kAuraPieceChars)) {
            auto token = token_header(job.api_key);
            if (!token) {
                rest::Failed f{std::move(token.error()), job.utt};
                co_await send_result(job, std::move(f));
                co_return;
            }
            net::HttpRequest req;
            req.method = "POST";
            req.url = job.url;
            req.headers.set("Authorization", token->expose(), true)
                .set("User-Agent", kUserAgent)
                .set("Content-Type", "application/json");
            token->wipe();
            req.body = speech::aura::request_body(piece);
            net::HttpOptions opts;
            opts.timeouts = net::Timeouts::all(job.io_timeout);
            opts.tls = job.tls;
            auto s = co_await net::http_open(std::move(req), std::move(opts));
            // The abort flag is read again after each wait on the network, because the session may
            // have cut the line meanwhile.
            if (job.control->aborted) co_return;
            if (!s) {
                rest::Failed f{DgError::from_client_error(s.error()), job.utt};
                co_await send_result(job, std::move(f));
                co_return;
            }
            const auto& head = s->head();
            if (head.status < 200 || head.status > 299) {
                std::string body;  // the first 64 KiB of the answer (none when reading fails)
                for (;;) {
                    auto part = co_await s->read_some(job.io_timeout);
                    if (!part) {
                        body.clear();
                        break;
                    }
                    if (part->empty()) break;
                    // Takes just what still fits: with 60 KiB held and a 10 KiB part, 4 KiB are
                    // appended and the loop ends.
                    body.append(*part, 0, kErrorBodyMax - std::min(kErrorBodyMax, body.size()));
                    if (body.size() >= kErrorBodyMax) break;
                }
                if (job.control->aborted) co_return;
                rest::Failed f{DgError::from_response(head.status, head.headers, body), job.utt};
                co_await send_result(job, std::move(f));
                co_return;
            }
            // Without a usable header the piece's own character count stands in for the billed
            // one.
            const std::uint32_t piece_billed = char_count_header(head.headers).value_or(scalar_count(piece));
            request_id = plain_header(head.headers, "dg-request-id").value_or("-");
            lg().debug("aura rest response", kv("request_id", request_id), kv("billed", piece_billed));
            billed += piece_billed;
            std::size_t received = 0;
            for (;;) {
                auto part = co_await s->read_some(job.io_timeout);
                if (job.control->aborted) co_return;
                if (!part) {
                    rest::Failed f{DgError::from_client_error(part.error()), job.utt};
                    co_await send_result(job, std::move(f));
                    co_return;
                }
                // An empty part marks the end of the body.
                if (part->empty()) break;
                // The limit applies to the answer for one piece, as the count starts again with
                // the next.
                received += part->size();
                if (received > kAuraBodyMax) {
                    rest::Failed f{DgError::plain(FailureKind::Network, "response body too large"), job.utt};
                    co_await send_result(job, std::move(f));
                    co_return;
                }
                auto samples = wire::decode_pcm16(carry, bytes_of(*part));
                // A part can be too short to complete a sample; its byte waits in the carry for
                // the next part.
                if (samples.empty()) continue;
                rest::Chunk c{std::move(samples), job.utt};
                co_await send_result(job, std::move(c));
                // With the receiving session gone there is no one to play the rest, so the
                // download stops here.
                if (job.results.is_closed()) co_return;
            }
        }
    }
    rest::Done d{job.utt, billed, std::move(request_id)};
    co_await send_result(job, std::move(d));
}

// An open socket with the settings it was opened under. The speed is the normalized one, so speeds
// that round to the same step share a socket.
struct AuraSocket {
    std::shared_ptr<net::WebSocket> ws;
    rt::Receiver<SocketItem> items;
    std::string voice;
    float speed = 1.0f;
};

// One utterance in the queue, created by its first non-blank text. Its text may be on the socket,
// waiting for a request, or partly both; the flags tell which of these still owe audio.
struct AuraSlot {
    Utt utt = 0;
    std::string voice;  // as registered: a request for this utterance uses it
    float speed = 1.0f;
    // Text already given to the socket, kept so it can be sent again after a Clear or moved to a
    // request after a limit.
    std::vector<std::string> sent_texts;
    // Text waiting for a request; pump empties it into a job when the slot reaches the front.
    std::vector<std::string> rest_texts;
    // Set while a request runs for this slot, which keeps a second one from starting and the slot
    // from finishing.
    std::shared_ptr<RestControl> rest_task;
    std::uint64_t start_clock_ms = 0;
    std::uint64_t audio_bytes = 0;
    // Flushes sent and not yet answered by a Flushed; incoming audio belongs to the first slot
    // where this is above zero.
    std::uint32_t flushes_pending = 0;
    std::uint32_t chars = 0;
    // Text went on the socket after the last flush, so the service has not been told to finish
    // speaking it.
    bool unflushed = false;
    bool text_seen = false;
    bool ended = false;
    // Once set it stays set, so later text cannot overtake text that waits for a request.
    bool rest_mode = false;
    bool audio_started = false;
    bool cancelled = false;
    bool reported = false;  // cancelled, and its Interrupted sent already
    // Its audio was dropped under a Clear that has not been answered: it is sent again then, even
    // if the service's Flushed for it came first.
    bool owed_after_clear = false;
    // True while the socket still owes this line audio. Running or waiting requests do not count.
    [[nodiscard]] bool in_flight() const { return unflushed || flushes_pending > 0 || owed_after_clear; }
};

// Made by Begin and erased by End, cancel or failure. Text without one is ignored, which is how
// late text for a finished or cut line is dropped.
struct Registration {
    std::string voice;
    float speed = 1.0f;
};

class AuraSession {
  public:
    AuraSession(EngineSite site, AuraConfig cfg, EngineEnds ends)
        : site_(std::move(site)),
          clock_(*site_.clock),
          cfg_(std::move(cfg)),
          commands_(std::move(ends.commands)),
          cancels_(std::move(ends.cancels)),
          stop_(std::move(ends.stop)),
          events_(std::move(ends.events)),
          notices_(std::move(ends.notices)),
          char_window_(cfg_.timings.rate_window),
          flush_window_(cfg_.timings.rate_window),
          ping_(clock_, cfg_.timings.ping_every, clock_.now() + cfg_.timings.ping_every,
                rt::MissedTick::delay),
          housekeeping_(clock_, cfg_.timings.housekeeping, clock_.now(), rt::MissedTick::delay) {
        auto [tx, rx] = rt::channel<RestMsg>(kRestResults);
        rest_tx_ = std::move(tx);
        rest_rx_ = std::move(rx);
    }

    rt::Task<void> run();

  private:
    // A stop counts as raised when its sender is gone too, so the session does not outlive its
    // owner's handle on it.
    bool stop_raised() const { return stop_.has_changed() || !stop_.sender_alive(); }
    // Waits for room in the channel, so a slow listener holds the session back; if the listener is
    // gone the event is dropped.
    rt::Task<void> emit(TtsEvent ev) { (void)co_await events_.async_send(std::move(ev)); }
    // Does not wait: a notice that finds no room is lost, and the audio path goes on.
    void notify(ServiceNotice n) { (void)notices_.try_send(std::move(n)); }

    // The pointer holds until that slot is erased, or another slot in the middle of the deque is.
    // Code that awaits something able to remove slots must call this again afterwards.
    AuraSlot* find(Utt utt) {
        for (auto& s : slots_)
            if (s.utt == utt) return &s;
        return nullptr;
    }
    void remove(Utt utt) {
        std::erase_if(slots_, [utt](const AuraSlot& s) { return s.utt == utt; });
    }
    bool in_flight_any() const {
        return std::any_of(slots_.begin(), slots_.end(), [](const AuraSlot& s) { return s.in_flight(); });
    }
    bool owes_uncut_line() const {
        return std::any_of(slots_.begin(), slots_.end(),
                           [](const AuraSlot& s) { return s.in_flight() && !s.cancelled; });
    }
    bool clear_answer_overdue() const {
        const SteadyTime now = clock_.now();
        return pending_clear_ && now >= pending_clear_->first &&
               now - pending_clear_->first >= cfg_.timings.cut_answer_wait;
    }
    // Audio frames carry no utterance id, so ownership follows flush order. Cancelled slots are
    // found too: their audio must be matched to them before it can be thrown away.
    AuraSlot* audio_target() {
        for (auto& s : slots_)
            if (s.flushes_pending > 0) return &s;
        return nullptr;
    }

    rt::Task<void> on_command(EngineCommand cmd);
    rt::Task<void> on_begin(engine_cmd::Begin b);
    rt::Task<void> on_text(engine_cmd::Text t);
    rt::Task<void> on_end(Utt utt);
    rt::Task<void> on_stop_all();
    rt::Task<void> cancel(Utt utt);
    rt::Task<void> to_rest(Utt utt, std::string text, std::uint32_t n);

    rt::Task<bool> ws_connect(std::string voice, float speed, Utt utt);
    rt::Task<bool> ws_send(std::string frame);
    rt::Task<bool> ws_flush(Utt utt);
    // `kind`: what the loss says of the service; a lost socket is Network, the service's error its code's.
    rt::Task<void> ws_drop(std::string reason, bool over_limit, FailureKind kind = FailureKind::Network);
    rt::Task<void> ws_leave(const std::string& reason, bool over_limit, bool socket_lost);
    rt::Task<void> on_item(SocketItem item);
    rt::Task<void> on_audio(std::string_view bytes);
    rt::Task<void> on_cleared();
    rt::Task<void> on_rest(RestMsg m);
    rt::Task<void> ping();
    rt::Task<void> housekeeping();
    rt::Task<void> shutdown();

    rt::Task<void> finish_interrupted(Utt utt);
    rt::Task<void> finish_cancelled();
    rt::Task<void> pump();
    rt::Task<void> triage_after_drop(const std::string& reason, bool over_limit, bool socket_lost);
    void record_flush(Utt utt, SteadyTime now);

    // Members are built in this order: clock_ refers into site_, and the windows and intervals
    // below read clock_ and cfg_, so these three must stay ahead of them.
    EngineSite site_;
    rt::Clock& clock_;
    AuraConfig cfg_;
    rt::Receiver<EngineCommand> commands_;
    rt::Receiver<Utt> cancels_;
    rt::WatchReceiver<bool> stop_;
    rt::Sender<TtsEvent> events_;
    rt::Sender<ServiceNotice> notices_;
    rt::Sender<RestMsg> rest_tx_;
    rt::Receiver<RestMsg> rest_rx_;
    RateWindow char_window_;
    RateWindow flush_window_;
    rt::Interval ping_;
    rt::Interval housekeeping_;
    // Rung by the attached channels, so the loop can sleep on all of them at once.
    rt::Doorbell bell_;

    std::optional<AuraSocket> socket_;
    std::deque<AuraSlot> slots_;
    std::map<Utt, Registration> registrations_;
    // Ids cut so far; a new Begin with the same id takes it out again.
    std::unordered_set<Utt> cancelled_ids_;
    // Ids whose cancel overtook their Begin on the cancel lane: that Begin is dropped.
    std::unordered_set<Utt> cancelled_ahead_;
    std::optional<std::pair<SteadyTime, Utt>> pending_clear_;
    // The command that came while a Clear awaits its answer: it goes on this socket once the
    // answer comes, or leaves it when the answer is overdue.
    std::optional<EngineCommand> held_;
    wire::Pcm16Carry carry_;
};

// After any step the loop starts over, so a stop or a cancel that arrived meanwhile is seen before
// more audio or text is handled. It sleeps only when a full pass found nothing to do.
rt::Task<void> AuraSession::run() {
    commands_.attach(bell_);
    cancels_.attach(bell_);
    stop_.attach(bell_);
    rest_rx_.attach(bell_);
    for (;;) {
        if (stop_raised()) break;
        auto c = cancels_.try_recv();
        if (c) {
            co_await cancel(*c);
            continue;
        }
        // A closed cancel lane means the owner is gone, so the session ends, as it does for a
        // closed command lane.
        if (c.error() == rt::RecvError::closed) break;
        if (socket_) {
            auto it = socket_->items.try_recv();
            if (it) {
                co_await on_item(std::move(*it));
                continue;
            }
            // The reader has ended without handing over an error first; the loss is treated as an
            // end of stream.
            if (it.error() == rt::RecvError::closed) {
                co_await ws_drop("eof", false);
                continue;
            }
        }
        if (auto r = rest_rx_.try_recv()) {
            co_await on_rest(std::move(*r));
            continue;
        }
        // While a Clear awaits its answer (at most `clear_ack`) no new text goes on its socket: the
        // service keeps what it receives after the Clear, so only what went before is sent again.
        // The cut lines stopped playing already, though, and a service slow to answer must not hold
        // the next line: unless a line not cut is still owed (it keeps its place ahead of the next),
        // the next command waits `cut_answer_wait` for the answer, then that socket is left for a
        // new one. A late answer is no failure.
        if (held_ && !pending_clear_) {
            // Moved out and reset before it runs, so the place is free again should the command
            // itself lead to another wait.
            EngineCommand next = std::move(*held_);
            held_.reset();
            co_await on_command(std::move(next));
            continue;
        }
        if (held_ && !owes_uncut_line() && clear_answer_overdue()) {
            lg().info("aura ws: the Clear is still unanswered; the next line goes on a new socket");
            notify(notice::Closed{"Clear unanswered"});
            co_await ws_leave("Clear unanswered", false, false);
            continue;
        }
        // At most one command is held. While an uncut line is owed, commands stay in their channel
        // and nothing is taken.
        if (!held_ && (!pending_clear_ || !owes_uncut_line())) {
            auto cmd = commands_.try_recv();
            if (cmd) {
                if (pending_clear_)
                    held_ = std::move(*cmd);
                else
                    co_await on_command(std::move(*cmd));
                continue;
            }
            if (cmd.error() == rt::RecvError::closed) break;
        }
        if (ping_.poll()) {
            co_await ping();
            continue;
        }
        if (housekeeping_.poll()) {
            co_await housekeeping();
            continue;
        }
        // With a command held, the loop must also wake when the answer becomes overdue; otherwise
        // the next line would wait for a ping or housekeeping tick.
        auto deadline = std::min(ping_.deadline(), housekeeping_.deadline());
        if (held_ && pending_clear_)
            deadline = std::min(deadline, pending_clear_->first + cfg_.timings.cut_answer_wait);
        co_await bell_.wait(clock_, deadline);
    }
    co_await shutdown();
}

rt::Task<void> AuraSession::on_command(EngineCommand cmd) {
    if (auto* b = std::get_if<engine_cmd::Begin>(&cmd))
        co_await on_begin(std::move(*b));
    else if (auto* t = std::get_if<engine_cmd::Text>(&cmd))
        co_await on_text(std::move(*t));
    else if (auto* e = std::get_if<engine_cmd::End>(&cmd))
        co_await on_end(e->utt);
    else if (std::holds_alternative<engine_cmd::Prewarm>(cmd)) {
        // A prewarm opens the socket with the configured voice and leaves an existing socket as it
        // is.
        if (!socket_) (void)co_await ws_connect(cfg_.voice, cfg_.speed, kNoUtterance);
    } else
        co_await on_stop_all();
}

// Records the voice and speed, and connects early so the first text finds a socket ready. No slot
// is made yet.
rt::Task<void> AuraSession::on_begin(engine_cmd::Begin b) {
    std::string voice = types::unicode::trim(b.voice).empty() ? cfg_.voice : std::move(b.voice);
    if (cancelled_ahead_.erase(b.utt) != 0) {
        tts_event::Interrupted ev{b.utt, 0, std::nullopt};
        co_await emit(std::move(ev));
        co_return;
    }
    // The id is in use again, so an earlier cancel of it must not affect the new line.
    cancelled_ids_.erase(b.utt);
    registrations_[b.utt] = Registration{voice, b.speed};
    // With audio still owed, switching sockets would lose it, so the choice is left to on_text. A
    // failed connect has erased the registration and reported the error by itself.
    if (!in_flight_any()) (void)co_await ws_connect(voice, b.speed, b.utt);
}

// Routes one piece of text: by request if the line already goes that way, if the budget would be
// passed, or if the socket has another voice and is busy; otherwise over the socket, connecting
// first if needed.
rt::Task<void> AuraSession::on_text(engine_cmd::Text t) {
    auto reg_it = registrations_.find(t.utt);
    if (reg_it == registrations_.end()) co_return;
    const Registration reg = reg_it->second;
    std::string text(types::unicode::trim(t.text));
    if (text.empty()) co_return;
    AuraSlot* slot = find(t.utt);
    if (!slot) {
        AuraSlot fresh;
        fresh.utt = t.utt;
        fresh.voice = reg.voice;
        fresh.speed = reg.speed;
        slots_.push_back(std::move(fresh));
        slot = &slots_.back();
    }
    const std::uint32_t n = scalar_count(text);
    const SteadyTime now = clock_.now();
    // The budget may be reached but not passed. Were it 100 with 90 spent in the window, 10 more
    // characters would go on the socket and 11 would not.
    if (slot->rest_mode || char_window_.sum(now) + n >= kAuraCharBudget + 1) {
        co_await to_rest(t.utt, std::move(text), n);
        co_return;
    }
    // A socket in another voice: switch it while nothing is in flight, else speak this line by
    // request, so it is never said in the previous voice.
    const float wanted = normalize_speed(reg.speed, kAuraSpeedMin);
    if (socket_ && (socket_->voice != reg.voice || std::abs(socket_->speed - wanted) >= kSpeedEpsilon)) {
        if (in_flight_any()) {
            co_await to_rest(t.utt, std::move(text), n);
            co_return;
        }
    }
    // Reached with a mismatched socket only when nothing is in flight, so ws_connect can close it
    // without losing audio.
    if (!socket_ || socket_->voice != reg.voice || std::abs(socket_->speed - wanted) >= kSpeedEpsilon) {
        const bool connected = co_await ws_connect(reg.voice, reg.speed, t.utt);
        if (!connected) {
            // ws_connect has already sent the Error for this utterance, so the slot leaves without
            // another event.
            remove(t.utt);
            co_return;
        }
    }
    for (const std::string& piece : aura::chunk_text(text, kAuraPieceChars)) {
        std::string frame = speech::aura::speak_message(piece);
        const bool sent = co_await ws_send(std::move(frame));
        if (!sent) {
            // Part of the text never reached the service: the line fails now, so a later End
            // cannot report it finished.
            registrations_.erase(t.utt);
            // The failed send drops the socket, and the triage there removes the line, with its
            // Error, if earlier text was in flight. A slot still here had none, so its Error has
            // to come from this place.
            if (find(t.utt)) {
                remove(t.utt);
                tts_event::Error ev{"send failed", t.utt, false};
                co_await emit(std::move(ev));
                co_await pump();
            }
            co_return;
        }
    }
    slot = find(t.utt);
    if (!slot) co_return;
    // Counted after the sends succeed, so only text that went on the socket uses up the window.
    char_window_.add(now, n);
    slot->sent_texts.push_back(std::move(text));
    slot->unflushed = true;
    slot->chars += n;
    if (!slot->text_seen) {
        slot->text_seen = true;
        // The first text is flushed at once so its audio can start before End comes. Later text
        // waits for End, and so does the first when the flush window is nearly used up.
        if (flush_window_.sum(now) + 1 < kAuraFlushBudget) (void)co_await ws_flush(t.utt);
    }
}

// Queues text for a request. Text already on the socket is flushed first, since pump starts no
// request until that audio is complete; without the flush the line would stay in flight until End.
rt::Task<void> AuraSession::to_rest(Utt utt, std::string text, std::uint32_t n) {
    AuraSlot* slot = find(utt);
    if (slot && slot->unflushed) {
        (void)co_await ws_flush(utt);
        // A failed flush drops the socket, and the triage may have removed this slot.
        slot = find(utt);
    }
    if (!slot) co_return;
    slot->rest_mode = true;
    slot->rest_texts.push_back(std::move(text));
    slot->chars += n;
    co_await pump();
}

// Closes the line to further text. No registration means it was cut, failed or never begun, and
// its outcome is not reported a second time.
rt::Task<void> AuraSession::on_end(Utt utt) {
    if (registrations_.erase(utt) == 0) co_return;
    if (cancelled_ids_.contains(utt)) co_return;
    AuraSlot* slot = find(utt);
    // No slot means no non-blank text ever came, so there is nothing to wait for and it finishes
    // with 0 characters.
    if (!slot) {
        tts_event::Finished ev{utt, 0};
        co_await emit(std::move(ev));
        co_return;
    }
    slot->ended = true;
    // This flush is sent whatever the flush window says, as without it the service would not be
    // told to speak the remaining text.
    if (slot->unflushed) (void)co_await ws_flush(utt);
    co_await pump();
}

rt::Task<void> AuraSession::on_stop_all() {
    // The ids are copied first because cancel changes both containers. Going in queue order lets
    // the first line in flight send the Clear, which then covers the ones after it.
    std::vector<Utt> ids;
    for (const auto& s : slots_) ids.push_back(s.utt);
    for (const auto& [utt, r] : registrations_)
        if (std::find(ids.begin(), ids.end(), utt) == ids.end()) ids.push_back(utt);
    for (Utt utt : ids) co_await cancel(utt);
}

// Cuts one utterance. What follows depends on how far it got: unknown, registered without text,
// off the socket, or owed audio by the socket. Only the last case may need a Clear.
rt::Task<void> AuraSession::cancel(Utt utt) {
    const bool registered = registrations_.erase(utt) != 0;
    AuraSlot* slot = find(utt);
    add_bounded(cancelled_ids_, utt);
    if (!registered && !slot) {
        // Either the Begin is still on its way or the line is already over; the id is remembered
        // for the first case.
        add_bounded(cancelled_ahead_, utt);
        co_return;
    }
    if (!slot) {
        tts_event::Interrupted ev{utt, 0, std::nullopt};
        co_await emit(std::move(ev));
        co_return;
    }
    // A second cancel of the same line must not report or clear again.
    if (slot->cancelled) co_return;
    slot->cancelled = true;
    if (slot->rest_task) {
        slot->rest_task->abort();
        slot->rest_task.reset();
    }
    // The socket owes this line nothing, so it can leave now, and the line behind it may start.
    if (!slot->in_flight() || !socket_) {
        co_await finish_interrupted(utt);
        co_await pump();
        co_return;
    }
    if (pending_clear_) co_return;  // settled with the Clear already awaiting its answer
    // A Clear drops all the service holds: with a line not cut sounding ahead of this one, it
    // would cut that line, whose text sent again would repeat what was heard. This one is over
    // now; its audio is dropped as it comes and its slot leaves once the service is done with it.
    for (const AuraSlot& s : slots_) {
        if (s.utt == utt) break;
        if (!s.in_flight() || s.cancelled) continue;
        slot->reported = true;
        tts_event::Interrupted ev{utt, 0, std::nullopt};
        co_await emit(std::move(ev));
        slot = find(utt);
        if (slot && slot->unflushed) (void)co_await ws_flush(utt);  // its text joins no other line's
        co_return;
    }
    // Set before the send, so that if the send drops the socket, ws_leave knows which line the
    // Clear was for.
    pending_clear_ = std::pair{clock_.now(), utt};
    // The lines left uncut here come after the cut one, and the Clear takes their audio as well;
    // the mark keeps them in flight until on_cleared sends their text again.
    for (AuraSlot& s : slots_)
        if (!s.cancelled && s.in_flight()) s.owed_after_clear = true;
    carry_ = {};
    std::string frame(speech::aura::kClear);
    const bool sent = co_await ws_send(std::move(frame));
    if (!sent) pending_clear_.reset();
}

// ---- the queue ----

rt::Task<void> AuraSession::finish_interrupted(Utt utt) {
    // Removes the slot and reports how much of it was heard, unless its Interrupted went out
    // before.
    const std::uint64_t clock = cfg_.playback_clock.played_ms();
    AuraSlot* slot = find(utt);
    if (!slot) co_return;
    std::uint32_t played = 0;
    if (cfg_.sample_rate != 0 && slot->audio_started) {
        // Bytes are 16-bit samples: 48000 bytes at 24000 Hz are 24000 samples, or 1000 ms. If the
        // playback clock moved 400 ms since the line started, 400 is reported; had it moved 1500,
        // the 1000 received would be the limit.
        const std::uint64_t received = (slot->audio_bytes / 2) * 1000 / cfg_.sample_rate;
        const std::uint64_t elapsed = clock > slot->start_clock_ms ? clock - slot->start_clock_ms : 0;
        played = cap_u32(std::min(received, elapsed));
    }
    const bool reported = slot->reported;
    remove(utt);
    if (reported) co_return;
    tts_event::Interrupted ev{utt, played, std::nullopt};
    co_await emit(std::move(ev));
}

// Every cancelled slot still queued: the Clear that was answered, timed out or lost with the
// socket settled them all, so none holds back the utterances behind it.
rt::Task<void> AuraSession::finish_cancelled() {
    // Ids are gathered first because finish_interrupted erases from slots_.
    std::vector<Utt> ids;
    for (const auto& s : slots_)
        if (s.cancelled) ids.push_back(s.utt);
    for (Utt utt : ids) co_await finish_interrupted(utt);
}

// Moves the queue on from its front: drops a settled cut line, starts the request of a line whose
// socket audio is complete, or reports a line finished and looks at the next. It must be called
// after any change that may free the front, or the queue stands still.
rt::Task<void> AuraSession::pump() {
    for (;;) {
        if (slots_.empty()) co_return;
        AuraSlot& front = slots_.front();
        if (front.cancelled && front.reported && !front.in_flight()) {
            slots_.pop_front();  // a cut line the service is done with
            continue;
        }
        // Audio owed by the socket comes before the same line's request text, so no request starts
        // yet. A cancelled front waits for its Clear to be settled.
        if (front.in_flight() || front.cancelled) co_return;
        if (!front.rest_texts.empty()) {
            if (front.rest_task) co_return;
            RestJob job;
            job.url = speech::aura::rest_url(
                cfg_.http_base, SpeakParams{front.voice, cfg_.sample_rate, front.speed, cfg_.mip_opt_out});
            job.api_key = cfg_.api_key;
            job.utt = front.utt;
            // All text waiting now goes into one job. Text that comes while it runs gathers in the
            // emptied list for the next job.
            job.texts = std::exchange(front.rest_texts, {});
            job.results = rest_tx_;
            job.control = std::make_shared<RestControl>();
            job.io_timeout = cfg_.timings.connect;
            job.tls = site_.connect.tls;
            front.rest_task = job.control;
            rt::spawn(site_.executor, rest_request(std::move(job)));
            co_return;
        }
        // Without an End more text may still come, so the line keeps its place even with nothing
        // left to play.
        if (front.rest_task || !front.ended) co_return;
        const Utt utt = front.utt;
        const std::uint32_t chars = front.chars;
        // The slot is gone before the event is awaited, so its id and count are copied out first.
        slots_.pop_front();
        tts_event::Finished ev{utt, chars};
        co_await emit(std::move(ev));
    }
}

// The flush counts toward the rate window even if the slot is no longer there.
void AuraSession::record_flush(Utt utt, SteadyTime now) {
    flush_window_.add(now, 1);
    if (AuraSlot* s = find(utt)) {
        s->unflushed = false;
        ++s->flushes_pending;
    }
}

// Decides what becomes of lines that lost their socket. After a limit, a line not yet heard is
// spoken by request; one already started would repeat itself, so it fails, as do all lines in
// flight after any other loss. Lines owed nothing by the socket stay as they are.
rt::Task<void> AuraSession::triage_after_drop(const std::string& reason, bool over_limit, bool socket_lost) {
    std::vector<Utt> failed;
    for (auto& s : slots_) {
        if (!s.in_flight() || s.cancelled) continue;
        if (over_limit && !s.audio_started) {
            // The whole utterance goes by request, its socket text first.
            std::vector<std::string> texts = std::move(s.sent_texts);
            s.sent_texts.clear();
            // Socket text "a", "b" with waiting text "c" becomes "a", "b", "c", so the line is
            // spoken in its own order.
            texts.insert(texts.end(), std::make_move_iterator(s.rest_texts.begin()),
                         std::make_move_iterator(s.rest_texts.end()));
            s.rest_texts = std::move(texts);
            s.rest_mode = true;
            // Nothing is owed by a socket any more; left set, these would keep pump from starting
            // the request.
            s.unflushed = false;
            s.flushes_pending = 0;
            s.owed_after_clear = false;
        } else {
            failed.push_back(s.utt);
        }
    }
    // Removal waits until the walk over slots_ is done, since erasing would upset it.
    for (Utt utt : failed) {
        remove(utt);
        tts_event::Error ev{reason, utt, false, socket_lost};
        co_await emit(std::move(ev));
    }
    co_await pump();
}

// ---- the socket ----

rt::Task<bool> AuraSession::ws_connect(std::string voice, float speed, Utt utt) {
    // Ensures a socket with this voice and speed. A matching one is kept, another is closed first,
    // and a failure is reported under `utt` and ends its registration.
    const float norm = normalize_speed(speed, kAuraSpeedMin);
    if (socket_ && socket_->voice == voice && std::abs(socket_->speed - norm) < kSpeedEpsilon) co_return true;
    if (socket_) {
        // The session lets go of the socket before awaiting the goodbye, so nothing can be sent on
        // it in between.
        auto ws = socket_->ws;
        socket_.reset();
        (void)co_await ws->send_text(speech::aura::kClose, cfg_.timings.connect);
        ws->abort();
    }
    std::string url =
        speech::aura::ws_url(cfg_.ws_base, SpeakParams{voice, cfg_.sample_rate, norm, cfg_.mip_opt_out});
    auto r = co_await connect_ws(std::move(url), cfg_.api_key, cfg_.timings.connect, site_.connect);
    if (!r) {
        const DgError& e = r.error();
        notify(notice::ConnectFailed{e.kind, e.message});
        // Later text and the End of this line are then ignored, leaving the Error as its one
        // outcome.
        registrations_.erase(utt);
        tts_event::Error ev{e.message, utt, is_fatal_for_synthesis(e.kind)};
        co_await emit(std::move(ev));
        co_return false;
    }
    lg().info("aura ws connected", kv("request_id", r->request_id), kv("connect_ms", r->connect_ms));
    notify(notice::Connected{r->connect_ms, r->request_id});
    auto ws = std::make_shared<net::WebSocket>(std::move(r->socket));
    AuraSocket s{ws, start_reader(site_.executor, ws), std::move(voice), norm};
    // Each new socket has its own item channel, so it must be attached here for the loop to wake
    // on its audio.
    s.items.attach(bell_);
    socket_.emplace(std::move(s));
    carry_ = {};
    co_return true;
}

// False means the frame did not go out and the socket has been dropped, with its lines triaged;
// callers must then look their slots up again.
rt::Task<bool> AuraSession::ws_send(std::string frame) {
    if (!socket_) co_return false;
    auto ws = socket_->ws;
    auto r = co_await ws->send_text(frame, cfg_.timings.connect);
    if (r) co_return true;
    // Drops just the socket the frame was sent on, not one that may have replaced it.
    if (socket_ && socket_->ws == ws) co_await ws_drop("send failed", false);
    co_return false;
}

// Records the flush only after the send succeeds; a flush counted but not sent would wait for an
// answer that cannot come.
rt::Task<bool> AuraSession::ws_flush(Utt utt) {
    std::string frame(speech::aura::kFlush);
    const bool sent = co_await ws_send(std::move(frame));
    if (sent) record_flush(utt, clock_.now());
    co_return sent;
}

rt::Task<void> AuraSession::ws_drop(std::string reason, bool over_limit, FailureKind kind) {
    if (!socket_) co_return;
    // Taken before ws_leave, which settles the lines and would make this false.
    const bool mid = in_flight_any();
    lg().warn("aura ws dropped: " + reason, kv("mid_utterance", mid), kv("over_limit", over_limit));
    notify(notice::Dropped{over_limit ? FailureKind::RateLimited : kind, mid, reason});
    co_await ws_leave(reason, over_limit, !over_limit && lost_not_refused(kind));
}

// The socket is gone: the Clear it owed settles the lines it cut, the others are triaged.
rt::Task<void> AuraSession::ws_leave(const std::string& reason, bool over_limit, bool socket_lost) {
    // Also used alone to leave a working socket on purpose, without the warning and the Dropped
    // notice of ws_drop. The cut lines are settled before the triage, so they end as interrupted
    // and not as failed.
    if (!socket_) co_return;
    socket_->ws->abort();
    socket_.reset();
    carry_ = {};
    const auto clear = std::exchange(pending_clear_, std::nullopt);
    if (clear) {
        const Utt cleared = clear->second;
        co_await finish_interrupted(cleared);
    }
    co_await finish_cancelled();
    co_await triage_after_drop(reason, over_limit, socket_lost);
}

rt::Task<void> AuraSession::on_item(SocketItem item) {
    if (!item) {
        const net::NetError& e = item.error();
        if (e.kind == net::NetErrorKind::Closed) {
            // This code in the close reason marks a limit, so lines not yet heard go by request
            // instead of failing.
            const bool over = e.close_reason.find("DATA-0001") != std::string::npos;
            co_await ws_drop(DgError::closed_text(e.close_code, e.close_reason), over);
        } else if (e.kind == net::NetErrorKind::Eof) {
            co_await ws_drop("eof", false);
        } else {
            co_await ws_drop(e.message, false);
        }
        co_return;
    }
    if (item->binary) {
        // While a Clear is unanswered, incoming audio was rendered before it and is dropped;
        // surviving lines get theirs anew after the answer.
        if (!pending_clear_) co_await on_audio(item->data);
        co_return;
    }
    auto v = json::parse(item->data);
    // Anything but an object with a string "type" is ignored, as are types not named below.
    if (!v || !v->is_object() || !v->contains("type") || !(*v)["type"].is_string()) co_return;
    const std::string type = (*v)["type"].get<std::string>();
    if (type == "Flushed") {
        // Audio of the next flush starts a new sample, so a byte left over from this one must not
        // be joined to it.
        carry_ = {};
        // Answers come in flush order, so this one belongs to the first slot still waiting. It may
        // have been the last thing the front was owed.
        if (AuraSlot* s = audio_target()) --s->flushes_pending;
        co_await pump();
    } else if (type == "Cleared") {
        co_await on_cleared();
    } else if (type == "Metadata") {
        const auto& rid = (*v)["request_id"];
        lg().debug("aura ws metadata",
                   kv("request_id", rid.is_string() ? rid.get<std::string>() : std::string("-")));
    } else if (type == "Warning") {
        lg().warn("aura ws warning: " + json::to_json(*v));
    } else if (type == "Error") {
        // The service's own code says what went wrong (a refused key, a limit, a bad request, its
        // own fault); only the socket itself going away is the network's.
        const auto& code = (*v)["code"];
        const std::string c = code.is_string() ? code.get<std::string>() : std::string();
        const bool over = c.find("DATA-0001") != std::string::npos;
        co_await ws_drop("server error " + json::to_json(*v), over, from_dg_code(c));
    }
}

// Gives a frame to the line it belongs to, with Started ahead of the first one. Audio no line
// waits for, or of a cut line, is dropped.
rt::Task<void> AuraSession::on_audio(std::string_view bytes) {
    const std::uint64_t clock = cfg_.playback_clock.played_ms();
    AuraSlot* s = audio_target();
    if (!s || s->cancelled) co_return;
    // Counted in bytes as received; finish_interrupted uses it as the upper limit of what can have
    // been heard.
    s->audio_bytes += bytes.size();
    const Utt utt = s->utt;
    if (!s->audio_started) {
        s->audio_started = true;
        s->start_clock_ms = clock;
        tts_event::Started ev{utt};
        co_await emit(std::move(ev));
    }
    auto samples = wire::decode_pcm16(carry_, bytes_of(bytes));
    if (samples.empty()) co_return;
    tts_event::Audio ev{utt, cfg_.sample_rate, std::move(samples)};
    co_await emit(std::move(ev));
}

// The Clear is answered: the cut lines are settled first, then the text of the surviving ones goes
// on the same socket again in queue order.
rt::Task<void> AuraSession::on_cleared() {
    // An answer no one waits for changes nothing on the socket.
    if (!pending_clear_) {
        co_await pump();
        co_return;
    }
    const Utt utt = pending_clear_->second;
    pending_clear_.reset();
    carry_ = {};
    co_await finish_interrupted(utt);
    co_await finish_cancelled();
    // The service dropped everything it had not rendered: send the surviving work again.
    struct Resend {
        std::vector<std::string> texts;
        Utt utt;
        bool ended;
    };
    std::vector<Resend> work;
    for (auto& s : slots_) {
        if (s.cancelled || !s.in_flight()) continue;
        // The answers to earlier flushes are void after the Clear. Without the owed mark the slot
        // would look complete now, and a drop during the sends below would pass it over in the
        // triage.
        s.flushes_pending = 0;
        s.unflushed = false;
        s.owed_after_clear = true;  // until its text is on the socket again
        // Copied, because a failed send below can remove slots while this list is being walked.
        work.push_back({s.sent_texts, s.utt, s.ended});
    }
    for (auto& w : work) {
        bool ok = true;
        for (const auto& text : w.texts) {
            std::string frame = speech::aura::speak_message(text);
            ok = co_await ws_send(std::move(frame));
            if (!ok) break;
        }
        // The failed send has dropped the socket and triaged every line still marked, so the rest
        // of the list needs no more work.
        if (!ok) break;
        if (AuraSlot* s = find(w.utt)) {
            s->unflushed = true;
            s->owed_after_clear = false;
        }
        // A line that has ended gets no further flush from on_end, so it is flushed here; an open
        // one waits for its End.
        if (w.ended) {
            const bool flushed = co_await ws_flush(w.utt);
            if (!flushed) break;
        }
    }
    co_await pump();
}

// Handles what request tasks send. Results can arrive for a line already cut or gone, so the slot
// is looked up by id.
rt::Task<void> AuraSession::on_rest(RestMsg m) {
    if (auto* c = std::get_if<rest::Chunk>(&m)) {
        const std::uint64_t clock = cfg_.playback_clock.played_ms();
        AuraSlot* s = find(c->utt);
        if (!s || s->cancelled) co_return;
        // The flag is shared with the socket path, so a line that began there and goes on by
        // request is not started twice.
        if (!s->audio_started) {
            s->audio_started = true;
            s->start_clock_ms = clock;
            tts_event::Started ev{c->utt};
            co_await emit(std::move(ev));
        }
        tts_event::Audio ev{c->utt, cfg_.sample_rate, std::move(c->samples)};
        co_await emit(std::move(ev));
    } else if (auto* d = std::get_if<rest::Done>(&m)) {
        // A request is a connection to the service like the socket: its answers tell the failover
        // whether synthesis works, else a refused request (a rate limit, a key) would go unseen.
        notify(notice::Connected{0, std::move(d->request_id)});
        // Frees the slot for another request if text gathered meanwhile, or lets it finish if it
        // has ended; pump picks which.
        if (AuraSlot* s = find(d->utt)) s->rest_task.reset();
        co_await pump();
    } else {
        auto& f = std::get<rest::Failed>(m);
        lg().warn(fmt::format("aura rest failed: {}", f.error.message),
                  kv("kind", failure_kind_name(f.error.kind)),
                  kv("request_id", f.error.request_id.value_or("-")));
        notify(notice::ConnectFailed{f.error.kind, f.error.message});
        if (AuraSlot* s = find(f.utt)) {
            // Read before the slot goes: a cut line has its own Interrupted and must not end in an
            // Error as well.
            const bool cancelled = s->cancelled;
            remove(f.utt);
            if (!cancelled) {
                tts_event::Error ev{f.error.message, f.utt, is_fatal_for_synthesis(f.error.kind)};
                co_await emit(std::move(ev));
            }
        }
        co_await pump();
    }
}

// A failed ping is how a dead connection shows when nothing else is being sent.
rt::Task<void> AuraSession::ping() {
    if (!socket_) co_return;
    auto ws = socket_->ws;
    auto r = co_await ws->ping(cfg_.timings.connect);
    if (!r && socket_ && socket_->ws == ws) co_await ws_drop("ping failed", false);
}

// Gives up on a Clear left unanswered for `clear_ack`. This is the longer fallback for when no
// next command is held to trigger the shorter wait in run.
rt::Task<void> AuraSession::housekeeping() {
    if (!pending_clear_) co_return;
    const SteadyTime now = clock_.now();
    if (now < pending_clear_->first || now - pending_clear_->first < cfg_.timings.clear_ack) co_return;
    const Utt utt = pending_clear_->second;
    // Reset before the cut lines are settled, so ws_leave does not settle the same Clear again,
    // and the drop then counts the surviving lines alone as mid-utterance.
    pending_clear_.reset();
    lg().warn("aura ws: Clear not acknowledged");
    co_await finish_interrupted(utt);
    co_await finish_cancelled();
    co_await ws_drop("Clear not acknowledged", false);
}

// Ends the session without events for lines still queued. The socket is told goodbye first, with
// bounded waits.
rt::Task<void> AuraSession::shutdown() {
    if (socket_) {
        auto ws = socket_->ws;
        socket_.reset();
        (void)co_await ws->send_text(speech::aura::kClose, cfg_.timings.connect);
        (void)co_await ws->close(std::nullopt, "", cfg_.timings.close_frame);
        ws->abort();
    }
    // Request tasks own their control, so they may outlive the session and stop at their next
    // check.
    for (auto& s : slots_)
        if (s.rest_task) s.rest_task->abort();
    slots_.clear();
}

// Takes ownership, so the session lives in this coroutine's frame for exactly as long as its loop
// runs.
rt::Task<void> run_session(std::unique_ptr<AuraSession> s) {
    co_await s->run();
}

}  // namespace

std::unique_ptr<TtsEngine> AuraTts::spawn(EngineSite site, AuraConfig config) {
    auto [handle, ends] = TtsEngineHandle::make(EngineId::Aura2Ws);
    // Copied before `site` is moved into the session, as the spawn below still needs it.
    rt::Executor ex = site.executor;
    auto session = std::make_unique<AuraSession>(std::move(site), std::move(config), std::move(ends));
    rt::spawn(ex, run_session(std::move(session)));
    return handle;
}

}  // namespace mrm::voice::speech::tts
