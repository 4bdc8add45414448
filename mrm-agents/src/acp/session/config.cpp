/*
 * Turns setting changes into agent requests and books the answers. A user's change passes through
 * set_config, which has the mapper plan it and sends the planned request with the reply slot and
 * the change inside its tag; config_answer later gets that tag back with the outcome, updates the
 * mapper, records the change and settles the slot. apply_preferred_model and reapply_chosen_config
 * send the same requests with empty slots, so their answers take the same path without a caller to
 * tell and without being recorded again. The shared state is the host's preferred model, its
 * applied flag and the list of chosen changes.
 */
#include "acp/session/config.hpp"

#include "mrm/log/log.hpp"

namespace mrm::agents::acp::session {

namespace {

using Kind = ConnectorError::Kind;

rpc::Json params_of(const std::string& session_id, const char* key, std::string value) {
    rpc::Json p = rpc::Json::object();
    p["sessionId"] = session_id;
    p[key] = std::move(value);
    return p;
}

rpc::Json option_params(const std::string& session_id, std::string config_id, std::string value) {
    rpc::Json p = rpc::Json::object();
    p["sessionId"] = session_id;
    p["configId"] = std::move(config_id);
    p["value"] = std::move(value);
    return p;
}

const log::Logger lg("mrm_agents::acp::session");

// An empty slot means nobody waits, as for requests sent on the session's own account. The slot is
// emptied after use, so a second call does nothing.
void reply_to(std::optional<ReplySlot>& slot, ConnResult<> result) {
    if (slot) (void)slot->send(std::move(result));
    slot.reset();
}

// Two changes of the same setting: the later one replaces the earlier.
bool same_setting(const ConfigChange& a, const ConfigChange& b) {
    if (a.index() != b.index()) return false;
    const auto* x = std::get_if<change::Option>(&a);
    const auto* y = std::get_if<change::Option>(&b);
    // For kinds other than Option the matching alternative is enough. Two Option changes also need
    // equal config ids, so changes to two different options are both kept.
    return !x || x->config_id == y->config_id;
}

// The agent took the user's change.
void remember(ConfigHost& host, ConfigChange change) {
    // A model never enters the chosen list. The agent has just taken it, so the flag is set as
    // well and apply_preferred_model does not send it again.
    if (auto* model = std::get_if<change::Model>(&change)) {
        host.preferred_model() = std::move(model->value);
        host.preferred_model_applied() = true;
        return;
    }
    auto& chosen = host.chosen_config();
    // Erasing before appending keeps one entry per setting, ordered by latest change: with A=1,
    // B=2 stored, taking A=3 leaves B=2, A=3.
    std::erase_if(chosen, [&](const ConfigChange& c) { return same_setting(c, change); });
    chosen.push_back(std::move(change));
}

// An option the mapper does not list counts as not current, so reapply_chosen_config sends its
// request.
bool is_current(const UpdateMapper& mapper, const std::string& option_id, const std::string& value) {
    for (const auto& o : mapper.config_options())
        if (o.id == option_id) return o.current == value;
    return false;
}

}  // namespace

// The reply slot is either answered here or moved into the tag of the request, never both. The
// change is not recorded at this point, because the agent may still refuse it.
void set_config(ConfigHost& host, ConfigChange change, ReplySlot reply) {
    if (!host.is_ready()) {
        (void)reply.send(std::unexpected(ConnectorError::of(Kind::NotReady)));
        return;
    }
    std::string sid = host.session_id().value_or("");
    auto plan = host.mapper().plan_config_change(change);
    if (!plan) {
        (void)reply.send(std::unexpected(plan.error()));
        return;
    }
    std::visit(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, updates::action::SetConfigOption>) {
                host.send_request(pending::SetConfigOption{std::move(reply), std::move(change)},
                                  "session/set_config_option", option_params(sid, a.config_id, a.value));
            } else if constexpr (std::is_same_v<A, updates::action::SetMode>) {
                // The params are built first because the send call moves the id into the tag, and
                // the order in which call arguments are evaluated is unspecified.
                auto params = params_of(sid, "modeId", a.mode_id);
                host.send_request(pending::SetMode{std::move(a.mode_id), std::move(reply), std::move(change)},
                                  "session/set_mode", std::move(params));
            } else if constexpr (std::is_same_v<A, updates::action::SetModel>) {
                auto params = params_of(sid, "modelId", a.model_id);
                host.send_request(
                    pending::SetModel{std::move(a.model_id), std::move(reply), std::move(change)},
                    "session/set_model", std::move(params));
            } else {
                // Nothing is sent for this action. Clearing the flag lets a later
                // apply_preferred_model pick the model up, and the caller gets success now.
                host.preferred_model() = std::move(a.model_id);
                host.preferred_model_applied() = false;
                (void)reply.send(ConnResult<>{});
            }
        },
        *plan);
}

