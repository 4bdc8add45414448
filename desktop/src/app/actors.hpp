// The handles through which commands, the exit path and the uninstall clean-up reach the
// long-lived parts of the program, the program's quit and exit flags, and the bounded shutdown.
#pragma once

#include <mrm/agents/acp/defaults.hpp>
#include <mrm/agents/opencode/attach.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/platform/paths.hpp>
#include <mrm/rt/runtime.hpp>
#include "app/recents.hpp"
#include "session/registry.hpp"
#include "settings/actor.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mrm::desktop::voice {
class VoiceHandle;
}

namespace mrm::desktop::app {

inline constexpr std::chrono::milliseconds kShutdownBudget{1500};
// The connections' closes at quit (side by side), and then the agents' kill, run within it.
static_assert(agents::acp::kQuitGrace < kShutdownBudget &&
              agents::opencode::kQuitCloseTimeout < kShutdownBudget);
inline constexpr std::string_view kNoSessionActor = "the session actor is not available yet";
inline constexpr std::string_view kNoVoiceSupervisor = "the voice supervisor is not available yet";

// What the program needs of the session actor. Absent until that actor is part of the program.
class SessionLink {
  public:
    virtual ~SessionLink() = default;
    // Asks the actor to close its connection and stop; returns once it answered or went away.
    virtual rt::Task<void> shutdown() = 0;
};

struct Actors {
    platform::DataRoots paths{};
    Recents recents;
    settings::SettingsHandle settings;
    std::shared_ptr<SessionLink> session{};       // null: not available yet
    std::shared_ptr<voice::VoiceHandle> voice{};  // null: not available (tests without one)
    // The console companions connected now (the session actor's companion server fills it).
    std::shared_ptr<session::MrmRegistry> companions = std::make_shared<session::MrmRegistry>();
    // The OpenCode session the session actor is attached to (the actor fills it).
    std::shared_ptr<session::DrivenSession> driven = std::make_shared<session::DrivenSession>();
    // The rows of the last unfiltered session discovery (empty until one ran).
    std::shared_ptr<std::mutex> discovery_mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<DiscoveredRow>> discovery = std::make_shared<std::vector<DiscoveredRow>>();

    [[nodiscard]] std::vector<DiscoveredRow> last_discovery() const {
        std::lock_guard lock(*discovery_mu);
        return *discovery;
    }
};

// The exit flags: Quit is the only way out; the exit path runs once.
struct ExitState {
    std::atomic<bool> quit_requested{false};
    std::atomic<bool> shutdown_started{false};
};

// Tells the session actor to stop (when there is one), then writes recents.json; logs "actors: shutdown".
rt::Task<void> shutdown(Actors const& actors, rt::Runtime const& rt);

struct ExitReport {
    bool ran = false;  // false: the exit path had run before
    bool budget_exceeded = false;
    std::chrono::milliseconds elapsed{0};
};
// The exit path, on the calling (non-runtime) thread: the widget placement first, outside the
// budget; then the shutdown bounded by `budget` ("shutdown budget exceeded" when it runs out,
// "shutdown complete" otherwise); then the log is flushed.
ExitReport run_exit(ExitState& state, rt::Runtime const& rt, Actors const& actors,
                    std::function<void()> const& save_widget,
                    std::chrono::milliseconds budget = kShutdownBudget);

// The uninstall clean-up's steps: the PATH link, the autostart entry, the Kiro IDE hook and (with
// remove_key) the stored key; each failure is logged and the next step runs. Each step answers what
// it did ("removed", "not present") or why it failed.
struct CleanupSteps {
    std::function<std::expected<std::string, std::string>()> path_unregister;
    std::function<std::expected<std::string, std::string>()> autostart_off;
    std::function<std::expected<std::string, std::string>()> kiro_hook_off;
    std::function<std::expected<void, std::string>()> remove_key;  // null: no credential store
};
// One line per step, as logged, and whether every step worked: whoever ran the clean-up from a
// terminal is told what it removed and what it could not.
struct CleanupReport {
    std::vector<std::string> lines;
    bool ok = true;
};
CleanupReport uninstall_cleanup(CleanupSteps const& steps, bool remove_key);
// The steps on this machine.
CleanupSteps platform_cleanup_steps(platform::DataRoots const& roots);

}  // namespace mrm::desktop::app
