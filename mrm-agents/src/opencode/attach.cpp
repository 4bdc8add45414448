#include "opencode/attach.hpp"
#include "opencode/next_dialect.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/timer.hpp"

namespace mrm::agents::opencode {

namespace {
const log::Logger lg("mrm_agents::opencode_attach");
using Kind = ConnectorError::Kind;

ConnectorError err(Kind k, std::string text = {}) {
    return ConnectorError::of(k, std::move(text));
}

// Runs `op` on its own and waits for it at most `limit` on the attachment's clock. Past that the
// caller goes on without it (none), and `late` gets the result once it comes.
template <class T>
rt::Task<std::optional<T>> within(const AttachContext& ctx, rt::Task<T> op, std::chrono::milliseconds limit,
                                  std::function<void(T)> late) {
    struct Race {
        std::mutex mu;
        std::optional<T> value;
        bool gave_up = false;
        rt::Doorbell bell;
    };
    auto race = std::make_shared<Race>();
    rt::spawn(ctx.ex, [race, op = std::move(op), late = std::move(late)]() mutable -> rt::Task<void> {
        T value = co_await std::move(op);
        {
            std::lock_guard lock(race->mu);
            if (!race->gave_up) {
                race->value = std::move(value);
                race->bell.ring();
                co_return;
            }
        }
        if (late) late(std::move(value));
    });
    const auto deadline = ctx.clock->now() + limit;
    for (;;) {
        {
            std::lock_guard lock(race->mu);
            if (race->value) co_return std::move(race->value);
            if (ctx.clock->now() >= deadline) {
                race->gave_up = true;
                co_return std::nullopt;
            }
        }
        (void)co_await race->bell.wait(*ctx.clock, deadline);
    }
}

// A copy of the attachment's client for what a user waits on: it gives up after the answer limit.
OcClient answering(const AttachContext& ctx) {
    OcClient c(ctx.client.http(), ctx.client.endpoint(), ctx.client.directory());
    c.set_dialect(ctx.client.dialect());
    c.set_timeout(ctx.answer_limit);
    return c;
}

// "3 s", or "300 ms" for a span of no whole seconds.
std::string span_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

ConnectorError timed_out(std::chrono::milliseconds limit) {
    return err(Kind::TimedOut, "OpenCode did not answer within " + span_text(limit));
}

// A user's action that the server did not answer in time reads so, in words.
ConnectorError action_error(const OcError& e, std::chrono::milliseconds limit) {
    if (e.kind != OcError::Kind::Network || !e.timed_out) return connector_error(e);
    return timed_out(limit);
}

// What the user sends that finds the server gone (killed and starting again, maybe on another
// port) waits for it, at most the restart wait, and goes out once it is back: at the stream's next
// connection (which also brings the new address), else looked at again every half second. It is
// asked again only where that cannot make it twice (`repeat`). Past the wait it fails in the wait's
// words, also when the last try was taken and not answered (`maybe_taken` then says so).
template <class T>
rt::Task<OcResult<T>> through_restart(const AttachContext& ctx,
                                      std::function<rt::Task<OcResult<T>>(const OcClient&)> attempt,
                                      std::function<bool(const OcError&, bool away)> repeat,
                                      bool& maybe_taken) {
    const auto deadline = ctx.clock->now() + ctx.restart_wait;
    bool away = false;
    for (;;) {
        // Listed before the attempt, so a connection made while it fails is not missed; taken
        // off again whatever comes of it.
        struct Listed {
            AttachShared& sh;
            rt::Doorbell bell;
            explicit Listed(AttachShared& s) : sh(s) {
                std::lock_guard lock(sh.mu);
                sh.connect_waiters.push_back(bell);
            }
            ~Listed() {
                std::lock_guard lock(sh.mu);
                std::erase_if(sh.connect_waiters,
                              [&](const rt::Doorbell& b) { return b.state() == bell.state(); });
            }
        } back(*ctx.shared);
        const auto client = answering(ctx);
        auto got = co_await attempt(client);
        if (got) co_return got;
        const auto& e = got.error();
        maybe_taken = e.kind == OcError::Kind::Network && e.timed_out;
        if (e.kind != OcError::Kind::Network || !repeat(e, away)) co_return got;
        {
            std::lock_guard lock(ctx.shared->mu);
            if (ctx.shared->closed) co_return got;
        }
        const auto now = ctx.clock->now();
        if (now >= deadline) {
            OcError gone = e;
            gone.timed_out = false;  // the wait is what ran out, not the answer limit
            gone.text = "the OpenCode server did not come back within " + span_text(ctx.restart_wait) + " (" +
                        e.text + ")";
            co_return std::unexpected(std::move(gone));
        }
        lg.debug("the OpenCode server is away; the request waits for it", log::kv("error", e.text));
        away = true;
        (void)co_await back.bell.wait(*ctx.clock, std::min(deadline, now + std::chrono::milliseconds(500)));
    }
}

// A prompt is sent again only where that cannot make it twice: no connection was made, or it
// carries its own id, which the next interface admits once. Else a prompt the server took and did
// not answer in time is not sent again.
rt::Task<OcResult<InboxItem>> post_prompt_through_restart(const AttachContext& ctx, std::string session,
                                                          std::string text, PromptDelivery delivery,
                                                          bool& maybe_taken) {
    std::optional<std::string> id;
    if (ctx.client.dialect() == Dialect::Next) id = next::new_message_id();
    co_return co_await through_restart<InboxItem>(
        ctx, [&](const OcClient& client) { return client.post_prompt(session, text, delivery, id); },
        // A server just back may leave its first requests unanswered (OpenCode 1.19.5 at times
        // holds one for good): a prompt under its own id is asked again.
        [&](const OcError& e, bool away) { return e.unsent || (id && (!e.timed_out || away)); }, maybe_taken);
}

// A new session is made again only when the server never saw the request.
rt::Task<OcResult<SessionInfo>> create_session_through_restart(const AttachContext& ctx) {
    bool maybe_taken = false;
    co_return co_await through_restart<SessionInfo>(
        ctx, [](const OcClient& client) { return client.create_session(std::nullopt); },
        [](const OcError& e, bool) { return e.unsent; }, maybe_taken);
}
}  // namespace

const std::string& voice_instruction_text() {
    static const std::string text =
        "murmel voice mode is active for this session. The user is speaking, not typing, and hears only what "
        "you put "
        "inside <say>\xE2\x80\xA6</say>.\n"
        "Messages that start with \"[voice]\" are spoken requests. There are two interaction modes:\n"
        "1. Conversational questions/discussion: Put your full spoken answer inside <say>\xE2\x80\xA6</say>. "
        "Speak "
        "naturally, clearly, and thoroughly; do not truncate or artificially compress your answer to one "
        "sentence.\n"
        "2. Build/code tasks: Execute tools silently. When finished, end your reply with "
        "<say>\xE2\x80\xA6</say> "
        "containing a comprehensive multi-sentence summary (3\xE2\x80\x93"
        "6 sentences) of what was done, the outcome, and any next steps.\n"
        "Plain spoken English only inside <say>. Never put code blocks, file paths, URLs, or markdown syntax "
        "inside "
        "<say>.";
    return text;
}

namespace {
// Prompts waiting for an interrupt look again: one came back, or the server told a turn mark.
void ring_interrupt_waiters(AttachShared& sh) {
    for (const auto& bell : std::exchange(sh.interrupt_waiters, {})) bell.ring();
}
}  // namespace

ConnectorError connector_error(const OcError& e) {
    switch (e.kind) {
        case OcError::Kind::Network:
            return err(Kind::Io, e.text);
        case OcError::Kind::Http:
            return ConnectorError::agent(e.status, e.status == 404 ? e.display() : e.text);
        case OcError::Kind::UnexpectedResponse:
            return err(Kind::Protocol, e.display().substr(std::string("unexpected response: ").size()));
    }
    return err(Kind::Io, e.text);
}

rt::Task<void> emit_events(const rt::Sender<AgentEvent>& tx, std::vector<AgentEvent> events) {
    for (auto& e : events) {
        AgentEvent item = std::move(e);
        auto r = co_await tx.async_send(std::move(item));
        if (!r) co_return;
    }
}

rt::Task<void> run_plan(AttachPlan plan, const AttachContext& ctx) {
    std::deque<AttachPlan> queue;
    queue.push_back(std::move(plan));
    while (!queue.empty()) {
        AttachPlan p = std::move(queue.front());
        queue.pop_front();
        co_await emit_events(ctx.events, std::move(p.events));
        for (auto& fx : p.effects) {
            if (auto* r = std::get_if<effect::Resync>(&fx)) {
                std::string id = r->session;
                auto next = co_await resync_session(std::move(id), ctx);
                if (next) queue.push_back(std::move(*next));
            } else {
                auto& v = std::get<effect::VoiceEntry>(fx);
                auto from = v.from;
                auto to = v.to;
                co_await sync_voice_entry(std::move(from), std::move(to), ctx);
            }
        }
    }
}

rt::Task<std::optional<AttachPlan>> resync_session(std::string id, const AttachContext& ctx) {
    ResyncSnapshot snap;
    {
        std::lock_guard lock(ctx.shared->mu);
        const auto& st = session_state::entry_for(*ctx.shared, id, ctx.directory);
        snap.before = ResyncSnapshot::Before{st.turn_marks, st.prompts_sent};
    }
    std::string sid = id;
    auto s = co_await ctx.client.get_session(std::move(sid));
    if (!s) {
        lg.debug("resync skipped", log::kv("error", s.error().display()));
        co_return std::nullopt;
    }
    snap.exists = s->has_value();
    if (!snap.exists) {
        AttachPlan plan;
        std::lock_guard lock(ctx.shared->mu);
        session_gone(*ctx.shared, id, "session_gone", plan);
        co_return plan;
    }
    auto active = co_await ctx.client.active_sessions();
    if (!active) {
        lg.debug("resync skipped", log::kv("error", active.error().display()));
        co_return std::nullopt;
    }
    snap.busy = active->contains(id);
    sid = id;
    if (auto p = co_await ctx.client.permissions(std::move(sid))) snap.permissions = std::move(*p);
    sid = id;
    if (auto f = co_await ctx.client.forms(std::move(sid))) snap.forms = std::move(*f);
    sid = id;
    if (auto m = co_await ctx.client.messages(std::move(sid), 5, true)) snap.messages = std::move(*m);
    AttachPlan plan;
    {
        std::lock_guard lock(ctx.shared->mu);
        auto& st = session_state::entry_for(*ctx.shared, id, ctx.directory);
        route_outputs(*ctx.shared, id, session_state::resync(st, snap), plan);
        ring_interrupt_waiters(*ctx.shared);
    }
    std::erase_if(plan.effects,
                  [](const AttachEffect& e) { return std::holds_alternative<effect::Resync>(e); });
    co_return plan;
}

rt::Task<void> sync_voice_entry(std::optional<std::string> from, std::optional<std::string> to,
                                const AttachContext& ctx) {
    if (!ctx.voice_text) co_return;
    bool supported = false;
    {
        std::lock_guard lock(ctx.shared->mu);
        supported = ctx.shared->api.supports_instruction_entries();
        if (!supported) ctx.shared->voice_entry_active = false;
    }
    if (!supported) co_return;
    if (from && (!to || *to != *from)) {
        std::string f = *from;
        std::string name(kVoiceEntryName);
        auto r = co_await ctx.client.delete_instruction_entry(std::move(f), std::move(name));
        if (!r) lg.debug("could not remove the murmel voice entry", log::kv("error", r.error().display()));
    }
    if (!to) {
        std::lock_guard lock(ctx.shared->mu);
        ctx.shared->voice_entry_session.reset();
        co_return;
    }
    std::string t = *to;
    std::string name(kVoiceEntryName);
    json::Value value = *ctx.voice_text;
    auto put = co_await ctx.client.put_instruction_entry(std::move(t), std::move(name), std::move(value));
    if (!put)
        lg.warn("instruction entry failed; per-turn voice template applies",
                log::kv("error", put.error().display()));
    std::lock_guard lock(ctx.shared->mu);
    ctx.shared->voice_entry_active = put.has_value();
    ctx.shared->voice_entry_session = put ? to : std::nullopt;
}

rt::Task<StopSent> send_stop(AttachShared::OwedStop stop, AttachContext ctx) {
    StopSent out;
    for (auto& id : stop.queued) {
        std::string s = stop.session;
        std::string i = id;
        auto r = co_await ctx.client.cancel_inbox_item(std::move(s), std::move(i));
        if (!r && r.error().kind == OcError::Kind::Network) out.kept.push_back(std::move(id));
    }
    if (stop.inbox) {
        std::string s = stop.session;
        std::string i = *stop.inbox;
        out.withdrawn = co_await ctx.client.cancel_inbox_item(std::move(s), std::move(i));
        // Withdrawn before it started, or not withdrawn: nothing to interrupt yet.
        if (!*out.withdrawn || !**out.withdrawn) co_return out;
    }
    {
        // The interrupt has no turn of its own on the server: it stops whatever runs. Once a later
        // prompt of ours went out, this stop's turn is over and the interrupt would end that one.
        std::lock_guard lock(ctx.shared->mu);
        auto& st = session_state::entry_for(*ctx.shared, stop.session, ctx.directory);
        if (st.prompts_sent != stop.prompts || st.turn_marks != stop.marks) {
            lg.info("a later prompt went out or the turn is over: the stop no longer interrupts",
                    log::kv("session", stop.session));
            out.superseded = true;
            co_return out;
        }
        if (st.posting) {
            out.deferred = true;
            co_return out;
        }
        if (stop.inbox && st.turn) st.turn->cancel_requested = true;
        ++st.interrupting;
    }
    std::string s = stop.session;
    out.interrupted = co_await ctx.client.interrupt(std::move(s));
    std::lock_guard lock(ctx.shared->mu);
    auto& st = session_state::entry_for(*ctx.shared, stop.session, ctx.directory);
    --st.interrupting;
    // Taken and not answered in time: the server may still carry it out, and would then end
    // whatever runs by that time. An answer, even a refusal, settles it.
    const auto& r = *out.interrupted;
    if (!r && r.error().kind == OcError::Kind::Network && r.error().timed_out)
        st.unsettled_interrupt = stop.marks;
    else if (r || r.error().kind != OcError::Kind::Network)
        st.unsettled_interrupt.reset();
    ring_interrupt_waiters(*ctx.shared);
    co_return out;
}

std::optional<AttachShared::OwedStop> still_owed(const AttachShared::OwedStop& asked, const StopSent& sent) {
    auto lost = [](const std::optional<OcResult<bool>>& r) {
        return r && !*r && r->error().kind == OcError::Kind::Network;
    };
    AttachShared::OwedStop owed{asked.session, std::nullopt, sent.kept, asked.prompts, asked.marks};
    if (lost(sent.withdrawn))
        owed.inbox = asked.inbox;
    else if (!sent.deferred && !lost(sent.interrupted) && owed.queued.empty())
        return std::nullopt;
    return owed;
}

namespace {

void log_stop_failure(const StopSent& sent, std::string_view what) {
    for (const auto* r : {&sent.withdrawn, &sent.interrupted})
        if (*r && !**r) lg.warn(what, log::kv("error", (*r)->error().display()));
    if (!sent.kept.empty()) lg.warn("queued prompts not withdrawn yet", log::kv("count", sent.kept.size()));
}

// The stop owed for a session replaces the one owed before it only with what it adds; the stops
// owed to other sessions stay as they are.
void owe_stop(AttachShared& sh, AttachShared::OwedStop owed) {
    auto it = sh.owed_stops.find(owed.session);
    if (it != sh.owed_stops.end()) {
        auto& before = it->second;
        for (auto& id : before.queued)
            if (std::ranges::find(owed.queued, id) == owed.queued.end()) owed.queued.push_back(std::move(id));
        if (!owed.inbox) owed.inbox = std::move(before.inbox);
        owed.prompts = std::max(owed.prompts, before.prompts);
        owed.marks = std::max(owed.marks, before.marks);
    }
    auto session = owed.session;
    sh.owed_stops.insert_or_assign(std::move(session), std::move(owed));
}

bool owes_stop(const AttachContext& ctx) {
    std::lock_guard lock(ctx.shared->mu);
    return !ctx.shared->owed_stops.empty();
}

// The stops owed to a server that answers again go out before anything else is asked of it.
rt::Task<void> pay_owed_stop(const AttachContext& ctx) {
    std::map<std::string, AttachShared::OwedStop> owed;
    {
        std::lock_guard lock(ctx.shared->mu);
        owed = std::exchange(ctx.shared->owed_stops, {});
    }
    for (auto& [session, stop] : owed) co_await send_owed_stop(std::move(stop), ctx);
}

}  // namespace

rt::Task<void> send_owed_stop(AttachShared::OwedStop stop, const AttachContext& ctx) {
    auto asked = stop;
    const StopSent sent = co_await send_stop(std::move(stop), ctx);
    log_stop_failure(sent, "could not pass on the stop given while OpenCode was away");
    auto owed = still_owed(asked, sent);
    if (!owed) co_return;
    std::lock_guard lock(ctx.shared->mu);
    if (!ctx.shared->closed) owe_stop(*ctx.shared, std::move(*owed));
}

namespace {

rt::Task<void> resync_after_connect(const AttachContext& ctx, std::uint32_t connections) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(ctx.shared->mu);
        if (ctx.shared->closed) co_return;
        if (ctx.shared->state.followed) ids.push_back(*ctx.shared->state.followed);
        if (ctx.shared->turn_session && ctx.shared->turn_session != ctx.shared->state.followed)
            ids.push_back(*ctx.shared->turn_session);
        // What the server did with a stopped session meanwhile decides whether its stop still
        // interrupts.
        for (const auto& [id, stop] : ctx.shared->owed_stops)
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
    for (auto& id : ids) {
        auto plan = co_await resync_session(std::move(id), ctx);
        if (plan) co_await run_plan(std::move(*plan), ctx);
    }
    if (connections < 2) co_return;
    std::optional<std::string> followed;
    {
        std::lock_guard lock(ctx.shared->mu);
        followed = ctx.shared->state.followed;
    }
    co_await sync_voice_entry(std::nullopt, std::move(followed), ctx);
}

}  // namespace

