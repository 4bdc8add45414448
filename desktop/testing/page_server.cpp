// murmel-page-server: the embedded pages behind the real shell server, hub and command handlers,
// for the browser tests. It prints one JSON line {"origin", "main", "widget"} (the windows'
// tokens: a test process only) and then reads lines from standard input:
//   a UiEvent as JSON   published on the hub
//   "quit" or the end   stops
// Settings live in a temporary folder of its own.
#include <mrm/desktop/app/commands.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/settings_actor.hpp>
#include <mrm/desktop/settings_store.hpp>
#include <mrm/json.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>

using namespace mrm;

namespace {

// The events the tests publish: phase, navigate and mic.
std::expected<desktop::UiEvent, std::string> read_event(std::string const& line) {
    namespace ui = types::ui;
    auto v = json::parse(line);
    if (!v || !v->is_object()) return std::unexpected("not a JSON object");
    std::string type = v->value("type", "");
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

int main() {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/murmel-page-server-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path settings_file = fs::path(dir) / "settings.json";

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    auto loaded = desktop::settings::load(settings_file, rt::WallClock::now());
    auto hub = std::make_shared<desktop::Hub>(loaded.settings);
    auto settings = desktop::settings::spawn_actor(
        {.runtime = &runtime, .file = settings_file, .loaded = loaded, .hub = hub});

    shell::Dispatcher d(runtime.executor());
    desktop::app::register_ui_commands(d, {.hub = hub, .windows = {}});
    desktop::app::register_settings_commands(d, settings);

    shell::ServerConfig cfg;
    cfg.port = 0;
    auto sh =
        shell::HeadlessShell::start(runtime.executor(), cfg, shell::embedded_assets(), d.invoke_handler());
    if (!sh) {
        std::fprintf(stderr, "murmel-page-server: %s\n", sh.error().c_str());
        return 1;
    }
    auto& server = (*sh)->server();
    hub->on_window_lost([&server](std::string const& label) { server.drop_window(label); });
    std::cout << "{\"origin\":" << json::to_json(server.origin())
              << ",\"main\":" << json::to_json(server.token("main"))
              << ",\"widget\":" << json::to_json(server.token("widget")) << "}" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        auto ev = read_event(line);
        if (!ev) {
            std::fprintf(stderr, "murmel-page-server: %s\n", ev.error().c_str());
            continue;
        }
        std::size_t n = hub->publish(std::move(*ev));
        std::cout << "{\"published\":" << n << "}" << std::endl;
    }
    (*sh)->stop();
    runtime.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
