// The session driver: handshake, the priority loop, agent requests, prompts, answers and parking.
#include "acp/session.hpp"

#include <span>

#include "acp/session/config.hpp"
#include "co_return.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/select.hpp"
#include "mrm/rt/timer.hpp"

namespace mrm::agents::acp::session {

namespace {

const log::Logger lg("mrm_agents::acp::session");

using rpc::Json;
using Ended = std::optional<GenerationEnd>;
using asio_void = boost::asio::awaitable<void>;

// Shows the session to the config code through the ConfigHost interface. Several getters hand out
// references, so that code changes the session's own state through them. It holds a bare reference
// to the session, so it is built on the stack where it is needed and must not outlive the session.
class Host final : public ConfigHost {
  public:
    explicit Host(AcpSession& s) : s_(s) {}
    bool is_ready() const override { return s_.phase == SessionPhase::Ready; }
    std::optional<std::string> session_id() const override { return s_.session_id; }
    UpdateMapper& mapper() override { return s_.mapper; }
    std::optional<std::string>& preferred_model() override { return s_.shared->preferred_model; }
    bool& preferred_model_applied() override { return s_.preferred_model_applied; }
    std::vector<ConfigChange>& chosen_config() override { return s_.shared->chosen_config; }
    void send_request(PendingReply tag, std::string method, Json params) override {
        session::send_request(s_.link, std::move(tag), std::move(method), std::move(params));
    }
    asio_void emit_all(std::vector<AgentEvent> events) override {
        co_await s_.sink->emit_all(std::move(events));
    }

