// The single owner of the live settings. A change is merged, validated,
// written to settings.json on the blocking pool and only then takes effect:
// the log level is re-applied, the windows get a settings event and the
// shared view wakes the tasks that follow the settings. A failed save
// changes nothing.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>
#include "settings/store.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace mrm::desktop::settings {

inline constexpr std::size_t kInboxCapacity = 32;
inline constexpr std::string_view kSavePrefix = "could not save settings: ";

using Reply = std::expected<Settings, std::string>;

namespace msg {
struct Get {
    rt::OneshotSender<Settings> reply;
};
struct Update {
    Value patch;
    rt::OneshotSender<Reply> reply;
};
}  // namespace msg
using SettingsMsg = std::variant<msg::Get, msg::Update>;

struct ActorConfig;

// Cheap to copy; every copy talks to the same actor. The actor ends when
// the last handle is gone.
class SettingsHandle {
  public:
    // A copy of the settings in force, or "settings actor stopped".
    rt::Task<Reply> get() const;
    // The settings now in force after the patch (on disk when this returns),
    // or the patch, validation or save error, or "settings actor stopped".
    rt::Task<Reply> update(Value patch) const;
    // A further reader of the shared view; the settings given at start count
    // as seen.
    [[nodiscard]] rt::WatchReceiver<Settings> subscribe() const { return view_; }

  private:
    friend SettingsHandle spawn_actor(ActorConfig config);
    SettingsHandle(rt::Sender<SettingsMsg> tx, rt::WatchReceiver<Settings> view)
        : tx_(std::move(tx)), view_(std::move(view)) {}
    rt::Sender<SettingsMsg> tx_;
    rt::WatchReceiver<Settings> view_;
};

struct ActorConfig {
    rt::Runtime* runtime = nullptr;  // strand for the actor, blocking pool for the saves
    std::filesystem::path file;      // settings.json
    // What the start-up load gave. When the file could not be read, nothing is
    // saved over it: each change first reads it again, and is refused while
    // that still fails.
    LoadedSettings loaded;
    std::shared_ptr<Hub> hub;
    ReadFile read = read_file;
};

SettingsHandle spawn_actor(ActorConfig config);

}  // namespace mrm::desktop::settings
