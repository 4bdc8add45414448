#include <mrm/desktop/app/actors.hpp>
#include <mrm/desktop/app/args.hpp>
#include <mrm/desktop/app/commands.hpp>
#include <mrm/desktop/app/instance.hpp>
#include <mrm/desktop/app/program.hpp>
#include <mrm/desktop/app/recents.hpp>
#include <mrm/desktop/app/widget_placement.hpp>
#include <mrm/desktop/diagnostics.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/desktop/settings_actor.hpp>
#include <mrm/desktop/settings_store.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace mrm::desktop::app {
namespace {

log::Logger const& lg() {
    static log::Logger const l("murmel_lib");
    return l;
}

// Quit from any thread: the main thread waits for it.
struct QuitLatch {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void trigger() {
        {
            std::lock_guard lock(mu);
            set = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return set; });
    }
};

types::ui::Toast settings_reset_toast() {
    return types::ui::Toast{
        .id = "settings-reset",
        .tone = types::ui::ToastTone::Amber,
        .icon = "alert",
        .title = "Settings were reset",
        .text =
            "Your settings file was damaged, so murmel started with defaults. A copy was kept "
            "next to it.",
        .ttl_ms = 8000,
        .key = "toast.settingsReset"};
}

// Until the voice supervisor exists: commands go nowhere, and the event stream stays open (its
// sender is kept) so the session does not read the voice side as gone.
class NoVoice final : public session::VoicePort {
  public:
    NoVoice() {
        auto [tx, rx] = rt::channel<session::VoiceEvent>(1);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    rt::Task<void> send(session::VoiceCmd) override { co_return; }
    rt::Receiver<session::VoiceEvent> take_events() override {
        auto out = std::move(*rx_);
        return out;
    }

  private:
    std::optional<rt::Sender<session::VoiceEvent>> tx_;
    std::optional<rt::Receiver<session::VoiceEvent>> rx_;
};

class SessionActorLink final : public SessionLink {
  public:
    explicit SessionActorLink(session::SessionHandle h) : h_(std::move(h)) {}
    rt::Task<void> shutdown() override { co_await h_.shutdown(); }

  private:
    session::SessionHandle h_;
};

}  // namespace

