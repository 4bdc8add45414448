/*
 * Holds the fixed table of the commands the application answers, with each one's group, argument
 * names and a short description, and finds an entry by its name. An entry's position doubles as
 * its number: Dispatcher keeps its handlers in an array with the same indexes, turns a call's name
 * into such an index and reads the handler there. The table is constexpr and nothing changes it,
 * so both functions can run on several threads at once without a lock.
 */
#include <mrm/shell/commands.hpp>

namespace mrm::shell {
namespace {

constexpr std::string_view kUi = "commands::ui", kSession = "commands::session",
                           kSettings = "commands::settings", kSystem = "commands::system";

// The order is free, because Dispatcher::add and Dispatcher::handle both go through
// find_app_command and Dispatcher::missing walks the same indexes. Names must be unique: the
// search stops at the first match, so a second entry of the same name could not be reached.
constexpr CommandInfo kCommands[] = {
    {"ui_subscribe",
     kUi,
     {"events", "hot"},
     "register the window's ordered event channel and lossy high-rate channel"},
    {"ui_visibility", kUi, {"visible"}, "the page's visibility changed"},
    {"get_snapshot", kUi, {}, "resynchronise after a sequence gap"},
    {"ui_ready", kUi, {}, "the main page has painted"},
    {"send_text", kSession, {"text"}, "a typed prompt from the composer"},
    {"composer_focus", kSession, {"focused"}, "composer focus pauses voice while typing"},
    {"set_mode", kSession, {"mode"}, "hands-free or push-to-talk"},
    {"set_mute", kSession, {"muted"}, "hard microphone mute"},
    {"stop_speaking", kSession, {}, "stop the speech"},
    {"cancel_turn", kSession, {}, "cancel the agent's turn"},
    {"answer_permission", kSession, {"key", "choice"}, "answer a pending permission"},
    {"connect", kSession, {"request"}, "start a native session"},
    {"attach", kSession, {"request"}, "attach to a running session"},
    {"list_attachable", kSession, {"folder"}, "the sessions the attach picker can offer"},
    {"list_recent_sessions",
     kSession,
     {"includeAttachable"},
     "sessions the application drove itself, newest first"},
    {"set_agent_config", kSession, {"configId", "value"}, "pick a value for an option the agent advertised"},
    {"disconnect", kSession, {}, "end the session"},
    {"restart_agent", kSession, {}, "restart the agent"},
    {"set_widget_mode", kUi, {"mode"}, "change the widget mode"},
    {"show_main", kUi, {}, "bring the main window to the front"},
    {"settings_get", kSettings, {}, "the current settings"},
    {"settings_set", kSettings, {"patch"}, "merge a patch into the settings, validate, save, broadcast"},
    {"deepgram_key_status", kSettings, {}, "the masked state of the stored speech-service key"},
    {"deepgram_key_set", kSettings, {"key"}, "store the speech-service key in the system keyring"},
    {"deepgram_key_test", kSettings, {"key"}, "test a candidate key, or the stored one"},
    {"deepgram_key_clear", kSettings, {}, "delete the stored key"},
    {"region_probe", kSystem, {}, "measure the connect time to each speech-service region"},
    {"audio_devices", kSystem, {}, "list input and output devices"},
    {"audio_select", kSystem, {"direction", "id"}, "select an input or output device"},
    {"audio_test_mic", kSystem, {"on"}, "start or stop the microphone check"},
    {"pack_status", kSystem, {}, "local voice packs"},
    {"pack_install", kSystem, {"id"}, "install a local voice pack"},
    {"pack_remove", kSystem, {"id"}, "remove a local voice pack"},
    {"voice_preview", kSystem, {"request"}, "speak a sample line with a given voice"},
    {"voice_rule_install", kSystem, {"agent"}, "install the voice rule for an agent"},
    {"voice_rule_uninstall", kSystem, {"agent"}, "remove the voice rule"},
    {"path_register", kSystem, {}, "make the console companion available in terminals"},
    {"path_unregister", kSystem, {}, "undo path_register"},
    {"path_status", kSystem, {}, "what is at the PATH link now, changing nothing"},
    {"autostart_set", kSystem, {"enabled"}, "start at sign-in with --background"},
    {"open_log", kSystem, {}, "open the logs folder"},
    {"export_diagnostics", kSystem, {}, "write a diagnostics folder and reveal it"},
    {"ptt_record_key", kSystem, {}, "record the push-to-talk key"},
    {"app_info", kSystem, {}, "version and build of the running application"},
    {"agent_programs", kSystem, {}, "where the agent programs connect would start are, if anywhere"},
    {"list_kiro_chats", kSession, {}, "the user's Kiro chats, newest first"},
    {"get_session_preview", kSession, {"agent", "sessionId", "folder"}, "a read-only preview of a session"},
};
// The handler array in Dispatcher::Table has kAppCommandCount slots, so a longer table would give
// indexes past its end. A new entry needs the count raised with it, or the build stops here.
static_assert(std::size(kCommands) == kAppCommandCount);

}  // namespace

// The span points at static storage, so a caller may keep it, as Dispatcher::missing does with the
// names it returns.
std::span<CommandInfo const> app_commands() {
    return kCommands;
}

// Returns the index and not the entry, since the handlers are addressed by it. The length test
// only saves the search: "attach" has 6 characters and "voice_rule_uninstall" has 20, and a new
// name outside these bounds would not be found until they are moved.
std::optional<std::size_t> find_app_command(std::string_view name) {
    // The shortest name has 6 characters, the longest 20.
    if (name.size() < 6 || name.size() > 20) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        if (kCommands[i].name == name) return i;
    return std::nullopt;
}

}  // namespace mrm::shell