  private:
    AcpSession& s_;
};

// T is deduced from both arguments, so the value must have exactly the slot's type. That is why
// prompt spells out ConnResult<TurnId> around its errors.
template <class T>
void reply(rt::OneshotSender<T>& slot, T value) {
    (void)slot.send(std::move(value));  // a caller that has gone just misses the answer
}

// The regular answer to a permission request that nobody will decide, used when a turn or the
// session ends and when there is nothing to choose from.
Json cancelled_permission() {
    return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
}

// Used when the agent itself took the request back; the answer is then an error and not an outcome
// as in cancelled_permission.
rpc::RpcError request_cancelled() {
    return rpc::RpcError{rpc::code::kRequestCancelled, "Request cancelled", std::nullopt};
}

// There is one deadline for the current phase, and arming replaces the one before. on_time_limit
// looks at the phase at the time it fires to decide what the expiry means, so a change of phase
// has to arm or reset it as well.
void arm(AcpSession& s, std::chrono::milliseconds limit) {
    s.phase_deadline = s.clock.now() + limit;
}

// Turns an RPC error into the failure reported to the runner. A message "Internal error" with the
// detail "disk full" becomes "Internal error: disk full"; a detail that the message already
// contains is not added again. AuthRequired stays a kind of its own because fallback_applies tests
// for it.
AgentError failure_of(const rpc::RpcError& e) {
    auto [code, message] = error_code_and_message(e);
    // The agent's own reason ("Internal error" alone tells the user nothing), as a turn's error has it.
    if (auto detail = updates::error_detail(e); !detail.empty() && !message.contains(detail))
        message += ": " + detail;
    if (code == rpc::code::kAuthRequired) return agent_error::AuthRequired{message};
    return agent_error::Agent{code, message};
}

// Takes the failure by reference: FAIL_HANDSHAKE passes a named local, which outlives the co_await.
boost::asio::awaitable<GenerationEnd> fail_handshake(AcpSession& s, const AgentError& failure) {
    // Events still held by the sink go out first, so the consumer gets them before the generation
    // ends.
    co_await s.sink->flush();
    generation_end::HandshakeFailed failed;
    failed.failure = failure;
    // The process has not been seen to exit at this point; agent_gone is the place that reports an
    // exit code.
    failed.code = std::nullopt;
    GenerationEnd end = std::move(failed);
    co_return end;
}

// Ends the handshake with `failure` as the generation's end (the forms of co_return.hpp).
#define FAIL_HANDSHAKE(s, ...)                                \
    do {                                                      \
        const AgentError mrm_failure_ = __VA_ARGS__;          \
        MRM_CO_RETURN_AWAIT(fail_handshake(s, mrm_failure_)); \
    } while (false)

// Accepts null and values that are not objects, so lookups can be nested: member(member(caps,
// "a"), "b") is null as soon as one step is missing. The result points into the given object and
// is valid only as long as that object lives unchanged.
const Json* member(const Json* obj, const char* name) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(name);
    return it == obj->end() ? nullptr : &*it;
}

// The cancellation watcher of one pending agent request: posts `key` when the agent withdraws the
// request while it is still pending; ends silently once the entry is settled.
rt::OneshotSender<std::monostate> watch_request_cancel(AcpSession& s, rpc::CancelSignal signal,
                                                       std::string key) {
    auto [settled_tx, settled_rx] = rt::oneshot<std::monostate>();
    auto task = [signal = std::move(signal), settled = std::move(settled_rx), key = std::move(key),
                 out = s.withdrawals_tx]() mutable -> rt::Task<void> {
        // Both receivers ring the same bell, so one wait covers whichever comes first.
        rt::Doorbell bell;
        signal.attach(bell);
        settled.attach(bell);
        for (;;) {
            // The settled side is looked at before the signal: when the entry was answered and
            // withdrawn at nearly the same time, the answer wins and no key is posted.
            auto st = settled.try_recv();
            if (st || st.error() == rt::RecvError::closed) co_return;
            auto c = signal.try_recv();
            if (c) {
                (void)out.try_send(std::move(key));
                co_return;
            }
            // The signal's sender is gone without a withdrawal, so there is nothing left to watch
            // for.
            if (c.error() == rt::RecvError::closed) co_return;
            co_await bell.wait();
        }
    };
    rt::spawn(s.link.executor, std::move(task));
    // The caller keeps this sender in the pending entry. When the entry is destroyed the sender
    // goes with it, the channel closes and the watcher ends, so no path that settles an entry has
    // to stop its watcher by hand.
    return std::move(settled_tx);
}

// Reports the end of a permission request that the user did not answer, followed by whatever the
// mapper derives from it for the tool call. Both go out as one batch, with PermissionResolved
// first.
asio_void emit_resolved(AcpSession& s, const std::string& key, PermResolution how,
                        const std::optional<std::string>& tool_call_id) {
    std::vector<AgentEvent> events;
    events.emplace_back(ev::PermissionResolved{PermKey{key}, how});
    for (auto& e : s.mapper.permission_resolved(tool_call_id)) events.push_back(std::move(e));
    co_await s.sink->emit_all(std::move(events));
}

// Closes the agent's open permission requests and questions. With respond false the agent gets no
// answer, which is for an agent that has already gone; the consumer is told about the permissions
// either way. A second call finds both maps empty and does nothing.
asio_void settle_pending(AcpSession& s, PermResolution how, bool respond) {
    // The map is moved out before the loop because the loop suspends: the session's own map is
    // already empty then, and nobody can change the one being iterated. The clear() puts the
    // moved-from map into a definite empty state.
    auto permissions = std::move(s.pending_permissions);
    s.pending_permissions.clear();
    for (auto& [key, entry] : permissions) {
        if (respond) (void)entry.responder.respond(cancelled_permission());
        co_await emit_resolved(s, key, how, entry.tool_call_id);
    }
    // Questions are only answered to the agent; unlike permissions they produce no event here.
    auto questions = std::move(s.pending_questions);
    s.pending_questions.clear();
    for (auto& [key, entry] : questions) {
        QuestionAnswer cancelled = answer::Cancelled{};
        if (respond) (void)entry.responder.respond(kiro::question_answer_json(cancelled));
    }
}

asio_void handle_agent_message(AcpSession& s, AgentMessage message);
asio_void replay_ready(AcpSession& s);
asio_void emit_history(AcpSession& s, std::vector<AgentEvent> events);

// Loading the parked session again failed: the agent still has it open, so it goes on, only its
// history is not shown.
asio_void keep_parked_session(AcpSession& s, const std::string& why) {
    lg.warn("loading the parked session again failed; resuming it without its history", log::kv("error", why),
            log::kv("session", s.session_id.value_or("")));
    // The replay ends before the Ready event, so events that the mapper still had for the history
    // come ahead of it and pass the filter for quiet history.
    co_await emit_history(s, s.mapper.set_replaying(false));
    s.phase = SessionPhase::Ready;
    s.phase_deadline.reset();
    // A failed load brought no setup result, so open_session cannot be used; the consumer gets
    // Ready with the mode and options the mapper already knows.
    co_await replay_ready(s);
    publish_status(s.link, status::Ready{s.session_id.value_or("")});
}

// ---- history -----------------------------------------------------------------------------------

// The events of a replay. A consumer that shows the session already (the agent was restarted and
// reopens it) gets only what the agent says about the session itself, never its turns again.
void drop_shown_history(std::vector<AgentEvent>& events) {
    std::erase_if(events, [](const AgentEvent& e) { return !std::holds_alternative<ev::Meta>(e); });
}

// Whatever set_replaying returns goes out through here, so the filter holds at the start and the
// end of a replay just as on_notification applies it in between.
asio_void emit_history(AcpSession& s, std::vector<AgentEvent> events) {
    if (s.quiet_history) drop_shown_history(events);
    co_await s.sink->emit_all(std::move(events));
}

// History that comes after the load's answer is still history: the replay opens again for it.
asio_void reopen_replay_for(AcpSession& s, const Json& params) {
    // history_window is set by a successful load and cleared by the first prompt. Outside it, or
    // while a replay is already open, the update is left to the normal path.
    if (!s.history_window || s.mapper.replaying() || !updates::tells_conversation(params)) co_return;
    lg.debug("history after the load's answer; taken as replay");
    co_await emit_history(s, s.mapper.set_replaying(true));
}

// The first prompt of this connection ends the history.
asio_void close_history(AcpSession& s) {
    // With the window closed, updates that arrive from now on belong to the live turn and cannot
    // open the replay again.
    s.history_window = false;
    if (s.mapper.replaying()) co_await emit_history(s, s.mapper.set_replaying(false));
}

// ---- handshake ---------------------------------------------------------------------------------

void start_new_session(AcpSession& s) {
    // In this phase on_notification collects updates in early_updates, since there is no open
    // session yet to show them in. The buffer and its drop count start from zero, also when a
    // failed load ends up here.
    s.phase = SessionPhase::Creating;
    s.early_updates.clear();
    s.early_dropped = 0;
    arm(s, s.config.times.new_session);
    publish_status(s.link, status::StartingSession{});
    send_request(s.link, pending::NewSession{}, "session/new", session_params(s));
}

// The retry has a phase of its own because on_load_session tries again only from Loading, which
// limits it to one retry. The retry gets the full load limit anew.
asio_void start_load_session(AcpSession& s, std::string id, bool retry) {
    s.phase = retry ? SessionPhase::LoadingRetry : SessionPhase::Loading;
    arm(s, s.config.times.load_session);
    publish_status(s.link, status::LoadingSession{id});
    // On a retry the replay of the first try is still open and quiet_history is already decided,
    // so neither is done again.
    if (!retry) {
        {
            // open_session sets history_delivered and a Reattach clears it. A restarted agent
            // therefore reopens the session quietly, while a new consumer gets the full history.
            std::lock_guard lock(s.shared->mu);
            s.quiet_history = s.shared->history_delivered;
        }
        if (s.quiet_history)
            lg.info("reopening the session the consumer shows; its history is not sent again");
        co_await emit_history(s, s.mapper.set_replaying(true));
    }
    Json params = session_params(s);
    params["sessionId"] = id;
    // The id is moved only now, after the status and the parameters have taken their copies. The
    // tag brings it back to on_load_session, which needs it for the retry and for an answer that
    // names no session.
    pending::LoadSession tag{std::move(id)};
    send_request(s.link, std::move(tag), "session/load", std::move(params));
}

// The common end of session/new and session/load. The session is marked Ready and published in the
// shared state, then the consumer gets Ready with the setup events, then the status changes, and
// only after that are the config choices and the early updates handled.
asio_void open_session(AcpSession& s, std::string id, const Json& result) {
    s.phase = SessionPhase::Ready;
    s.phase_deadline.reset();
    s.session_id = id;
    {
        // The lock covers just these assignments. It is released before the hook runs, so the hook
        // may take the same mutex, and before the first co_await, since a std::mutex must not be
        // held across a suspension.
        std::lock_guard lock(s.shared->mu);
        s.shared->current_session = id;
        s.shared->session_slot = id;
        s.shared->history_delivered = true;
    }
    if (s.hooks.shared_changed) s.hooks.shared_changed();
    auto setup = s.mapper.apply_session_setup(result);
    // What can be configured is known only from the setup result, so this stands after
    // apply_session_setup and before the Ready event copies the capabilities. A mode counts only
    // if it has a current value.
    s.caps.set_config =
        !s.mapper.config_options().empty() || (s.mapper.modes() && !s.mapper.modes()->current.empty());
    std::vector<AgentEvent> events;
    events.emplace_back(ev::Ready{id, s.agent, s.caps});
    for (auto& e : setup) events.push_back(std::move(e));
    co_await s.sink->emit_all(std::move(events));
    // Flushed before the status changes, so the Ready event is handed on ahead of the Ready
    // status.
    co_await s.sink->flush();
    publish_status(s.link, status::Ready{id});
    {
        std::lock_guard lock(s.shared->mu);
        s.shared->ready_at = s.clock.now();
    }
    // The phase is Ready and the mapper holds the new session's options by now, which is the state
    // that the config code sees through Host.
    Host host(s);
    apply_preferred_model(host);
    reapply_chosen_config(host);
    // The phase is no longer Creating, so these updates go to the mapper when handled and are not
    // queued again. Their order of arrival is kept, and they follow the Ready event.
    auto early = std::move(s.early_updates);
    s.early_updates.clear();
    if (s.early_dropped > 0)
        lg.warn("updates sent before the session opened were dropped", log::kv("dropped", s.early_dropped),
                log::kv("kept", early.size()));
    for (auto& params : early) {
        AgentMessage m = msg::Notification{"session/update", std::move(params)};
        co_await handle_agent_message(s, std::move(m));
    }
}

// A handshake request that failed because the agent's output ended: the connection-ended branch
// reports the agent's exit (with its code and standard error), which says more than the error.
bool left_to_exit(const AcpSession& s, const rpc::Outcome& outcome) {
    return !outcome && (outcome.error().is_transport_closed() || s.link.peer->is_closed());
}

boost::asio::awaitable<Ended> on_initialize(AcpSession& s, rpc::Outcome outcome) {
    // No end is returned here: the loop goes on and reaches its branch for a closed peer, which
    // asks for the exit code.
    if (left_to_exit(s, outcome)) co_return std::nullopt;
    if (!outcome) FAIL_HANDSHAKE(s, failure_of(outcome.error()));
    const Json& result = *outcome;
    Json version =
        result.is_object() && result.contains("protocolVersion") ? result["protocolVersion"] : Json();
    // Only the integer 1 passes. A missing version is reported as null, and the string "1" is
    // refused as well.
    if (!(version.is_number_integer() && version.get<std::int64_t>() == 1))
        FAIL_HANDSHAKE(s, agent_error::UnsupportedProtocol{version.dump()});

    // These pointers reach into the result, which lives in this coroutine's own outcome parameter,
    // so they stay valid to the end of the function.
    const Json* caps = member(&result, "agentCapabilities");
    const Json* sc = member(caps, "sessionCapabilities");
    const Json* load = member(caps, "loadSession");
    const Json* list = member(sc, "list");
    const Json* close = member(sc, "close");
    const Json* image = member(member(caps, "promptCapabilities"), "image");
    // loadSession and image must be the boolean true. list and close count as supported when they
    // are present and not null, so an empty object is enough.
    s.caps.load_session = load && load->is_boolean() && load->get<bool>();
    s.caps.list_sessions = list && !list->is_null();
    s.caps.close_session = close && !close->is_null();
    s.caps.images = image && image->is_boolean() && image->get<bool>();
    // This depends on the connector kind alone; nothing in the agent's answer changes it.
    s.caps.questions = s.config.kind == ConnectorKind::KiroAcpV3;
    s.caps.steer = false;

    // A title that is not empty wins over the name. If the agent gives neither, the label from
    // program_label stays.
    if (const Json* info = member(&result, "agentInfo"); info && info->is_object()) {
        if (const Json* n = member(info, "name"); n && n->is_string()) s.agent.title = n->get<std::string>();
        if (const Json* t = member(info, "title");
            t && t->is_string() && !t->get_ref<const std::string&>().empty())
            s.agent.title = t->get<std::string>();
        const Json* v = member(info, "version");
        s.agent.version = v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    }

    std::optional<std::string> resume;
    {
        std::lock_guard lock(s.shared->mu);
        s.shared->load_capability = s.caps.load_session;
        // The id is taken out of the shared state, so it serves for one attempt only. If the agent
        // cannot load sessions, it is dropped and a new session starts.
        resume = std::exchange(s.shared->resume_session, std::nullopt);
    }
    if (resume && s.caps.load_session)
        co_await start_load_session(s, std::move(*resume), false);
    else
        start_new_session(s);
    co_return std::nullopt;
}

boost::asio::awaitable<Ended> on_new_session(AcpSession& s, rpc::Outcome outcome) {
    if (left_to_exit(s, outcome)) co_return std::nullopt;
    if (!outcome) FAIL_HANDSHAKE(s, failure_of(outcome.error()));
    const Json* id = member(&*outcome, "sessionId");
    // Later requests have to name the session, and there is no known id to fall back on, as
    // on_load_session has with the requested one.
    if (!id || !id->is_string())
        FAIL_HANDSHAKE(s, agent_error::Agent{rpc::code::kInternalError, "session/new returned no sessionId"});
    co_await open_session(s, id->get<std::string>(), *outcome);
    co_return std::nullopt;
}

boost::asio::awaitable<Ended> on_load_session(AcpSession& s, std::string requested, rpc::Outcome outcome) {
    if (left_to_exit(s, outcome)) co_return std::nullopt;
    // Taken out at once so that the flag does not stay set after this load; the retry below puts
    // it back.
    const bool reloading = std::exchange(s.reloading, false);
    if (outcome) {
        // The replay is closed before open_session, so the history comes ahead of the Ready event.
        // The window opened next takes in history that arrives later still.
        co_await emit_history(s, s.mapper.set_replaying(false));
        s.history_window = true;
        const Json* id = member(&*outcome, "sessionId");
        std::string open = id && id->is_string() ? id->get<std::string>() : requested;
        co_await open_session(s, std::move(open), *outcome);
        co_return std::nullopt;
    }
    auto [code, message] = error_code_and_message(outcome.error());
    // Another holder may let go of the session shortly, so the load is tried once more. The
    // session loop awaits this pause too: messages and commands stay queued until the retry is
    // sent.
    if (s.phase == SessionPhase::Loading && is_busy_elsewhere(message)) {
        s.reloading = reloading;
        co_await rt::sleep_for(s.clock, s.config.times.load_retry_pause);
        co_await start_load_session(s, std::move(requested), true);
        co_return std::nullopt;
    }
    std::string error_text = fmt::format("{} ({})", message, code);
    if (reloading) {
        co_await keep_parked_session(s, error_text);
        co_return std::nullopt;
    }
    // Only the session named in the configuration is strict. A failed load of another id, such as
    // that of a session reopened after a crash, falls through to a new session.
    if (s.config.strict_resume && s.config.configured_resume == requested) {
        lg.warn("session/load of the chosen chat failed", log::kv("error", error_text),
                log::kv("session", requested));
        co_await emit_history(s, s.mapper.set_replaying(false));
        FAIL_HANDSHAKE(s, agent_error::ResumeFailed{message});
    }
    lg.warn("session/load failed; starting a new session", log::kv("error", error_text));
    // The replay must end before the new session starts, or the mapper would still take the new
    // session's updates for history.
    co_await emit_history(s, s.mapper.set_replaying(false));
    start_new_session(s);
    co_return std::nullopt;
}

// ---- agent requests and notifications ----------------------------------------------------------

asio_void on_notification(AcpSession& s, msg::Notification n) {
    std::vector<AgentEvent> events;
    if (n.method == "session/update") {
        if (s.phase == SessionPhase::Creating) {
            // The queue keeps the newest updates: with a limit of 3, the updates 1 2 3 4 leave 2 3
            // 4 and a drop count of 1. The warning comes with the first drop only; open_session
            // logs the total.
            if (s.early_updates.size() >= kMaxEarlyUpdates) {
                if (s.early_dropped++ == 0)
                    lg.warn("too many updates before the session opened; dropping the oldest",
                            log::kv("kept", kMaxEarlyUpdates));
                s.early_updates.pop_front();
            }
            s.early_updates.push_back(std::move(n.params));
            co_return;
        }
        // This must come before the mapping, so that the mapper already takes this very update as
        // part of the replay.
        if (s.phase == SessionPhase::Ready) co_await reopen_replay_for(s, n.params);
        events = s.mapper.on_session_update(n.params);
        if (s.mapper.replaying() && s.quiet_history) drop_shown_history(events);
    } else {
        // Other notifications go through the Kiro mapping, and what it recognizes reaches the
        // consumer as Meta events.
        for (auto& m : kiro::map_notification(n.method, n.params, s.mapper))
            events.emplace_back(ev::Meta{std::move(m)});
        if (auto rule = s.mapper.kiro().voice_rule) {
            {
                std::lock_guard lock(s.shared->mu);
                s.shared->voice_rule = rule;
            }
            if (s.hooks.shared_changed) s.hooks.shared_changed();
        }
    }
    // Noted before the events are moved into the sink, as they cannot be looked at afterwards.
    bool options = false;
    for (auto& e : events)
        if (auto* m = std::get_if<ev::Meta>(&e); m && std::holds_alternative<meta::ConfigOptions>(m->value))
            options = true;
    co_await s.sink->emit_all(std::move(events));
    // New options may be the first to offer the preferred model, so it is tried again. Before
    // Ready this is left to open_session.
    if (options && s.phase == SessionPhase::Ready) {
        Host host(s);
        apply_preferred_model(host);
    }
}

// Each request is either answered here or its responder is stored in a pending entry, from which
// an answer, a withdrawal or settle_pending takes it later. The text of the request id is the key
// for the map and for the consumer alike.
asio_void on_request(AcpSession& s, msg::Request r) {
    std::string id = request_id_text(r.responder.id());
    if (r.method == "session/request_permission") {
        auto mapping = s.mapper.on_permission_request(r.params, id);
        co_await s.sink->emit_all(std::move(mapping.events));
        // During a cancel, or without options, there is nothing to decide, so the agent is
        // answered at once. The consumer has already been sent the mapping's events and is
        // therefore told that the request is resolved.
        if (!s.mapper.cancel_requested() && !mapping.request.options.empty()) {
            PendingPermission entry;
            // The cancel signal has to be taken before the responder is moved into the entry on
            // the next line.
            entry.settled = watch_request_cancel(s, r.responder.take_cancel_signal(), id);
            entry.responder = std::move(r.responder);
            entry.options = std::move(mapping.request.options);
            entry.tool_call_id = mapping.request.tool_call_id;
            s.pending_permissions.insert_or_assign(id, std::move(entry));
        } else {
            (void)r.responder.respond(cancelled_permission());
            co_await emit_resolved(s, id, PermResolution::Cancelled, mapping.request.tool_call_id);
        }
        co_return;
    }
    if (r.method == "_kiro/userInput") {
        auto q = kiro::question_from_params(r.params);
        PendingQuestion entry;
        // Withdrawals of permissions and questions share one channel, and the prefix tells them
        // apart: request 7 is posted as "q:7", and withdraw_request cuts it back to "7", the key
        // used in the map.
        entry.settled = watch_request_cancel(s, r.responder.take_cancel_signal(), "q:" + id);
        entry.responder = std::move(r.responder);
        s.pending_questions.insert_or_assign(id, std::move(entry));
        AgentEvent e = ev::QuestionAsked{QuestionKey{id}, std::move(q)};
        co_await s.sink->emit(std::move(e));
        co_return;
    }
    // The method name comes from the agent and goes into both the log and the reply, so its
    // clipped form is used for both.
    auto method = rpc::clip_text(r.method);
    lg.debug("refusing agent request with -32601", log::kv("method", method));
    (void)r.responder.respond_error(
        rpc::RpcError{rpc::code::kMethodNotFound, "Method not found", Json(std::move(method))});
}

asio_void handle_agent_message(AcpSession& s, AgentMessage message) {
    if (auto* n = std::get_if<msg::Notification>(&message))
        co_await on_notification(s, std::move(*n));
    else
        co_await on_request(s, std::move(std::get<msg::Request>(message)));
}

// Runs when a watcher has posted a key. The entry may have been settled while the key was queued;
// extract then gives an empty node and nothing is sent. Otherwise the node keeps the entry alive
// until the events about it are out.
asio_void withdraw_request(AcpSession& s, const std::string& key) {
    if (key.starts_with("q:")) {
        auto node = s.pending_questions.extract(key.substr(2));
        if (node) (void)node.mapped().responder.respond_error(request_cancelled());
        co_return;
    }
    auto node = s.pending_permissions.extract(key);
    if (!node) co_return;
    (void)node.mapped().responder.respond_error(request_cancelled());
    co_await emit_resolved(s, key, PermResolution::Withdrawn, node.mapped().tool_call_id);
}

// ---- turns ---------------------------------------------------------------------------------------

asio_void end_turn(AcpSession& s, StopReason stop) {
    s.turn.reset();
    s.cancel_deadline.reset();
    if (s.phase == SessionPhase::Parked && s.hooks.mid_turn) s.hooks.mid_turn(false);
    co_await settle_pending(s, PermResolution::Cancelled, true);
    co_await s.sink->emit_all(s.mapper.end_turn(std::move(stop)));
}

asio_void finish_turn(AcpSession& s, const std::string& turn, rpc::Outcome outcome) {
    // No turn (a restart or the agent's exit cleared it), or the answer of a turn already ended
    // after an ignored cancel.
    if (!s.turn || s.turn->text != turn) co_return;
    // The connection is gone, so the turn is left to agent_gone, which reports a crash instead of
    // a normal stop.
    if (!outcome && outcome.error().is_transport_closed()) co_return;
    StopReason stop = s.mapper.stop_reason(outcome);
    co_await end_turn(s, std::move(stop));
}

// The session id must be set, which cancel checks before calling. The mapper is told as well,
// because on_request asks it whether a cancel is under way before it lets a permission request
// wait for the user.
asio_void send_cancel(AcpSession& s) {
    send_notification(s.link, "session/cancel", Json{{"sessionId", *s.session_id}});
    s.mapper.request_cancel();
    // The agent must answer session/prompt after a cancel; one that never does still loses the turn.
    if (s.turn) s.cancel_deadline = s.clock.now() + s.config.times.cancel_grace;
    // There is no co_await in this function, so this statement is what makes it a coroutine.
    co_return;
}

// A prompt in flight, or work the agent goes on with outside one.
bool busy(const AcpSession& s) {
    return s.turn || s.mapper.working_outside_turn();
}

// A stop always reaches the agent, turn or not: an agent may answer its prompt at once and go on
// working outside it, and that work and its open requests must stop too.
asio_void cancel(AcpSession& s) {
    if (s.session_id) co_await send_cancel(s);
    // The cancel was sent first, so the agent knows that it is to stop when the cancelled answers
    // arrive.
    co_await settle_pending(s, PermResolution::Cancelled, true);
    // No prompt answer will end the work done outside a turn.
    if (!s.turn) co_await s.sink->emit_all(s.mapper.end_work_outside_turn());
}

// Starts a turn and replies as soon as the request is sent; how the turn ends is reported later
// through finish_turn. Both refusals come before the counter is touched, so a refused prompt uses
// up no number.
asio_void prompt(AcpSession& s, cmd::Prompt c) {
    if (s.phase != SessionPhase::Ready)
        co_return reply(
            c.reply, ConnResult<TurnId>(std::unexpected(ConnectorError::of(ConnectorError::Kind::NotReady))));
    if (s.turn)
        co_return reply(
            c.reply,
            ConnResult<TurnId>(std::unexpected(ConnectorError::of(ConnectorError::Kind::TurnInFlight))));
    std::string sid = s.session_id.value_or("");
    std::uint64_t n;
    {
        // The counter lives in the shared state, not in this session object. A counter at 4 gives
        // "turn-5".
        std::lock_guard lock(s.shared->mu);
        n = ++s.shared->turn_counter;
    }
    TurnId turn{fmt::format("turn-{}", n)};
    // History that is still open has to end before the turn starts, so that its events do not end
    // up inside the turn.
    co_await close_history(s);
    co_await s.sink->emit_all(s.mapper.start_turn(turn));
    Json blocks = Json::array();
    // The preamble is a text block of its own ahead of the user's text, and it is sent with voice
    // prompts only.
    const auto& pre = s.config.prompt_preamble;
    if (c.kind == PromptKind::Voice && pre && !pre->empty())
        blocks.push_back(Json{{"type", "text"}, {"text", *pre}});
    blocks.push_back(Json{{"type", "text"}, {"text", c.text}});
    s.turn = turn;
    Json params = Json::object();
    params["sessionId"] = sid;
    params["prompt"] = std::move(blocks);
    // The tag carries the turn's name, so that finish_turn can tell whether an answer belongs to
    // the turn now running.
    send_request(s.link, pending::Prompt{turn.text}, "session/prompt", std::move(params));
    reply(c.reply, ConnResult<TurnId>(turn));
}

// ---- ends ------------------------------------------------------------------------------------------

ChildState check_child(AcpSession& s) {
    // Without the hook nothing is known about the process, which exit_poll reports as an exit
    // without a code.
    if (!s.hooks.child_check) return child::Unknown{};
    return s.hooks.child_check();
}

// The agent's output has ended, so it is about to exit: its code or signal, if it does so soon.
boost::asio::awaitable<child::Exited> exit_poll(AcpSession& s) {
    // The first check comes without a pause: 3 tries mean three checks and two pauses. A process
    // still running after that is reported without code or signal.
    for (int i = 0; i < kExitPollTries; ++i) {
        if (i > 0) co_await rt::sleep_for(s.clock, s.config.times.exit_poll_interval);
        auto st = check_child(s);
        if (auto* e = std::get_if<child::Exited>(&st)) co_return *e;
        if (std::holds_alternative<child::Unknown>(st)) co_return child::Exited{};
    }
    co_return child::Exited{};
}

boost::asio::awaitable<GenerationEnd> agent_gone(AcpSession& s, child::Exited ended) {
    const auto code = ended.code;
    // Why it went is often its last words on stderr, which may still be on their way: the stream is
    // read to its end first, for a moment at most (a grandchild may hold it open).
    std::shared_ptr<StderrTail> stderr_tail;
    {
        // Only the pointer is copied under the lock, so the wait below runs without holding it.
        std::lock_guard lock(s.shared->mu);
        stderr_tail = s.shared->stderr_tail;
    }
    for (int i = 0; stderr_tail && !stderr_tail->ended() && i < kExitPollTries; ++i)
        co_await rt::sleep_for(s.clock, s.config.times.exit_poll_interval);
    // An agent that goes before its session is open has failed the handshake, and its last
    // standard error text goes along as the reason. From Ready or Parked it counts as a crash.
    if (s.phase != SessionPhase::Ready && s.phase != SessionPhase::Parked) {
        std::string tail;
        {
            std::lock_guard lock(s.shared->mu);
            if (s.shared->stderr_tail) tail = s.shared->stderr_tail->text();
        }
        generation_end::HandshakeFailed end;
        end.failure = agent_error::Exited{code, std::move(tail), ended.signal};
        end.code = code;
        co_return GenerationEnd{std::move(end)};
    }
    bool warm = s.phase == SessionPhase::Parked;
    // There is nobody left to answer, so only the consumer is told. The turn is cleared without a
    // normal end; the Crashed result stands for it.
    co_await settle_pending(s, PermResolution::Cancelled, false);
    s.mapper.reset_turn_state();
    s.turn.reset();
    s.cancel_deadline.reset();
    co_await s.sink->flush();
    co_return GenerationEnd{generation_end::Crashed{code, warm, ended.signal}};
}

// Ends the session from our side: cancel running work, settle open requests, hand out the events,
// then ask the agent to close if it supports that. The result is Closed whether or not the agent
// answers.
boost::asio::awaitable<GenerationEnd> close_session(AcpSession& s) {
    if (busy(s) && s.session_id)
        send_notification(s.link, "session/cancel", Json{{"sessionId", *s.session_id}});
    co_await settle_pending(s, PermResolution::Cancelled, true);
    co_await s.sink->flush();
    if (s.caps.close_session && s.session_id) {
        if (auto waiter = s.link.peer->request("session/close", Json{{"sessionId", *s.session_id}})) {
            // Bounded: a hung agent cannot hold the close longer than the close wait.
            rt::Doorbell bell;
            waiter->attach(bell);
            // With a close wait of 5 s and a quit grace of 4 s that has just begun, the wait ends
            // after 2 s. An earlier limit from the close wait stays as it is.
            auto until = s.clock.now() + s.config.times.close_wait;
            // At quit, half the quit's grace at most: the rest is the agent's, to exit in.
            if (s.close_by) until = std::min(until, *s.close_by - s.config.times.quit_grace / 2);
            while (s.clock.now() < until) {
                auto got = waiter->try_recv();
                // An error ends the wait just as a success does; the content of the answer is not
                // used.
                if (got || got.error() == rt::RecvError::closed) break;
                co_await bell.wait(s.clock, until);
            }
        }
    }
    co_return GenerationEnd{generation_end::Closed{}};
}

// ---- commands ----------------------------------------------------------------------------------

using Err = ConnectorError::Kind;

ConnResult<> failed(Err kind, std::string text = {}) {
    return std::unexpected(ConnectorError::of(kind, std::move(text)));
}

asio_void answer_permission(AcpSession& s, cmd::AnswerPermission c) {
    auto it = s.pending_permissions.find(c.key.text);
    if (it == s.pending_permissions.end())
        co_return reply(c.reply, failed(Err::UnknownPermission, c.key.text));
    // The choice is resolved against the options stored with the request, so an option the agent
    // did not offer cannot be sent. On a refusal the entry stays pending and can still be
    // answered.
    auto resolved =
        c.choice.resolve_option(std::span<const types::permission::PermOption>(it->second.options));
    if (!resolved || !resolved->option) co_return reply(c.reply, failed(Err::OptionNotOffered));
    // Copied before the entry is moved out and erased, as the id is needed after that.
    std::string option_id = resolved->option->option_id;
    auto entry = std::move(it->second);
    s.pending_permissions.erase(it);
    bool sent = entry.responder.respond(updates::permission_outcome(option_id));
    // No PermissionResolved event is sent for an answer from the user, only what the mapper
    // derives for the tool call. The entry is gone even if the response could not be sent; the
    // caller then gets a protocol error.
    if (entry.tool_call_id) co_await s.sink->emit_all(s.mapper.permission_resolved(entry.tool_call_id));
    reply(c.reply, sent ? ConnResult<>{} : failed(Err::Protocol, rpc::to_text(rpc::PeerError::Closed)));
}

asio_void answer_question(AcpSession& s, cmd::AnswerQuestion c) {
    // Taking the node out first means that a question is answered at most once; a second answer
    // finds no entry and is refused as unknown.
    auto node = s.pending_questions.extract(c.key.text);
    if (!node) co_return reply(c.reply, failed(Err::UnknownQuestion, c.key.text));
    bool sent = node.mapped().responder.respond(kiro::question_answer_json(c.answer));
    reply(c.reply, sent ? ConnResult<>{} : failed(Err::Protocol, rpc::to_text(rpc::PeerError::Closed)));
}

// Describes an already open session to its consumer from stored state: Ready, then the current
// mode and the config options if the mapper has them. It asks the agent for nothing.
asio_void replay_ready(AcpSession& s) {
    std::vector<AgentEvent> events;
    events.emplace_back(ev::Ready{s.session_id.value_or(""), s.agent, s.caps});
    if (const auto& modes = s.mapper.modes(); modes && !modes->current.empty())
        events.emplace_back(ev::Meta{meta::Mode{modes->current, modes->available}});
    if (!s.mapper.config_options().empty())
        events.emplace_back(ev::Meta{meta::ConfigOptions{s.mapper.config_options()}});
    co_await s.sink->emit_all(std::move(events));
    co_await s.sink->flush();
}

// Carries out one command. An empty result lets the loop go on; a GenerationEnd makes run_on
// return it.
boost::asio::awaitable<Ended> handle_command(AcpSession& s, SessionCommand command) {
    if (auto* c = std::get_if<cmd::Prompt>(&command)) {
        co_await prompt(s, std::move(*c));
    } else if (auto* c = std::get_if<cmd::Cancel>(&command)) {
        // The comma expression sends the reply first and then returns the empty optional, since
        // reply itself returns nothing.
        if (s.phase != SessionPhase::Ready) co_return reply(c->reply, failed(Err::NotReady)), std::nullopt;
        co_await cancel(s);
        reply(c->reply, ConnResult<>{});
    } else if (auto* c = std::get_if<cmd::AnswerPermission>(&command)) {
        co_await answer_permission(s, std::move(*c));
    } else if (auto* c = std::get_if<cmd::AnswerQuestion>(&command)) {
        co_await answer_question(s, std::move(*c));
    } else if (auto* c = std::get_if<cmd::SetConfig>(&command)) {
        Host host(s);
        set_config(host, std::move(c->change), std::move(c->reply));
    } else if (auto* c = std::get_if<cmd::Close>(&command)) {
        // Only a soft close of a Ready session parks the agent. A hard close, or a close in
        // another phase including Parked, ends the generation.
        if (c->hard || s.phase != SessionPhase::Ready) {
            if (c->reply) {
                // The caller is not answered here: the reply slot is left in the shared state, to
                // be used once the generation has ended.
                std::lock_guard lock(s.shared->mu);
                s.shared->close_reply = std::move(c->reply);
            }
            if (c->quitting) {
                // Every agent is closed at once at quit, each within the same grace: the graces
                // overlap, and the quit waits for the longest of them only.
                s.close_by = s.clock.now() + s.config.times.quit_grace;
                std::lock_guard lock(s.shared->mu);
                s.shared->close_by = s.close_by;
            }
            if (c->quitting && s.phase == SessionPhase::Parked && s.turn) {
                // It has not ended the turn it was asked to cancel (hung, stopped): nothing it could
                // still answer is worth holding the quit for.
                lg.info("quitting: the parked agent is still in its cancelled turn; killing it",
                        log::kv("turn", s.turn->text));
                {
                    std::lock_guard lock(s.shared->mu);
                    s.shared->close_at_once = true;
                }
                // close_session is passed over here, as it would wait for an answer to
                // session/close.
                co_await settle_pending(s, PermResolution::Cancelled, true);
                co_await s.sink->flush();
                co_return GenerationEnd{generation_end::Closed{}};
            }
            MRM_CO_RETURN_AWAIT(close_session(s));
        }
        // cancel settles the open requests itself, so the next line has work to do only when the
        // agent was not busy.
        if (busy(s)) co_await cancel(s);
        co_await settle_pending(s, PermResolution::Cancelled, true);
        // The consumer is let go only after the events of the cancel and the settled requests were
        // sent to it.
        co_await s.sink->set_sender(std::nullopt);
        s.phase = SessionPhase::Parked;
        // If nobody reattaches within this time, on_time_limit closes the parked session.
        arm(s, s.config.times.warm_idle);
        // The next connection gets it only once the cancelled turn has ended: an agent that is
        // stuck in it (hung, stopped) would give that session an agent that answers nothing.
        if (s.turn && s.hooks.mid_turn) s.hooks.mid_turn(true);
        if (s.hooks.park) s.hooks.park();
        publish_status(s.link, status::Warm{});
        if (c->reply) reply(*c->reply, ConnResult<>{});
    } else if (auto* c = std::get_if<cmd::Restart>(&command)) {
        // Answered before anything else, as both ways out of this branch leave the function.
        reply(c->reply, ConnResult<>{});
        if (c->of == RestartOf::Stopped) {
            // Asked for a crashed agent: this process has taken its place (it may still be opening
            // its session) and is kept.
            lg.info("restart of a stopped agent: a new one runs already");
            co_return std::nullopt;
        }
        // The agent is still running, so it does get answers here, unlike in agent_gone. The turn
        // is dropped without an end event.
        co_await settle_pending(s, PermResolution::Cancelled, true);
        s.mapper.reset_turn_state();
        s.turn.reset();
        s.cancel_deadline.reset();
        co_await s.sink->flush();
        co_return GenerationEnd{generation_end::Restart{}};
    } else if (auto* c = std::get_if<cmd::Reattach>(&command)) {
        if (s.phase != SessionPhase::Parked)
            co_return reply(c->reply, failed(Err::TurnInFlight)), std::nullopt;
        if (s.hooks.withdraw) s.hooks.withdraw();
        {
            // This has to be done before start_load_session reads the flag, or the new consumer
            // would get the reload without its history.
            std::lock_guard lock(s.shared->mu);
            s.shared->history_delivered = false;  // a new consumer, who has seen nothing of it
        }
        co_await s.sink->set_sender(std::move(c->events));
        // An open gate makes run_on take commands ahead of the agent's messages. Shutting it
        // brings back the usual order for the new connection.
        s.sink->gate()->shut();
        s.phase_deadline.reset();
        if (c->reload && s.caps.load_session && s.session_id) {
            // Resumed from a list: without its history the window would show an empty conversation.
            reply(c->reply, ConnResult<>{});
            // Tells the answer or the timeout of this load that the agent still has the session
            // open, so that a failure leads to keep_parked_session and not to a new session.
            s.reloading = true;
            co_await start_load_session(s, *s.session_id, false);
            co_return std::nullopt;
        }
        s.phase = SessionPhase::Ready;
        co_await replay_ready(s);
        publish_status(s.link, status::Ready{s.session_id.value_or("")});
        reply(c->reply, ConnResult<>{});
    }
    co_return std::nullopt;
}

boost::asio::awaitable<Ended> on_response(AcpSession& s, Response r) {
    // The names refer to the parts of r, so the moves below take the values out of r itself.
    auto& [tag, outcome] = r;
    if (std::holds_alternative<pending::Initialize>(tag))
        MRM_CO_RETURN_AWAIT(on_initialize(s, std::move(outcome)));
    if (std::holds_alternative<pending::NewSession>(tag))
        MRM_CO_RETURN_AWAIT(on_new_session(s, std::move(outcome)));
    if (auto* load = std::get_if<pending::LoadSession>(&tag))
        MRM_CO_RETURN_AWAIT(on_load_session(s, std::move(load->session_id), std::move(outcome)));
    if (auto* p = std::get_if<pending::Prompt>(&tag)) {
        co_await finish_turn(s, p->turn, std::move(outcome));
        co_return std::nullopt;
    }
    // The tags left over belong to config requests, and the config code handles them.
    Host host(s);
    co_await config_answer(host, std::move(tag), std::move(outcome));
    co_return std::nullopt;
}

// Checks the two limits in turn: the grace after a cancel, which may run in Ready or Parked, and
// then the limit of the current phase. A limit is reset before it is acted on, so it fires once.
boost::asio::awaitable<Ended> on_time_limit(AcpSession& s) {
    auto now = s.clock.now();
    if (s.cancel_deadline && *s.cancel_deadline <= now) {
        s.cancel_deadline.reset();
        if (s.turn && s.phase == SessionPhase::Parked) {
            // Nobody waits for it, and it does not answer: it is not kept for the next session.
            lg.warn("the parked agent did not end the cancelled turn; closing it",
                    log::kv("turn", s.turn->text));
            MRM_CO_RETURN_AWAIT(close_session(s));
        }
        if (s.turn) {
            lg.warn("the agent did not end the cancelled turn; ending it", log::kv("turn", s.turn->text));
            // After this the turn is gone from the session. If the agent does answer later, while
            // "turn-4" is running, its answer for "turn-3" does not match and finish_turn ignores
            // it.
            StopReason stop = stop::Cancelled{true};
            co_await end_turn(s, std::move(stop));
        }
    }
    if (!s.phase_deadline || *s.phase_deadline > now) co_return std::nullopt;
    s.phase_deadline.reset();
    switch (s.phase) {
        case SessionPhase::Initializing:
            FAIL_HANDSHAKE(s, agent_error::Timeout{"initialize"});
        case SessionPhase::Creating:
            FAIL_HANDSHAKE(s, agent_error::Timeout{"session/new (starting the agent's tools)"});
        case SessionPhase::Loading:
        case SessionPhase::LoadingRetry:
            // The timeout of a reload is no failure of the agent's handshake: the parked session
            // goes on without its history.
            if (std::exchange(s.reloading, false)) {
                co_await keep_parked_session(s, "session/load timed out");
                co_return std::nullopt;
            }
            FAIL_HANDSHAKE(s, agent_error::Timeout{"session/load"});
        // Opening a session clears the phase limit, so there is nothing to do in this phase.
        case SessionPhase::Ready:
            co_return std::nullopt;
        case SessionPhase::Parked:
            MRM_CO_RETURN_AWAIT(close_session(s));
    }
    co_return std::nullopt;
}

}  // namespace

