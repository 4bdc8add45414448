// The follow loop of one companion connection and its two socket tasks.
#include <algorithm>
#include <map>
#include <span>

#include "kiro/attach/tasks.hpp"
#include "kiro/tailer.hpp"
#include "mrm/agents/kiro/projection.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/select.hpp"
#include "mrm/rt/timer.hpp"

namespace mrm::agents::kiro::attach {

namespace pipe = types::pipe;
namespace m2a = types::pipe::mrm_to_app;
namespace a2m = types::pipe::app_to_mrm;
using types::permission::PermOptionKind;
using Kind = ConnectorError::Kind;
using namespace std::chrono_literals;

namespace {

const log::Logger lg("mrm_agents::kiro_attach");

using Steady = rt::SteadyTime;

ConnectorError err(Kind k, std::string text = {}) {
    return ConnectorError::of(k, std::move(text));
}

// What an acknowledgement with a given request id settles.
namespace owed {
// The id is kept beside the reply so that a refused or expired prompt can give its reservation
// back.
struct Turn {
    std::optional<std::string> turn_id;  // absent for a steer
    rt::OneshotSender<ConnResult<std::optional<TurnId>>> reply;
};
struct Ack {
    rt::OneshotSender<ConnResult<>> reply;
};
struct Silent {};  // a key before the last one of an approval answer
}  // namespace owed
using PendingReply = std::variant<owed::Turn, owed::Ack, owed::Silent>;

// The time of queuing lets on_tick drop requests whose acknowledgement does not come.
struct PendingEntry {
    PendingReply reply;
    Steady since;
};

AgentInfo cli_agent() {
    return AgentInfo{"kiro-cli", "Kiro CLI", std::nullopt};
}

// All session state of one connection. The follow loop awaits each handler to its end before it
// takes the next item, so handlers do not overlap and no lock is needed. Two sources describe the
// same turn: the companion's turn messages set companion_turn_open, the session records drive
// projection.current_turn. They arrive independently and may disagree for a moment; the grace
// times and the held prompt exist to bridge that gap.
struct Follow {
    const rt::Runtime* rt;
    rt::Clock* clock;
    rt::Doorbell* bell;
    KiroAttachOptions options;
    KiroStore store;
    std::shared_ptr<const ProcessProbe> probe;
    ProjectionState projection;
    CompanionInfo info;
    std::optional<KiroSessionEntry> session{};
    std::optional<TailHandle> tail{};
    // Start of the wait for a session; only the first ready message sets it.
    std::optional<Steady> first_ready_at{};
    // Set when the companion reports a turn's end and cleared by the next start, or by on_tick
    // once the grace has run out.
    std::optional<Steady> turn_end_reported_at{};
    std::optional<Steady> last_discovery{};
    rt::Sender<AppToMrm> outbound{};
    rt::Sender<AgentEvent> events{};
    std::map<std::string, PendingEntry> pending{};
    // A prompt that came after the store's end of the turn but before the terminal's: it is typed
    // once the companion reports the turn's end (its marker goes a moment after the record).
    std::optional<attach_cmd::Prompt> held_prompt{};
    Steady held_since{};
    std::uint64_t request_counter = 0;
    std::uint64_t turn_counter = 0;
    bool ready = false;
    // Also set when the search is given up, so the Ready event without a session is sent at most
    // once.
    bool session_followed = false;
    bool approval_visible = false;
    bool companion_turn_open = false;
    bool exited = false;

    AgentCaps caps() const {
        AgentCaps c;
        c.steer = options.allow_steer;
        return c;
    }
    // Either source is enough: a turn counts as over only when both the companion and the
    // projection say so.
    bool turn_open() const { return projection.current_turn.has_value() || companion_turn_open; }
    // One counter serves all prefixes, so ids do not repeat within a connection: a prompt "u-1"
    // followed by a cancel gives "k-2".
    std::string next_request(std::string_view prefix) {
        return std::string(prefix) + std::to_string(++request_counter);
    }

    // A receiver that went away only loses the event; the loop goes on.
    rt::Task<void> emit(AgentEvent e) { (void)co_await events.async_send(std::move(e)); }
    rt::Task<void> emit_all(Events evs) {
        for (auto& e : evs) {
            AgentEvent one = std::move(e);
            co_await emit(std::move(one));
        }
    }