// The next interface ends a turn after a rejected permission or question with no event: once the
// session's turn is still open here and the server lists the session as idle, the turn ends. Looked at every
// quarter second, at most 30 s (a turn that goes on after a failed tool tells its end by its events); nothing
// is asked once the turn has ended here.
rt::Task<void> end_quiet_turn(AttachContext ctx, std::string told) {
    std::optional<std::string> turn;
    std::string session;
    {
        std::lock_guard lock(ctx.shared->mu);
        // A sub-session's tool is its root session's turn.
        session = ctx.shared->state.root_session(told);
        auto it = ctx.shared->sessions.find(session);
        if (it != ctx.shared->sessions.end() && it->second.turn) turn = it->second.turn->turn_id;
        if (turn && !ctx.shared->quiet_checks.insert(session).second) co_return;  // one is looking already
    }
    if (!turn) co_return;
    struct Release {
        AttachShared& sh;
        std::string session;
        ~Release() {
            std::lock_guard lock(sh.mu);
            sh.quiet_checks.erase(session);
        }
    } release{*ctx.shared, session};
    for (int i = 0; i < 120; ++i) {
        co_await rt::sleep_for(*ctx.clock, std::chrono::milliseconds(250));
        {
            std::lock_guard lock(ctx.shared->mu);
            if (ctx.shared->closed) co_return;
            auto it = ctx.shared->sessions.find(session);
            if (it == ctx.shared->sessions.end() || !it->second.turn || it->second.turn->turn_id != *turn)
                co_return;
        }
        auto active = co_await ctx.client.active_sessions();
        if (!active || active->contains(session)) continue;
        // What the turn said came with its events: nothing is replayed, the turn only ends.
        lg.debug("the server went idle without ending its turn", log::kv("session", session));
        AttachPlan plan;
        {
            std::lock_guard lock(ctx.shared->mu);
            auto it = ctx.shared->sessions.find(session);
            if (it == ctx.shared->sessions.end() || !it->second.turn || it->second.turn->turn_id != *turn)
                co_return;
            auto& st = it->second;
            ++st.turn_marks;  // the server ended a turn: a stop given before it no longer interrupts
            Outputs out;
            session_state::finish_turn(st, stop::EndTurn{}, out);
            route_outputs(*ctx.shared, session, std::move(out), plan);
            ring_interrupt_waiters(*ctx.shared);
        }
        co_await run_plan(std::move(plan), ctx);
        co_return;
    }
}

