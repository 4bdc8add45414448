// The application's command handlers, registered on the shell's dispatcher. Each reads its
// arguments by key, does its work through the hub and the actor handles, and answers with its
// result or the application's error record.
#pragma once

#include <mrm/desktop/app/ui_commands.hpp>
#include <mrm/platform/secrets.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/keyring_wait.hpp"
#include "redaction.hpp"
#include "settings/actor.hpp"

namespace mrm::desktop::app {

// settings_get, settings_set.
void register_settings_commands(shell::Dispatcher& d, settings::SettingsHandle settings);

}  // namespace mrm::desktop::app

namespace mrm::desktop::app {

struct Actors;

struct AppCommandDeps {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<Actors> actors;
    rt::Runtime const* runtime = nullptr;
    std::string version;
    WindowControl windows;
    // The companion the PATH link points at; none: `mrm` beside the running program.
    std::function<std::filesystem::path()> companion;
    // The stored key, kept out of the diagnostics export; none: no credential store.
    std::optional<platform::secrets::SecretsHandle> secrets;
    // The export waits for the keyring's answer (the key is redacted); past the wait the page is
    // told so, and a toast names the folder once it is written.
    KeyringWait keyring{};
    // Shows a folder in the file manager (run on the blocking pool); none: `open_log` is not wired and
    // an exported diagnostics folder is only named.
    std::function<std::expected<void, std::string>(std::filesystem::path const&)> open_folder;
    // The prints of every key this installation has held, redacted from the export too; none:
    // only the key stored now is.
    std::shared_ptr<redaction::KeyPrints> key_prints{};
    // The user's PATH, to tell whether a terminal finds the companion's link; none: this process's.
    std::function<std::string()> search_path;
};
// app_info, set_mode, set_widget_mode, autostart_set, path_register, path_unregister, agent_programs,
// open_log, export_diagnostics; every other command answers that its part of the program is not available
// yet.
void register_app_commands(shell::Dispatcher& d, AppCommandDeps deps);

}  // namespace mrm::desktop::app

#include <mrm/desktop/session/session.hpp>

#include "app/recents.hpp"

namespace mrm::desktop::app {

struct SessionCommandDeps {
    std::shared_ptr<Hub> hub;
    session::SessionHandle session;
    settings::SettingsHandle settings;
};
// The commands the session actor carries out: send_text, composer_focus, set_mode, set_mute,
// stop_speaking, cancel_turn, answer_permission, connect, attach, set_agent_config, disconnect,
// restart_agent. Their arguments are checked first; the actor's errors come back unchanged.
void register_session_commands(shell::Dispatcher& d, SessionCommandDeps deps);

// The argument checks every command applies before anything reaches an actor; each refusal is
// kind invalid (forbidden for the widget's answer) with a fixed message.
//
// "text is empty", "text is longer than 2097152 bytes (2 MB limit)"; the trimmed text otherwise.
std::expected<std::string, CmdError> validate_prompt(std::string_view text);
// 1 to 256 bytes without control characters, else "bad {what}".
std::expected<void, CmdError> validate_id(std::string_view value, std::string_view what);
// validate_folder's rule as the commands answer it: "folder must be an absolute path".
std::expected<void, CmdError> check_folder(std::string_view folder);
// A permission answer from the widget: only to the request the hub shows as pending ("no such
// pending permission") and never to a risky one ("risky permissions must be answered in the main
// window"); both kind forbidden.
std::expected<void, CmdError> check_widget_answer(
    std::optional<types::permission::PermissionRequest> const& pending, std::string_view key);
// An answer by option id to the request the hub shows: only an option that request offers ("the
// agent does not offer this choice", invalid); the agent would wait on any other for ever.
std::expected<void, CmdError> check_offered(
    std::optional<types::permission::PermissionRequest> const& pending, std::string_view key,
    types::permission::PermChoice const& choice);
// How a settings actor's failure is answered: "settings actor stopped" is internal for every
// settings command, a failed save i/o, anything else (the patch, its validation) invalid.
CmdError settings_error(std::string message);

}  // namespace mrm::desktop::app

