// The connection: a session opening or coming back, what the agent reports
// about itself and its session, and the agent's exits with the restart offer.
#include <fmt/format.h>

#include <mrm/json/debug.hpp>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/perm/agent.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"
#include "text/short_text.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
namespace ev = types::agent::ev;
namespace meta = types::agent::meta;
using types::agent::ConnectorKind;

namespace {

ui::ConnHow how_for(ConnectorKind kind) {
    switch (kind) {
        case ConnectorKind::OpenCodeAttach:
            return ui::ConnHow::ServerApi;
        case ConnectorKind::KiroMrm:
            return ui::ConnHow::MrmWrapper;
        case ConnectorKind::KiroClickToType:
            return ui::ConnHow::ClickToType;
        case ConnectorKind::KiroIdeHook:
            return ui::ConnHow::IdeHook;
        case ConnectorKind::KiroAcpV3:
        case ConnectorKind::KiroAcpV2:
        case ConnectorKind::OpenCodeAcp:
        case ConnectorKind::Fake:
            return ui::ConnHow::NativeAcp;
    }
    return ui::ConnHow::NativeAcp;
}

// The spoken restart question, withdrawn when the agent is back without an answer.
constexpr std::string_view kRestartQuestion = "restart-question";

bool mentions(std::string_view name, std::string_view what) {
    return types::unicode::ascii_lower(name).contains(what);
}

// The last line of the agent's error output that says something.
std::optional<std::string> last_stderr_line(std::string_view tail) {
    std::optional<std::string_view> last;
    std::size_t from = 0;
    while (from <= tail.size()) {
        std::size_t to = tail.find('\n', from);
        if (to == std::string_view::npos) to = tail.size();
        const auto line = types::unicode::trim(tail.substr(from, to - from));
        if (!line.empty()) last = line;
        from = to + 1;
    }
    if (!last) return std::nullopt;
    return speakable::truncate_chars(*last, 120);
}

}  // namespace

// ---- ready ----------------------------------------------------------------------------

