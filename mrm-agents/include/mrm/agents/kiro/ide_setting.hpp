#pragma once
// Keeps the Kiro IDE hook file in line with the "Kiro IDE voice" setting: installed (or brought up
// to date) while it is on, our own file removed while it is off. Failures are logged and shown as
// a red toast; a failed update is tried again only when the value changes.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "mrm/agents/kiro/store.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/watch.hpp"
#include "mrm/types/settings/settings.hpp"
#include "mrm/types/ui/event.hpp"

namespace mrm::agents::kiro {

/// The companion next to our own executable.
fs::path companion_path();

/// "installed", "up to date", "removed", "not installed", "left a hand-written murmel.json alone",
/// or the error's text.
std::expected<std::string, std::string> sync_install(bool on, const fs::path& companion,
                                                     const EnvLookup& env = process_env);

/// The toast of a failed update ("Couldn't set up Kiro IDE voice" / "Couldn't remove the Kiro IDE hook").
types::ui::Toast hook_toast(bool enabling, std::string text);

using QueueToast = std::function<void(types::ui::Toast)>;

/// Applies one value: logs the outcome, queues the toast on failure.
void apply_hook_setting(bool on, const fs::path& companion, const QueueToast& toast,
                        const EnvLookup& env = process_env);

/// Follows the settings: one update per observed change of `ide_voice`; ends with the watch.
rt::Task<void> apply_setting_task(rt::WatchReceiver<types::settings::Settings> settings, bool last_applied,
                                  fs::path companion, QueueToast toast, EnvLookup env = process_env);

}  // namespace mrm::agents::kiro