    // Every waiting request learns that nothing will answer it any more.
    void fail_pending() {
        if (auto held = std::exchange(held_prompt, std::nullopt))
            (void)held->reply.send(std::unexpected(err(Kind::Closed)));
        // The map is emptied before any reply is sent, so each request is answered once even if
        // this runs again.
        auto all = std::move(pending);
        pending.clear();
        for (auto& [id, entry] : all) {
            if (auto* t = std::get_if<owed::Turn>(&entry.reply))
                (void)t->reply.send(std::unexpected(err(Kind::Closed)));
            else if (auto* a = std::get_if<owed::Ack>(&entry.reply))
                (void)a->reply.send(std::unexpected(err(Kind::Closed)));
        }
    }

    rt::Task<void> send_out(AppToMrm m) {
        auto sent = co_await outbound.async_send(std::move(m));
        if (!sent) fail_pending();  // the writer has stopped: no acknowledgement can come
    }

    // The entry is stored before the message is sent. If the writer has stopped, send_out calls
    // fail_pending, which can then answer this request as well.
    rt::Task<void> send_request(std::string id, PendingReply owed, AppToMrm m) {
        pending.insert_or_assign(std::move(id), PendingEntry{std::move(owed), clock->now()});
        co_await send_out(std::move(m));
    }

    // ---- discovery ----

    rt::Task<void> discover() {
        // Looks up the session belonging to the companion's processes and switches the tailer to
        // it. It runs again and again, so finding nothing keeps the current session, and finding
        // the same one changes nothing.
        auto pids = watched_pids(info, options.descendants);
        if (pids.empty()) co_return;
        std::optional<std::string> workspace;
        if (!info.cwd.empty()) workspace = info.cwd;
        // The job owns copies of all it uses, because it runs outside the loop and must not reach
        // into this state.
        auto job = [store = store, workspace, pids = std::move(pids), probe = probe] {
            std::optional<std::string_view> ws;
            if (workspace) ws = *workspace;
            return find_session_for_pids(store, ws, pids, *probe);
        };
        auto found = co_await rt::blocking(*rt, std::move(job));
        if (!found) co_return;
        // Without this test every poll would restart the tailer and announce Ready again.
        if (session && session->name == found->name) co_return;
        lg.info("kiro attach: following session", log::kv("session", found->name));
        tail.reset();  // the previous tailer stops
        tail.emplace(spawn_tailer(*rt, *clock, messages_path(found->path), options.tail));
        // Lets new batches wake the loop, which otherwise sleeps until its next tick.
        tail->batches().attach(*bell);
        std::string title = "New Session";
        if (found->session && found->session->title) title = *found->session->title;
        AgentEvent ready_ev = ev::Ready{found->name, cli_agent(), caps()};
        co_await emit(std::move(ready_ev));
        AgentEvent titled = ev::Meta{meta::Title{std::move(title)}};
        co_await emit(std::move(titled));
        session_followed = true;
        session = std::move(*found);
    }

    // ---- the tick ----

    rt::Task<void> on_tick() {
        // The loop ticks at least as often as this interval, so the time is checked here: with a
        // poll interval of 2000 ms the tick comes every 500 ms and about every fourth one
        // searches.
        if (!last_discovery || clock->now() - *last_discovery >= options.poll_interval) {
            last_discovery = clock->now();
            co_await discover();
        }
        // Read after the search, which may have taken a while; the limits below then see the real
        // time.
        const auto now = clock->now();
        // The companion's report can come before the session's own record of the end. The record
        // gets turn_end_grace to arrive; after that a turn still open in the projection is closed
        // here, so that it cannot stay open for good.
        if (turn_end_reported_at && now - *turn_end_reported_at >= options.turn_end_grace) {
            turn_end_reported_at.reset();
            if (!companion_turn_open && projection.current_turn) {
                lg.warn("kiro attach: turn marker gone but no turn_end record; closing the turn");
                OpenTurn turn = std::move(*projection.current_turn);
                projection.current_turn.reset();
                auto closed = close_turn(projection, std::move(turn), stop::EndTurn{}, true);
                co_await emit_all(std::move(closed));
            }
        }
        // The companion has not reported the end in time, so the caller gets the answer it would
        // have had without the hold.
        if (held_prompt && now - held_since >= options.turn_end_grace) {
            auto held = std::exchange(held_prompt, std::nullopt);
            (void)held->reply.send(std::unexpected(err(Kind::TurnInFlight)));
        }
        // Ready is sent with an empty session name so that the application can go on without a
        // session. Discovery continues, and a session found later is announced with a Ready of its
        // own.
        if (!session_followed && first_ready_at && now - *first_ready_at >= options.no_session_timeout) {
            session_followed = true;
            lg.warn("kiro attach: no session found for the mrm child; replies will not be narrated");
            AgentEvent ready_ev = ev::Ready{std::string(), cli_agent(), caps()};
            co_await emit(std::move(ready_ev));
        }
        // An entry exactly at the limit still stays: with an acknowledgement timeout of 3000 ms it
        // is dropped once it is older than 6000 ms.
        const auto limit = 2 * options.ack_timeout;
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->second.since <= limit) {
                ++it;
                continue;
            }
            auto entry = std::move(it->second);
            // The entry is moved out first, and erase returns the next position, so the loop must
            // not advance the iterator as well.
            it = pending.erase(it);
            if (auto* t = std::get_if<owed::Turn>(&entry.reply); t && t->turn_id) {
                // Otherwise the next turn, perhaps one typed in the terminal, would be opened
                // under the id of the failed prompt.
                forget_reserved(*t->turn_id);
                (void)t->reply.send(std::unexpected(err(Kind::TimedOut, "mrm ack")));
            }
            // Any other entry goes unanswered: its caller gave up long ago, or sees Closed.
        }
    }