int run(ProgramOptions options) {
    auto started = std::chrono::steady_clock::now();
    // Signals are taken by one thread with sigwait; every later thread inherits the mask.
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&quit_signals, s);
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

    Args args = Args::parse(options.argv);
    platform::DataRoots roots = options.roots ? *options.roots : platform::paths::resolve();

    // One instance per user: a later start hands its switches to the running one.
    QuitLatch quit;
    ExitState exit_state;
    std::function<void(Args const&)> second_handler;
    std::mutex second_mu;
    bool handed_over = false;
    auto instance = Instance::claim(
        roots.runtime, options.argv,
        [&](Args const& a) {
            std::lock_guard lock(second_mu);
            if (second_handler) second_handler(a);
        },
        &handed_over);
    if (!instance) {
        std::fprintf(stderr, "murmel: %s\n", instance.error().c_str());
        return 1;
    }
    if (handed_over) {
        std::fprintf(stderr, "murmel is already running; it took this start's request\n");
        return 0;
    }

    auto runtime = rt::install();
    if (!runtime) {
        std::fprintf(stderr, "murmel: cannot start the runtime\n");
        return 101;
    }
    rt::Runtime& rt = **runtime;

    auto logs = platform::paths::logs_dir(roots);
    if (auto r = log::init(logs); !r)
        std::fprintf(stderr, "murmel: logging disabled: %s\n", r.error().c_str());
    auto build = diagnostics::collect_build_info(std::string(kProgramVersion));
    lg().info("murmel starting", log::kv("commit", build.commit), log::kv("built", build.built_at),
              log::kv("args", json::debug_string(args)));

    // ---- setup
    {
        std::error_code ec;
        build.exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    lg().info("murmel build",
              log::kv("build", fmt::format("{} ({}, {} UTC{})", build.version, build.commit, build.built_at,
                                           build.profile == "debug" ? ", debug" : "")),
              log::kv("exe", build.exe.value_or("")));
    auto loaded = settings::load(platform::paths::settings_file(roots), rt::WallClock::now());
    auto recents = Recents::load(platform::paths::recents_file(roots));
    if (!log::env_filter_present())
        log::set_level(loaded.settings.advanced.log_level == types::settings::LogLevel::Debug
                           ? log::Level::debug
                           : log::Level::info);
    auto hub = std::make_shared<Hub>(loaded.settings);
    if (loaded.needs_notice()) hub->queue_toast(settings_reset_toast());
    bool onboarded = loaded.settings.onboarding.completed_rev != 0;
    auto settings_handle = settings::spawn_actor(
        {.runtime = &rt, .file = platform::paths::settings_file(roots), .loaded = loaded, .hub = hub});
    auto [ui_tx, ui_rx] = projector::channel();
    rt::spawn(rt.make_strand(), projector::run(std::move(ui_rx), hub, rt.clock()));

    // The session actor, with a voice side that takes nothing until the voice supervisor is part
    // of the program: sessions are typed.
    auto voice = std::make_shared<NoVoice>();
    auto session_handle = session::start(session::SessionConfig{
        .runtime = &rt,
        .settings = settings_handle.subscribe(),
        .ui = ui_tx,
        .hub = hub,
        .conversations_dir = platform::paths::conversations_dir(roots),
        .voice = voice,
        .record_recent =
            [recents, &rt](session::RecentSession r) {
                if (r.session_id.empty() || r.folder.empty()) return;
                if (r.agent != AgentBrand::Kiro && r.agent != AgentBrand::Opencode) return;
                recents.record(rt, std::move(r.session_id), r.agent, std::move(r.folder), std::move(r.title),
                               r.last_used_ms);
            },
    });
    auto actors = std::make_shared<Actors>(Actors{.paths = roots,
                                                  .recents = recents,
                                                  .settings = settings_handle,
                                                  .session = std::make_shared<SessionActorLink>(session_handle)});
    lg().info("the voice supervisor is not part of this build yet; sessions are typed");

    hub->publish(
        types::ui::ev::Navigate{0, onboarded ? types::ui::Screen::Home : types::ui::Screen::Onboarding});
    hub->publish(
        types::ui::ev::Phase{0, onboarded ? types::ui::Phase::Home : types::ui::Phase::Onboarding, {}});

    auto request_quit = [&] {
        exit_state.quit_requested.exchange(true);
        lg().info("quit requested");
        quit.trigger();
    };

    std::unique_ptr<shell::HeadlessShell> shell_holder;
    std::optional<WidgetPlacement> placement;
    if (args.uninstall_cleanup) {
        uninstall_cleanup(platform_cleanup_steps(roots), args.remove_key);
        request_quit();
    } else {
        placement = load_placement(platform::paths::widget_file(roots));
        hub->publish(types::ui::ev::WidgetMode{0, placement->mode});

        shell::Dispatcher d(rt.executor());
        // Without a keyring the key commands say so; nothing falls back to a file.
        KeyCommandDeps keys;
        if (auto h = platform::secrets::key_entry())
            keys.secrets = std::move(*h);
        else
            lg().warn("the credential store did not open", log::kv("error", h.error().text()));
        register_app_commands(d, {.hub = hub,
                                  .actors = actors,
                                  .runtime = &rt,
                                  .version = build.version,
                                  .companion = {},
                                  .secrets = keys.secrets});
        register_ui_commands(d, {.hub = hub, .windows = {}});
        register_settings_commands(d, settings_handle);
        register_session_commands(d, {.hub = hub, .session = session_handle, .settings = settings_handle});
        register_voice_rule_commands(d);
        {
            auto listing = ListingDeps::system(&rt);
            listing.actors = actors;
            register_listing_commands(d, std::move(listing));
        }
        // No voice supervisor yet: the device, preview and key-recording commands say it stopped.
        register_system_commands(d, {.runtime = &rt,
                                        .hub = hub,
                                        .settings = settings_handle,
                                        .voice = nullptr,
                                        .list_devices = {},
                                        .probe_targets = {},
                                        .probe_limit = std::chrono::milliseconds(5000),
                                        .tls = nullptr});
        register_key_commands(d, std::move(keys));

        auto port = shell::configured_port();
        if (!port) {
            lg().error(port.error());
            std::fprintf(stderr, "murmel: %s\n", port.error().c_str());
            log::flush();
            return 1;
        }
        shell::ServerConfig cfg;
        cfg.port = *port;
        auto sh =
            shell::HeadlessShell::start(rt.executor(), cfg, shell::embedded_assets(), d.invoke_handler());
        if (!sh) {
            lg().error("the page server did not start", log::kv("error", sh.error()));
            std::fprintf(stderr, "murmel: %s\n", sh.error().c_str());
            log::flush();
            return 1;
        }
        shell_holder = std::move(*sh);
        auto* server = &shell_holder->server();
        hub->on_window_lost([server](std::string const& label) { server->drop_window(label); });
        std::printf(
            "murmel: pages served at %s (main window) and %s (widget); no desktop window in this build\n",
            shell_holder->page_url("main").c_str(), shell_holder->page_url("widget").c_str());
        std::fflush(stdout);
        lg().info("pages served", log::kv("origin", server->origin()));
    }
    {
        std::lock_guard lock(second_mu);
        second_handler = [&, roots](Args const& a) {
            lg().info("second instance", log::kv("args", json::debug_string(a)));
            if (a.uninstall_cleanup) {
                rt.post_blocking([&, roots, remove_key = a.remove_key] {
                    uninstall_cleanup(platform_cleanup_steps(roots), remove_key);
                    request_quit();
                });
            } else if (!a.background) {
                lg().info("no window to show in this build");
            }
        };
    }
    if (!args.uninstall_cleanup) {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        lg().info("setup complete", log::kv("background", args.background), log::kv("ms", ms.count()));
    }

    // ---- running until Quit
    std::thread signals([&] {
        ::pthread_setname_np(::pthread_self(), "mrm-signals");
        int sig = 0;
        while (sigwait(&quit_signals, &sig) == 0) {
            if (sig == SIGUSR2) return;  // our own wake at exit
            lg().info("quit by signal", log::kv("signal", sig));
            request_quit();
            return;
        }
    });
    quit.wait();

    auto save_widget = [&] {
        if (!placement) return;
        if (auto r = save_placement(platform::paths::widget_file(roots), *placement); !r)
            lg().warn("saving the widget placement failed", log::kv("error", r.error()));
    };
    if (shell_holder) shell_holder->stop();
    run_exit(exit_state, rt, *actors, save_widget);
    if (signals.joinable()) {
        pthread_kill(signals.native_handle(), SIGUSR2);
        signals.join();
    }
    instance->reset();
    std::fflush(stdout);
    // The runtime's threads end with the process; tasks still running (an abandoned shutdown) are
    // not waited for.
    std::_Exit(0);
}

}  // namespace mrm::desktop::app