rt::Task<void> handle_events(AttachContext ctx, rt::Receiver<OcStreamItem> items) {
    std::uint32_t connections = 0;
    // A lost stream is told once it stays away for the grace; its return is told only after that.
    // Both are sent from this loop, so they reach the consumer in the order they happened.
    std::optional<rt::SteadyTime> tell_loss_at;
    std::string loss_reason;
    bool loss_told = false;
    rt::Doorbell bell;
    items.attach(bell);
    for (;;) {
        auto got = items.try_recv();
        if (!got) {
            if (got.error() == rt::RecvError::closed) co_return;
            if (!tell_loss_at || ctx.clock->now() < *tell_loss_at) {
                (void)co_await bell.wait(*ctx.clock, tell_loss_at);
                continue;
            }
            tell_loss_at.reset();
            {
                std::lock_guard lock(ctx.shared->mu);
                if (ctx.shared->closed) co_return;
            }
            lg.warn("lost contact with the OpenCode server", log::kv("reason", loss_reason));
            loss_told = true;
            std::vector<AgentEvent> lost;
            lost.emplace_back(ev::ContactLost{loss_reason});
            co_await emit_events(ctx.events, std::move(lost));
            continue;
        }
        std::optional<OcStreamItem> item(std::move(*got));
        if (auto* c = std::get_if<stream_item::Connected>(&*item)) {
            ctx.client.set_endpoint(c->endpoint);
            ++connections;
            {
                std::lock_guard lock(ctx.shared->mu);
                for (const auto& bell : std::exchange(ctx.shared->connect_waiters, {})) bell.ring();
            }
            tell_loss_at.reset();
            if (std::exchange(loss_told, false)) {
                lg.info("back in contact with the OpenCode server");
                std::vector<AgentEvent> back;
                back.emplace_back(ev::ContactBack{});
                co_await emit_events(ctx.events, std::move(back));
            }
            // Once per connection, as soon as it is open: a server that sends nothing after its
            // return must not hold back what was missed meanwhile. The stops it missed go out
            // after that, once it is known which turns ended meanwhile.
            co_await resync_after_connect(ctx, connections);
            co_await pay_owed_stop(ctx);
            continue;
        }
        if (auto* d = std::get_if<stream_item::Disconnected>(&*item)) {
            lg.debug("opencode events disconnected", log::kv("reason", d->reason));
            loss_reason = d->reason;
            if (!loss_told && !tell_loss_at) tell_loss_at = ctx.clock->now() + ctx.contact_grace;
            continue;
        }
        auto& event = std::get<stream_item::Event>(*item).event;
        if (event.type == next::kQuietCheck) {
            if (auto sid = event.data_str("sessionID")) rt::spawn(ctx.ex, end_quiet_turn(ctx, *sid));
        } else if (event.type != "server.connected") {
            AttachPlan plan;
            {
                std::lock_guard lock(ctx.shared->mu);
                if (ctx.shared->closed) co_return;
                plan = session_state::dispatch(*ctx.shared, ctx.directory, event);
                ring_interrupt_waiters(*ctx.shared);
            }
            co_await run_plan(std::move(plan), ctx);
        }
        // A server that talks again takes the stop it missed, once the event is seen (a turn it
        // tells of starting or ending is not the stopped one); beside the events, so a server
        // that still does not answer requests holds nothing back.
        if (owes_stop(ctx)) rt::spawn(ctx.ex, [ctx]() -> rt::Task<void> { co_await pay_owed_stop(ctx); });
    }
}

