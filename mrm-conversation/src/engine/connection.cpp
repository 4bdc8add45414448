// The connection: a session opening or coming back, what the agent reports
// about itself and its session, and the agent's exits with the restart offer.
#include <fmt/format.h>

#include <mrm/json/debug.hpp>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/perm/agent.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/conv/text/short_text.hpp"
#include "mrm/types/unicode.hpp"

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
    if (!s_.link.connector_kind_pinned) {
        s_.link.connector_kind = agent::connector_kind_for(ready.agent.name);
        s_.link.voice_rule = mentions(ready.agent.name, "opencode") ? s_.settings.agents.opencode.voice_rule
                                                                    : s_.settings.agents.kiro.voice_rule;
    }
    const bool attached = s_.link.fresh_connection;
    const bool fresh =
        attached || (s_.out.phase() != EnginePhase::Restarting && s_.out.phase() != EnginePhase::Offline);
    s_.link.fresh_connection = false;
    s_.desk.set_agent_name(name);

    if (fresh || !s_.link.connection) {
        ui::ConnInfo c;
        c.agent = agent::brand_for(info);
        c.agent_label = name;
        c.folder = s_.link.folder;
        c.how = how_for(s_.link.connector_kind.value_or(ConnectorKind::KiroAcpV3));
        c.dot = ui::ConnDot::Ok;
        c.session_id = ready.session_id;
        c.title = std::exchange(s_.link.pending_title, std::nullopt);
        s_.link.connection = std::move(c);
    } else {
        s_.link.connection->dot = ui::ConnDot::Ok;
        if (s_.link.connection->session_id != ready.session_id) {
            s_.link.connection->title.reset();
            s_.link.connection->session_id = ready.session_id;
        }
    }
    push_ui(upd::Conn{*s_.link.connection});

    enum class Resume : std::uint8_t { Plain, Resumed, NotReopened };
    Resume resume = Resume::Plain;
    if (fresh && s_.link.resume_session_id) {
        const std::string wanted = *std::exchange(s_.link.resume_session_id, std::nullopt);
        resume = wanted == ready.session_id ? Resume::Resumed : Resume::NotReopened;
    }

    s_.link.agent_session = AgentSession{ready.session_id, ready.agent, ready.caps, name};
    // A turn the old session left open will never see its end.
    drop_turn(ui::WorkState::Cancel, now);
    move_phase(EnginePhase::Idle);
    s_.link.has_connected = true;
    s_.track.pending_question.reset();

    if (s_.listen.state() == ListenState::Off) {
        move_listen(s_.listen.resting());
        emit(act::SetMicActive{true});
        emit(turn_config(s_.listen.input_mode));
        emit(act::SetListening{true});
    }

    if (!fresh) {
        push_ui(upd::Banner{std::nullopt});
        push_sys_line(ui::SysIcon::Refresh, "Reconnected \u00b7 session resumed", now);
        push_ui(upd::Reaction{ui::ReactionEmotion::Happy, timings_.reaction_ttl_ms});
        return;
    }
    if (attached) push_ui(upd::Banner{std::nullopt});
    s_.link.model.reset();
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
                s_.link.mode_info = x;
                s_.link.config_revision += 1;
            } else if constexpr (std::is_same_v<T, meta::ConfigOptions>) {
                s_.link.config_options = x.value;
                s_.link.config_revision += 1;
                std::optional<std::string> model;
                for (const auto& o : x.value) {
                    if (o.id == "model" || o.category == "model") {
                        model = o.current;
                        break;
                    }
                }
                log(fmt::format("meta: {} config options, model {}", x.value.size(),
                                json::debug_string(model)));
                if (model && model != s_.link.model) {
                    if (!s_.link.replaying)
                        push_sys_line(ui::SysIcon::Cpu, fmt::format("Model \u00b7 {}", *model), now);
                    s_.link.model = std::move(model);
                }
            } else if constexpr (std::is_same_v<T, meta::Title>) {
                log(fmt::format("session title: {}", x.value));
                const auto title = agent::clip_message(x.value, 199);
                if (!title) return;
                if (!s_.link.connection) {
                    s_.link.pending_title = title;
                } else if (s_.link.connection->title != title) {
                    s_.link.connection->title = title;
                    push_ui(upd::Conn{*s_.link.connection});
                }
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

    if (!fraction || !(*fraction >= 0.85f) || s_.link.long_conversation_warned || s_.link.replaying) return;
    s_.link.long_conversation_warned = true;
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
    if (s_.track.turn) {
        say::suppress(s_.track.turn->reply);
        drop_turn(ui::WorkState::Error, now);
    }
    if (!s_.desk.empty()) apply_desk_effects(s_.desk.withdraw_all(), now);
    s_.track.followups.clear();
    s_.track.pending_prompt_kind.reset();
    move_phase(EnginePhase::Offline);
    s_.link.replaying = false;
    clear_turn_timers();

    // Three exits within the crash window: the agent keeps crashing.
    s_.link.exit_times.push_back(now);
    while (!s_.link.exit_times.empty() && now - s_.link.exit_times.front() > timings_.crash_window_ms)
        s_.link.exit_times.pop_front();
    const bool crash_loop = s_.link.exit_times.size() >= 3;
    if (crash_loop) {
        s_.link.config_options.clear();
        s_.link.mode_info.reset();
        s_.link.config_revision += 1;
    }

    const std::string code =
        exited.code ? fmt::format("exit code {}", *exited.code) : std::string("no exit code");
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
    push_sys_line(ui::SysIcon::Alert, fmt::format("{} exited ({})", name, code), now);

    if (crash_loop) {
        speak(UttKind::Urgent,
              fmt::format("{} keeps stopping, so I won't restart it again. The log has details.", name),
              SpeechOptions{}, now);
        return;
    }
    s_.listen.question_utt =
        speak(UttKind::Urgent, fmt::format("{} stopped unexpectedly. Want me to restart it?", name),
              SpeechOptions{}, now);
    s_.track.pending_question =
        PendingQuestion{PendingQuestion::Kind::Restart, now + timings_.pending_question_ms};
    arm_timer(TimerKind::PendingQuestion, now + timings_.pending_question_ms + 1);
}

}  // namespace mrm::conv::engine