    // A prompt that failed gives up its reserved id, but never the id a later prompt reserved.
    void forget_reserved(const std::string& turn_id) {
        if (projection.pending_turn_id == turn_id) clear_pending_turn(projection);
    }

    // ---- companion messages ----

    rt::Task<void> on_ack(m2a::Ack a) {
        auto it = pending.find(a.id);
        if (it == pending.end()) co_return;  // unknown, or expired already
        // Taken out before it is answered, so a repeated acknowledgement finds nothing. A Silent
        // entry matches neither branch below and just disappears.
        auto entry = std::move(it->second);
        pending.erase(it);
        if (auto* ack = std::get_if<owed::Ack>(&entry.reply)) {
            if (a.ok)
                (void)ack->reply.send(ConnResult<>{});
            else
                (void)ack->reply.send(std::unexpected(ack_error(a.reason)));
        } else if (auto* t = std::get_if<owed::Turn>(&entry.reply)) {
            // Success means only that the companion accepted the text. The reserved id stays in
            // the projection until the turn starts; a steer has none and returns an empty id.
            if (a.ok) {
                std::optional<TurnId> id;
                if (t->turn_id) id = TurnId(*t->turn_id);
                (void)t->reply.send(std::move(id));
            } else {
                if (t->turn_id) forget_reserved(*t->turn_id);
                (void)t->reply.send(std::unexpected(ack_error(a.reason)));
            }
        }
        co_return;
    }

    rt::Task<void> on_turn_started(const m2a::Turn& t) {
        companion_turn_open = true;
        // A grace time still running belongs to the previous turn; left in place, it could close a
        // later one too early.
        turn_end_reported_at.reset();
        // The projection already has this turn open and keeps the id it gave it.
        if (projection.current_turn) co_return;
        std::string id;
        // Opens the turn under the id that send_prompt returns to its caller, and uses the
        // reservation up so that the next turn cannot take it too.
        if (projection.pending_turn_id) {
            id = std::move(*projection.pending_turn_id);
            projection.pending_turn_id.reset();
        } else {
            // A turn that no prompt here reserved gets an id from the marker's pid and the wall
            // clock: pid 812 at 1700000000000 ms gives "kiro-812-1700000000000". A missing pid
            // counts as 0, and so does a time before the epoch.
            id = "kiro-" + std::to_string(t.marker_pid.value_or(0)) + "-" +
                 std::to_string(std::max<std::int64_t>(0, ms_since_epoch(clock->wall_now())));
        }
        auto opened = open_turn(projection, std::move(id), std::nullopt);
        co_await emit_all(std::move(opened));
    }

