#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/platform/autostart.hpp>
#include <mrm/platform/path_env.hpp>
#include <mrm/platform/paths.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/shell/commands.hpp>
#include <mrm/shell/identity.hpp>
#include "app/actors.hpp"
#include "app/commands.hpp"
#include "app/records.hpp"
#include "diagnostics.hpp"
#include "session/factory.hpp"
#include "settings/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace mrm::desktop::app {
namespace {

std::filesystem::path own_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

// The part of the program each command needs, for the commands not wired yet.
std::string_view missing_part(std::string_view cmd) {
    static constexpr std::string_view kVoice[] = {"audio_devices", "audio_select", "audio_test_mic",
                                                  "pack_status",   "pack_install", "pack_remove",
                                                  "voice_preview", "region_probe", "ptt_record_key"};
    for (auto v : kVoice)
        if (v == cmd) return kNoVoiceSupervisor;
    if (cmd.starts_with("deepgram_key_")) return platform::secrets::kKeyringUnavailable;
    if (cmd == "open_log") return "opening folders is not available yet";
    if (cmd.starts_with("voice_rule_")) return "voice rules are not available yet";
    return kNoSessionActor;
}

log::Logger const& system_lg() {
    static log::Logger const l("murmel_lib::commands::system");
    return l;
}

// The agent's program as connect would start it: the same choice and the same search, never run.
AgentProgramState agent_program_state(AgentBrand agent, types::settings::Settings const& settings) {
    auto choice = session::agent_program_for(agent, settings);
    if (!choice) return {};
    AgentProgramState out;
    if (auto const* path = std::get_if<agents::acp::spawn::ProgramPath>(&choice->program)) {
        out.program = path->path.string();
        out.configured = true;
    } else {
        out.program = std::get<agents::acp::spawn::ProgramName>(choice->program).name;
    }
    if (auto found = agents::acp::spawn::locate_program(choice->program, choice->search_dirs))
        out.path = found->string();
    return out;
}

// The user's PATH as a terminal would have it; none given: this process's.
std::string search_path(AppCommandDeps const& s) {
    if (s.search_path) return s.search_path();
    char const* p = std::getenv("PATH");
    return p ? p : "";
}

// The link as it is now, and what the settings row says about it given the saved switch.
PathStatus path_status(platform::DataRoots const& roots, std::filesystem::path const& mrm,
                       std::string const& path, bool wanted) {
    namespace pe = platform::path_env;
    auto now = pe::link_status(roots, mrm);
    PathStatus out;
    if (now.link) out.link = now.link->string();
    out.on_path = now.link && pe::dir_on_path(now.link->parent_path(), path);
    std::string link = out.link.value_or("");
    switch (now.state) {
        case pe::LinkState::None:
            out.state = PathLinkState::None;
            if (wanted && !now.link)
                out.note = pe::PathEnvError{pe::PathEnvError::Kind::NoHome, {}, {}}.text();
            else if (wanted)
                out.note = "Terminals will not find mrm: there is no link at " + link +
                           " any more. Turn this off and on again to make it.";
            break;
        case pe::LinkState::Ours:
            out.state = PathLinkState::Ours;
            if (!wanted)
                out.note = link +
                           " still points at this murmel's mrm, so terminals find it. Turn this "
                           "on and off again to remove it.";
            else
                out.note = pe::path_hint(roots, path);
            break;
        case pe::LinkState::Broken:
            out.state = PathLinkState::Broken;
            if (wanted)
                out.note = "Terminals will not find mrm: " + link + " points at " +
                           now.target.value_or("").string() + ", which is not there any more. " +
                           (now.replaceable ? "Turn this off and on again to link this murmel's mrm instead."
                                            : "Remove that link, then turn this off and on again.");
            break;
        case pe::LinkState::Other:
            out.state = PathLinkState::Other;
            if (wanted)
                out.note = "Terminals may run another mrm: " + link +
                           " does not point at this murmel's mrm, and it is left as it is.";
            break;
    }
    return out;
}

// The diagnostics folder written, the stored key read first so that it is redacted.
rt::Task<std::expected<DiagnosticsExport, CmdError>> export_diagnostics(std::shared_ptr<AppCommandDeps> s,
                                                                        std::shared_ptr<KeyringCall> call,
                                                                        types::settings::Settings current) {
    // Only the key's text is kept, for the redaction. A store that cannot be read is not "no
    // key": the export says why it could not tell.
    std::vector<std::string> secrets;
    bool key_present = false;
    std::optional<std::string> key_unreadable;
    if (!s->secrets) {
        key_unreadable = std::string(platform::secrets::kKeyringUnavailable);
    } else if (auto k = co_await s->secrets->get_key(); !k) {
        key_unreadable = k.error().text();
    } else if (*k) {
        key_present = true;
        if ((*k)->view().size() >= 8) secrets.emplace_back((*k)->view());
    }
    call->settled();
    auto exe = own_exe();
    diagnostics::ExportInput in{.logs_dir = platform::paths::logs_dir(s->actors->paths),
                                .diagnostics_dir = platform::paths::diagnostics_dir(s->actors->paths),
                                .settings = std::move(current),
                                .about = {.app_version = s->version,
                                          .identifier = std::string(shell::kAppId),
                                          .os = "linux",
                                          .arch = "x86_64",
                                          .webview2 = std::nullopt,
                                          .exe = exe.empty() ? std::nullopt : std::optional(exe.string()),
                                          .deepgram_key_present = key_present,
                                          .deepgram_key_unreadable = std::move(key_unreadable)},
                                .secrets = std::move(secrets),
                                .now = rt::WallClock::now()};
    auto job = [in = std::move(in), prints = s->key_prints]() mutable {
        if (prints) {
            // Keys stored before prints were kept are remembered now; all of them are redacted.
            if (!in.secrets.empty()) (void)prints->remember(in.secrets.front());
            in.prints = prints->book();
        }
        auto r = diagnostics::export_to(in);
        for (auto& k : in.secrets) std::fill(k.begin(), k.end(), '\0');
        return r;
    };
    auto r = co_await rt::blocking(*s->runtime, std::move(job));
    if (!r)
        co_return std::unexpected(
            CmdError{r.error().kind == diagnostics::ExportError::Kind::Io ? ErrKind::Io : ErrKind::Internal,
                     r.error().message});
    system_lg().info("diagnostics exported", log::kv("path", r->path));
    // The export stands whether or not the file manager shows it; the page names the path too.
    if (s->open_folder) {
        auto show = [open = s->open_folder, path = r->path] { return open(path); };
        auto shown = co_await rt::blocking(*s->runtime, std::move(show));
        if (!shown) system_lg().warn("diagnostics folder not shown", log::kv("error", shown.error()));
    }
    co_return DiagnosticsExport{.path = r->path, .files = r->files};
}

KeyringTexts<DiagnosticsExport> export_texts() {
    return {"diagnostics export",
            std::string(kExportWaits),
            "Unlock the keyring in its prompt and murmel writes the diagnostics, your Deepgram key left out.",
            "diagnostics-export",
            "toast.diagnosticsExport",
            [](std::expected<DiagnosticsExport, CmdError> const& r) {
                if (r)
                    return types::ui::Toast{"diagnostics-export",     types::ui::ToastTone::Mint,    "key",
                                            "Diagnostics exported",   "Written to " + r->path + ".", 12'000,
                                            "toast.diagnosticsExport"};
                return types::ui::Toast{"diagnostics-export",       types::ui::ToastTone::Red, "alert",
                                        "Diagnostics not exported", r.error().message,         12'000,
                                        "toast.diagnosticsExport"};
            }};
}

}  // namespace

