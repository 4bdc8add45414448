/*
 * Keeps the installed Kiro hook file in step with the IDE voice setting. A task waits for settings
 * changes, picks out real flips of that one switch and installs or removes the hook accordingly.
 * Success is logged, while a failure is logged and also shown as a toast.
 */
#include "mrm/agents/kiro/ide_setting.hpp"

#include "mrm/agents/kiro/hook_file.hpp"
#include "mrm/log/log.hpp"

namespace mrm::agents::kiro {

namespace {
const log::Logger ide_setting_log("murmel_lib::ide_hook");
constexpr std::uint32_t kToastMs = 8000;
}  // namespace

// Looks beside the running program through Linux's /proc. If the link cannot be read, the result
// is the bare relative name "mrm".
fs::path companion_path() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "mrm";
}

std::expected<std::string, std::string> sync_install(bool on, const fs::path& companion,
                                                     const EnvLookup& env) {
    auto home = kiro_home(env);
    if (!home) return std::unexpected(std::string(kNoHome));
    if (!on) {
        auto removed = remove_hook(*home);
        if (!removed) return std::unexpected(removed.error());
        return std::string(outcome_text(*removed));
    }
    // Checked for installing only, so the hook can still be removed when the companion is gone.
    std::error_code ec;
    // A folder or a symbolic link in its place does not count.
    if (!fs::is_regular_file(fs::symlink_status(companion, ec)))
        return std::unexpected(std::string("mrm is missing next to murmel"));
    auto installed = install_hook(*home, companion);
    if (!installed) return std::unexpected(installed.error());
    return std::string(outcome_text(*installed));
}

types::ui::Toast hook_toast(bool enabling, std::string text) {
    types::ui::Toast t;
    t.id = "kiro-ide-hook";
    t.tone = types::ui::ToastTone::Red;
    t.icon = "alert";
    t.title = enabling ? "Couldn't set up Kiro IDE voice" : "Couldn't remove the Kiro IDE hook";
    t.text = std::move(text);
    t.ttl_ms = kToastMs;
    return t;
}

void apply_hook_setting(bool on, const fs::path& companion, const QueueToast& toast, const EnvLookup& env) {
    auto r = sync_install(on, companion, env);
    if (r) {
        ide_setting_log.info("kiro ide hook", log::kv("enabled", on), log::kv("what", *r));
        return;
    }
    ide_setting_log.warn("kiro ide hook", log::kv("enabled", on), log::kv("why", r.error()));
    // The callback may be empty, in which case the failure is just logged.
    if (toast) toast(hook_toast(on, r.error()));
}

rt::Task<void> apply_setting_task(rt::WatchReceiver<types::settings::Settings> settings, bool last_applied,
                                  fs::path companion, QueueToast toast, EnvLookup env) {
    for (;;) {
        auto changed = co_await settings.changed();
        if (!changed) co_return;  // the settings are gone: shutting down
        const bool on = settings.borrow_and_update()->agents.kiro.ide_voice;
        // Any settings change wakes the task, so an unchanged switch is skipped.
        if (on == last_applied) continue;
        // Recorded before the attempt, so a failure is not retried until the switch is flipped
        // again.
        last_applied = on;
        apply_hook_setting(on, companion, toast, env);
    }
}

}  // namespace mrm::agents::kiro
