#include <mrm/desktop/app/actors.hpp>
#include <mrm/desktop/app/commands.hpp>
#include <mrm/desktop/diagnostics.hpp>
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/platform/autostart.hpp>
#include <mrm/platform/path_env.hpp>
#include <mrm/shell/commands.hpp>
#include <mrm/shell/identity.hpp>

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
    static constexpr std::string_view kVoice[] = {
        "audio_devices", "audio_select",  "audio_test_mic", "pack_status",    "pack_install",
        "pack_remove",   "voice_preview", "region_probe",   "ptt_record_key"};
    for (auto v : kVoice)
        if (v == cmd) return kNoVoiceSupervisor;
    if (cmd.starts_with("deepgram_key_")) return platform::secrets::kKeyringUnavailable;
    if (cmd == "open_log") return "opening folders is not available yet";
    if (cmd.starts_with("voice_rule_")) return "voice rules are not available yet";
    return kNoSessionActor;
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
        b.exe = own_exe().string();
        std::string out;
        json::Writer w(out, json::Layout::Compact);
        w.begin_object();
        w.key("version");
        w.string(b.version);
        w.key("commit");
        w.string(b.commit);
        w.key("builtAt");
        w.string(b.built_at);
        w.key("profile");
        w.string(b.profile);
        w.key("exe");
        w.string(*b.exe);
        w.key("identifier");
        w.string(shell::kAppId);
        w.key("os");
        w.string("linux");
        w.key("arch");
        w.string("x86_64");
        w.end_object();
        call.reply.ok(out);
        co_return;
    });
    d.add("list_recent_sessions", [s](shell::Call call) -> rt::Task<void> {
        auto include = shell::Args(call.args, call.cmd).get<bool>("includeAttachable");
        if (!include) {
            call.reply.refuse(include.error());
            co_return;
        }
        // Discovery of running sessions is not part of the program yet: the last rows serve.
        auto rows = merge_rows(s->actors->recents.entries(), s->actors->last_discovery());
        call.reply.ok(json::to_json(rows));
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
        if (!r)
            answer_error(call.reply, ErrKind::Window, r.error());
        else
            call.reply.ok(json::to_json(*r));
        co_return;
    });
    d.add("autostart_set", [s](shell::Call call) -> rt::Task<void> {
        auto on = shell::Args(call.args, call.cmd).get<bool>("enabled");
        if (!on) {
            call.reply.refuse(on.error());
            co_return;
        }
        auto const& roots = s->actors->paths;
        std::expected<void, platform::autostart::AutostartError> r;
        if (*on)
            r = platform::autostart::enable(roots);
        else if (auto d2 = platform::autostart::disable(roots); !d2)
            r = std::unexpected(d2.error());
        if (!r)
            answer_error(call.reply, ErrKind::Io, r.error().text());
        else
            call.reply.ok("null");
        co_return;
    });
    auto link = [s](shell::Call call, bool add) {
        auto exe = own_exe();
        if (exe.empty()) {
            answer_error(call.reply, ErrKind::Io, "cannot determine the executable path");
            return;
        }
        auto mrm = exe.parent_path() / "mrm";
        auto r = add ? platform::path_env::add_link(s->actors->paths, mrm)
                     : platform::path_env::remove_link(s->actors->paths, mrm);
        if (!r)
            answer_error(call.reply, ErrKind::Io, r.error().text());
        else
            call.reply.ok("null");
    };
    d.add("path_register", [link](shell::Call call) -> rt::Task<void> {
        link(std::move(call), true);
        co_return;
    });
    d.add("path_unregister", [link](shell::Call call) -> rt::Task<void> {
        link(std::move(call), false);
        co_return;
    });
}

}  // namespace mrm::desktop::app