void register_app_commands(shell::Dispatcher& d, AppCommandDeps deps) {
    auto s = std::make_shared<AppCommandDeps>(std::move(deps));

    // Everything that is not wired answers so, by name.
    for (auto const& c : shell::app_commands()) {
        std::string name(c.name);
        d.add(name, [name](shell::Call call) -> rt::Task<void> {
            answer_error(call.reply, ErrKind::NotWired, std::string(missing_part(name)));
            co_return;
        });
    }

    d.add("app_info", [s](shell::Call call) -> rt::Task<void> {
        auto b = diagnostics::collect_build_info(s->version);
        AppInfo info{.version = b.version,
                     .commit = b.commit,
                     .built_at = b.built_at,
                     .profile = b.profile,
                     .exe = own_exe().string()};
        call.reply.ok(json::to_json(info));
        co_return;
    });
    d.add("set_mode", [s](shell::Call call) -> rt::Task<void> {
        auto mode = shell::Args(call.args, call.cmd).get<types::ui::InputMode>("mode");
        if (!mode) {
            call.reply.refuse(mode.error());
            co_return;
        }
        // The session switches first and the setting follows; without a session actor nothing
        // changes, so the stored mode never disagrees with the session's.
        answer_error(call.reply, ErrKind::NotWired, kNoSessionActor);
        co_return;
    });
    d.add("set_widget_mode", [s](shell::Call call) -> rt::Task<void> {
        auto mode = shell::Args(call.args, call.cmd).get<types::ui::WidgetMode>("mode");
        if (!mode) {
            call.reply.refuse(mode.error());
            co_return;
        }
        if (!s->windows.set_widget_mode) {
            answer_error(call.reply, ErrKind::Window, "widget window missing");
            co_return;
        }
        auto r = s->windows.set_widget_mode(*mode);
        if (!r) {
            answer_error(call.reply, ErrKind::Window, r.error());
            co_return;
        }
        // From the main window it is the pop-out: the widget comes into view in that mode. The
        // widget's own page only changes its form.
        if (call.window == "main" && s->windows.show_widget) s->windows.show_widget();
        call.reply.ok(json::to_json(*r));
        co_return;
    });
    d.add("export_diagnostics", [s](shell::Call call) -> rt::Task<void> {
        auto current = co_await s->actors->settings.get();
        if (!current) {
            answer_error(call.reply, ErrKind::Internal, "settings actor stopped");
            co_return;
        }
        auto waits = std::make_shared<KeyringCall>();
        co_await answer_in_time(s->keyring, std::move(call.reply), waits,
                                export_diagnostics(s, waits, std::move(*current)), export_texts());
    });
    if (s->open_folder)
        d.add("open_log", [s](shell::Call call) -> rt::Task<void> {
            auto job = [open = s->open_folder, folder = platform::paths::logs_dir(
                                                   s->actors->paths)]() -> std::expected<void, std::string> {
                if (auto ready = settings::prepare_folder(folder, 2); !ready) return ready;
                // The desktop's own words for why it could not open the folder mean little; where the
                // log is lets the user open it another way.
                if (auto opened = open(folder); !opened)
                    return std::unexpected(
                        fmt::format("The log folder is {} (it could not be opened here: {})", folder.string(),
                                    opened.error()));
                return {};
            };
            auto r = co_await rt::blocking(*s->runtime, std::move(job));
            if (!r) {
                answer_error(call.reply, ErrKind::Io, r.error());
                co_return;
            }
            call.reply.ok("null");
        });
    d.add("autostart_set", [s](shell::Call call) -> rt::Task<void> {
        auto on = shell::Args(call.args, call.cmd).get<bool>("enabled");
        if (!on) {
            call.reply.refuse(on.error());
            co_return;
        }
        // The entry's Exec line is quoted by the platform layer; someone else's entry is never
        // overwritten or removed. File work: on the blocking pool.
        auto job = [roots = s->actors->paths, enable = *on]() {
            std::expected<void, platform::autostart::AutostartError> out;
            if (enable)
                out = platform::autostart::enable(roots);
            else if (auto off = platform::autostart::disable(roots); !off)
                out = std::unexpected(off.error());
            return out;
        };
        auto r = co_await rt::blocking(*s->runtime, std::move(job));
        if (!r)
            answer_error(call.reply, ErrKind::Io, r.error().text());
        else
            call.reply.ok("null");
    });
    // Only a link in a folder of the user's own, and only removed when it is ours. A link that no
    // terminal would find is made, and the answer says what the shell's profile needs.
    auto link = [s](bool add) {
        return [s, add](shell::Call call) -> rt::Task<void> {
            auto mrm = s->companion ? s->companion() : own_exe().parent_path() / "mrm";
            if (mrm.empty() || !mrm.is_absolute()) {
                answer_error(call.reply, ErrKind::Io, "cannot determine the executable path");
                co_return;
            }
            auto job = [roots = s->actors->paths, mrm, add]() {
                return add ? platform::path_env::add_link(roots, mrm)
                           : platform::path_env::remove_link(roots, mrm);
            };
            auto r = co_await rt::blocking(*s->runtime, std::move(job));
            if (!r) {
                answer_error(call.reply, ErrKind::Io, r.error().text());
                co_return;
            }
            if (!add) {
                call.reply.ok("null");
                co_return;
            }
            PathLink made{
                platform::path_env::link_path(s->actors->paths).value_or(std::filesystem::path()).string(),
                false, platform::path_env::path_hint(s->actors->paths, search_path(*s))};
            made.on_path = !made.hint;
            if (made.hint) system_lg().info("mrm linked but not on PATH", log::kv("link", made.link));
            call.reply.ok(json::to_json(made));
        };
    };
    d.add("path_register", link(true));
    d.add("path_unregister", link(false));
    // Read-only: what the settings row says when it opens, whatever happened to the link since.
    d.add("path_status", [s](shell::Call call) -> rt::Task<void> {
        auto current = co_await s->actors->settings.get();
        if (!current) {
            answer_error(call.reply, ErrKind::Internal, "settings actor stopped");
            co_return;
        }
        auto mrm = s->companion ? s->companion() : own_exe().parent_path() / "mrm";
        auto job = [roots = s->actors->paths, mrm, path = search_path(*s),
                    wanted = current->startup.mrm_on_path]() {
            return path_status(roots, mrm, path, wanted);
        };
        call.reply.ok(json::to_json(co_await rt::blocking(*s->runtime, std::move(job))));
    });
    d.add("agent_programs", [s](shell::Call call) -> rt::Task<void> {
        auto current = co_await s->actors->settings.get();
        if (!current) {
            answer_error(call.reply, ErrKind::Internal, "settings actor stopped");
            co_return;
        }
        // Looking at the file system: on the blocking pool.
        auto job = [settings = std::move(*current)]() {
            return AgentPrograms{agent_program_state(AgentBrand::Kiro, settings),
                                 agent_program_state(AgentBrand::Opencode, settings)};
        };
        auto found = co_await rt::blocking(*s->runtime, std::move(job));
        call.reply.ok(json::to_json(found));
    });
}

}  // namespace mrm::desktop::app