void Engine::handle_ready(const ev::Ready& ready, TimeMs now) {
    const agent::AgentInfo info{ready.agent.name, ready.agent.title};
    const std::string name = agent::display_name_for(info);
    s_.link.agent_named(agent::connector_kind_for(ready.agent.name),
                        mentions(ready.agent.name, "opencode") ? s_.settings.agents.opencode.voice_rule
                                                               : s_.settings.agents.kiro.voice_rule);
    const bool attached = s_.link.take_fresh();
    (void)s_.track.settle_owed_end();  // an agent that is ready holds no turn
    restart_line_.clear();             // a restart that got this far is no longer to be refused
    const bool fresh =
        attached || (s_.out.phase() != EnginePhase::Restarting && s_.out.phase() != EnginePhase::Offline);
    // Back after a crash while the user was still asked whether to restart it, or after the runner
    // said it restarts the agent (the question may have expired meanwhile: a slow start still
    // takes back what it asked and says so).
    const auto& question = s_.track.pending_question();
    const bool back_by_itself =
        !fresh && s_.out.phase() == EnginePhase::Offline &&
        (runner_restarts_ || (question && question->kind == PendingQuestion::Kind::Restart));
    // An agent in place of one that was stopped or restarted.
    const bool replaced = s_.out.phase() == EnginePhase::Offline || s_.out.phase() == EnginePhase::Restarting;
    s_.desk.set_agent_name(name);

    if (fresh || !s_.link.connection()) {
        ui::ConnInfo c;
        c.agent = agent::brand_for(info);
        c.agent_label = name;
        c.folder = s_.link.folder();
        c.how = how_for(s_.link.connector_kind().value_or(ConnectorKind::KiroAcpV3));
        c.dot = ui::ConnDot::Ok;
        c.session_id = ready.session_id;
        s_.link.connected(std::move(c));
    } else {
        s_.link.reconnected(ready.session_id);
    }
    push_ui(upd::Conn{*s_.link.connection()});

    enum class Resume : std::uint8_t { Plain, Resumed, NotReopened };
    Resume resume = Resume::Plain;
    if (fresh && s_.link.resume_session_id()) {
        const std::string wanted = *s_.link.take_resume_id();
        resume = wanted == ready.session_id ? Resume::Resumed : Resume::NotReopened;
    }

    s_.link.session_opened(AgentSession{ready.session_id, ready.agent, ready.caps, name}, fresh);
    // A turn the old session left open will never see its end.
    drop_turn(ui::WorkState::Cancel, now);
    move_phase(EnginePhase::Idle);
    runner_restarts_ = false;
    question_settled(s_.track.drop_question());
    if (back_by_itself) withdraw_restart_question(now);
    take_back_caption(std::exchange(failure_line_utt_, std::nullopt));  // an agent is there again
    // A line said before then (the last words of the session before the restart, "lost the
    // connection") was about the agent that is gone: it leaves the caption, at once when it was said
    // to its end, else when it ends.
    if (const auto shown = s_.out.caption_shown(); replaced && shown) take_back_caption_once_said(*shown);

    if (s_.listen.state() == ListenState::Off) {
        move_listen(s_.listen.resting());
        // A new voice runtime starts: it says again whether recognition is there.
        s_.listen.recognition_back();
        emit(act::SetMicActive{true});
        emit(turn_config(s_.listen.input_mode()));
        emit(act::SetListening{s_.listen.input_mode() != InputMode::Ptt});
    }

    if (!fresh) {
        push_ui(upd::Banner{std::nullopt});
        push_sys_line(ui::SysIcon::Refresh, "Reconnected \u00b7 session resumed", now);
        if (back_by_itself)
            speak(UttKind::Urgent, fmt::format("{} restarted by itself.", name), SpeechOptions{}, now);
        push_ui(upd::Reaction{ui::ReactionEmotion::Happy, timings_.reaction_ttl_ms});
        // What the user queued while the restarted agent was stuck: sent when it was asked for
        // after the stop, else dropped with a word.
        release_followups(ui::WorkState::Cancel, now);
        return;
    }
    if (attached) push_ui(upd::Banner{std::nullopt});
    switch (resume) {
        case Resume::Plain:
            push_sys_line(ui::SysIcon::Link, fmt::format("Connected to {}", name), now);
            break;
        case Resume::Resumed:
            push_sys_line(ui::SysIcon::Refresh, fmt::format("Resumed your {} session", name), now);
            break;
        case Resume::NotReopened: {
            push_sys_line(ui::SysIcon::Alert,
                          fmt::format("Couldn't reopen that {} session \u00b7 started a new one", name), now);
            ui::Toast t;
            t.id = "resume-fallback";
            t.tone = ui::ToastTone::Amber;
            t.icon = "alert";
            t.title = "Started a new session";
            t.text = fmt::format("{} couldn't reopen the old session, so this is a new one.", name);
            t.ttl_ms = timings_.resume_toast_ttl_ms;
            push_ui(upd::Toast{std::move(t)});
            break;
        }
    }
    // What was said or typed while it started goes out now, after the line that it is there.
    if (s_.track.followup_after_cancel()) release_followups(ui::WorkState::Cancel, now);
}

// ---- session metadata -------------------------------------------------------------------