    rt::Task<void> on_inbound(MrmToApp msg) {
        if (auto* h = std::get_if<m2a::Hello>(&msg)) {
            // A new hello replaces all pids and the directory at once, so the search is repeated
            // right away instead of at the next poll.
            if (auto fresh = CompanionInfo::from_hello(MrmToApp(*h))) info = std::move(*fresh);
            co_await discover();
        } else if (auto* c = std::get_if<m2a::ChildTree>(&msg)) {
            // Only the terminal's pid is updated; the child's pid stays as the last hello gave it.
            info.tui_pid = c->tui_pid;
            co_await discover();
        } else if (std::holds_alternative<m2a::Ready>(msg)) {
            ready = true;
            // Later ready messages must not push back the no-session timeout.
            if (!first_ready_at) first_ready_at = clock->now();
        } else if (auto* t = std::get_if<m2a::Turn>(&msg)) {
            if (t->state == pipe::TurnState::Started) {
                co_await on_turn_started(*t);
            } else {
                // Has to be cleared before the held prompt is tried again, or on_prompt would hold
                // it once more.
                companion_turn_open = false;
                turn_end_reported_at = clock->now();
                // Emptied before the call, because on_prompt turns a prompt down while another is
                // held.
                if (auto held = std::exchange(held_prompt, std::nullopt))
                    co_await on_prompt(std::move(*held));
            }
        } else if (auto* s = std::get_if<m2a::Screen>(&msg)) {
            approval_visible = s->approval_prompt;
        } else if (auto* x = std::get_if<m2a::Exit>(&msg)) {
            // Remembered so that the end of the connection does not report the exit a second time.
            // The loop itself runs on until the pipe ends.
            exited = true;
            AgentEvent gone = ev::AgentExited{x->code, std::string()};
            co_await emit(std::move(gone));
        } else if (auto* a = std::get_if<m2a::Ack>(&msg)) {
            co_await on_ack(std::move(*a));
        } else if (std::holds_alternative<m2a::Ping>(msg)) {
            AppToMrm pong = a2m::Pong{};
            co_await send_out(std::move(pong));
        }
        // user_typed, focus and pong change nothing here.
    }

    // ---- commands ----

    rt::Task<void> on_prompt(attach_cmd::Prompt p) {
        // The projection has finished the turn and only the companion's report is outstanding. One
        // prompt can wait for it; a second one falls through to TurnInFlight below.
        if (!p.steer && !held_prompt && companion_turn_open && !projection.current_turn) {
            held_prompt = std::move(p);
            held_since = clock->now();
            co_return;
        }
        // A steer is meant for a running turn, so it skips this test, but the terminal must still
        // have reported ready.
        if (!p.steer && (turn_open() || held_prompt)) {
            (void)p.reply.send(std::unexpected(err(Kind::TurnInFlight)));
            co_return;
        }
        if (!ready) {
            (void)p.reply.send(std::unexpected(err(Kind::NotReady)));
            co_return;
        }
        std::optional<std::string> turn_id;
        if (!p.steer) {
            // The id is reserved before the text goes out, so the start message finds it. With
            // companion pid 4321 the first prompt gets "mrm-4321-1" and the next "mrm-4321-2";
            // prompts turned down above use no number.
            turn_id = "mrm-" + std::to_string(info.mrm_pid) + "-" + std::to_string(++turn_counter);
            projection.pending_turn_id = *turn_id;
        }
        std::string id = next_request("u-");
        // The id is copied into the message, since send_request still needs it as the key under
        // which the reply waits.
        AppToMrm m = a2m::Inject{id, std::move(p.text), true, p.steer};
        PendingReply owed = owed::Turn{std::move(turn_id), std::move(p.reply)};
        co_await send_request(std::move(id), std::move(owed), std::move(m));
    }

    rt::Task<void> on_cancel(attach_cmd::Cancel c) {
        // An Esc sent without a turn would reach the idle terminal, so the request is refused
        // instead.
        if (!turn_open()) {
            (void)c.reply.send(std::unexpected(err(Kind::NoTurnInFlight)));
            co_return;
        }
        projection.cancel_requested = true;
        std::string id = next_request("k-");
        AppToMrm m = a2m::Key{id, WrapperKey::Esc};
        PendingReply owed = owed::Ack{std::move(c.reply)};
        co_await send_request(std::move(id), std::move(owed), std::move(m));
    }

    // Both kinds of rejection use the same keys; the terminal is not told whether the refusal is
    // meant to last.
    const std::vector<WrapperKey>& keys_for(PermOptionKind kind) const {
        switch (kind) {
            case PermOptionKind::AllowOnce:
                return options.approve_once_keys;
            case PermOptionKind::AllowAlways:
                return options.approve_always_keys;
            case PermOptionKind::RejectOnce:
            case PermOptionKind::RejectAlways:
                break;
        }
        return options.reject_keys;
    }

