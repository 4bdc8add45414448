// One engine step: the engine handles an input, then its actions are carried
// out in order on the connection, the voice side, the windows and the timers.
#include "session/actor.hpp"

#include "session/conversation_log.hpp"

#include <mrm/conv/engine/dump.hpp>
#include <mrm/conv/engine/prompt.hpp>
#include <mrm/conv/perm/agent.hpp>
#include <mrm/json/debug.hpp>
#include <mrm/types/unicode.hpp>

#include <type_traits>

namespace mrm::desktop::session {

namespace act = conv::engine::act;
namespace upd = conv::engine::upd;
namespace ui = types::ui;
namespace ev = types::agent::ev;
using types::agent::ConnectorError;

namespace {

// The actions that act on the connection; a made-up engine run drops them.
bool is_connection_action(const EngineAction& a) {
    return std::holds_alternative<act::SendPrompt>(a) || std::holds_alternative<act::SendFollowUp>(a) ||
           std::holds_alternative<act::CancelTurn>(a) || std::holds_alternative<act::AnswerPermission>(a) ||
           std::holds_alternative<act::AnswerQuestion>(a) || std::holds_alternative<act::SetConfig>(a) ||
           std::holds_alternative<act::Close>(a) || std::holds_alternative<act::RestartAgent>(a);
}

rt::Task<std::monostate> send_voice(std::shared_ptr<VoicePort> port, VoiceCmd command) {
    co_await port->send(std::move(command));
    co_return std::monostate{};
}

}  // namespace

std::vector<types::ui::AgentConfigOption> Actor::config_options() const {
    return conv::engine::agent_config_options(engine_->stored_config_options(), engine_->stored_mode_state());
}

rt::Task<void> Actor::publish_update(UiUpdate update) {
    if (auto* phase = std::get_if<upd::Phase>(&update)) {
        if (connect_failure_ && phase->phase == types::ui::Phase::Offline) phase->sub = connect_failure_;
        if (closed_unopened_ && phase->phase == types::ui::Phase::Ended)
            *phase = upd::Phase{types::ui::Phase::Home, {}};
    }
    auto event = update.into_ui_event(0);
    auto sent = co_await cfg_.ui.send(std::move(event));
    (void)sent;  // a stopped projector or a dropped caption is not the conversation's concern
}

rt::Task<void> Actor::step(EngineInput input) {
    if (const auto* command = std::get_if<UiCommand>(&input)) {
        if (const auto* changed = std::get_if<types::ui::cmd::SettingsChanged>(command);
            changed && changed->settings && !engine_used_) {
            engine_.emplace(*changed->settings, cfg_.engine);
            // The mode alone: the tray's and the palette's marks name the one chosen.
            const auto was = std::exchange(built_mode_, changed->settings->input.mode);
            if (was != built_mode_) {
                UiUpdate update_ = upd::Mode{built_mode_};
                co_await publish_update(std::move(update_));
            }
            co_return;
        }
        if (const auto* typed = std::get_if<types::ui::cmd::TypedPrompt>(command)) {
            auto kept = append_conversation(cfg_.conversations_dir, "user", typed->text, wall_ms());
            if (kept) {
                conversation_log_failing_ = false;
            } else if (!std::exchange(conversation_log_failing_, true)) {
                session_log.warn("conversation persistence failed", log::kv("error", kept.error()));
                types::ui::Toast toast;
                toast.id = "conversation-log-failed";
                toast.tone = types::ui::ToastTone::Amber;
                toast.icon = "alert";
                toast.title = "Conversation not saved";
                toast.text = fmt::format(
                    "What you type is not being kept ({}). Make sure {} is a folder of yours with room to "
                    "write; the conversation goes on meanwhile.",
                    kept.error(), cfg_.conversations_dir.string());
                toast.ttl_ms = 12000;
                toast.key = "toast.conversationLogFailed";
                UiUpdate update_ = upd::Toast{std::move(toast)};
                co_await publish_update(std::move(update_));
            }
        }
    }
    const auto* agent = std::get_if<AgentEvent>(&input);
    // The event's kind and size only: its text is the conversation's (a replayed prompt included).
    if (agent && session_log.enabled(log::Level::debug))
        session_log.debug("connector event received by engine",
                          log::kv("event", json::names_of<AgentEvent>().declared[agent->index()]),
                          log::kv("bytes", json::debug_string(*agent).size()));
    const bool ready = agent && std::holds_alternative<ev::Ready>(*agent);
    const TimeMs now = now_ms();
    engine_used_ = true;
    auto actions = engine_->handle(std::move(input), now);
    if (ready) {
        UiUpdate update_ = upd::Navigate{ui::Screen::Session};
        co_await publish_update(std::move(update_));
    }
    co_await carry_out(std::move(actions), now, false);
}

std::optional<rt::OneshotReceiver<bool>> Actor::keep_open_turn_listed() {
    if (!engine_) return std::nullopt;
    for (auto& cut : engine_->take_cut_replies()) {
        OpenTurnChange change{std::move(cut.session_id), false, std::nullopt, std::nullopt};
        (cut.prompt ? change.cut_prompt : change.cut_reply) = std::move(cut.words);
        (void)open_turns_.change(std::move(change));
    }
    std::optional<std::string> open;
    if (engine_->turn_open() && recent_conn_ && recent_conn_->how == ui::ConnHow::NativeAcp)
        open = recent_conn_->session_id;
    if (open == open_turn_session_) return std::nullopt;
    if (open_turn_session_) (void)open_turns_.change(OpenTurnChange{*open_turn_session_, false, {}, {}});
    std::optional<rt::OneshotReceiver<bool>> listed;
    if (open) listed = open_turns_.change(OpenTurnChange{*open, true, {}, {}});
    open_turn_session_ = std::move(open);
    return listed;
}

// An engine run made while actions are being carried out (a refused send or restart) is carried
// out after them: the older step's display state must never be published over the newer one's.
rt::Task<void> Actor::carry_out(EngineActions actions, TimeMs now, bool synthetic) {
    if (carrying_out_) {
        carry_out_later_.push_back({std::move(actions), now, synthetic});
        co_return;
    }
    carrying_out_ = true;
    struct Done {
        Actor* self;
        ~Done() { self->carrying_out_ = false; }
    } done{this};
    co_await carry_out_now(std::move(actions), now, synthetic);
    while (!carry_out_later_.empty()) {
        auto next = std::move(carry_out_later_.front());
        carry_out_later_.pop_front();
        co_await carry_out_now(std::move(next.actions), next.now, next.synthetic);
    }
}

rt::Task<void> Actor::carry_out_now(EngineActions actions, TimeMs now, bool synthetic) {
    auto listed = keep_open_turn_listed();
    for (auto& action : actions) {
        // A prompt still goes out: the engine shows it as sent (a follow-up released by a
        // made-up turn end). Each failed send consumes the queue, so this ends.
        if (synthetic && is_connection_action(action) && !std::holds_alternative<act::SendPrompt>(action))
            continue;
        if (auto* p = std::get_if<act::SendPrompt>(&action)) {
            if (!slot_) {
                session_log.debug("connector operation ignored while disconnected");
                continue;
            }
            // A kill right after the send must still find the turn open: the prompt waits for its
            // listing, a short while at most (a slow or failing disk never holds it back).
            if (listed) {
                auto ack = std::move(*listed);
                listed.reset();
                const auto deadline = clock_.now() + cfg_.timings.open_turn_listing_limit;
                if (!co_await serve_until(ack, deadline))
                    session_log.debug("prompt sent before its open turn was listed");
            }
            // The words as the user gave them, to give back if the send fails.
            std::string words(types::unicode::trim(conv::engine::strip_voice_decoration(p->text)));
            auto op = slot_->send_prompt(std::move(p->text), p->kind);
            auto sent = co_await serving(std::move(op));
            if (!sent)
                co_await send_failed(sent.error(), now, std::move(words));
            else if (recent_conn_ && slot_)
                record_recent(*recent_conn_);  // Home dates a session by its last prompt
        } else if (is_connection_action(action) && !std::holds_alternative<act::SetConfig>(action) &&
                   !std::holds_alternative<act::Close>(action) &&
                   !std::holds_alternative<act::RestartAgent>(action)) {
            if (!slot_) {
                session_log.debug("connector operation ignored while disconnected");
                continue;
            }
            std::optional<rt::Task<ConnResult<>>> op;
            const bool follow_up = std::holds_alternative<act::SendFollowUp>(action);
            std::string follow_up_text;
            const bool answer = std::holds_alternative<act::AnswerPermission>(action) ||
                                std::holds_alternative<act::AnswerQuestion>(action);
            if (auto* f = std::get_if<act::SendFollowUp>(&action)) {
                follow_up_text = f->text;
                op.emplace(slot_->send_follow_up(std::move(f->text), types::agent::FollowUpDelivery::Steer));
            } else if (std::holds_alternative<act::CancelTurn>(action)) {
                op.emplace(slot_->cancel_turn());
            } else if (auto* ap = std::get_if<act::AnswerPermission>(&action)) {
                op.emplace(slot_->answer_permission(std::move(ap->key), std::move(ap->choice)));
            } else if (auto* aq = std::get_if<act::AnswerQuestion>(&action)) {
                op.emplace(slot_->answer_question(std::move(aq->key), std::move(aq->answer)));
            }
            ConnResult<> outcome;
            if (op) outcome = co_await serving(std::move(*op));
            if (!outcome) {
                session_log.debug("connector operation failed", log::kv("error", outcome.error().display()));
                // What the user said into the running turn must not vanish with a failed send.
                if (follow_up) co_await follow_up_failed(outcome.error(), std::move(follow_up_text));
                if (answer) co_await answer_failed(outcome.error());
            }
        } else if (auto* sc = std::get_if<act::SetConfig>(&action)) {
            co_await set_config(std::move(sc->change));
        } else if (std::holds_alternative<act::Close>(action)) {
            co_await disconnect();
        } else if (auto voice = conv::engine::voice_cmd(action)) {
            if (cfg_.voice) {
                auto op = send_voice(cfg_.voice, std::move(*voice));
                co_await serving(std::move(op));
            }
        } else if (auto* u = std::get_if<act::Ui>(&action)) {
            session_log.debug("session UiUpdate published",
                              log::kv("update", conv::engine::describe_for_log(u->update)));
            if (const auto* conn = std::get_if<upd::Conn>(&u->update)) {
                recent_conn_ = conn->conn;
                const bool server = slot_ && conn->conn && conn->conn->how == ui::ConnHow::ServerApi;
                driven_->set(server ? conn->conn->session_id : std::nullopt);
                if (conn->conn && slot_) record_recent(*conn->conn);
            }
            co_await publish_update(std::move(u->update));
        } else if (auto* arm = std::get_if<act::ArmTimer>(&action)) {
            timers_[arm->kind] = arm->due_ms;
        } else if (auto* cancel = std::get_if<act::CancelTimer>(&action)) {
            timers_.erase(cancel->kind);
        } else if (const auto* restart = std::get_if<act::RestartAgent>(&action)) {
            co_await restart_agent(restart->stopped_only, now);
        } else if (auto* l = std::get_if<act::Log>(&action)) {
            switch (l->level) {
                case conv::engine::log_level::kInfo:
                    session_log.info(l->text);
                    break;
                case conv::engine::log_level::kWarning:
                    session_log.warn(l->text);
                    break;
                case conv::engine::log_level::kError:
                    session_log.error(l->text);
                    break;
                default:
                    session_log.debug(l->text);
                    break;
            }
        }
    }
}

namespace {

// A send the connector refused, told for its six seconds.
UiUpdate failure_toast(std::string id, ui::ToastTone tone, std::string title, std::string text) {
    ui::Toast toast;
    toast.id = std::move(id);
    toast.tone = tone;
    toast.icon = "alert";
    toast.title = std::move(title);
    toast.text = std::move(text);
    toast.ttl_ms = 6000;
    return upd::Toast{std::move(toast)};
}

}  // namespace

rt::Task<void> Actor::follow_up_failed(const ConnectorError& error, std::string follow_up) {
    session_log.warn("send_follow_up failed on connector", log::kv("error", error.display()));
    // The words as the user gave them (a spoken one without its voice marker), to send again.
    std::string words(types::unicode::trim(conv::engine::strip_voice_decoration(follow_up)));
    if (!words.empty()) {
        UiUpdate draft = upd::ComposerDraft{words};
        co_await publish_update(std::move(draft));
    }
    UiUpdate update_ =
        failure_toast("follow-up-failed", ui::ToastTone::Amber, "Not sent",
                      fmt::format("What you added wasn't sent to {}: {}.{}", engine_->agent_label(),
                                  error.display(), words.empty() ? "" : " It is back in the composer."));
    co_await publish_update(std::move(update_));
}

rt::Task<void> Actor::answer_failed(const ConnectorError& error) {
    using Kind = ConnectorError::Kind;
    // A request or question already gone (answered elsewhere, its turn stopped) needs no word.
    if (error.kind != Kind::Io && error.kind != Kind::TimedOut && error.kind != Kind::Agent) co_return;
    session_log.warn("an answer did not reach the agent", log::kv("error", error.display()));
    UiUpdate update_ = failure_toast(
        "answer-failed", ui::ToastTone::Amber, "Answer not sent",
        fmt::format("Your answer didn't reach {}: {}.", engine_->agent_label(), error.display()));
    co_await publish_update(std::move(update_));
}

rt::Task<void> Actor::send_failed(const ConnectorError& error, TimeMs now, std::string words) {
    const std::string text = error.display();
    session_log.warn("send_prompt failed on connector", log::kv("error", text));
    const bool back = !words.empty();
    if (back) {
        UiUpdate draft = upd::ComposerDraft{std::move(words)};
        co_await publish_update(std::move(draft));
    }
    {
        UiUpdate update_ =
            failure_toast("send-failed", ui::ToastTone::Red, "Couldn't send to agent",
                          back ? text + ". Your prompt is back in the composer, to send again." : text);
        co_await publish_update(std::move(update_));
    }
    AgentEvent ended = ev::TurnEnded{types::agent::TurnId{std::string(conv::engine::kUnsentTurnId)},
                                     types::agent::stop::Error{text}};
    EngineInput input{std::move(ended)};
    auto actions = engine_->handle(std::move(input), now);
    co_await carry_out(std::move(actions), now, true);
}

rt::Task<void> Actor::restart_agent(bool stopped_only, TimeMs now) {
    std::string why = "not connected";
    if (slot_) {
        auto op =
            slot_->restart(stopped_only ? agents::acp::RestartOf::Stopped : agents::acp::RestartOf::Running);
        ConnResult<> outcome = co_await serving(std::move(op));
        if (outcome) co_return;
        why = outcome.error().display();
        session_log.warn("agent restart failed; falling back to local turn cancel", log::kv("error", why));
    }
    // Nothing restarts (a connection with no process of its own): the engine must not stay
    // "restarting", refusing every prompt, for a Ready that never comes.
    auto actions = engine_->restart_refused(why, now);
    co_await carry_out(std::move(actions), now, true);
}

rt::Task<void> Actor::disconnect() {
    // The user ends the session: the agent is parked for a quick way back
    // rather than killed. A companion's connection is held aside, not closed: its `mrm` would
    // connect again at once and be followed, undoing the Disconnect.
    if (slot_ && companion_) set_current_aside();
    companion_.reset();
    if (slot_) {
        auto connection = std::exchange(slot_, nullptr);
        auto op = connection->close(false);
        auto outcome = co_await serving(std::move(op));
        (void)outcome;
    }
    if (auto followed = std::exchange(followed_, std::nullopt);
        followed && followed->generation == generation_) {
        released_chats_.insert(followed->session_id);
    }
    // A connect cancelled before its session opened (a failed one, say) ended nothing.
    closed_unopened_ = connecting_ || connect_failure_.has_value();
    ++generation_;
    connect_failure_.reset();
    connecting_ = false;
    {
        UiUpdate update_ = upd::Navigate{closed_unopened_ ? ui::Screen::Home : ui::Screen::Ended};
        co_await publish_update(std::move(update_));
    }
}

rt::Task<void> Actor::set_config(ConfigChange change) {
    if (!slot_) {
        session_log.warn("config change ignored: no connector",
                         log::kv("change", json::debug_string(change)));
        // The agent went away after the engine let the change through: say so, not only in the log.
        co_await config_refused("config-not-changed", ui::ToastTone::Amber, "Not changed",
                                "The agent isn't connected.");
        co_return;
    }
    // Not awaited here: the reply is bounded like every config answer, and the actor serves on.
    PendingConfig pending = agents::start_set_config(slot_, change, strand_);
    rt::spawn(cfg_.runtime->executor(),
              await_config_reply(std::move(change), std::move(pending), self_, generation_, clock_,
                                 cfg_.timings.config_reply_limit));
}

void Actor::record_recent(const ui::ConnInfo& info) {
    auto pending = std::exchange(pending_resume_, std::nullopt);
    if (pending && (!info.session_id || *info.session_id != pending->session_id)) {
        session_log.info("resume fell back to a new session; keeping the recent",
                         log::kv("requested", pending->session_id));
    }
    if (!info.session_id || info.session_id->empty() || info.folder.empty()) return;
    const auto kind = slot_->kind();
    using types::agent::ConnectorKind;
    if (kind != ConnectorKind::KiroAcpV3 && kind != ConnectorKind::KiroAcpV2 &&
        kind != ConnectorKind::OpenCodeAcp)
        return;
    // An agent of no brand is started again the way it was started: as the kind's agent.
    const auto started_as =
        kind == ConnectorKind::OpenCodeAcp ? ui::AgentBrand::Opencode : ui::AgentBrand::Kiro;
    const bool other = info.agent == ui::AgentBrand::Other;
    if (info.agent != ui::AgentBrand::Kiro && info.agent != ui::AgentBrand::Opencode && !other) return;
    if (info.how != ui::ConnHow::NativeAcp) return;
    if (!cfg_.record_recent) return;
    RecentSession recent{info.agent, *info.session_id, info.folder, info.title, wall_ms()};
    if (other) {
        recent.agent_label = info.agent_label;
        recent.started_as = started_as;
    }
    cfg_.record_recent(std::move(recent));
}

}  // namespace mrm::desktop::session