void Engine::handle_meta(const types::agent::AgentMeta& m, TimeMs now) {
    std::optional<float> fraction;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, meta::Commands> || std::is_same_v<T, meta::Credits>) {
                log(fmt::format("meta: {}", json::debug_string(x)));
            } else if constexpr (std::is_same_v<T, meta::Usage>) {
                if (x.size == 0)
                    log(fmt::format("meta: {}", json::debug_string(x)));
                else
                    fraction = static_cast<float>(static_cast<double>(x.used) / static_cast<double>(x.size));
            } else if constexpr (std::is_same_v<T, meta::ContextPct>) {
                fraction = x.value > 1.0f ? x.value / 100.0f : x.value;
            } else if constexpr (std::is_same_v<T, meta::Mode>) {
                log(fmt::format("meta: mode {} of {}", x.current, x.available.size()));
                s_.link.mode_reported(x);
            } else if constexpr (std::is_same_v<T, meta::ConfigOptions>) {
                s_.link.options_reported(x.value);
                std::optional<std::string> model;
                for (const auto& o : x.value) {
                    if (o.id == "model" || o.category == "model") {
                        model = o.current;
                        break;
                    }
                }
                log(fmt::format("meta: {} config options, model {}", x.value.size(),
                                model ? json::debug_string(*model) : std::string("none")));
                if (model && s_.link.model_reported(*model) && !s_.link.replaying())
                    push_sys_line(ui::SysIcon::Cpu, fmt::format("Model \u00b7 {}", *model), now);
            } else if constexpr (std::is_same_v<T, meta::Title>) {
                log(fmt::format("session title: {}", x.value));
                const auto title = agent::clip_message(x.value, 199);
                if (!title) return;
                if (s_.link.title_reported(*title)) push_ui(upd::Conn{*s_.link.connection()});
            } else if constexpr (std::is_same_v<T, meta::McpStatus>) {
                const std::string status = types::unicode::ascii_lower(x.status);
                if (status.contains("fail") || status.contains("error"))
                    push_toast(ui::ToastTone::Red, "alert", "MCP server",
                               fmt::format("{}: {}", x.server, x.status));
                else
                    log(fmt::format("mcp {}: {}", x.server, x.status));
            } else if constexpr (std::is_same_v<T, meta::RateLimited>) {
                std::string text = x.message;
                if (x.retry_after_ms)
                    text += fmt::format(" (retry in {} s)", (*x.retry_after_ms + 999u) / 1000u);
                push_toast(ui::ToastTone::Amber, "clock", "Rate limited", std::move(text));
            }
        },
        static_cast<const types::agent::AgentMeta::variant&>(m));

    if (!fraction || !(*fraction >= 0.85f) || s_.link.replaying() ||
        !s_.link.take_long_conversation_warning())
        return;
    std::string text = "The conversation's getting long; Kiro may start forgetting early details.";
    types::unicode::replace_all(text, "Kiro", agent_label());
    push_toast(ui::ToastTone::Amber, "alert", "Long conversation", text);
    if (speaks_progress(s_.settings.narration.verbosity)) {
        SpeechOptions o;
        o.max_age_ms = timings_.progress_max_age_ms;
        speak(UttKind::Progress, text, std::move(o), now);
    }
}

// ---- agent exits ------------------------------------------------------------------------