// The mapper and the agent label are built from the member config, not from the moved-from
// parameter config_. Members are initialized in the order of their declaration, so config must
// stay declared ahead of both.
AcpSession::AcpSession(boost::asio::any_io_executor ex, rt::Clock& clock_, SessionConfig config_,
                       std::shared_ptr<SessionShared> shared_, std::shared_ptr<rpc::Peer> peer,
                       std::shared_ptr<rt::WatchSender<RunnerStatus>> status,
                       std::shared_ptr<out::EventSink> sink_, rt::Receiver<AgentMessage> agent_messages_,
                       SessionHooks hooks_)
    : clock(clock_),
      config(std::move(config_)),
      shared(std::move(shared_)),
      sink(std::move(sink_)),
      hooks(std::move(hooks_)),
      mapper(config.kind, config.cwd.string(), clock_),
      agent{program_label(config.kind), std::nullopt, std::nullopt},
      agent_messages(std::move(agent_messages_)) {
    auto [rtx, rrx] = rt::unbounded_channel<Response>();
    link = SessionLink{std::move(ex), std::move(peer), std::move(rtx), std::move(status)};
    responses = std::move(rrx);
    // The session keeps a sender of its own for the watchers to copy, so this channel stays open
    // while no watcher is running.
    auto [wtx, wrx] = rt::unbounded_channel<std::string>();
    withdrawals_tx = std::move(wtx);
    withdrawals = std::move(wrx);
}

