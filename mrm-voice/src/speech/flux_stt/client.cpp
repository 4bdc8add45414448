// The client task: connect, one session at a time, back-off, waiting for audio, dormant.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <mrm/log/log.hpp>
#include <mrm/net/websocket.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/select.hpp>
#include <mrm/rt/timer.hpp>
#include <mrm/voice/speech/flux_stt.hpp>
#include <mrm/voice/speech/messages.hpp>

namespace mrm::voice::speech {

namespace stt = conv::engine::stt;
using flux_stt::Chunk;
using flux_stt::ForceEndMarker;
using flux_stt::UplinkItem;
using std::chrono::milliseconds;

namespace {

const log::Logger lg("mrm_voice::deepgram::flux_stt");

std::string_view kind_name(FailureKind k) {
    return conv::engine::failure_kind_name(k);
}
// Zero and negative durations become 0, so the cast to unsigned cannot wrap. Fractions are cut
// off, so 1.9 ms gives 1.
std::uint64_t ms_of(rt::Duration d) {
    return d.count() <= 0 ? 0
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

using ReadItem = std::expected<net::WsMessage, net::NetError>;

namespace end {
// The way a session ends decides what run_flux_stt does next. Closed finishes the task, Idle waits
// for audio before connecting, Reconnect and ForceEndTurnUnsupported save the turn and connect
// again without a delay, and Failed goes through the back-off or, for a kind that is not
// retryable, into the dormant state.
struct Closed {};
struct Idle {};
struct Reconnect {};
struct ForceEndTurnUnsupported {};
struct Failed {
    std::string message;
    FailureKind kind = FailureKind::Network;
};
}  // namespace end
using SessionEnd =
    std::variant<end::Closed, end::Idle, end::Reconnect, end::ForceEndTurnUnsupported, end::Failed>;

// One shared zero-filled chunk serves every silence send, so the fallback allocates only once.
const Chunk& silence_chunk() {
    static const Chunk c =
        std::make_shared<const std::vector<std::byte>>(flux_stt::kChunkBytes, std::byte{0});
    return c;
}

// The task's state; the session works on it by reference while it runs.
struct Task {
    // Members are initialised in declaration order: config, ends and deps must stay declared ahead
    // of clock, turns, sent_query and sent_mip, which read from them. Attaching both inputs to the
    // one bell lets a single wait cover commands and the close signal.
    Task(FluxSttConfig c, FluxSttEnds e, FluxSttDeps d)
        : config(std::move(c)),
          ends(std::move(e)),
          deps(std::move(d)),
          clock(*deps.clock),
          turns(config.timings, config.built_at, config.manual_turns, config.eager_eot_threshold.has_value()),
          sent_query(config.tuning()),
          sent_mip(config.mip_opt_out) {
        ends.commands.attach(bell);
        ends.close_signal.attach(bell);
    }
    FluxSttConfig config;
    FluxSttEnds ends;
    FluxSttDeps deps;
    rt::Clock& clock;
    rt::Doorbell bell;
    flux_stt::TurnTracker turns;
    // sent_query and sent_mip hold what the service was told when connecting or at session start,
    // while config holds what is wanted now. query_differs compares the two; a Configure sent
    // during a session leaves them alone, because the next connect_once refreshes them anyway.
    TurnTuning sent_query;
    bool sent_mip;
    Backoff backoff;
    RetryLog failures;
    // Set once the service rejects ForceEndTurn and not cleared afterwards, so later sessions of
    // this task use the silence fallback from the start.
    bool force_end_unavailable = false;
    std::optional<rt::SteadyTime> last_audio_at;

    [[nodiscard]] rt::SteadyTime now() const { return clock.now(); }
    [[nodiscard]] const SttTimings& tm() const { return config.timings; }
    // A sender that has gone away counts as a close request too, so the task cannot outlive its
    // owner by waiting for a signal nobody can give.
    [[nodiscard]] bool close_requested() const {
        return ends.close_signal.has_changed() || !ends.close_signal.sender_alive();
    }
    rt::Task<void> emit(SttEvent e) {
        // A gone receiver loses the event; a full channel holds the task back.
        (void)co_await ends.events.async_send(std::move(e));
    }
    rt::Task<void> emit_all(std::vector<SttEvent> evs) {
        for (auto& e : evs) co_await emit(std::move(e));
    }
    // Unlike emit, this does not wait: a notice that cannot be queued at once is dropped rather
    // than holding up the audio path.
    void notify(ServiceNotice n) { (void)ends.notices.try_send(std::move(n)); }
};

// ---- applying a tuning ----

flux_stt::TuningChange apply_tuning(Task& t, const TurnTuning& next) {
    // The turn tracker takes its modes from the requested tuning, whereas config takes the result
    // of flux_stt::apply_tuning, worked out on the copy `cur`. The returned change tells
    // on_command whether a Configure message has to go out; offline callers ignore it.
    t.turns.set_modes(next.manual_turns, next.eager_eot_threshold.has_value());
    TurnTuning cur = t.config.tuning();
    const auto change = flux_stt::apply_tuning(cur, next, next.manual_turns && t.force_end_unavailable);
    t.config.keyterms = std::move(cur.keyterms);
    t.config.eager_eot_threshold = cur.eager_eot_threshold;
    t.config.eot_threshold = cur.eot_threshold;
    t.config.eot_timeout_ms = cur.eot_timeout_ms;
    t.config.manual_turns = cur.manual_turns;
    return change;
}

// ---- without a socket ----

// Returns whether the command was audio.
rt::Task<bool> offline_command(Task& t, FluxCommand c) {
    // Nothing can be sent here, so audio is both remembered and queued for the next session. The
    // order matters: remember needs the chunk before queue_offline moves it away. last_audio_at
    // also has to advance, since the idle check of a later session reads it.
    if (auto* a = std::get_if<flux_cmd::Audio>(&c)) {
        t.turns.remember(a->chunk);
        t.last_audio_at = t.now();
        t.turns.queue_offline(std::move(a->chunk));
        co_return true;
    }
    if (std::holds_alternative<flux_cmd::ForceEndTurn>(c)) {
        // A true result means the request is answered on the spot with an empty end of turn, so
        // the caller is not left waiting for a connection.
        if (t.turns.queue_offline_force_end()) {
            SttEvent e = stt::EndOfTurnEmpty{};
            co_await t.emit(std::move(e));
        }
    } else if (auto* cf = std::get_if<flux_cmd::Configure>(&c)) {
        // Only config changes. The new values reach the service through the next listen URL or, if
        // a connect is already running, through the comparison at the start of run_session.
        apply_tuning(t, cf->tuning);
    }
    co_return false;
}

enum class Woke { Close, Deadline, Audio, Done };

// None means no deadline, so a missing side yields to the other, and two missing sides let the
// caller sleep until the bell rings.
std::optional<rt::SteadyTime> earliest_of(std::optional<rt::SteadyTime> a, std::optional<rt::SteadyTime> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Takes commands until the close signal, a closed command stream, `deadline`, audio (when
// `stop_on_audio`) or `done()`; gives up an unreplayable open turn on the way.
template <class Done>
rt::Task<Woke> wait_offline(Task& t, std::optional<rt::SteadyTime> deadline, bool stop_on_audio, Done done) {
    for (;;) {
        bool busy = false;
        // The order is drawn anew on each pass, so no source has a fixed priority over the others.
        // At most one command is taken per pass, which keeps close and done() checked even while
        // commands pour in.
        const std::array<std::size_t, 3> order = rt::shuffled_order<3>();
        for (std::size_t s : order) {
            if (s == 0) {
                if (t.close_requested()) co_return Woke::Close;
            } else if (s == 1) {
                if (done()) co_return Woke::Done;
            } else {
                auto c = t.ends.commands.try_recv();
                if (c) {
                    busy = true;
                    // The chunk that causes the Audio result has already been queued by
                    // offline_command, so the caller must not expect to receive it; it goes out
                    // with the next session.
                    if (co_await offline_command(t, std::move(*c)) && stop_on_audio) co_return Woke::Audio;
                } else if (c.error() == rt::RecvError::closed) {
                    co_return Woke::Close;
                }
            }
        }
        if (auto lost = t.turns.expire_replay(t.now())) {
            lg.info("flux stt: the open turn can no longer be replayed");
            co_await t.emit(std::move(*lost));
            busy = true;
        }
        // Checked before the busy shortcut, so a steady flow of commands cannot push the deadline
        // back.
        if (deadline && t.now() >= *deadline) co_return Woke::Deadline;
        if (busy) continue;
        // The sleep must also end when the open turn's replay window runs out, otherwise its loss
        // would only be reported at the next unrelated wake-up.
        const std::optional<rt::SteadyTime> wake = earliest_of(deadline, t.turns.replay_deadline());
        co_await t.bell.wait(t.clock, wake);
    }
}

using ConnectResult = std::expected<WsConnection, DgError>;

// One attempt, with the commands served meanwhile. None: the task must finish.
rt::Task<std::optional<ConnectResult>> connect_once(Task& t) {
    // The snapshot is taken before the commands are served, because a Configure may change config
    // during the handshake. If the URL carries an eot_threshold of 0.7 and 0.8 arrives meanwhile,
    // config holds 0.8 and sent_query 0.7, and run_session sends the difference.
    t.sent_query = t.config.tuning();
    t.sent_mip = t.config.mip_opt_out;
    std::string url = flux_stt::listen_url(t.config.ws_base, t.sent_query, t.sent_mip);
    auto [tx, rx] = rt::oneshot<ConnectResult>();
    rx.attach(t.bell);
    // The attempt owns its copy of the key; the copy is zeroed when the attempt's frame goes,
    // however it ends (answered, abandoned by a closed client, or torn down with the runtime).
    auto attempt = [url = std::move(url), key = t.config.api_key, limit = t.tm().io_timeout,
                    opts = t.deps.connect, tx = std::move(tx)]() mutable -> rt::Task<void> {
        auto r = co_await connect_ws(std::move(url), key, limit, opts);
        key.wipe();
        (void)tx.send(std::move(r));
    };
    rt::spawn(t.deps.executor, std::move(attempt));
    std::optional<ConnectResult> got;
    // wait_offline calls this repeatedly, so the answer is kept in `got` once it has been taken
    // from the oneshot. A sender that vanished without answering becomes a network failure;
    // without that case the wait would have nothing to end it.
    auto done = [&] {
        if (got) return true;
        auto r = rx.try_recv();
        if (r)
            got.emplace(std::move(*r));
        else if (r.error() == rt::RecvError::closed)
            got.emplace(std::unexpected(DgError::plain(FailureKind::Network, "connect attempt abandoned")));
        return got.has_value();
    };
    // No deadline is passed because the attempt carries its own io_timeout limit. Audio does not
    // end the wait either: it queues up until the connect is answered.
    const Woke w = co_await wait_offline(t, std::nullopt, false, done);
    if (w == Woke::Close) co_return std::nullopt;
    co_return std::move(got);
}

rt::Task<SessionEnd> session(Task& t, WsConnection conn);

// Returns false when the task must finish.
rt::Task<bool> give_up_or_back_off(Task& t, FailureKind kind, const std::string& message) {
    if (!is_retryable(kind)) {
        // The failure is stored before the event is emitted, since emit may wait on a full channel
        // and the handle should already be able to answer by then.
        t.ends.failure->set(audio::EngineError::service(kind, message));
        SttEvent e = stt::Error{message, true, kind};
        co_await t.emit(std::move(e));
        // Dormant: nothing more will be sent; the handle answers the failure from now on.
        for (;;) {
            if (t.close_requested()) co_return false;
            auto c = t.ends.commands.try_recv();
            // Commands are taken and thrown away, so the queue does not fill up while the task
            // waits for its owner to close it.
            if (c) continue;
            if (c.error() == rt::RecvError::closed) co_return false;
            co_await t.bell.wait(t.clock, std::nullopt);
        }
    }
    const auto delay = milliseconds(t.backoff.next_delay(kind));
    // Commands are still served during the delay. With a delay of 500 ms the wait ends at now +
    // 500 ms with Deadline and the result is true; only Close gives false.
    const Woke w = co_await wait_offline(t, t.now() + delay, false, [] { return false; });
    co_return w != Woke::Close;
}

}  // namespace

// Runs the client for its whole life. Each round connects, runs one session on that socket and
// acts on how it ended; the turn tracker, back-off and tuning live in Task and so carry over from
// socket to socket. It returns only on a close request or a closed command stream, since a final
// failure stays dormant inside give_up_or_back_off.
rt::Task<void> run_flux_stt(FluxSttConfig config, FluxSttEnds ends, FluxSttDeps deps) {
    Task t(std::move(config), std::move(ends), std::move(deps));
    for (;;) {
        auto r = co_await connect_once(t);
        if (!r) co_return;
        if (!*r) {
            const DgError& e = r->error();
            if (std::uint32_t skipped = 0; t.failures.take(e.kind, t.now(), skipped))
                lg.warn(fmt::format("flux stt connect failed: {}", e.message),
                        log::kv("kind", kind_name(e.kind)), log::kv("request_id", e.request_id.value_or("-")),
                        log::kv("unlogged_since", skipped));
            else
                lg.debug(fmt::format("flux stt connect failed again: {}", e.message));
            t.notify(notice::ConnectFailed{e.kind, e.message});
            if (!co_await give_up_or_back_off(t, e.kind, e.message)) co_return;
            continue;
        }
        WsConnection conn = std::move(**r);
        lg.info("flux stt connected", log::kv("request_id", conn.request_id),
                log::kv("connect_ms", conn.connect_ms), log::kv("failed_before", t.failures.reset()));
        const std::uint32_t connect_ms = conn.connect_ms;
        const std::string request_id = conn.request_id;
        SttEvent up = stt::Connected{EngineId::FluxStt, connect_ms, request_id};
        co_await t.emit(std::move(up));
        t.notify(notice::Connected{connect_ms, request_id});

        const rt::SteadyTime began = t.now();
        SessionEnd outcome = co_await session(t, std::move(conn));
        // Only a session that lasted at least stable_after clears the back-off. A service that
        // accepts the socket and drops it at once therefore keeps meeting the accumulated delays.
        if (t.now() - began >= t.tm().stable_after) t.backoff.reset();

        if (std::holds_alternative<end::Closed>(outcome)) co_return;
        if (std::holds_alternative<end::Idle>(outcome)) {
            t.notify(notice::Closed{"idle"});
            // No socket is held while there is nothing to say. The first audio chunk ends the
            // wait, and it is already queued for the session that follows.
            const Woke w = co_await wait_offline(t, std::nullopt, true, [] { return false; });
            if (w == Woke::Close) co_return;
            continue;
        }
        if (std::holds_alternative<end::Reconnect>(outcome)) {
            t.turns.save(t.now());
            continue;
        }
        if (std::holds_alternative<end::ForceEndTurnUnsupported>(outcome)) {
            lg.warn("ForceEndTurn not enabled; semi-manual PTT for this session");
            t.force_end_unavailable = true;
            t.turns.save(t.now());
            continue;
        }
        auto& f = std::get<end::Failed>(outcome);
        // Only a failure that leads to another connect saves the turn; after any other kind the
        // task goes dormant and there is no session to replay it in.
        if (is_retryable(f.kind)) t.turns.save(t.now());
        // Read after save, which is why both places are checked: the turn may be open in the
        // tracker or held in its saved state.
        const bool mid_turn = t.turns.turn_open || (t.turns.saved && t.turns.saved->voice);
        if (std::uint32_t skipped = 0; t.failures.take(f.kind, t.now(), skipped))
            lg.warn(fmt::format("flux stt dropped: {}", f.message), log::kv("kind", kind_name(f.kind)),
                    log::kv("mid_turn", mid_turn), log::kv("unlogged_since", skipped));
        else
            lg.debug(fmt::format("flux stt dropped again: {}", f.message), log::kv("mid_turn", mid_turn));
        t.notify(notice::Dropped{f.kind, mid_turn, f.message});
        if (!co_await give_up_or_back_off(t, f.kind, f.message)) co_return;
    }
}

// ---- one socket ----

namespace {

// Counters and times of one socket, starting fresh with each connection. run_started_at marks the
// start of the current unbroken stretch of audio, and sent_ms counts the audio handed to this
// socket, replay and fallback silence included, so that it can be set against the service's own
// window position.
struct Session {
    rt::SteadyTime started_at{};
    rt::SteadyTime last_turn_info_at{};
    std::optional<rt::SteadyTime> last_chunk_at;
    std::optional<rt::SteadyTime> run_started_at;
    std::uint64_t sent_ms = 0;
    std::optional<rt::SteadyTime> last_warning_at;
    rt::Duration tick{};

    // One limiter for the uplink warnings: at most one every 2 s.
    bool may_warn(rt::SteadyTime now) {
        // The time moves only when a warning is allowed: after one at 10.0 s, a request at 11.5 s
        // is refused and one at 12.0 s passes. All uplink warnings share this limit, so one kind
        // can hold back another.
        if (last_warning_at && now - *last_warning_at < std::chrono::seconds(2)) return false;
        last_warning_at = now;
        return true;
    }
};

struct Socket {
    std::shared_ptr<net::WebSocket> ws;
    rt::Receiver<ReadItem> reads;
};

using SendResult = std::optional<std::string>;  // the error text, none when sent

rt::Task<SendResult> send_text(Task& t, Socket& s, std::string_view text) {
    auto r = co_await s.ws->send_text(text, t.tm().io_timeout);
    if (!r) co_return r.error().message;
    co_return std::nullopt;
}
rt::Task<SendResult> send_chunk(Task& t, Socket& s, const Chunk& c) {
    auto r = co_await s.ws->send_binary(std::span<const std::byte>(*c), t.tm().io_timeout);
    if (!r) co_return r.error().message;
    co_return std::nullopt;
}

// A ForceEndTurn request: the message, or silence when the service does not take it (counted as
// sent audio: the service's window counts it too).
rt::Task<SendResult> send_force_end(Task& t, Session& sess, Socket& s) {
    if (!t.force_end_unavailable) {
        // The time is noted before the send, because both the rejection check in on_message and
        // the stall check in watchdogs measure from it.
        t.turns.force_end_sent(t.now());
        co_return co_await send_text(t, s, flux_stt::kForceEndTurn);
    }
    const std::size_t n = flux_stt::chunks_for(t.tm().silence_fallback);
    // Each silent chunk adds 80 ms to sent_ms, so ten chunks add 800 ms. Leaving them out would
    // make the lag computed in on_message too small.
    for (std::size_t i = 0; i < n; ++i) {
        if (auto e = co_await send_chunk(t, s, silence_chunk())) co_return e;
        t.turns.sent(true);
        sess.sent_ms += 80;
    }
    // With no turn open there is nothing for the silence to end, so the empty end of turn is
    // reported here.
    if (!t.turns.turn_open) {
        SttEvent e = stt::EndOfTurnEmpty{};
        co_await t.emit(std::move(e));
    }
    co_return std::nullopt;
}

rt::Task<void> close_socket(Task&, Socket& s) {
    (void)co_await s.ws->close(std::nullopt, "", milliseconds(200));
}

// CloseStream, then the last turn messages for at most `close_drain`, then the closing handshake.
rt::Task<void> close_stream(Task& t, Socket& s) {
    // If even this message cannot be sent, the drain and the handshake are skipped; session()
    // still aborts the socket afterwards.
    if (co_await send_text(t, s, flux_stt::kCloseStream)) co_return;
    const rt::SteadyTime until = t.now() + t.tm().close_drain;
    for (;;) {
        auto m = s.reads.try_recv();
        if (m) {
            if (!*m) break;
            if ((*m)->binary) continue;
            auto msg = wire::read_listen_message((*m)->data);
            if (msg)
                if (auto* ti = std::get_if<wire::TurnInfo>(&*msg)) {
                    std::vector<SttEvent> evs = t.turns.on_turn_info(*ti, t.now());
                    co_await t.emit_all(std::move(evs));
                }
            continue;
        }
        // The time limit is looked at only when no message is waiting, so turn messages that have
        // already arrived are still delivered.
        if (m.error() == rt::RecvError::closed || t.now() >= until) break;
        co_await t.bell.wait(t.clock, until);
    }
    co_await close_socket(t, s);
}

// Whether the listening parameters differ from those the service was last told.
bool query_differs(const Task& t) {
    const TurnTuning cur = t.config.tuning();
    const TurnTuning& old = t.sent_query;
    return cur.eot_threshold != old.eot_threshold || cur.eot_timeout_ms != old.eot_timeout_ms ||
           t.config.mip_opt_out != t.sent_mip || cur.eager_eot_threshold != old.eager_eot_threshold ||
           cur.keyterms != old.keyterms;
}

rt::Task<std::optional<SessionEnd>> on_message(Task& t, Session& s, ReadItem item) {
    if (!item) {
        DgError e = DgError::from_stream_error(item.error());
        co_return end::Failed{std::move(e.message), FailureKind::Network};
    }
    if (item->binary) co_return std::nullopt;
    auto msg = wire::read_listen_message(item->data);
    if (!msg) {
        lg.warn("flux stt: unparsable server message", log::kv("error", msg.error().message()));
        co_return std::nullopt;
    }
    const rt::SteadyTime now = t.now();
    if (auto* c = std::get_if<wire::listen_msg::Connected>(&*msg)) {
        lg.debug("flux stt Connected", log::kv("request_id", c->request_id));
    } else if (auto* ti = std::get_if<wire::TurnInfo>(&*msg)) {
        s.last_turn_info_at = now;
        // The window end arrives in seconds and is clamped at zero. With 4000 ms sent and a window
        // end of 2.3 s, 2300 ms are processed and the lag is 1700 ms, which is over the 1500 ms
        // limit. A negative lag counts as 0.
        const double processed_ms = std::max(0.0, ti->audio_window_end.value * 1000.0);
        const double lag = static_cast<double>(s.sent_ms) - processed_ms;
        const std::uint64_t lag_ms = lag > 0 ? static_cast<std::uint64_t>(lag) : 0;
        if (lag_ms >= 1500 && s.may_warn(now))
            lg.warn("flux stt: Deepgram is behind the audio we sent (network latency or server backlog)",
                    log::kv("lag_ms", lag_ms), log::kv("sent_ms", s.sent_ms));
        std::vector<SttEvent> evs = t.turns.on_turn_info(*ti, now);
        co_await t.emit_all(std::move(evs));
    } else if (std::holds_alternative<wire::listen_msg::ConfigureSuccess>(*msg)) {
        lg.debug("flux stt ConfigureSuccess");
    } else if (auto* cf = std::get_if<wire::listen_msg::ConfigureFailure>(&*msg)) {
        lg.warn("flux stt ConfigureFailure (old config kept)", log::kv("code", cf->code.value_or("")),
                log::kv("description", cf->description.value_or("")));
    } else if (auto* w = std::get_if<wire::listen_msg::Warning>(&*msg)) {
        if (w->code == "FORCE_END_TURN_NO_ACTIVE_TURN") {
            // The service had no turn to end, so the tracker's turn is cleared and the caller gets
            // an empty end of turn as the answer to its request.
            t.turns.clear_turn();
            SttEvent empty = stt::EndOfTurnEmpty{};
            co_await t.emit(std::move(empty));
        } else {
            lg.warn(fmt::format("flux stt warning: {}", w->description), log::kv("code", w->code));
        }
    } else if (auto* e = std::get_if<wire::listen_msg::Error>(&*msg)) {
        const auto& sent = t.turns.force_end_sent_at;
        // The error does not say which message was refused, so it is blamed on ForceEndTurn only
        // when one went out within force_end_reject_window. The flag check prevents a second
        // fallback: once it is set, the same error is an ordinary failure.
        if (e->code == "UNPARSABLE_CLIENT_MESSAGE" && sent && now - *sent <= t.tm().force_end_reject_window &&
            !t.force_end_unavailable)
            co_return end::ForceEndTurnUnsupported{};
        co_return end::Failed{fmt::format("{}: {}", e->code, e->description), from_dg_code(e->code)};
    } else {
        lg.debug("flux stt: unknown message type");
    }
    co_return std::nullopt;
}

rt::Task<std::optional<SessionEnd>> on_command(Task& t, Session& s, Socket& sock, FluxCommand c) {
    if (auto* a = std::get_if<flux_cmd::Audio>(&c)) {
        const rt::SteadyTime t0 = t.now();
        t.turns.remember(a->chunk);
        t.last_audio_at = t0;
        // A gap of more than one second starts a new run. Otherwise the first chunk after a long
        // pause would be measured against a TurnInfo from before the pause, and a healthy socket
        // could look stalled.
        if (!s.last_chunk_at || t0 - *s.last_chunk_at > std::chrono::seconds(1)) s.run_started_at = t0;
        s.last_chunk_at = t0;
        const std::size_t backlog = t.ends.commands.len();
        // Twelve waiting commands, if all are audio at 80 ms each, make 960 ms of delay before the
        // socket.
        if (backlog >= 12 && s.may_warn(t0))
            lg.warn("flux stt: audio is queuing locally before the socket",
                    log::kv("backlog_frames", backlog));
        if (auto e = co_await send_chunk(t, sock, a->chunk))
            co_return end::Failed{std::move(*e), FailureKind::Network};
        t.turns.sent();
        s.sent_ms += 80;
        const rt::SteadyTime t1 = t.now();
        if (t1 - t0 >= milliseconds(300) && s.may_warn(t1))
            lg.warn("flux stt: audio send was slow (uplink congested?)", log::kv("took_ms", ms_of(t1 - t0)),
                    log::kv("backlog_frames", t.ends.commands.len()));
        co_return std::nullopt;
    }
    if (std::holds_alternative<flux_cmd::ForceEndTurn>(c)) {
        if (auto e = co_await send_force_end(t, s, sock)) {
            // The request is handed back to the tracker so that it does not disappear with the
            // failed socket.
            t.turns.requeue_force_end();
            co_return end::Failed{std::move(*e), FailureKind::Network};
        }
        co_return std::nullopt;
    }
    if (auto* cf = std::get_if<flux_cmd::Configure>(&c)) {
        const auto change = apply_tuning(t, cf->tuning);
        // A change that touches neither thresholds nor keyterms, such as switching manual_turns
        // alone, has been applied locally and needs no message.
        if (change.thresholds || change.keyterms) {
            const std::string m = flux_stt::configure_message(t.config.tuning(), change.keyterms);
            if (auto e = co_await send_text(t, sock, m))
                co_return end::Failed{std::move(*e), FailureKind::Network};
        }
        co_return std::nullopt;
    }
    // Whatever is not audio, ForceEndTurn or Configure ends up here and replaces the socket;
    // run_flux_stt then saves the turn and connects again.
    co_await close_socket(t, sock);
    co_return end::Reconnect{};
}

// The watchdogs of one tick.
rt::Task<std::optional<SessionEnd>> watchdogs(Task& t, Session& s, Socket& sock) {
    const rt::SteadyTime now = t.now();
    const auto quiet_limit = t.tm().quiet_limit;
    // Audio counts as flowing while the last chunk is at most two ticks old. Silence from the
    // service is measured from the latest of run start, last TurnInfo and session start. With a
    // quiet_limit of 6 s, the warning comes after 3 s and the failure after 6 s.
    if (s.last_chunk_at && s.run_started_at && now - *s.last_chunk_at <= 2 * s.tick) {
        const rt::SteadyTime since = std::max(std::max(*s.run_started_at, s.last_turn_info_at), s.started_at);
        const rt::Duration quiet = now - since;
        if (quiet > quiet_limit)
            co_return end::Failed{fmt::format("no TurnInfo for {} ms while audio flows", quiet_limit.count()),
                                  FailureKind::Stalled};
        if (quiet > quiet_limit / 2 && s.may_warn(now))
            lg.warn("flux stt: audio is flowing but Deepgram has gone quiet",
                    log::kv("quiet_ms", ms_of(quiet)), log::kv("sent_ms", s.sent_ms));
    }
    // An end of turn that was asked for and never answered would hold the turn open for ever
    // (no audio flows, so the check above never looks): the socket counts as stalled.
    if (t.turns.force_end_pending && t.turns.force_end_sent_at &&
        now - std::max(*t.turns.force_end_sent_at, s.last_turn_info_at) > quiet_limit)
        co_return end::Failed{fmt::format("no TurnInfo for {} ms after ForceEndTurn", quiet_limit.count()),
                              FailureKind::Stalled};
    if (!t.turns.turn_open && !t.turns.force_end_pending) {
        // last_audio_at belongs to the task and may be older than this socket, so the session
        // start is used when it is later. Without that, a fresh connection could be closed as idle
        // on its first tick.
        const rt::SteadyTime since =
            t.last_audio_at ? std::max(s.started_at, *t.last_audio_at) : s.started_at;
        if (now - since >= t.tm().idle_close_after) {
            lg.info("flux stt: idle close");
            co_await close_stream(t, sock);
            co_return end::Idle{};
        }
    }
    co_return std::nullopt;
}

rt::Task<SessionEnd> run_session(Task& t, Session& s, Socket& sock) {
    s.started_at = s.last_turn_info_at = t.now();
    // Six checks fit in one quiet_limit, within bounds: 600 ms gives a tick of 100 ms, 60 ms is
    // raised to 20 ms, and 6 s is cut to 250 ms.
    s.tick = std::clamp<rt::Duration>(t.tm().quiet_limit / 6, milliseconds(20), milliseconds(250));

    // Changes made while the connect was running are sent before any audio, so the replayed chunks
    // are already heard under the new settings. The keyterms are compared in normalised form, and
    // the result is passed on to configure_message.
    if (query_differs(t)) {
        const bool keyterms =
            normalize_keyterms(t.config.keyterms) != normalize_keyterms(t.sent_query.keyterms);
        const std::string m = flux_stt::configure_message(t.config.tuning(), keyterms);
        if (auto e = co_await send_text(t, sock, m))
            co_return end::Failed{std::move(*e), FailureKind::Network};
        t.sent_query = t.config.tuning();
        t.sent_mip = t.config.mip_opt_out;
    }

    std::vector<SttEvent> lost;
    flux_stt::SessionStart start = t.turns.start_session(t.now(), lost);
    // Events for what could not be kept go out before the replay, so the receiver hears of the
    // loss ahead of any new results.
    co_await t.emit_all(std::move(lost));
    for (auto& item : start.items) {
        if (auto* c = std::get_if<Chunk>(&item)) {
            if (auto e = co_await send_chunk(t, sock, *c))
                co_return end::Failed{std::move(*e), FailureKind::Network};
            t.turns.sent();
            // Replayed chunks feed the stall check and the lag count just like live ones, but
            // last_audio_at stays untouched because no new audio came from the client.
            const rt::SteadyTime now = t.now();
            s.sent_ms += 80;
            s.last_chunk_at = now;
            if (!s.run_started_at) s.run_started_at = now;
        } else if (auto e = co_await send_force_end(t, s, sock)) {
            co_return end::Failed{std::move(*e), FailureKind::Network};
        }
    }

    rt::Interval keepalive(t.clock, t.tm().keepalive_every, s.started_at + t.tm().keepalive_every,
                           rt::MissedTick::delay);
    rt::Interval watchdog(t.clock, s.tick, rt::MissedTick::delay);
    // Each step that did something returns to the top, which makes the order a priority: close,
    // received messages, commands, keepalive, watchdogs. The watchdogs thus run only when both
    // queues were found empty, so a TurnInfo already waiting is counted before the socket is
    // judged stalled.
    for (;;) {
        if (t.close_requested()) {
            co_await close_stream(t, sock);
            co_return end::Closed{};
        }
        if (auto m = sock.reads.try_recv()) {
            if (auto r = co_await on_message(t, s, std::move(*m))) co_return std::move(*r);
            continue;
        }
        auto c = t.ends.commands.try_recv();
        if (c) {
            if (auto r = co_await on_command(t, s, sock, std::move(*c))) co_return std::move(*r);
            continue;
        }
        if (c.error() == rt::RecvError::closed) {
            co_await close_stream(t, sock);
            co_return end::Closed{};
        }
        if (keepalive.poll()) {
            auto r = co_await sock.ws->ping(t.tm().io_timeout);
            if (!r) co_return end::Failed{r.error().message, FailureKind::Network};
            continue;
        }
        if (watchdog.poll()) {
            if (auto r = co_await watchdogs(t, s, sock)) co_return std::move(*r);
            continue;
        }
        // Both timers need a wake-up of their own, since the bell rings only for input and a
        // silent socket would otherwise go unchecked.
        const std::optional<rt::SteadyTime> wake = std::min(keepalive.deadline(), watchdog.deadline());
        co_await t.bell.wait(t.clock, wake);
    }
}

rt::Task<SessionEnd> session(Task& t, WsConnection conn) {
    auto ws = std::make_shared<net::WebSocket>(std::move(conn.socket));
    // The channel is bounded: after 16 unhandled messages the reader waits in async_send and stops
    // reading until the session catches up.
    auto [tx, rx] = rt::channel<ReadItem>(16);
    rx.attach(t.bell);
    // The reader keeps the socket's one read in flight; it ends once the socket is aborted and
    // the session has dropped its end of the channel.
    auto reader = [ws, tx = std::move(tx)]() mutable -> rt::Task<void> {
        for (;;) {
            ReadItem m = co_await ws->read();
            // A read error is forwarded like a message before the reader ends, which is how
            // on_message learns that the connection is lost.
            const bool last = !m.has_value();
            auto sent = co_await tx.async_send(std::move(m));
            if (!sent || last) co_return;
        }
    };
    rt::spawn(t.deps.executor, std::move(reader));
    Socket sock{ws, std::move(rx)};
    Session s;
    SessionEnd outcome = co_await run_session(t, s, sock);
    // Both steps are needed to end the reader: dropping the receiver releases it from a send on a
    // full channel, and the abort releases it from a pending read. The reader shares ownership of
    // the socket, so it may finish after this function has returned.
    sock.reads.reset();
    ws->abort();
    co_return outcome;
}

}  // namespace

}  // namespace mrm::voice::speech