void Engine::handle_agent_exited(const ev::AgentExited& exited, TimeMs now) {
    const std::string name = agent_label();
    if (s_.track.turn()) {
        say::suppress(s_.track.live()->reply);
        // A reply the agent was still writing ends with it.
        if (const auto& item = s_.track.turn()->reply_item_id; item && !s_.track.turn()->replayed)
            mark_reply_cut(*item);
        silence_dead_turn(now);  // not said on after the exit's own line
        drop_turn(ui::WorkState::Error, now);
    }
    if (!s_.desk.empty()) apply_desk_effects(s_.desk.withdraw_all(), now);
    withdraw_cancel_question(now);  // nothing is left to cancel
    // An agent that never opened its session did not stop: it could not start.
    const bool never_started = exited.start_failure && !s_.link.connection();
    drop_queued_prompts(exited.still_running ? fmt::format("the connection to {} dropped", name)
                        : never_started      ? fmt::format("{} couldn't start", name)
                                             : fmt::format("{} stopped", name),
                        Dropped::ToComposer);
    s_.track.agent_exited();
    // The title bar's dot and the tray read this record: it must not stay "live" for an agent that
    // is gone until a restart brings it back.
    if (s_.link.agent_lost()) push_ui(upd::Conn{*s_.link.connection()});
    move_phase(EnginePhase::Offline);
    clear_turn_timers();
    if (exited.start_failure) {
        handle_start_failure(exited, now);
        return;
    }

    // A Kiro CLI in the user's terminal ends when the user ends it (or closes the terminal): it
    // neither crashed nor can be restarted from here.
    const auto kind = s_.link.connector_kind();
    if (kind == ConnectorKind::KiroMrm || kind == ConnectorKind::KiroClickToType) {
        runner_restarts_ = false;
        if (exited.still_running) {
            // Only the line to its terminal broke: telling the user to run it again would start a
            // second one beside it.
            ui::Banner banner;
            banner.title = fmt::format("Lost the connection to {} in its terminal", name);
            banner.text = fmt::format(
                "{} still runs there \u00b7 your conversation is saved. murmel follows it again when mrm "
                "reconnects.",
                name);
            if (const auto line = last_stderr_line(exited.stderr_tail))
                banner.text += fmt::format(" ({})", *line);
            banner.actions.push_back({"openLog", "Open log"});
            push_ui(upd::Banner{std::move(banner)});
            push_sys_line(ui::SysIcon::Alert,
                          fmt::format("Lost the connection to {} (it still runs in its terminal)", name),
                          now);
            speak(UttKind::Urgent,
                  fmt::format("Lost the connection to {}. It still runs in its terminal.", name),
                  SpeechOptions{}, now);
            return;
        }
        ui::Banner banner;
        banner.title = fmt::format("{} ended in its terminal", name);
        banner.text = perm_grammar::capitalize_first(types::agent::exit_text(exited.code, exited.signal)) +
                      " \u00b7 your conversation is saved. Run mrm kiro again to keep talking.";
        banner.actions.push_back({"openLog", "Open log"});
        push_ui(upd::Banner{std::move(banner)});
        push_sys_line(ui::SysIcon::Alert, types::agent::exited_text(name, exited.code, exited.signal), now);
        speak(UttKind::Urgent, fmt::format("{} ended in its terminal.", name), SpeechOptions{}, now);
        return;
    }

    // Three exits within the crash window: the agent keeps crashing.
    const bool crash_loop = s_.link.exited(now, timings_.crash_window_ms) >= 3;
    if (crash_loop) s_.link.forget_config();
    runner_restarts_ = exited.restarts && !crash_loop;

    const std::string code = types::agent::exit_text(exited.code, exited.signal);
    ui::Banner banner;
    banner.title = fmt::format("{} stopped unexpectedly", name);
    banner.text = perm_grammar::capitalize_first(code) + " \u00b7 your conversation is saved.";
    if (!crash_loop) {
        banner.text += " Restart to pick up where you left off.";
        banner.actions.push_back({"restart", fmt::format("Restart {}", name)});
    }
    banner.actions.push_back({"openLog", "Open log"});
    if (const auto line = last_stderr_line(exited.stderr_tail)) banner.text += fmt::format(" ({})", *line);
    push_ui(upd::Banner{std::move(banner)});
    push_sys_line(ui::SysIcon::Alert, types::agent::exited_text(name, exited.code, exited.signal), now);

    if (crash_loop) {
        failure_line_utt_ =
            speak(UttKind::Urgent,
                  fmt::format("{} keeps stopping, so I won't restart it again. The log has details.", name),
                  SpeechOptions{}, now);
        return;
    }
    SpeechOptions asking;
    asking.key = std::string(kRestartQuestion);
    restart_question_utt_ =
        speak(UttKind::Urgent, fmt::format("{} stopped unexpectedly. Want me to restart it?", name),
              std::move(asking), now);
    s_.listen.asked(restart_question_utt_);
    s_.track.ask(PendingQuestion::Kind::Restart, now + timings_.pending_question_ms, restart_question_utt_);
    arm_timer(TimerKind::PendingQuestion, now + timings_.pending_question_ms + 1);
}

void Engine::withdraw_restart_question(TimeMs now) {
    question_settled(s_.track.drop_question());
    arm_timer(TimerKind::PendingQuestion, std::nullopt);
    apply_queue_effects(s_.queue.withdraw_key(kRestartQuestion, now), now);
    take_back_caption(std::exchange(restart_question_utt_, std::nullopt));
}

void Engine::take_back_caption(std::optional<UttId> id) {
    if (id && s_.out.caption_taken_back(*id)) push_ui(upd::WispCaption{std::string(), std::nullopt, *id});
}

void Engine::take_back_caption_once_said(UttId id) {
    if (!s_.out.caption(id)) return take_back_caption(id);
    std::erase_if(captions_gone_at_end_, [&](UttId line) { return !s_.out.caption(line); });
    captions_gone_at_end_.push_back(id);
}

