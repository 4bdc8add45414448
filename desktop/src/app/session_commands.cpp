/*
 * Turns calls from the page into commands for the session actor. Handlers follow one path: read
 * the typed arguments, check them, where needed look at the hub's current snapshot, then await the
 * session handle and pass its result to the reply. A failed check ends the handler after one
 * reply, before the actor hears of the call. Commands that need no further check share one
 * template, while set_mode also has to save a setting before it touches the session.
 */
#include <mrm/json.hpp>
#include <mrm/types/ui/command.hpp>
#include "app/commands.hpp"
#include "app/recents.hpp"

#include <utility>

namespace mrm::desktop::app {
namespace {

namespace cmd = types::ui::cmd;

void answer(shell::Reply& reply, std::expected<void, CmdError> const& r) {
    if (r)
        reply.ok("null");
    else
        reply.err(json::to_json(r.error()));
}

// For failures that already are a CmdError, such as a failed check. Arguments that cannot be read
// take the other way, through the reply's own refuse member.
void refuse(shell::Reply& reply, CmdError const& e) {
    reply.err(json::to_json(e));
}

bool session_has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F. So C2 85 is caught, while
        // C2 A0, the no-break space, passes. The length test keeps a trailing 0xC2 from reading
        // past the end.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// A command that only hands the actor one UiCommand.
template <class Build>
shell::Dispatcher::Handler forward(session::SessionHandle s, Build build) {
    // The handler keeps its own copies of the session handle and the builder, because it runs
    // after this function has returned. When the builder gives an error, the actor is not
    // contacted.
    return [s, build](shell::Call call) -> rt::Task<void> {
        std::expected<types::ui::UiCommand, std::string> c = build(call);
        if (!c) {
            call.reply.refuse(c.error());
            co_return;
        }
        types::ui::UiCommand command = std::move(*c);
        auto r = co_await s.send_command(std::move(command));
        answer(call.reply, r);
    };
}

}  // namespace

// Returns the trimmed copy, so a caller must send the result and not its input. The size is
// measured after trimming and in bytes: 2097152 (2 * 1024 * 1024) pass, one more is refused, and
// white space around the text does not count.
std::expected<std::string, CmdError> validate_prompt(std::string_view text) {
    std::string_view t = json::trim_white_space(text);  // Unicode white space
    if (t.empty()) return std::unexpected(CmdError::invalid("text is empty"));
    if (t.size() > 2097152)
        return std::unexpected(CmdError::invalid("text is longer than 2097152 bytes (2 MB limit)"));
    return std::string(t);
}

// Accepts 1 to 256 bytes without control characters. `what` only names the field in the message,
// as in "bad config id"; the refused value is not echoed.
std::expected<void, CmdError> validate_id(std::string_view value, std::string_view what) {
    if (value.empty() || value.size() > 256 || session_has_control(value))
        return std::unexpected(CmdError::invalid("bad " + std::string(what)));
    return {};
}

std::expected<void, CmdError> check_folder(std::string_view folder) {
    if (auto v = validate_folder(folder); !v) return std::unexpected(CmdError::invalid(v.error()));
    return {};
}

// Limits what the widget may answer. The key must match the request pending now, so an answer to
// an older request is refused, and a risky request is refused even when the key matches.
std::expected<void, CmdError> check_widget_answer(
    std::optional<types::permission::PermissionRequest> const& pending, std::string_view key) {
    if (!pending || pending->request_id != key)
        return std::unexpected(CmdError{ErrKind::Forbidden, "no such pending permission"});
    if (pending->risky)
        return std::unexpected(
            CmdError{ErrKind::Forbidden, "risky permissions must be answered in the main window"});
    return {};
}

// Tests only a choice that names an option by id. Other kinds of choice pass, and so does a key
// that does not match the pending request: the options are compared only when they belong to the
// request being answered.
std::expected<void, CmdError> check_offered(
    std::optional<types::permission::PermissionRequest> const& pending, std::string_view key,
    types::permission::PermChoice const& choice) {
    auto const* by_id = std::get_if<types::permission::choice::OptionId>(&choice);
    if (!by_id || !pending || pending->request_id != key) return {};
    for (auto const& o : pending->options)
        if (o.option_id == by_id->value) return {};
    return std::unexpected(CmdError{ErrKind::Invalid, "the agent does not offer this choice"});
}

// Sorts a settings failure by its text: the exact actor-stopped message is Internal, one that
// starts with the save prefix is Io, the rest is Invalid. The kind must be chosen before the swap,
// which takes the text out of `message`.
CmdError settings_error(std::string message) {
    CmdError e;
    e.kind = message == "settings actor stopped"          ? ErrKind::Internal
             : message.starts_with(settings::kSavePrefix) ? ErrKind::Io
                                                          : ErrKind::Invalid;
    e.message.swap(message);
    return e;
}

void register_session_commands(shell::Dispatcher& d, SessionCommandDeps deps) {
    auto s = deps.session;
    auto hub = deps.hub;
    auto settings_handle = deps.settings;

    d.add("send_text", [s](shell::Call call) -> rt::Task<void> {
        auto text = shell::Args(call.args, call.cmd).get<std::string>("text");
        if (!text) {
            call.reply.refuse(text.error());
            co_return;
        }
        auto t = validate_prompt(*text);
        if (!t) {
            refuse(call.reply, t.error());
            co_return;
        }
        types::ui::UiCommand c = cmd::TypedPrompt{std::move(*t)};
        auto r = co_await s.send_command(std::move(c));
        answer(call.reply, r);
    });
    d.add("composer_focus",
          forward(s, [](shell::Call const& call) -> std::expected<types::ui::UiCommand, std::string> {
              auto f = shell::Args(call.args, call.cmd).get<bool>("focused");
              if (!f) return std::unexpected(f.error());
              return cmd::ComposerFocus{*f};
          }));
    d.add("set_mute",
          forward(s, [](shell::Call const& call) -> std::expected<types::ui::UiCommand, std::string> {
              auto m = shell::Args(call.args, call.cmd).get<bool>("muted");
              if (!m) return std::unexpected(m.error());
              return cmd::MicMute{*m};
          }));
    // The builders from here to restart_agent read no arguments and cannot fail, so these calls go
    // straight to the actor and the reply is its result.
    d.add("stop_speaking",
          forward(s, [](shell::Call const&) -> std::expected<types::ui::UiCommand, std::string> {
              return cmd::StopSpeaking{};
          }));
    d.add("cancel_turn",
          forward(s, [](shell::Call const&) -> std::expected<types::ui::UiCommand, std::string> {
              return cmd::CancelTurn{};
          }));
    d.add("disconnect",
          forward(s, [](shell::Call const&) -> std::expected<types::ui::UiCommand, std::string> {
              return cmd::Disconnect{};
          }));
    d.add("restart_agent",
          forward(s, [](shell::Call const&) -> std::expected<types::ui::UiCommand, std::string> {
              return cmd::Restart{};
          }));
    d.add("set_agent_config", [s, hub](shell::Call call) -> rt::Task<void> {
        shell::Args a(call.args, call.cmd);
        auto id = a.get<std::string>("configId");
        auto value = a.get<std::string>("value");
        // Both arguments are read before either is judged; when both are bad, the error for
        // configId is the one reported.
        if (!id || !value) {
            call.reply.refuse(!id ? id.error() : value.error());
            co_return;
        }
        if (auto v = validate_id(*id, "config id"); !v) {
            refuse(call.reply, v.error());
            co_return;
        }
        if (auto v = validate_id(*value, "config value"); !v) {
            refuse(call.reply, v.error());
            co_return;
        }
        // Only a connected agent has options to change.
        if (!hub->with_state([](SessionSnapshot const& st) { return st.conn.has_value(); })) {
            answer_error(call.reply, ErrKind::NotConnected, "no agent session");
            co_return;
        }
        types::ui::UiCommand c = cmd::SetAgentConfig{std::move(*id), std::move(*value)};
        auto r = co_await s.send_command(std::move(c));
        answer(call.reply, r);
    });
    d.add("answer_permission", [s, hub](shell::Call call) -> rt::Task<void> {
        shell::Args a(call.args, call.cmd);
        auto key = a.get<std::string>("key");
        auto choice = a.get<types::permission::PermChoice>("choice");
        // A missing `via` is no error: it comes back as an empty optional inside a good result.
        // `!via` is true only when the value could not be read.
        auto via = a.optional<types::ui::AnswerVia>("via");
        if (!key || !choice || !via) {
            call.reply.refuse(!key ? key.error() : !choice ? choice.error() : via.error());
            co_return;
        }
        if (auto v = validate_id(*key, "permission key"); !v) {
            refuse(call.reply, v.error());
            co_return;
        }
        if (auto const* by_id = std::get_if<types::permission::choice::OptionId>(&*choice))
            if (auto v = validate_id(by_id->value, "option id"); !v) {
                refuse(call.reply, v.error());
                co_return;
            }
        bool widget = call.window == "widget";
        // The main window answers by click or by key; only the widget's window answers as the widget,
        // and nothing a page sends is a spoken answer.
        auto way = widget ? types::ui::AnswerVia::Widget : via->value_or(types::ui::AnswerVia::Click);
        // For the widget window `way` is Widget whatever the page sent. In another window keyboard
        // is kept, a missing `via` has become Click, and a page that claims to be the widget is
        // refused here.
        if (!widget && way != types::ui::AnswerVia::Click && way != types::ui::AnswerVia::Keyboard) {
            call.reply.refuse(shell::invalid_args(call.cmd, "via", "must be click or keyboard"));
            co_return;
        }
        {
            // Both checks run in one with_state call, so they judge the same snapshot. The widget
            // check goes first: once it passes, the key is known to match and check_offered really
            // compares the option ids.
            auto ok = hub->with_state([&](SessionSnapshot const& st) -> std::expected<void, CmdError> {
                if (widget)
                    if (auto w = check_widget_answer(st.permission, *key); !w) return w;
                return check_offered(st.permission, *key, *choice);
            });
            if (!ok) {
                refuse(call.reply, ok.error());
                co_return;
            }
        }
        types::ui::UiCommand c = cmd::AnswerPermission{types::ids::PermKey(*key), std::move(*choice), way};
        auto r = co_await s.send_command(std::move(c));
        answer(call.reply, r);
    });
    d.add("connect", [s](shell::Call call) -> rt::Task<void> {
        auto req = shell::Args(call.args, call.cmd).get<session::ConnectRequest>("request");
        if (!req) {
            call.reply.refuse(req.error());
            co_return;
        }
        if (auto v = check_folder(req->folder); !v) {
            refuse(call.reply, v.error());
            co_return;
        }
        if (req->resume_session_id)
            if (auto v = validate_id(*req->resume_session_id, "session id"); !v) {
                refuse(call.reply, v.error());
                co_return;
            }
        session::ConnectRequest r0 = std::move(*req);
        auto r = co_await s.connect(std::move(r0));
        answer(call.reply, r);
    });
    d.add("attach", [s](shell::Call call) -> rt::Task<void> {
        auto req = shell::Args(call.args, call.cmd).get<session::AttachRequest>("request");
        if (!req) {
            call.reply.refuse(req.error());
            co_return;
        }
        // A picker row without a folder sends an empty one: the same as none.
        if (req->folder && req->folder->empty()) req->folder.reset();
        // An empty folder has become none by now and skips the check; one that is present must
        // pass the same check as in connect.
        if (req->folder)
            if (auto v = check_folder(*req->folder); !v) {
                refuse(call.reply, v.error());
                co_return;
            }
        if (auto v = validate_id(req->id, "session id"); !v) {
            refuse(call.reply, v.error());
            co_return;
        }
        session::AttachRequest r0 = std::move(*req);
        auto r = co_await s.attach(std::move(r0));
        answer(call.reply, r);
    });
    d.add("set_mode", [s, settings_handle](shell::Call call) -> rt::Task<void> {
        auto mode = shell::Args(call.args, call.cmd).get<types::ui::InputMode>("mode");
        if (!mode) {
            call.reply.refuse(mode.error());
            co_return;
        }
        // The setting first: when it cannot be saved the session stays in the old mode and the
        // failure is shown; only then does the session switch.
        json::Value patch = {{"input", {{"mode", *mode == types::ui::InputMode::Ptt ? "ptt" : "handsfree"}}}};
        // The patch names just input.mode, and a mode other than Ptt is stored as "handsfree". A
        // failed update is answered as Internal with the text from the settings reply.
        settings::Reply saved = co_await settings_handle.update(std::move(patch));
        if (!saved) {
            refuse(call.reply, CmdError::internal(saved.error()));
            co_return;
        }
        types::ui::UiCommand c = cmd::SetMode{*mode};
        auto r = co_await s.send_command(std::move(c));
        answer(call.reply, r);
    });
}

}  // namespace mrm::desktop::app