// The name shown until the agent gives its own in the answer to initialize.
std::string program_label(ConnectorKind kind) {
    switch (kind) {
        case ConnectorKind::KiroAcpV3:
        case ConnectorKind::KiroAcpV2:
            return "kiro-cli";
        case ConnectorKind::OpenCodeAcp:
            return "opencode";
        default:
            return "agent";
    }
}

// The version offered here is the one that on_initialize insists on, so the two must change
// together. File access and terminals are declared as unsupported, in line with on_request, which
// refuses such methods.
Json initialize_params(const std::string& client_version) {
    Json p = Json::object();
    p["protocolVersion"] = 1;
    Json fs = Json::object();
    fs["readTextFile"] = false;
    fs["writeTextFile"] = false;
    Json caps = Json::object();
    caps["fs"] = std::move(fs);
    caps["terminal"] = false;
    p["clientCapabilities"] = std::move(caps);
    Json info = Json::object();
    info["name"] = "murmel";
    info["title"] = "murmel";
    info["version"] = client_version;
    p["clientInfo"] = std::move(info);
    return p;
}

// Shared by session/new and session/load; the load adds its session id. The _meta part is for the
// Kiro kinds only, and only if session_meta yields one for the preset.
Json session_params(const AcpSession& s) {
    Json p = Json::object();
    p["cwd"] = s.config.cwd.string();
    p["mcpServers"] = Json::array();
    bool kiro = s.config.kind == ConnectorKind::KiroAcpV3 || s.config.kind == ConnectorKind::KiroAcpV2;
    if (kiro)
        if (auto meta = kiro::session_meta(s.config.policy_preset)) p["_meta"] = std::move(*meta);
    return p;
}