void Engine::question_settled(std::optional<PendingQuestion> q) {
    if (q) take_back_caption(q->asked_by);
}

// ---- contact with an agent that runs elsewhere -------------------------------------------

// The connector keeps trying by itself; until it is back nothing comes from the agent, so the
// connection reads as connecting, what the user says waits, and Stop ends the turn here.
void Engine::handle_contact_lost(const ev::ContactLost& lost, TimeMs now) {
    if (!s_.link.lose_contact()) return;
    const std::string name = agent_label();
    if (s_.link.connection()) push_ui(upd::Conn{*s_.link.connection()});
    const bool working = turn_under_way(s_.out.phase());
    ui::Banner banner;
    banner.key = "contact-lost";
    banner.title = fmt::format("Lost contact with {} \u2014 trying again", name);
    banner.text = working ? "What you say waits until it is back; Stop ends the turn here."
                          : "What you say waits until it is back.";
    if (const auto why = types::unicode::trim(lost.reason); !why.empty())
        banner.text += fmt::format(" ({})", speakable::truncate_chars(why, 120));
    banner.actions.push_back({"openLog", "Open log"});
    push_ui(upd::Banner{std::move(banner)});
    push_sys_line(ui::SysIcon::Alert, fmt::format("Lost contact with {}", name), now);
    // Its silence now says nothing about the agent: no "taking a moment", no quiet-agent question,
    // no "still working".
    for (auto kind : {TimerKind::SlowAnswer, TimerKind::QuietAgent, TimerKind::Nudge})
        arm_timer(kind, std::nullopt);
    contact_loss_said_ = working;
    if (working)
        speak(UttKind::Urgent, fmt::format("Lost contact with {}. I'll keep trying.", name), SpeechOptions{},
              now);
}

void Engine::handle_contact_back(TimeMs now) {
    if (!s_.link.regain_contact()) return;
    const std::string name = agent_label();
    if (s_.link.connection()) push_ui(upd::Conn{*s_.link.connection()});
    push_ui(upd::Banner{std::nullopt});
    push_sys_line(ui::SysIcon::Refresh, fmt::format("Back in contact with {}", name), now);
    if (std::exchange(contact_loss_said_, false))
        speak(UttKind::Urgent, fmt::format("{} is back.", name), SpeechOptions{}, now);
    const auto phase = s_.out.phase();
    if (agent_at_work(phase)) {
        arm_timer(TimerKind::QuietAgent, now + timings_.quiet_agent_ms);
        rearm_nudge();
    }
    // What the user said meanwhile goes out now, or at the end of the turn still open.
    if (phase == EnginePhase::Idle) release_followups(ui::WorkState::Done, now);
}

// The agent never got as far as a session (not found, refused sign-in, no handshake): nothing
// restarts it by itself, and it did not stop, it did not start. Not a crash of the session.
// One that had a session on this connection was being restarted (after a crash, or asked to):
// it is its restart that failed, and the words say so.
void Engine::handle_start_failure(const ev::AgentExited& exited, TimeMs now) {
    const std::string name = agent_label();
    const std::string& why = *exited.start_failure;
    const std::string_view verb = s_.link.connection() ? "restart" : "start";
    runner_restarts_ = false;  // the runner gave up
    ui::Banner banner;
    banner.title = fmt::format("Couldn't {} {}", verb, name);
    banner.text = why + ".";  // as it stands: it may start with a program's name
    if (const auto line = last_stderr_line(exited.stderr_tail); line && *line != why)
        banner.text += fmt::format(" ({})", *line);
    banner.actions.push_back({"restart", fmt::format("Restart {}", name)});
    banner.actions.push_back({"openLog", "Open log"});
    push_ui(upd::Banner{std::move(banner)});
    push_sys_line(ui::SysIcon::Alert, fmt::format("{} couldn't {} ({})", name, verb, why), now);
    failure_line_utt_ =
        speak(UttKind::Urgent, fmt::format("I couldn't {} {}: {}.", verb, name, why), SpeechOptions{}, now);
}

}  // namespace mrm::conv::engine
