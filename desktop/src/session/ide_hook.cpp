// The Kiro IDE hook file follows the "Kiro IDE voice" setting.
#include "session/actor.hpp"

#include <mrm/agents/kiro/ide_setting.hpp>

namespace mrm::desktop::session {

// Applies the setting once before returning, then leaves later changes to a spawned task.
void follow_ide_hook_setting(rt::Runtime& runtime, rt::WatchReceiver<types::settings::Settings> settings,
                             QueueToast toast, std::filesystem::path companion, agents::kiro::EnvLookup env) {
    // Marks the value as seen, so the task given this receiver waits for a later change; `on`
    // tells it what was already applied.
    const bool on = settings.borrow_and_update()->agents.kiro.ide_voice;
    agents::kiro::apply_hook_setting(on, companion, toast, env);
    rt::spawn(runtime.make_strand(),
              agents::kiro::apply_setting_task(std::move(settings), on, std::move(companion),
                                               std::move(toast), std::move(env)));
}

}  // namespace mrm::desktop::session
