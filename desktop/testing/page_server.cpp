// murmel-page-server: the embedded pages behind the real shell server, hub and command handlers,
// for the browser tests. It prints one JSON line {"origin", "main", "widget", "home"} (the
// windows' tokens: a test process only) and then reads lines from standard input:
//   a UiEvent as JSON   published on the hub
//   "quit" or the end   stops
// Settings, conversations and the voice rules' home live in a temporary folder of its own; the
// key commands use an entry of their own in the session's keyring and test keys against
// `--deepgram-base URL` (default: Deepgram itself) within `--key-test-limit-ms N` (10000); the
// region probe asks `--probe-base URL` for all four regions (default: the service's hosts). The
// Kiro store, the autostart entry and the PATH link live in the temporary folder too; there is
// no OpenCode service and no voice supervisor, and the sound server is the session's own.
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/json.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>
#include "app/actors.hpp"
#include "app/commands.hpp"
#include "projector/coalescer.hpp"
#include "settings/actor.hpp"
#include "settings/store.hpp"

#include "typed_session.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

using namespace mrm;

namespace {

// The events the tests publish: phase, navigate and mic.
std::expected<desktop::UiEvent, std::string> read_event(std::string const& line) {
    namespace ui = types::ui;
    // The lookups below go by key, so an array or a bare number is turned away here, along with
    // text that does not parse.
    auto v = json::parse(line);
    if (!v || !v->is_object()) return std::unexpected("not a JSON object");
    // A missing type becomes the empty string and falls through to the last return, so
    // {"phase":"x"} is refused as an event of type "".
    std::string type = v->value("type", "");
    // Reads one key into out; T is deduced from the event's own field, so from_value decides which
    // values are valid. An absent key and a value that does not convert both give false and leave
    // out unchanged, and the caller words one error for both.
    auto field = [&]<class T>(char const* key, T& out) -> bool {
        auto it = v->find(key);
        if (it == v->end()) return false;
        auto r = json::from_value<T>(*it);
        if (!r) return false;
        out = *r;
        return true;
    };
    if (type == "phase") {
        ui::ev::Phase e;
        if (!field("phase", e.phase)) return std::unexpected("a phase event needs a phase");
        return desktop::UiEvent(e);
    }
    if (type == "navigate") {
        ui::ev::Navigate e;
        if (!field("screen", e.screen)) return std::unexpected("a navigate event needs a screen");
        return desktop::UiEvent(e);
    }
    if (type == "mic") {
        ui::ev::Mic e;
        if (!field("mic", e.mic)) return std::unexpected("a mic event needs a mic state");
        return desktop::UiEvent(e);
    }
    return std::unexpected("events of type \"" + type + "\" are not supported here");
}

}  // namespace