#include <mrm/agents/opencode/discovery.hpp>
#include <mrm/platform/secrets.hpp>

#include <chrono>
#include <filesystem>

#include "app/http_client.hpp"
#include "app/records.hpp"
#include "app/speech_door.hpp"

namespace mrm::net {
class TlsContext;
}

namespace mrm::desktop::app {

// Deepgram's global API; the key test asks it for the key's projects.
inline constexpr std::string_view kDeepgramApiBase = "https://api.deepgram.com";

// The page's answers to a key save or removal the keyring still holds past its wait.
inline constexpr std::string_view kKeySaveWaits =
    "waiting for the keyring to be unlocked: the key is saved once you unlock it in its prompt";
inline constexpr std::string_view kKeyClearWaits =
    "waiting for the keyring to be unlocked: the key is removed once you unlock it in its prompt";
// The same for a read of the key's status, a test of the stored key and the diagnostics export.
inline constexpr std::string_view kKeyStatusWaits =
    "waiting for the keyring to be unlocked: the key's state shows once you unlock it in its prompt";
inline constexpr std::string_view kKeyTestWaits =
    "waiting for the keyring to be unlocked: the key is tested once you unlock it in its prompt";
inline constexpr std::string_view kExportWaits =
    "waiting for the keyring to be unlocked: the diagnostics are written once you unlock it in its prompt";

struct KeyCommandDeps {
    // None: the credential store could not be opened; the key commands say so.
    std::optional<platform::secrets::SecretsHandle> secrets;
    std::string api_base = std::string(kDeepgramApiBase);
    // The whole test, on the client's connect time-out and user agent.
    std::chrono::milliseconds test_limit{10000};
    net::HttpClient http = shared_client();
    // Told after a key was stored or removed (never with the key), so running voice takes it.
    std::function<void()> key_changed{};
    // A stored key turns on-device mode back to auto: this build has no on-device engine, so
    // that mode is typing only and the key would otherwise change nothing. None: left alone.
    std::optional<settings::SettingsHandle> settings{};
    // Given each key as it is stored, and the stored one before it is removed, so that the
    // diagnostics export can still find it in old logs. Must not block.
    std::function<void(platform::secrets::SecretText)> key_seen{};
    // The keyring can hold a call for as long as its unlock prompt waits for the user: past
    // `keyring_wait` the page is answered that the call waits for the keyring, and `toast` tells
    // what became of it. No clock: the page waits for the keyring's answer.
    rt::Clock* clock = nullptr;
    std::chrono::milliseconds keyring_wait{2000};
    std::function<void(types::ui::Toast)> toast{};
};
// deepgram_key_status, deepgram_key_set, deepgram_key_test, deepgram_key_clear.
void register_key_commands(shell::Dispatcher& d, KeyCommandDeps deps);
// One test of `key` against the service (never stored); the result as the page gets it.
rt::Task<KeyTestResult> test_key(KeyCommandDeps const& deps, platform::secrets::SecretText key);

// Where the voice rules go: the user's home folder (none: "user home is unavailable").
struct VoiceRuleDeps {
    std::function<std::optional<std::filesystem::path>()> home;
};
// The user's home folder from HOME.
std::optional<std::filesystem::path> home_from_env();
std::expected<VoiceRuleResult, CmdError> install_voice_rule(types::ui::AgentBrand agent,
                                                            std::optional<std::filesystem::path> const& home);
std::expected<VoiceRuleResult, CmdError> uninstall_voice_rule(
    types::ui::AgentBrand agent, std::optional<std::filesystem::path> const& home);
// voice_rule_install, voice_rule_uninstall.
void register_voice_rule_commands(shell::Dispatcher& d, VoiceRuleDeps deps = {});

}  // namespace mrm::desktop::app

