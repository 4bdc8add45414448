// The catalogue's entries, in the order the pages' bindings list them.
#include <mrm/desktop/app/catalogue.hpp>
#include <mrm/desktop/cmd_error.hpp>
#include <mrm/desktop/session/messages.hpp>
#include <mrm/types/permission.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/command.hpp>
#include <mrm/types/ui/event.hpp>
#include <mrm/types/ui/exported.hpp>
#include <mrm/types/ui/hot.hpp>
#include <mrm/types/ui/state.hpp>
#include "app/records.hpp"

namespace mrm::desktop::app {
namespace {

namespace d = json::desc;
using session::AttachRequest;
using session::ConnectRequest;
using types::permission::PermChoice;
using types::settings::Settings;
using types::ui::AgentBrand;
using types::ui::AnswerVia;
using types::ui::HotFrame;
using types::ui::InputMode;
using types::ui::UiEvent;
using types::ui::WidgetMode;

// The result reference for a command that answers with no data. It is built in place from the
// primitive `()` and takes no collection, so using it enters no type.
d::TypeRef nothing() {
    return d::TypeRef{d::RefKind::Primitive, "()", {}};
}

}  // namespace

// Enters the error record and hands back the reference to it. `command_catalogue` calls this once
// per command through `add`, and `application_catalogue` once more for `error`, so it has to stand
// being repeated on the same collection.
json::desc::TypeRef command_error(json::desc::TypeCollection& c) {
    return d::register_type<CmdError>(c);
}

// Each block builds its arguments `p` and then its result `r` as named locals before it calls
// `add`. Written inside the call, the registrations would run in an order that C++ leaves open,
// and the types could enter `c` differently from one compiler to the next. The block scopes let
// each command reuse the two names. The vector keeps the order of the blocks, so a new command
// goes where its binding should be listed.
std::vector<CommandDesc> command_catalogue(json::desc::TypeCollection& c) {
    std::vector<CommandDesc> out;
    // Each command's arguments are entered before its result, and before the next command's.
    auto add = [&](std::string name, std::string doc, std::vector<std::pair<std::string, d::TypeRef>> params,
                   d::TypeRef result) {
        // Runs when the caller has already entered the command's own types, so in a fresh
        // collection the types of `ui_subscribe` come before the error record. The returned
        // reference is dropped because the commands share one error type, which
        // `application_catalogue` stores once for all of them.
        command_error(c);
        out.push_back({std::move(name), std::move(doc), std::move(params), std::move(result)});
    };
    {
        // A braced list is evaluated left to right, unlike function arguments, so the types behind
        // `events` are entered before those behind `hot`. The page hands over both channels as
        // arguments, which is how a command with an empty result can go on delivering data after
        // it has answered.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"events", d::channel_of<UiEvent>(c)},
                                                          {"hot", d::channel_of<HotFrame>(c)}};
        d::TypeRef r = nothing();
        add("ui_subscribe",
            " Register this window's ordered event channel and lossy hot channel. The Hub immediately "
            "sends\n a `snapshot` (with this window's next `seq`) on `events`.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"visible", d::register_type<bool>(c)}};
        d::TypeRef r = nothing();
        add("ui_visibility",
            " `document.visibilityState` changed: the hot lane is paused for hidden windows.", std::move(p),
            std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        // The same event type that the `events` channel of `ui_subscribe` carries, so a page can
        // treat the returned snapshot and the queued one alike.
        d::TypeRef r = d::register_type<UiEvent>(c);
        add("get_snapshot",
            " Resync after a `seq` gap: a fresh snapshot is queued on this window's ordered channel (so it\n "
            "arrives after everything already sent) and the same event is returned.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("ui_ready",
            " The main page's first screen is drawn, with its fonts (the window shows the page's splash\n "
            "until then): the widget's page loads now. No-op for other windows and after the first call.",
            std::move(p), std::move(r));
    }
    {
        // The row records the type alone. That an empty text or one above 2097152 bytes is refused
        // is the business of `validate_prompt`, and a page cannot learn it from this entry.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"text", d::register_type<std::string>(c)}};
        d::TypeRef r = nothing();
        add("send_text", " Typed prompt from the composer.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"focused", d::register_type<bool>(c)}};
        d::TypeRef r = nothing();
        add("composer_focus", " Composer focus pauses voice while typing.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"mode", d::register_type<InputMode>(c)}};
        d::TypeRef r = nothing();
        add("set_mode", " Hands-free ↔ push-to-talk.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"muted", d::register_type<bool>(c)}};
        d::TypeRef r = nothing();
        add("set_mute", " Hard mic mute (releases the device).", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("stop_speaking", "", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("cancel_turn", "", std::move(p), std::move(r));
    }
    {
        // Of the three, `via` alone is optional: a page may leave out how the answer was given,
        // but not which request it belongs to or what was chosen.
        std::vector<std::pair<std::string, d::TypeRef>> p{
            {"key", d::register_type<std::string>(c)},
            {"choice", d::register_type<PermChoice>(c)},
            {"via", d::register_type<std::optional<AnswerVia>>(c)}};
        d::TypeRef r = nothing();
        add("answer_permission",
            " Answer a pending permission. From the widget only non-risky ones (plan §5.4, U7). `via`:\n "
            "click (when absent) or keyboard; the widget's window always answers as the widget.",
            std::move(p), std::move(r));
    }
    {
        // The whole request is one record under the single key `request`, where `set_agent_config`
        // lists its values as separate arguments. A field added to `ConnectRequest` therefore
        // changes that record's type and leaves this row alone; `attach` and `voice_preview` work
        // the same way.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"request", d::register_type<ConnectRequest>(c)}};
        d::TypeRef r = nothing();
        add("connect", " Start a native session.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"request", d::register_type<AttachRequest>(c)}};
        d::TypeRef r = nothing();
        add("attach", " Attach to a running session from `list_attachable`.", std::move(p), std::move(r));
    }
    {
        // Leaving the folder out is a request of its own and not an incomplete call:
        // `discover_sessions` takes the same optional, and it is the listing without a folder that
        // feeds the snapshot used by the recents.
        std::vector<std::pair<std::string, d::TypeRef>> p{
            {"folder", d::register_type<std::optional<std::string>>(c)}};
        d::TypeRef r = d::register_type<std::vector<AttachableSession>>(c);
        add("list_attachable",
            " Sessions the attach picker can offer (Kiro via mrm / store, OpenCode service).", std::move(p),
            std::move(r));
    }
    {
        // The key is in camel case although the doc text says `include_attachable`; `configId` and
        // `sessionId` further down are spelled the same way. Handlers read arguments by key, so
        // renaming one here without its handler breaks the call.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"includeAttachable", d::register_type<bool>(c)}};
        d::TypeRef r = d::register_type<std::vector<RecentSession>>(c);
        add("list_recent_sessions",
            " Sessions murmel drove itself and can resume, newest first. `include_attachable` refreshes\n "
            "discovery first (Home); `false` is an in-memory read (the rail).",
            std::move(p), std::move(r));
    }
    {
        // Both are plain strings because the agent advertises its options and their values at run
        // time, so no enum could list them here.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"configId", d::register_type<std::string>(c)},
                                                          {"value", d::register_type<std::string>(c)}};
        d::TypeRef r = nothing();
        add("set_agent_config",
            " Pick a value for an agent-advertised option (model picker, effort, mode). The engine checks\n "
            "that the option and value were advertised; this only checks syntax and the connection.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("disconnect", "", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("restart_agent", "", std::move(p), std::move(r));
    }
    {
        // The mode is argument and result alike, so that the page can go by the mode that was
        // applied instead of the one it asked for.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"mode", d::register_type<WidgetMode>(c)}};
        d::TypeRef r = d::register_type<WidgetMode>(c);
        add("set_widget_mode",
            " The front end asks the native side to change the widget mode; the native side resizes the "
            "window (anchored to the nearest\n corner) and confirms with a `widgetMode` event; returns the "
            "applied mode.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("show_main", " Bring the main window to the front (widget \"open app\", tray, notifications).",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<Settings>(c);
        add("settings_get", "", std::move(p), std::move(r));
    }
    {
        // Patch in, full settings out: a page sends just the values it changes and can replace its
        // whole copy with the answer, without a `settings_get` afterwards.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"patch", d::register_type<SettingsPatch>(c)}};
        d::TypeRef r = d::register_type<Settings>(c);
        add("settings_set",
            " Deep-merge `patch` into the settings, validate, persist (non-defaults only) and broadcast a\n "
            "`settings` event to every window. Returns the new settings.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<KeyStatus>(c);
        add("deepgram_key_status", " Masked key state for onboarding/settings.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"key", d::register_type<std::string>(c)}};
        // Saving and clearing the key answer with the same record as `deepgram_key_status`, so a
        // page can redraw its key display from any of the three replies.
        d::TypeRef r = d::register_type<KeyStatus>(c);
        add("deepgram_key_set", " Store the key in the system keyring (`deepgram-api-key.murmel`, Local).",
            std::move(p), std::move(r));
    }
    {
        // Optional here but required in `deepgram_key_set`: a test can fall back on the stored
        // key, while a save has nothing to fall back on.
        std::vector<std::pair<std::string, d::TypeRef>> p{
            {"key", d::register_type<std::optional<std::string>>(c)}};
        d::TypeRef r = d::register_type<KeyTestResult>(c);
        add("deepgram_key_test",
            " Test a key with `GET /v1/projects` (free). `key: None` tests the stored key; `Some` tests a\n "
            "candidate without storing it (onboarding \"Test\").",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<KeyStatus>(c);
        add("deepgram_key_clear", "", std::move(p), std::move(r));
    }
    {
        // No argument, because a region the user has configured is read from the settings:
        // `probe_regions` is given them and lets that region win over the fastest one.
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<RegionProbeResult>(c);
        add("region_probe",
            " Measure TLS connect time to each Deepgram region (no key) and pick the fastest.", std::move(p),
            std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<AudioDevices>(c);
        add("audio_devices", "", std::move(p), std::move(r));
    }
    {
        // One command serves input and output, so `direction` is required. An absent `id` is
        // itself a choice, which lets a page undo an earlier pick with the same command.
        std::vector<std::pair<std::string, d::TypeRef>> p{
            {"direction", d::register_type<AudioDirection>(c)},
            {"id", d::register_type<std::optional<std::string>>(c)}};
        d::TypeRef r = nothing();
        add("audio_select", " Select an input/output endpoint; `id: None` = follow the system default.",
            std::move(p), std::move(r));
    }
    {
        // Start and stop share one command whose result is empty. The levels come over the `hot`
        // channel handed over in `ui_subscribe`, so a page has to subscribe before it can show
        // them.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"on", d::register_type<bool>(c)}};
        d::TypeRef r = nothing();
        add("audio_test_mic", " Start/stop the onboarding mic check (levels arrive on the hot lane).",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<PackStatus>(c);
        add("pack_status", "", std::move(p), std::move(r));
    }
    {
        // Nothing in this row expresses the user's consent. A page that calls without having asked
        // sends exactly the same arguments, so asking first is a duty of the page.
        std::vector<std::pair<std::string, d::TypeRef>> p{{"id", d::register_type<std::string>(c)}};
        d::TypeRef r = nothing();
        add("pack_install",
            " Download + verify a local voice pack (consent is given in the UI before calling).",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"id", d::register_type<std::string>(c)}};
        d::TypeRef r = nothing();
        add("pack_remove", "", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{
            {"request", d::register_type<VoicePreviewRequest>(c)}};
        d::TypeRef r = nothing();
        add("voice_preview", "", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"agent", d::register_type<AgentBrand>(c)}};
        // Install and uninstall share both their argument and their result type, as do
        // `install_voice_rule` and `uninstall_voice_rule`, so a page can handle both replies in
        // one place.
        d::TypeRef r = d::register_type<VoiceRuleResult>(c);
        add("voice_rule_install", " Install the `<say>` voice rule for an agent (with consent).",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"agent", d::register_type<AgentBrand>(c)}};
        d::TypeRef r = d::register_type<VoiceRuleResult>(c);
        add("voice_rule_uninstall", "", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        // The three commands on this link answer differently: registering gives a `PathLink`,
        // unregistering gives nothing, and `path_status` has a record of its own. After
        // unregistering, a page that wants the current state has to ask for it.
        d::TypeRef r = d::register_type<PathLink>(c);
        add("path_register", " \"Make mrm available in terminals\" (user PATH, opt-in).", std::move(p),
            std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("path_unregister", "", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<PathStatus>(c);
        add("path_status", " What is at the PATH link now, read when Settings → Agents opens.", std::move(p),
            std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{{"enabled", d::register_type<bool>(c)}};
        d::TypeRef r = nothing();
        add("autostart_set", " Launch at sign-in (quoted autostart entry with `--background`, default off).",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = nothing();
        add("open_log", " Open the log folder in the file manager.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<DiagnosticsExport>(c);
        add("export_diagnostics",
            " Write a diagnostics folder (logs, non-default settings, about.json; no secrets) and reveal it.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        // The key is what the user presses next, so the call cannot yield a `RecordedKey` until
        // that happens; a page should expect to wait for it.
        d::TypeRef r = d::register_type<RecordedKey>(c);
        add("ptt_record_key", " Record the PTT key through the keyboard hook.", std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<AppInfo>(c);
        add("app_info", " Version + build of the running app (title bar \"About this build\").", std::move(p),
            std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        d::TypeRef r = d::register_type<AgentPrograms>(c);
        add("agent_programs",
            " Whether each agent's program is found (the path in Settings → Agents, else `PATH`) and where.",
            std::move(p), std::move(r));
    }
    {
        std::vector<std::pair<std::string, d::TypeRef>> p{};
        // Each of the three listings has its own row type, here `KiroChatRow` beside
        // `AttachableSession` and `RecentSession`, so a page cannot treat their rows as
        // interchangeable.
        d::TypeRef r = d::register_type<std::vector<KiroChatRow>>(c);
        add("list_kiro_chats",
            " The user's Kiro chats (Kiro IDE and Kiro CLI), newest first, to continue one by voice.",
            std::move(p), std::move(r));
    }
    {
        // A session is named by its agent together with its id, so both are required; only the
        // folder may be left out.
        std::vector<std::pair<std::string, d::TypeRef>> p{
            {"agent", d::register_type<AgentBrand>(c)},
            {"sessionId", d::register_type<std::string>(c)},
            {"folder", d::register_type<std::optional<std::string>>(c)}};
        d::TypeRef r = d::register_type<SessionPreview>(c);
        add("get_session_preview",
            " Read-only preview of a past or running session without starting audio/engine execution.",
            std::move(p), std::move(r));
    }
    return out;
}

// Gathers everything into one `Catalogue`: first the commands, whose types are entered along the
// way, then the error reference, then the shared types. The lists and the collection are filled
// together and belong together, since the rows refer to types entered in `cat.types`.
Catalogue application_catalogue() {
    Catalogue cat;
    cat.commands = command_catalogue(cat.types);
    // Each `add` has entered the error record by now, so this call is made for the reference it
    // returns.
    cat.error = command_error(cat.types);
    // The commands enter just what their arguments, results and error mention. The merge brings in
    // the rest of what `types::type_collection()` holds, such as types no command names.
    cat.types.merge(types::type_collection());
    d::register_type<WidgetMode>(cat.types);
    return cat;
}

}  // namespace mrm::desktop::app