    // Answers an approval by pressing keys in the terminal. All checks come before mark_answered,
    // so a refused answer leaves the request open and it can be answered again.
    rt::Task<void> on_permission(attach_cmd::Permission p) {
        const PendingPermission* entry = nullptr;
        for (const auto& [interaction, pp] : projection.pending_permissions)
            if (pp.key == p.key) entry = &pp;
        if (!entry) {
            (void)p.reply.send(std::unexpected(err(Kind::UnknownPermission, p.key.text)));
            co_return;
        }
        auto chosen = p.choice.resolve_option(std::span(entry->request.options));
        // The choice may resolve to nothing, or to a result without an option; in both cases there
        // is no key to press.
        if (!chosen || !chosen->option) {
            (void)p.reply.send(std::unexpected(err(Kind::OptionNotOffered)));
            co_return;
        }
        // Key messages do not say which approval they are for and act on whatever the terminal
        // shows. Answering any but the current one would decide the wrong request.
        const auto* shown = current_approval(projection);
        if (!shown || shown->key != p.key) {
            (void)p.reply.send(
                std::unexpected(err(Kind::RejectedByTerminal, "not the approval shown in the terminal")));
            co_return;
        }
        // A stricter check on top, based on the latest screen message: keys pressed before the
        // prompt is drawn could land elsewhere.
        if (options.require_visible_prompt && !approval_visible) {
            (void)p.reply.send(std::unexpected(err(Kind::RejectedByTerminal, "approval prompt not visible")));
            co_return;
        }
        // Copied while the option is still valid, before mark_answered changes the projection that
        // entry points into.
        const auto keys = keys_for(chosen->option->kind);
        if (keys.empty()) {
            (void)p.reply.send(std::unexpected(err(Kind::OptionNotOffered)));
            co_return;
        }
        mark_answered(projection, p.key);
        // Each key is a request of its own, and only the last one carries the caller's reply: for
        // two keys, "k-7" is Silent and the acknowledgement of "k-8" settles the answer.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string id = next_request("k-");
            AppToMrm m = a2m::Key{id, keys[i]};
            PendingReply owed = owed::Silent{};
            if (i + 1 == keys.size()) owed = owed::Ack{std::move(p.reply)};
            co_await send_request(std::move(id), std::move(owed), std::move(m));
            if (outbound.is_closed()) co_return;  // answered Closed already
        }
    }

    rt::Task<void> on_command(AttachCommand c) {
        if (auto* p = std::get_if<attach_cmd::Prompt>(&c))
            co_await on_prompt(std::move(*p));
        else if (auto* k = std::get_if<attach_cmd::Cancel>(&c))
            co_await on_cancel(std::move(*k));
        else
            co_await on_permission(std::move(std::get<attach_cmd::Permission>(c)));
    }

    rt::Task<void> on_batch(TailBatch batch) {
        // The events of one record go out before the next is projected, which keeps them in the
        // order of the session.
        for (const auto& r : batch) {
            Events evs = project_record(projection, r);
            co_await emit_all(std::move(evs));
        }
    }

    // The connection is gone: say so once, and let every waiting request go. A companion that
    // still runs (murmel closed its end, or the line broke) keeps its agent running and connects
    // again; one that is gone took its agent with it.
    rt::Task<void> disconnected(std::string why) {
        if (!exited) {
            ev::AgentExited gone{std::nullopt, std::move(why)};
            // Without an image_name probe the companion counts as gone.
            gone.still_running = probe->image_name && probe->image_name(info.mrm_pid).has_value();
            AgentEvent event = std::move(gone);
            co_await emit(std::move(event));
        }
        fail_pending();
    }
};

}  // namespace