rt::Task<void> settle_after_cancel(AttachContext ctx, std::string session, std::optional<std::string> turn) {
    co_await rt::sleep_for(*ctx.clock, ctx.settle_delay);
    AttachPlan plan;
    {
        std::lock_guard lock(ctx.shared->mu);
        auto& st = session_state::entry_for(*ctx.shared, session, ctx.directory);
        if (!st.turn || (turn && st.turn->turn_id != *turn)) co_return;
        Outputs out;
        session_state::finish_turn(st, stop::Cancelled{true}, out);
        route_outputs(*ctx.shared, session, std::move(out), plan);
    }
    co_await run_plan(std::move(plan), ctx);
}

// ---- the connector ------------------------------------------------------------------------

OpenCodeAttach::OpenCodeAttach(AttachContext ctx, rt::Receiver<AgentEvent> events, EventStream stream,
                               std::chrono::milliseconds close_timeout,
                               std::chrono::milliseconds quit_close_timeout)
    : ctx_(std::make_unique<AttachContext>(std::move(ctx))),
      tap_(std::move(events)),
      stream_(std::move(stream)),
      close_timeout_(close_timeout),
      quit_close_timeout_(quit_close_timeout) {}

OpenCodeAttach::~OpenCodeAttach() {
    {
        std::lock_guard lock(ctx_->shared->mu);
        ctx_->shared->closed = true;
    }
    stream_.stop();
}