// Takes the receiver by value, so this coroutine's frame owns it while run_on works on a reference
// to it.
boost::asio::awaitable<GenerationEnd> run(AcpSession& s, rt::Receiver<SessionCommand> commands) {
    auto end = co_await run_on(s, commands);
    co_return end;
}

// Drives one generation from initialize to its end. Handlers are awaited one at a time, so the
// session state needs no lock within this loop; the mutex is for the shared part. The receiver
// stays the caller's and can be used again after the return.
boost::asio::awaitable<GenerationEnd> run_on(AcpSession& s, rt::Receiver<SessionCommand>& commands) {
    publish_status(s.link, status::Initializing{});
    arm(s, s.config.times.initialize);
    send_request(s.link, pending::Initialize{}, "initialize", initialize_params(s.config.client_version));
    rt::Interval tick(s.clock, s.config.times.tick, rt::MissedTick::delay);

    // The four channels and the closing of the peer ring one bell, so a single wait at the bottom
    // of the loop covers them together with the next deadline.
    rt::Doorbell bell;
    s.agent_messages.attach(bell);
    s.responses.attach(bell);
    s.withdrawals.attach(bell);
    commands.attach(bell);
    s.link.peer->attach_closed(bell);

    for (;;) {
        // Once a close or a restart is on its way, it goes before the agent's messages: a flooding
        // agent cannot hold it back.
        if (s.sink->gate()->is_open()) {
            // Only a waiting command is taken here. A closed command channel is left to the later
            // branch, which closes the session.
            if (auto c = commands.try_recv()) {
                auto end = co_await handle_command(s, std::move(*c));
                if (end) co_return *end;
                continue;
            }
        }
        // Strict priority: the first ready branch wins, then everything is polled again.
        if (auto m = s.agent_messages.try_recv()) {
            co_await handle_agent_message(s, std::move(*m));
            continue;
        }
        if (auto r = s.responses.try_recv()) {
            auto end = co_await on_response(s, std::move(*r));
            if (end) co_return *end;
            continue;
        }
        if (auto w = s.withdrawals.try_recv()) {
            co_await withdraw_request(s, *w);
            continue;
        }
        // Events held back by the sink are due. This stands behind the agent's messages and
        // answers, so those that are already queued are handled first.
        if (auto d = s.sink->deadline(); d && *d <= s.clock.now()) {
            co_await s.sink->flush();
            continue;
        }
        if (auto c = commands.try_recv()) {
            auto end = co_await handle_command(s, std::move(*c));
            if (end) co_return *end;
            continue;
        } else if (c.error() == rt::RecvError::closed) {
            // Nobody can send a command any more, so the session is closed as by a hard close.
            MRM_CO_RETURN_AWAIT(close_session(s));
        }
        // Looked at only when the queues above are empty, so what the agent sent before its output
        // ended is handled before its exit is reported.
        if (s.link.peer->is_closed()) {
            auto ended = co_await exit_poll(s);
            MRM_CO_RETURN_AWAIT(agent_gone(s, ended));
        }
        // A process can exit while something else keeps its output open, so its state is also
        // checked at intervals and not just when the peer closes.
        if (tick.poll(s.clock.now())) {
            auto st = check_child(s);
            if (auto* e = std::get_if<child::Exited>(&st)) MRM_CO_RETURN_AWAIT(agent_gone(s, *e));
            if (std::holds_alternative<child::Unknown>(st))
                MRM_CO_RETURN_AWAIT(agent_gone(s, child::Exited{}));
            continue;
        }
        // Reached only when no branch above had work, so an answer that is already queued is taken
        // before its time limit can fire.
        auto end = co_await on_time_limit(s);
        if (end) co_return *end;
        // Worked out after on_time_limit, which may have reset or moved a deadline; an older value
        // could wake the loop at the wrong time.
        auto wake = rt::earliest({tick.deadline(), s.sink->deadline(), s.phase_deadline, s.cancel_deadline});
        co_await bell.wait(s.clock, wake);
    }
}

}  // namespace mrm::agents::acp::session