// Each pass polls the sources in random order and handles at most one item, then starts again with
// a new order, so a busy source cannot starve the others. It returns when the connection ends or
// the command queue closes.
rt::Task<void> follow_loop(FollowSetup s) {
    rt::Doorbell bell;
    auto probe = s.options.probe ? s.options.probe : std::make_shared<const ProcessProbe>(system_probe());
    // The initialisers run from left to right, so the directory is copied out of s.info before
    // s.info is moved.
    Follow f{s.rt,
             s.clock,
             &bell,
             s.options,
             std::move(s.store),
             std::move(probe),
             ProjectionState{.cwd = s.info.cwd},
             std::move(s.info)};
    f.outbound = std::move(s.outbound);
    f.events = std::move(s.events);
    // Attached before the first poll, so an item that arrives between a poll and the wait still
    // rings the bell.
    s.inbound.attach(bell);
    s.commands.attach(bell);
    s.asides.attach(bell);
    // At most 500 ms, so that the grace times and timeouts checked in on_tick are noticed soon
    // even with a long poll interval: 200 ms stays 200, 5000 becomes 500.
    const auto period =
        std::min<std::chrono::milliseconds>(f.options.poll_interval, std::chrono::milliseconds(500));
    rt::Interval tick(*f.clock, period, rt::MissedTick::delay);
    for (;;) {
        bool busy = false;
        for (auto source : rt::shuffled_order<5>()) {
            if (source == 0) {
                auto m = s.inbound.try_recv();
                if (m) {
                    if (auto* end = std::get_if<InboundEnd>(&*m)) {
                        co_await f.disconnected(std::move(end->why));
                        co_return;
                    }
                    co_await f.on_inbound(std::get<MrmToApp>(std::move(*m)));
                    busy = true;
                } else if (m.error() == rt::RecvError::closed) {
                    // The reader ended without leaving its last item; this is treated like an
                    // ordinary disconnect.
                    co_await f.disconnected(std::string(kDisconnected));
                    co_return;
                }
            } else if (source == 1) {
                auto c = s.commands.try_recv();
                if (c) {
                    co_await f.on_command(std::move(*c));
                    busy = true;
                } else if (c.error() == rt::RecvError::closed) {
                    // Unlike a lost connection, a close by the connector's owner emits no
                    // AgentExited.
                    co_return;  // closed: the tailer, the events and the waiting replies go with the frame
                }
            } else if (source == 2 && f.tail) {
                auto b = f.tail->batches().try_recv();
                if (b) {
                    co_await f.on_batch(std::move(*b));
                    busy = true;
                } else if (b.error() == rt::RecvError::closed) {
                    f.tail.reset();  // until a tailer of another session starts
                }
            } else if (source == 3 && tick.poll()) {
                co_await f.on_tick();
                busy = true;
            } else if (source == 4) {
                // An empty and a closed queue are treated alike here; only the command queue
                // decides when the loop ends.
                if (auto on = s.asides.try_recv()) {
                    AppToMrm notice = a2m::Aside{*on};
                    co_await f.send_out(std::move(notice));
                    busy = true;
                }
            }
            if (busy) break;
        }
        if (busy) continue;
        // Reached only when a whole pass found nothing. The tick's deadline limits the sleep, so
        // timed work goes on while all queues are silent.
        co_await bell.wait(*f.clock, tick.deadline());
    }
}

rt::Task<void> pipe_reader_task(platform::ipc::PipeReader reader, rt::Sender<Inbound> inbound) {
    for (;;) {
        auto m = co_await reader.read_message<MrmToApp>();
        if (!m) {
            if (!m.error().ends_connection()) {
                lg.debug("ignoring bad mrm message", log::kv("error", m.error().text()));
                continue;
            }
            // The error text travels as the last item, so the loop handles everything read before
            // it first and then reports the reason.
            Inbound last = InboundEnd{m.error().text()};
            (void)co_await inbound.async_send(std::move(last));
            co_return;
        }
        if (!*m) {
            Inbound last = InboundEnd{std::string(kDisconnected)};
            (void)co_await inbound.async_send(std::move(last));
            co_return;
        }
        Inbound item = std::move(**m);
        // Waits while the queue is full, which also stops reading from the socket until the loop
        // catches up.
        auto sent = co_await inbound.async_send(std::move(item));
        if (!sent) co_return;  // the follow loop has ended
    }
}

rt::Task<void> pipe_writer_task(platform::ipc::PipeWriter writer, rt::Receiver<AppToMrm> outbound) {
    for (;;) {
        auto m = co_await outbound.async_recv();
        // The queue closes when the follow loop drops its sender, and that is what ends this task
        // after a normal close.
        if (!m) co_return;
        auto w = co_await writer.write_message(*m);
        if (!w) {
            // The message is dropped and the writer is not restarted; its queue closes with it,
            // which the follow loop notices at its next send.
            lg.debug("mrm write failed", log::kv("error", w.error().text()));
            co_return;
        }
    }
}

}  // namespace mrm::agents::kiro::attach