const AttachContext& OpenCodeAttach::context() const noexcept {
    return *ctx_;
}

boost::asio::awaitable<ConnResult<TurnId>> OpenCodeAttach::send_prompt(std::string text, PromptKind) {
    std::optional<std::string> followed;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (ctx_->shared->closed) co_return std::unexpected(err(Kind::Closed));
        if (ctx_->shared->turn_session || ctx_->shared->pending_prompt)
            co_return std::unexpected(err(Kind::TurnInFlight));
        followed = ctx_->shared->state.followed;
    }
    const OcClient client = answering(*ctx_);
    {
        // A stop the server missed goes first, so it cannot end the turn this prompt starts.
        AttachContext quick = *ctx_;
        quick.client = client;
        co_await pay_owed_stop(quick);
    }
    if (!followed) {
        auto created = co_await create_session_through_restart(*ctx_);
        if (!created) co_return std::unexpected(action_error(created.error(), ctx_->answer_limit));
        AttachPlan plan;
        {
            std::lock_guard lock(ctx_->shared->mu);
            ctx_->shared->state.register_session(*created);
            if (auto change = ctx_->shared->state.follow_root(created->id))
                follow_change(*ctx_->shared, *change, plan);
            followed = ctx_->shared->state.followed;
        }
        co_await run_plan(std::move(plan), *ctx_);
        if (!followed) co_return std::unexpected(err(Kind::NotReady));
    }
    // An interrupt on its way would end this prompt's turn if the server took the prompt first:
    // the prompt waits for it to return, at most the answer limit.
    PromptDelivery delivery = PromptDelivery::Steer;
    const auto deadline = ctx_->clock->now() + ctx_->answer_limit;
    for (;;) {
        rt::Doorbell bell;
        {
            std::lock_guard lock(ctx_->shared->mu);
            if (ctx_->shared->closed) co_return std::unexpected(err(Kind::Closed));
            auto& st = session_state::entry_for(*ctx_->shared, *followed, ctx_->directory);
            if (st.clear_for_prompt()) {
                st.posting = true;
                if (st.turn) delivery = PromptDelivery::Queue;
                break;
            }
            if (ctx_->clock->now() >= deadline) {
                if (st.interrupting > 0) co_return std::unexpected(timed_out(ctx_->answer_limit));
                co_return std::unexpected(
                    err(Kind::TimedOut, "OpenCode has not told whether it carried out the stop; try again"));
            }
            ctx_->shared->interrupt_waiters.push_back(bell);
        }
        (void)co_await bell.wait(*ctx_->clock, deadline);
    }
    std::string sid = *followed;
    bool maybe_taken = false;
    auto item =
        co_await post_prompt_through_restart(*ctx_, std::move(sid), std::move(text), delivery, maybe_taken);
    {
        std::lock_guard lock(ctx_->shared->mu);
        auto& st = session_state::entry_for(*ctx_->shared, *followed, ctx_->directory);
        st.posting = false;
        // A prompt the server took, or took and did not answer in time (it may start it late),
        // ends an older stop's claim: an interrupt then could end the prompt's turn.
        if (item || maybe_taken) {
            ++st.prompts_sent;
            st.stopped_at.reset();
        }
    }
    if (!item) co_return std::unexpected(action_error(item.error(), ctx_->answer_limit));
    {
        std::lock_guard lock(ctx_->shared->mu);
        ctx_->shared->state.note_own_inbox(item->id);
        auto& st = session_state::entry_for(*ctx_->shared, *followed, ctx_->directory);
        session_state::note_prompt_sent(st, item->id);
        const bool started = st.turn && st.turn->turn_id == item->id;
        if (!started && st.last_turn_id != item->id)
            ctx_->shared->pending_prompt = std::pair(*followed, item->id);
    }
    co_return TurnId(item->id);
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::send_follow_up(std::string text, FollowUpDelivery) {
    std::string target;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (ctx_->shared->closed) co_return std::unexpected(err(Kind::Closed));
        if (ctx_->shared->turn_session)
            target = *ctx_->shared->turn_session;
        else if (ctx_->shared->pending_prompt)
            target = ctx_->shared->pending_prompt->first;
        else
            co_return std::unexpected(err(Kind::NoTurnInFlight));
    }
    bool maybe_taken = false;
    auto item = co_await post_prompt_through_restart(*ctx_, std::move(target), std::move(text),
                                                     PromptDelivery::Steer, maybe_taken);
    if (!item) co_return std::unexpected(action_error(item.error(), ctx_->answer_limit));
    std::lock_guard lock(ctx_->shared->mu);
    ctx_->shared->state.note_own_inbox(item->id);
    co_return ConnResult<>{};
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::cancel_turn() {
    enum class Mode { Turn, Prompt } mode = Mode::Turn;
    std::string session;
    std::string inbox;
    std::vector<std::string> withdraw;
    std::optional<std::string> cancelled_turn;  // the turn open at the cancel, for the settle task
    std::uint64_t prompts = 0;                  // our prompts sent: the stop is for the last
    std::uint64_t marks = 0;                    // the server's turn marks: the stop is for this turn
    {
        std::lock_guard lock(ctx_->shared->mu);
        auto& sh = *ctx_->shared;
        if (sh.closed) co_return std::unexpected(err(Kind::Closed));
        // Only the prompts this connector queued are withdrawn; other clients' stay queued.
        auto own = [&](const OcSessionState& st) {
            std::vector<std::string> ids;
            for (const auto& id : st.queued)
                if (sh.state.own_inbox_ids.contains(id)) ids.push_back(id);
            return ids;
        };
        if (sh.turn_session) {
            session = *sh.turn_session;
            auto& st = session_state::entry_for(sh, session, ctx_->directory);
            if (st.turn) {
                st.turn->cancel_requested = true;
                cancelled_turn = st.turn->turn_id;
            }
            withdraw = own(st);
        } else if (sh.pending_prompt) {
            mode = Mode::Prompt;
            session = sh.pending_prompt->first;
            inbox = sh.pending_prompt->second;
        } else if (sh.state.followed) {
            session = *sh.state.followed;
            auto& st = session_state::entry_for(sh, session, ctx_->directory);
            if (!st.turn && st.activity == SessionActivity::Idle && st.queued.empty())
                co_return std::unexpected(err(Kind::NoTurnInFlight));
            if (st.turn) {
                st.turn->cancel_requested = true;
                cancelled_turn = st.turn->turn_id;
            }
            withdraw = own(st);
        } else {
            co_return std::unexpected(err(Kind::NoTurnInFlight));
        }
        const auto& st = session_state::entry_for(sh, session, ctx_->directory);
        prompts = st.prompts_sent;
        marks = st.turn_marks;
    }
    AttachShared::OwedStop asked{session, std::nullopt, std::move(withdraw), prompts, marks};
    if (mode == Mode::Prompt) asked.inbox = inbox;
    // The stop goes out on its own: a server that does not answer in time does not keep the
    // user waiting, and what then still fails is logged and owed.
    auto late = [ctx = *ctx_, asked](StopSent sent) {
        log_stop_failure(sent, "the stop did not reach OpenCode");
        auto owed = still_owed(asked, sent);
        if (!owed) return;
        std::lock_guard lock(ctx.shared->mu);
        if (!ctx.shared->closed) owe_stop(*ctx.shared, std::move(*owed));
    };
    auto sent = co_await within<StopSent>(*ctx_, send_stop(asked, *ctx_), ctx_->stop_wait, std::move(late));
    std::optional<AttachShared::OwedStop> owed;
    if (sent) {
        auto refused = [](const std::optional<OcResult<bool>>& r) -> const OcError* {
            return r && !*r && r->error().kind != OcError::Kind::Network ? &r->error() : nullptr;
        };
        if (const auto* e = refused(sent->withdrawn)) co_return std::unexpected(connector_error(*e));
        if (const auto* e = refused(sent->interrupted)) co_return std::unexpected(connector_error(*e));
        owed = still_owed(asked, *sent);
        if (owed) log_stop_failure(*sent, "OpenCode is out of reach: the stop ends the turn here");
        // Interrupted: OpenCode ends the turn, or the settle task does.
        if (sent->interrupted && *sent->interrupted && **sent->interrupted && mode == Mode::Turn) {
            if (owed) {
                std::lock_guard lock(ctx_->shared->mu);
                owe_stop(*ctx_->shared, std::move(*owed));
            }
            rt::spawn(ctx_->ex, settle_after_cancel(*ctx_, session, cancelled_turn));
            co_return ConnResult<>{};
        }
        // The prompt had started and OpenCode took the interrupt: its events end the turn.
        if (sent->interrupted && *sent->interrupted && mode == Mode::Prompt) co_return ConnResult<>{};
    } else {
        lg.info("OpenCode did not answer the stop in time: the turn ends here",
                log::kv("waited_ms", ctx_->stop_wait.count()));
    }
    // Not interrupted (nothing ran, or OpenCode cannot be reached or did not answer): the stop
    // ends the turn here.
    bool prompt_ended = false;
    AttachPlan plan;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (owed) owe_stop(*ctx_->shared, std::move(*owed));
        auto& st = session_state::entry_for(*ctx_->shared, session, ctx_->directory);
        if (mode == Mode::Prompt) {
            session_state::forget_queued(st, inbox);
            ctx_->shared->pending_prompt.reset();
            prompt_ended = !st.turn;
        }
        Outputs out;
        // What the server still sends of the stopped turn is not told as a new one.
        if (st.turn) st.stopped_at = st.turn_marks;
        session_state::finish_turn(st, stop::Cancelled{true}, out);
        route_outputs(*ctx_->shared, session, std::move(out), plan);
    }
    if (prompt_ended) plan.events.emplace_back(ev::TurnEnded{TurnId(inbox), stop::Cancelled{true}});
    co_await run_plan(std::move(plan), *ctx_);
    co_return ConnResult<>{};
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::answer_permission(PermKey key, PermChoice choice) {
    std::string state_session, url_session;
    std::vector<PermOption> options;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (ctx_->shared->closed) co_return std::unexpected(err(Kind::Closed));
        bool found = false;
        for (auto& [id, st] : ctx_->shared->sessions)
            for (const auto& p : st.permissions)
                if (!found && p.permission.id == key.text) {
                    found = true;
                    state_session = id;
                    url_session = p.permission.session_id.empty() ? id : p.permission.session_id;
                    options = p.request.options;
                }
        if (!found) co_return std::unexpected(err(Kind::UnknownPermission, key.text));
    }
    auto picked = choice.resolve_option(options);
    if (!picked || !picked->option) co_return std::unexpected(err(Kind::OptionNotOffered));
    const std::string id = picked->option->option_id;
    PermissionDecision decision{};
    if (id == "once")
        decision = PermissionDecision::Once;
    else if (id == "always")
        decision = PermissionDecision::Always;
    else if (id == "reject")
        decision = PermissionDecision::Reject;
    else
        co_return std::unexpected(err(Kind::OptionNotOffered));
    {
        std::lock_guard lock(ctx_->shared->mu);
        session_state::entry_for(*ctx_->shared, state_session, ctx_->directory)
            .answered_locally.insert(key.text);
    }
    std::string pid = key.text;
    auto r = co_await answering(*ctx_).reply_permission(std::move(url_session), std::move(pid), decision,
                                                        std::nullopt);
    if (!r && !(r.error().kind == OcError::Kind::Http && r.error().status == 404)) {
        // Not answered: a later answer from another client must still resolve the request, and
        // the request, still open on the server, is asked again so the user can answer it again.
        std::vector<AgentEvent> again;
        {
            std::lock_guard lock(ctx_->shared->mu);
            auto& st = session_state::entry_for(*ctx_->shared, state_session, ctx_->directory);
            st.answered_locally.erase(key.text);
            for (const auto& p : st.permissions)
                if (p.permission.id == key.text) again.emplace_back(ev::PermissionAsked{key, p.request});
        }
        co_await emit_events(ctx_->events, std::move(again));
        co_return std::unexpected(action_error(r.error(), ctx_->answer_limit));
    }
    if (!r) lg.debug("permission already answered elsewhere", log::kv("key", key.text));
    std::lock_guard lock(ctx_->shared->mu);
    auto& st = session_state::entry_for(*ctx_->shared, state_session, ctx_->directory);
    std::erase_if(st.permissions, [&](const OcPendingPermission& p) { return p.permission.id == key.text; });
    st.recompute_activity();
    co_return ConnResult<>{};
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::answer_question(QuestionKey key, QuestionAnswer answer) {
    std::optional<OcPendingForm> form;
    std::string state_session;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (ctx_->shared->closed) co_return std::unexpected(err(Kind::Closed));
        for (const auto& [id, st] : ctx_->shared->sessions)
            if (st.answered_forms.contains(key.text))
                co_return std::unexpected(
                    err(Kind::Protocol, "question " + key.text + " was already answered"));
        for (auto& [id, st] : ctx_->shared->sessions)
            for (const auto& f : st.forms)
                if (!form && f.form.id == key.text) {
                    form = f;
                    state_session = id;
                }
        if (!form) co_return std::unexpected(err(Kind::UnknownQuestion, key.text));
        if (ctx_->shared->answering_forms.contains(key.text))
            co_return std::unexpected(
                err(Kind::Protocol, "question " + key.text + " is already being answered"));
    }
    const std::string url_session = form->form.session_id.empty() ? state_session : form->form.session_id;
    std::optional<json::Value> values;
    if (!std::holds_alternative<answer::Cancelled>(answer)) {
        auto v = session_state::form_reply_values(*form, answer);
        if (!v) co_return std::unexpected(v.error());
        values = std::move(*v);
    }
    {
        std::lock_guard lock(ctx_->shared->mu);
        // One answer per question: a second one while the first is on its way is refused here.
        if (!ctx_->shared->answering_forms.insert(key.text).second)
            co_return std::unexpected(
                err(Kind::Protocol, "question " + key.text + " is already being answered"));
    }
    std::string s = url_session;
    std::string fid = key.text;
    OcResult<> r;
    const OcClient client = answering(*ctx_);
    if (values)
        r = co_await client.reply_form(std::move(s), std::move(fid), std::move(*values));
    else
        r = co_await client.dismiss_form(std::move(s), std::move(fid));
    if (!r && !(r.error().kind == OcError::Kind::Http && r.error().status == 404)) {
        // Not answered: the question, still open on the server, is asked again.
        std::vector<AgentEvent> again;
        {
            std::lock_guard lock(ctx_->shared->mu);
            ctx_->shared->answering_forms.erase(key.text);
            for (const auto& f :
                 session_state::entry_for(*ctx_->shared, state_session, ctx_->directory).forms)
                if (f.form.id == key.text) again.emplace_back(ev::QuestionAsked{key, f.question()});
        }
        co_await emit_events(ctx_->events, std::move(again));
        co_return std::unexpected(action_error(r.error(), ctx_->answer_limit));
    }
    std::lock_guard lock(ctx_->shared->mu);
    ctx_->shared->answering_forms.erase(key.text);
    auto& st = session_state::entry_for(*ctx_->shared, state_session, ctx_->directory);
    std::erase_if(st.forms, [&](const OcPendingForm& f) { return f.form.id == key.text; });
    st.answered_forms.insert(key.text);
    st.recompute_activity();
    co_return ConnResult<>{};
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::set_config(ConfigChange change) {
    std::string session;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (ctx_->shared->closed) co_return std::unexpected(err(Kind::Closed));
        if (!ctx_->shared->state.followed) co_return std::unexpected(err(Kind::NotReady));
        session = *ctx_->shared->state.followed;
    }
    bool model = false;
    std::string value;
    if (auto* m = std::get_if<change::Model>(&change)) {
        model = true;
        value = m->value;
    } else if (auto* a = std::get_if<change::Mode>(&change)) {
        value = a->value;
    } else if (std::holds_alternative<change::Effort>(change)) {
        co_return std::unexpected(err(Kind::NotSupported));
    } else {
        auto& o = std::get<change::Option>(change);
        if (o.config_id == "model")
            model = true;
        else if (o.config_id != "agent")
            co_return std::unexpected(err(Kind::UnknownConfigOption, o.config_id));
        value = o.value;
    }
    OcResult<> r;
    const OcClient client = answering(*ctx_);
    if (!model) {
        r = co_await client.set_agent(std::move(session), std::move(value));
    } else {
        std::optional<std::string> variant;
        std::string head = value;
        if (auto hash = head.find('#'); hash != std::string::npos) {
            variant = head.substr(hash + 1);
            head.resize(hash);
        }
        const auto slash = head.find('/');
        if (slash == std::string::npos)
            co_return std::unexpected(
                err(Kind::UnknownConfigOption, "model must be provider/model: " + value));
        r = co_await client.set_model(std::move(session), head.substr(0, slash), head.substr(slash + 1),
                                      std::move(variant));
    }
    if (!r) co_return std::unexpected(action_error(r.error(), ctx_->answer_limit));
    co_return ConnResult<>{};
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::close(bool) {
    auto r = co_await close_within(close_timeout_);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::close_for_quit() {
    auto r = co_await close_within(std::min(close_timeout_, quit_close_timeout_));
    co_return r;
}

boost::asio::awaitable<ConnResult<>> OpenCodeAttach::close_within(std::chrono::milliseconds timeout) {
    std::optional<std::string> entry;
    {
        std::lock_guard lock(ctx_->shared->mu);
        if (ctx_->shared->closed) co_return ConnResult<>{};
        ctx_->shared->closed = true;
        entry = std::exchange(ctx_->shared->voice_entry_session, std::nullopt);
    }
    stream_.stop();
    if (entry) {
        OcClient quick(ctx_->client);
        OcClient bounded(quick.http(), quick.endpoint(), quick.directory());
        bounded.set_dialect(quick.dialect());
        bounded.set_timeout(timeout);
        std::string name(kVoiceEntryName);
        (void)co_await bounded.delete_instruction_entry(std::move(*entry), std::move(name));
    }
    co_return ConnResult<>{};
}

// ---- the attach start ---------------------------------------------------------------------

rt::Task<std::expected<std::unique_ptr<OpenCodeAttach>, AttachFailure>> attach(rt::Executor ex,
                                                                               rt::Clock& clock,
                                                                               AttachOptions opts) {
    discovery::DiscoveryContext dctx;
    dctx.dirs = opts.dirs ? opts.dirs : discovery::opencode_dirs();
    dctx.timeout = opts.probe_timeout;
    dctx.http = opts.http;
    dctx.proc_root = opts.proc_root;
    ServerEndpoint endpoint;
    std::optional<std::string> version;
    Dialect dialect = Dialect::Inbox;
    std::optional<std::uint64_t> running_pid;  // found running, without service.json
    std::set<std::uint64_t> others;            // the other servers running then: not this one
    if (opts.endpoint) {
        endpoint = *opts.endpoint;
        ServerEndpoint probe_ep = endpoint;
        discovery::ServiceState st =
            co_await discovery::probe(dctx, std::move(probe_ep), std::nullopt, std::nullopt);
        auto* ready = std::get_if<discovery::state::Ready>(&st);
        if (!ready) co_return std::unexpected(AttachFailure(std::move(st)));
        version = ready->info.version;
        dialect = ready->dialect;
    } else {
        auto all = co_await discovery::discover_all(dctx);
        for (const auto& d : all)
            if (d.running && d.registration && d.registration->pid) others.insert(*d.registration->pid);
        discovery::Discovery found = all.front();
        // Several servers run (one per project, say): the session is attached where it lives.
        if (opts.session && all.size() > 1)
            if (auto holder =
                    co_await discovery::holder_of(dctx, std::move(all), *opts.session, opts.directory))
                found = std::move(*holder);
        auto* ready = std::get_if<discovery::state::Ready>(&found.state);
        if (!ready || !found.registration) co_return std::unexpected(AttachFailure(std::move(found.state)));
        version = ready->info.version;
        dialect = ready->dialect;
        endpoint = discovery::endpoint_of(*found.registration);
        if (found.running) running_pid = found.registration->pid;
        if (running_pid) others.erase(*running_pid);
    }
    if (version && version->empty()) version.reset();

    OcClient client(opts.http, endpoint, opts.directory);
    client.set_timeout(opts.request_timeout);
    client.set_dialect(dialect);
    lg.info("attaching to OpenCode", log::kv("version", version.value_or("")),
            log::kv("dialect", std::string(name_of(dialect))));
    auto api = co_await client.load_api_surface();
    std::optional<std::string> dir = opts.directory;
    auto sessions = co_await client.list_sessions(20, std::move(dir));
    if (!sessions) co_return std::unexpected(AttachFailure(connector_error(sessions.error())));

    AttachState state(opts.directory);
    auto initial = state.pick_initial(*sessions, opts.session);
    auto shared = std::make_shared<AttachShared>(std::move(state), opts.directory);
    shared->api = api;
    shared->agent = AgentInfo{"opencode", "OpenCode", version};
    shared->caps =
        AgentCaps{false, true, false, api.supports_prompt(), api.supports_form_reply(), true, false};
    auto [events_tx, events_rx] = rt::channel<AgentEvent>(kAttachEventCapacity);
    AttachContext ctx{opts.directory,
                      client,
                      opts.voice_text,
                      shared,
                      events_tx,
                      ex,
                      &clock,
                      opts.settle_delay,
                      opts.contact_grace,
                      opts.answer_limit,
                      opts.stop_wait,
                      opts.restart_wait};

    std::vector<AgentEvent> first;
    {
        std::lock_guard lock(shared->mu);
        const auto followed = shared->state.followed;
        if (followed) session_state::entry_for(*shared, *followed, opts.directory);
        first.emplace_back(ev::Ready{followed.value_or(""), shared->agent, shared->caps});
        if (followed)
            if (auto title = shared->state.lookup(*followed))
                first.emplace_back(ev::Meta{AgentMeta(meta::Title{*title})});
    }
    co_await emit_events(events_tx, std::move(first));
    if (initial) co_await sync_voice_entry(std::nullopt, initial->to, ctx);

    // Each attempt re-reads service.json, so a server restarted on another port is found again; a
    // server found running is looked for again (at most every few seconds) while no file names one.
    struct Last {
        std::mutex mu;
        ServerEndpoint endpoint;
        std::optional<std::uint64_t> running_pid;
        std::set<std::uint64_t> others;
        std::chrono::steady_clock::time_point scanned = std::chrono::steady_clock::now();
        std::chrono::milliseconds gap{0};  // the least time from one look to the next
    };
    auto last = std::make_shared<Last>();
    last->endpoint = endpoint;
    last->running_pid = running_pid;
    last->others = std::move(others);
    last->gap = opts.rescan_first;
    std::optional<discovery::OpenCodeDirs> dirs = opts.endpoint ? std::nullopt : dctx.dirs;
    const bool follow = !opts.endpoint;
    EndpointSource source = [last, dirs, follow, proc = dctx.proc_root, first = opts.rescan_first,
                             every = opts.rescan_every](std::size_t failed) -> std::optional<ServerEndpoint> {
        std::lock_guard lock(last->mu);
        if (dirs) {
            auto reg = discovery::read_registration(discovery::service_json_path(*dirs));
            if (reg && *reg) {
                last->endpoint = discovery::endpoint_of(**reg);
                return last->endpoint;
            }
        }
        // A dropped stream looks at once (a restarted server is up within seconds), then less
        // often while it stays away, so a server gone for good costs no busy loop.
        const auto now = std::chrono::steady_clock::now();
        if (failed == 0) last->gap = std::min(last->gap, first);
        if (follow && last->running_pid && now - last->scanned >= last->gap) {
            last->scanned = now;
            last->gap = std::min(last->gap * 2, every);
            auto servers = discovery::running_servers(proc);
            // The address in use while it is still listed (another port of the same process is
            // not known to be OpenCode's); else the same process elsewhere; else the newest that
            // is not one of the other projects' servers running beside it at the attach.
            auto same = std::ranges::find_if(servers, [&](const discovery::Registration& r) {
                return discovery::endpoint_of(r).base_url == last->endpoint.base_url;
            });
            if (same == servers.end())
                same = std::ranges::find(servers, last->running_pid, &discovery::Registration::pid);
            if (same == servers.end())
                same = std::ranges::find_if(servers, [&](const discovery::Registration& r) {
                    return !r.pid || !last->others.contains(*r.pid);
                });
            if (same != servers.end()) {
                last->endpoint = discovery::endpoint_of(*same);
                last->running_pid = same->pid;
            }
        }
        return last->endpoint;
    };
    auto [items_tx, items_rx] = rt::channel<OcStreamItem>(kStreamChannelCapacity);
    EventStreamOptions stream_opts = opts.stream;
    stream_opts.dialect = dialect;
    auto stream = spawn_stream(ex, clock, std::move(source), opts.http, std::move(items_tx), stream_opts);
    rt::spawn(boost::asio::make_strand(ex), handle_events(ctx, std::move(items_rx)));
    co_return std::make_unique<OpenCodeAttach>(std::move(ctx), std::move(events_rx), std::move(stream),
                                               opts.close_timeout, opts.quit_close_timeout);
}

}  // namespace mrm::agents::opencode