// Builds the parts in the order they need each other: folder, runtime, settings and hub, command
// groups, then the shell in front of them. After that it publishes one event per input line until
// the input ends. The exit code is 1 when the folder cannot be made or the shell does not start.
int main(int argc, char** argv) {
    std::string deepgram_base(desktop::app::kDeepgramApiBase);
    std::chrono::milliseconds key_test_limit{10000};
    std::string probe_base;
    // An option is read only when a word follows it, so argv[++i] stays in range; an option at the
    // very end and unknown words are passed over. With argc 3, i = 1 takes argv[2] as the value, i
    // then steps to 3 and the loop ends.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--deepgram-base")
            deepgram_base = argv[++i];
        else if (a == "--key-test-limit-ms")
            key_test_limit = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (a == "--probe-base")
            probe_base = argv[++i];
    }
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array; dir
    // points into it for the rest of main.
    char tmpl[] = "/tmp/murmel-page-server-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path settings_file = fs::path(dir) / "settings.json";
    fs::path home = fs::path(dir) / "home";
    fs::create_directories(home);

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    // The one loaded value seeds both the hub and the settings actor, so the two begin from the
    // same settings.
    auto loaded = desktop::settings::load(settings_file, rt::WallClock::now());
    auto hub = std::make_shared<desktop::Hub>(loaded.settings);
    auto settings = desktop::settings::spawn_actor(
        {.runtime = &runtime, .file = settings_file, .loaded = loaded, .hub = hub});

    // Every command group is registered before invoke_handler goes to the shell, so no page can
    // call in while the table is half filled.
    shell::Dispatcher d(runtime.executor());
    platform::DataRoots roots{.config = fs::path(dir) / "config",
                              .data = fs::path(dir) / "data",
                              .state = fs::path(dir) / "state",
                              .runtime = fs::path(dir) / "run",
                              .home = home};
    fs::create_directories(fs::path(dir) / "bin");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // companion function below can name it.
    std::ofstream(fs::path(dir) / "bin" / "mrm") << "#!/bin/sh\n";
    fs::create_directories(home / ".local" / "bin");
    // fs::permissions replaces the whole mode by default, so these three folders end at 0700
    // whatever the umask was when they were made.
    fs::permissions(home / ".local" / "bin", fs::perms::owner_all);
    fs::permissions(home / ".local", fs::perms::owner_all);
    fs::permissions(home, fs::perms::owner_all);
    // The session here stays null: the one started further down is handed to the session commands
    // directly.
    auto actors = std::make_shared<desktop::app::Actors>(
        desktop::app::Actors{.paths = roots,
                             .recents = desktop::app::Recents::empty(fs::path(dir) / "recents.json"),
                             .settings = settings,
                             .session = nullptr});
    desktop::app::register_app_commands(d,
                                        {.hub = hub,
                                         .actors = actors,
                                         .runtime = &runtime,
                                         .version = "0.1.0",
                                         .windows = {},
                                         .companion = [dir = fs::path(dir)] { return dir / "bin" / "mrm"; },
                                         .secrets = {},
                                         .open_folder = {},
                                         .search_path = {}});
    desktop::app::register_ui_commands(d, {.hub = hub, .windows = {}});
    desktop::app::register_settings_commands(d, settings);

    // The session writes its updates to ui_tx; the projector task reads them from ui_rx on a
    // strand of its own and works on the hub. It is spawned before the session starts, so a reader
    // is in place for the first update.
    auto [ui_tx, ui_rx] = desktop::projector::channel();
    rt::spawn(runtime.make_strand(), desktop::projector::run(std::move(ui_rx), hub, runtime.clock()));
    auto session = desktop::session::start(desktop::test_support::typed_session(
        runtime, settings.subscribe(), ui_tx, hub, fs::path(dir) / "conversations"));
    desktop::app::register_session_commands(d, {.hub = hub, .session = session, .settings = settings});
    // The secrets start out empty and are filled only if the keyring entry can be had, so a
    // machine without a keyring still gets a running server.
    desktop::app::KeyCommandDeps keys{
        .secrets = std::nullopt, .api_base = deepgram_base, .test_limit = key_test_limit};
    // A keyring entry of its own, never the user's key.
    if (auto h = platform::secrets::key_entry(platform::secrets::secret_service_store("murmel-page-server")))
        keys.secrets = std::move(*h);
    desktop::app::register_key_commands(d, std::move(keys));
    desktop::app::register_voice_rule_commands(d, {.home = [home] { return std::optional<fs::path>(home); }});
    {
        // Starts from the system's own lookups and replaces those that would reach into the user's
        // home. An empty optional stands for a place that does not exist.
        auto listing = desktop::app::ListingDeps::system(&runtime);
        listing.actors = actors;
        listing.kiro_home = [home] { return std::optional<fs::path>(home / ".kiro"); };
        listing.turn_markers = [] { return std::optional<fs::path>(); };
        listing.opencode_dirs = [] { return std::optional<agents::opencode::discovery::OpenCodeDirs>(); };
        desktop::app::register_listing_commands(d, std::move(listing));
    }
    {
        desktop::app::SystemCommandDeps sys{.runtime = &runtime,
                                            .hub = hub,
                                            .settings = settings,
                                            .voice = nullptr,
                                            .list_devices = {},
                                            .probe_targets = {},
                                            .probe_limit = std::chrono::milliseconds(5000),
                                            .tls = nullptr};
        // The four regions get the same URL, the base joined as it stands: BASE becomes
        // BASE/v1/projects. Without the option the list stays empty.
        if (!probe_base.empty())
            for (auto r : {types::settings::DeepgramRegion::Us, types::settings::DeepgramRegion::Eu,
                           types::settings::DeepgramRegion::In, types::settings::DeepgramRegion::Au})
                sys.probe_targets.emplace_back(r, probe_base + "/v1/projects");
        desktop::app::register_system_commands(d, std::move(sys));
    }

    shell::ServerConfig cfg;
    // Port 0 lets the system pick a free port, so several servers can run side by side; the real
    // one is known only from origin() after the start.
    cfg.port = 0;
    auto sh =
        shell::HeadlessShell::start(runtime.executor(), cfg, shell::embedded_assets(), d.invoke_handler());
    if (!sh) {
        std::fprintf(stderr, "murmel-page-server: %s\n", sh.error().c_str());
        return 1;
    }
    auto& server = (*sh)->server();
    hub->on_window_lost([&server](std::string const& label) { server.drop_window(label); });
    // Printed only once the server is up, so a reader may connect as soon as it has the line.
    // to_json quotes and escapes each string, and endl flushes, without which the line could sit
    // in the buffer of a pipe.
    std::cout << "{\"origin\":" << json::to_json(server.origin())
              << ",\"main\":" << json::to_json(server.token("main"))
              << ",\"widget\":" << json::to_json(server.token("widget"))
              << ",\"home\":" << json::to_json(home.string()) << "}" << std::endl;

    std::string line;
    // getline fails at the end of the input, so a parent that closes the pipe or dies stops the
    // server just as "quit" does.
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        auto ev = read_event(line);
        // A refused line is reported on stderr only and the loop goes on, so a caller that waits
        // for a "published" line gets one just for events that were accepted.
        if (!ev) {
            std::fprintf(stderr, "murmel-page-server: %s\n", ev.error().c_str());
            continue;
        }
        std::size_t n = hub->publish(std::move(*ev));
        std::cout << "{\"published\":" << n << "}" << std::endl;
    }
    (*sh)->stop();
    // The shell runs on this runtime's executor, so it is stopped first. The folder goes last,
    // when the workers are done, and the error code keeps a failed removal from throwing.
    runtime.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