boost::asio::awaitable<void> config_answer(ConfigHost& host, PendingReply tag, rpc::Outcome outcome) {
    // Both pointers refer into `tag`, which is a by-value parameter and so lives in the coroutine
    // frame; they stay valid across the co_await below.
    std::optional<ReplySlot>* slot = nullptr;
    std::optional<ConfigChange>* chosen = nullptr;
    std::vector<AgentEvent> events;
    if (auto* t = std::get_if<pending::SetConfigOption>(&tag)) {
        slot = &t->reply;
        chosen = &t->chosen;
        // The mapper changes only on success. Here the new state is read from the agent's answer,
        // while the mode and model cases use the id carried in the tag.
        if (outcome) events = host.mapper().config_options_changed(*outcome);
    } else if (auto* t = std::get_if<pending::SetMode>(&tag)) {
        slot = &t->reply;
        chosen = &t->chosen;
        if (outcome) events = host.mapper().set_current_mode(t->mode_id);
    } else if (auto* t = std::get_if<pending::SetModel>(&tag)) {
        slot = &t->reply;
        chosen = &t->chosen;
        if (outcome) events = host.mapper().model_changed(t->model_id);
    } else {
        co_return;
    }
    // An empty `chosen` marks a request that was not a user's change, which leaves the stored
    // settings as they are.
    if (outcome && *chosen) remember(host, std::move(**chosen));
    if (!outcome) {
        auto [code, message] = error_code_and_message(outcome.error());
        // With a slot present the caller learns of the refusal through the reply, so only
        // unattended requests are logged.
        if (!*slot) lg.warn("the agent refused a setting", log::kv("code", code));
        ConnectorError e =
            code == rpc::code::kMethodNotFound
                ? ConnectorError::of(Kind::NotSupported)
                : ConnectorError::agent(code, std::move(message), updates::error_detail(outcome.error()));
        reply_to(*slot, std::unexpected(std::move(e)));
        co_return;
    }
    // The events are emitted before the reply, so the caller is answered only once that emission
    // has finished.
    if (!events.empty()) {
        auto emitted = host.emit_all(std::move(events));
        co_await std::move(emitted);
    }
    reply_to(*slot, ConnResult<>{});
}

void apply_preferred_model(ConfigHost& host) {
    if (host.preferred_model_applied()) return;
    const std::optional<std::string> preferred = host.preferred_model();
    auto sid = host.session_id();
    // Leaving the flag unset here means a later call, once both values exist, still applies the
    // model.
    if (!preferred || !sid) return;
    UpdateMapper& mapper = host.mapper();
    if (mapper.model_from_models()) {
        auto plan = mapper.plan_config_change(change::Model{*preferred});
        if (plan) {
            if (auto* set = std::get_if<updates::action::SetModel>(&*plan)) {
                const ConfigOption* model = nullptr;
                for (const auto& o : mapper.config_options()) {
                    if (o.id == "model") {
                        model = &o;
                        break;
                    }
                }
                // If no "model" option is listed, the current model is unknown and the request is
                // sent anyway.
                if (!model || model->current != set->model_id) {
                    auto params = params_of(*sid, "modelId", set->model_id);
                    host.send_request(pending::SetModel{std::move(set->model_id), std::nullopt},
                                      "session/set_model", std::move(params));
                }
            }
        }
        // Set even when the plan failed or the model was already current: the attempt is not
        // repeated until set_config clears the flag.
        host.preferred_model_applied() = true;
        return;
    }
    bool has_model_option = false;
    for (const auto& o : mapper.config_options()) {
        // An option counts by its id or by its category, so a model selector under another id is
        // found too.
        has_model_option = has_model_option || o.id == "model" || (o.category && *o.category == "model");
    }
    if (!has_model_option) return;  // nothing known yet: a later call tries again
    // Set before the lookup, so a preferred model that yields no option change is given up rather
    // than tried on every call.
    host.preferred_model_applied() = true;
    if (auto change = mapper.model_option_change(*preferred)) {
        host.send_request(pending::SetConfigOption{std::nullopt}, "session/set_config_option",
                          option_params(*sid, std::move(change->first), std::move(change->second)));
    }
}

void reapply_chosen_config(ConfigHost& host) {
    auto sid = host.session_id();
    if (!sid) return;
    UpdateMapper& mapper = host.mapper();
    for (const ConfigChange& change : host.chosen_config()) {
        // The stored change is planned afresh, since the restarted agent may offer it through
        // another request or not at all.
        auto plan = mapper.plan_config_change(change);
        if (!plan) {
            lg.info("a setting chosen before the restart is not offered now",
                    log::kv("error", plan.error().display()));
            continue;
        }
        std::visit(
            [&](auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, updates::action::SetConfigOption>) {
                    // This return leaves only the visitor; the loop goes on with the next change.
                    if (is_current(mapper, a.config_id, a.value)) return;
                    host.send_request(pending::SetConfigOption{std::nullopt, std::nullopt},
                                      "session/set_config_option", option_params(*sid, a.config_id, a.value));
                } else if constexpr (std::is_same_v<A, updates::action::SetMode>) {
                    if (mapper.modes() && mapper.modes()->current == a.mode_id) return;
                    auto params = params_of(*sid, "modeId", a.mode_id);
                    host.send_request(pending::SetMode{std::move(a.mode_id), std::nullopt, std::nullopt},
                                      "session/set_mode", std::move(params));
                } else if constexpr (std::is_same_v<A, updates::action::SetModel>) {
                    if (is_current(mapper, "model", a.model_id)) return;
                    auto params = params_of(*sid, "modelId", a.model_id);
                    host.send_request(pending::SetModel{std::move(a.model_id), std::nullopt, std::nullopt},
                                      "session/set_model", std::move(params));
                }
            },
            *plan);
    }
}

}  // namespace mrm::agents::acp::session