#include <mrm/agents/kiro/sessions.hpp>

namespace mrm::desktop::app {

// Where the listings look: injectable so tests use a store folder and a fake server of their own.
struct ListingDeps {
    rt::Runtime const* runtime = nullptr;
    std::shared_ptr<Actors> actors;  // the recents and the discovery snapshot
    std::function<std::optional<std::filesystem::path>()> kiro_home;
    std::function<std::optional<std::filesystem::path>()> turn_markers;
    std::function<std::optional<agents::opencode::discovery::OpenCodeDirs>()> opencode_dirs;
    agents::kiro::ProcessProbe probe;
    // The processes under a companion's agent; none: this machine's.
    std::function<std::vector<std::uint32_t>(std::uint32_t)> descendants;
    // Where OpenCode servers running without a service.json are looked for.
    std::filesystem::path proc_root = "/proc";
    // This machine's Kiro store, OpenCode folders and processes.
    static ListingDeps system(rt::Runtime const* runtime);
};
// The sessions the attach picker can offer: Kiro's store, then a ready OpenCode service's
// sessions. Without a folder the rows become the discovery snapshot the recents merge.
rt::Task<std::vector<AttachableSession>> discover_sessions(ListingDeps const& deps,
                                                           std::optional<std::string> folder);
// list_attachable, list_recent_sessions, list_kiro_chats, get_session_preview.
void register_listing_commands(shell::Dispatcher& d, ListingDeps deps);

// What the device, preview and key-recording commands need of the voice supervisor. The
// supervisor's handle implements it; until it is part of the program none is given and the
// commands answer "voice supervisor stopped".
class VoiceControl {
  public:
    enum class Sent : std::uint8_t { Sent, Full, Stopped };
    virtual ~VoiceControl() = default;
    // The device choice, without waiting for room (the choice is stored already).
    virtual Sent try_select_device(AudioDirection direction, std::optional<std::string> id) = 0;
    // Starts or stops the microphone check; waits for room. False: the supervisor has stopped.
    virtual rt::Task<bool> mic_check(bool on) = 0;
    // Speaks the sample and answers once done; none when the supervisor stopped before answering.
    struct Preview {
        types::settings::TtsEngineChoice engine{};
        std::string voice;
        std::string text;
        float speed = 1.0f;
    };
    virtual rt::Task<std::optional<std::expected<void, std::string>>> preview(Preview request) = 0;
    // Has the hook record the next key; none when the supervisor stopped before answering.
    virtual rt::Task<std::optional<std::expected<RecordedKey, std::string>>> record_ptt_key() = 0;
};

struct DeviceEntryRow {
    std::string id;
    std::string name;
    bool output = false;
    bool is_default = false;
    bool bluetooth = false;
};

struct SystemCommandDeps {
    rt::Runtime const* runtime = nullptr;
    std::shared_ptr<Hub> hub;
    settings::SettingsHandle settings;
    std::shared_ptr<VoiceControl> voice;  // null: the voice supervisor is not running
    // The audio engine's device list; null: the sound server's.
    std::function<std::expected<std::vector<DeviceEntryRow>, std::string>()> list_devices;
    // The region probe's targets in order; empty: the service's four regional hosts.
    ProbeTargets probe_targets;
    std::chrono::milliseconds probe_limit{5000};
    net::TlsContext const* tls = nullptr;
};
// audio_devices, audio_select, audio_test_mic, pack_status, pack_install, pack_remove,
// voice_preview, ptt_record_key, region_probe.
void register_system_commands(shell::Dispatcher& d, SystemCommandDeps deps);
// The probe's answer from one settings value: the configured region wins, else the fastest.
rt::Task<RegionProbeResult> probe_regions(SystemCommandDeps const& deps, types::settings::Settings settings);

}  // namespace mrm::desktop::app
