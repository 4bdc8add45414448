/*
 * Runs the desktop program from its command line to process exit, with the start-up toasts and
 * small adapters that run() needs. After the one-instance claim, run() builds the runtime,
 * settings, hub, voice supervisor and session actor in that order, since each takes handles from
 * those before it. Page commands are then registered on a dispatcher served by a GTK or a headless
 * shell. Objects that exist before the windows reach them through a shared slot that is filled
 * late. The main thread then blocks until Quit, after which the servers stop, the actors shut down
 * and the process ends without unwinding.
 */
#include "app/program.hpp"
#include <mrm/agents/kiro/ide_setting.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/desktop/voice/supervisor.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>
#include <mrm/platform/secrets.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/assets.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/gtk_shell.hpp>
#include <mrm/shell/headless.hpp>
#include <mrm/shell/opener.hpp>
#include <mrm/shell/start_notice.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include "app/actors.hpp"
#include "app/args.hpp"
#include "app/commands.hpp"
#include "app/instance.hpp"
#include "app/recents.hpp"
#include "app/speech_door.hpp"
#include "app/voice_control.hpp"
#include "app/widget_placement.hpp"
#include "app/windows.hpp"
#include "diagnostics.hpp"
#include "projector/coalescer.hpp"
#include "redaction.hpp"
#include "session/registry.hpp"
#include "settings/actor.hpp"
#include "settings/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace mrm::desktop::app {
namespace {

// The logger is built on the first call and shared from then on, so it does not depend on the
// order in which global objects are initialised.
log::Logger const& lg() {
    static log::Logger const l("murmel_lib");
    return l;
}

// Quit from any thread: the main thread waits for it.
struct QuitLatch {
    std::mutex mu;
    std::condition_variable cv;
    // Goes from false to true once and is not reset, so a wait() that begins after trigger()
    // returns at once. The uninstall run relies on this: it requests quit before the main thread
    // gets to the wait.
    bool set = false;
    void trigger() {
        {
            // The flag changes under the same mutex the waiter holds while testing it. Without
            // that, a trigger landing between the waiter's test and its sleep would be lost and
            // the main thread would sleep on.
            std::lock_guard lock(mu);
            set = true;
        }
        // Notifying after the inner block has released the lock lets the woken thread take the
        // mutex straight away.
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        // The predicate covers spurious wake-ups as well as a trigger that came first.
        cv.wait(lock, [this] { return set; });
    }
};

// A start-up alert: what went wrong and what to do, shown until the user has read it.
types::ui::Toast alert_toast(std::string id, types::ui::ToastTone tone, std::string title, std::string text,
                             std::string key) {
    // The 20000 ms lifetime is 20 seconds, against the 8 seconds of settings_reset_toast, because
    // these alerts ask the user to do something.
    return types::ui::Toast{.id = std::move(id),
                            .tone = tone,
                            .icon = "alert",
                            .title = std::move(title),
                            .text = std::move(text),
                            .ttl_ms = 20000,
                            .key = std::move(key)};
}

types::ui::Toast settings_unreadable_toast(std::string text) {
    return alert_toast("settings-unreadable", types::ui::ToastTone::Red, "Settings could not be read",
                       std::move(text), "toast.settingsUnreadable");
}

// Covers the case where the settings file is damaged and the copy failed too. Both the path and
// the reason go into the text, since the remedy (space or write access) depends on them.
types::ui::Toast settings_no_copy_toast(std::filesystem::path const& file, std::string const& error) {
    return alert_toast(
        "settings-no-copy", types::ui::ToastTone::Red, "Settings file is damaged",
        fmt::format("{} is damaged and murmel could not keep a copy of it ({}), so it uses the defaults "
                    "for what it could not read and saves no change over the file until a copy can be made. "
                    "Free some space in its folder, or let your account write there.",
                    file.string(), error),
        "toast.settingsNoCopy");
}

// What the user is told once when recents.json could not be used; none when it was.
std::optional<types::ui::Toast> recents_trouble_toast(Recents const& recents) {
    auto const& t = recents.load_trouble();
    // Tested before kept_copy, so if both were set the user would hear that the file is held and
    // not that the list was reset.
    if (t.held)
        return alert_toast(
            "recents-unreadable", types::ui::ToastTone::Amber, "Recent sessions could not be read",
            fmt::format("{} could not be used ({}), so murmel lists no recent sessions and saves none "
                        "over it this run.",
                        recents.path().string(), *t.held),
            "toast.recentsUnreadable");
    if (t.kept_copy)
        return alert_toast("recents-reset", types::ui::ToastTone::Amber, "Recent sessions were reset",
                           fmt::format("The list of recent sessions could not be read, so murmel started "
                                       "with an empty one. The old file was kept as {}.",
                                       t.kept_copy->string()),
                           "toast.recentsReset");
    return std::nullopt;
}

// Called from the save-trouble callback that run() installs, so it can appear at any point in a
// run and not only at start.
types::ui::Toast recents_not_saved_toast(std::filesystem::path const& file, std::string const& error) {
    return alert_toast("recents-not-saved", types::ui::ToastTone::Amber, "Recent sessions not saved",
                       fmt::format("{} could not be written ({}), so the sessions of this run may be missing "
                                   "from the list next time. The file keeps what it held; make room or let "
                                   "your account write there.",
                                   file.string(), error),
                       "toast.recentsNotSaved");
}

// The reason comes from the server as text without a closing full stop; the sentence appended here
// supplies it.
types::ui::Toast port_moved_toast(std::string const& why) {
    return alert_toast("pages-port-moved", types::ui::ToastTone::Amber, "Another program holds murmel's port",
                       why +
                           ". The windows work as usual; the last connection on Home is remembered only "
                           "while murmel has its own port again.",
                       "toast.pagesPortMoved");
}

// Tests and machines without a desktop ask for the shell without windows.
bool headless_requested() {
    char const* v = std::getenv("MRM_HEADLESS");
    // Unset, empty and exactly "0" mean windows are wanted. Any other value asks for headless, so
    // "1" does, and so do "false" and "00".
    return v && *v && std::string_view(v) != "0";
}

// A start that ends before its windows exist says why on standard error, in the log and, with a
// desktop up, in a notification: started from a menu, nothing else would show it.
void tell_start_failure(platform::DataRoots const& roots, std::string const& why) {
    // Standard error comes first because it needs neither folders nor a log, so the reason is out
    // even if the later steps fail.
    std::fprintf(stderr, "murmel: %s\n", why.c_str());
    const auto logs = platform::paths::logs_dir(roots);
    // The log has not been opened yet when the instance claim fails, so it is opened here. If the
    // folders are not usable, the && skips log::init and nothing is written there.
    if (platform::paths::ensure_own_folders(logs, 2, ::geteuid()) && log::init(logs)) {
        lg().error("murmel cannot start", log::kv("error", why));
        // The caller returns from the program right after this, so the line is pushed out now.
        log::flush();
    }
    const bool desktop = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    // With neither display variable set, or in a headless run, there is no desktop to show a
    // notification on.
    if (!desktop || headless_requested()) return;
    if (auto told = shell::notify_start_failure("murmel cannot start", why); !told)
        std::fprintf(stderr, "murmel: %s\n", told.error().c_str());
}

// Adapts the session's handle to the SessionLink interface held by Actors, so code that works on
// Actors can await the session's shutdown without knowing the handle's type.
class SessionActorLink final : public SessionLink {
  public:
    explicit SessionActorLink(session::SessionHandle h) : h_(std::move(h)) {}
    rt::Task<void> shutdown() override { co_await h_.shutdown(); }

  private:
    session::SessionHandle h_;
};

// The platform's clean-up steps, with the stored key removed through the one credential store thread.
CleanupSteps cleanup_steps(platform::DataRoots const& roots,
                           std::optional<platform::secrets::SecretsHandle> const& secrets) {
    auto steps = platform_cleanup_steps(roots);
    // Without a credential store the remove_key step stays whatever platform_cleanup_steps set.
    // With one, the step holds its own copy of the handle and so does not depend on the caller's
    // optional.
    if (secrets)
        steps.remove_key = [h = *secrets]() -> std::expected<void, std::string> {
            // Blocks the calling thread until the store answers. That is why the second-instance
            // path runs the clean-up through post_blocking.
            auto r = h.blocking_delete_key();
            if (!r) return std::unexpected(r.error().text());
            return {};
        };
    return steps;
}

// The real parts; a test's loopback fake service in place of the cloud when one is named.
voice::VoiceParts voice_parts(rt::Runtime& rt, std::optional<SpeechDoor> const& door,
                              std::function<void(::mrm::voice::speech::FailoverPolicy&)> const& policy) {
    voice::RealPartsOptions o{.runtime = &rt};
    // emplace creates a default policy and hands it to the callback to adjust. Without a callback
    // the optional stays empty, which leaves the choice to real_parts.
    if (policy) policy(o.failover_policy.emplace());
    auto parts = voice::real_parts(std::move(o));
    if (door)
        parts.endpoint = [base = door->ws_base](types::settings::Settings const&, net::SecretString key)
            -> std::expected<::mrm::voice::speech::DeepgramEndpoint, std::string> {
            // The settings argument is ignored here: with a door the address is the door's,
            // whatever the settings hold. The key still comes from the caller.
            auto ep = ::mrm::voice::speech::DeepgramEndpoint::for_loopback(base, std::move(key));
            if (!ep) return std::unexpected(ep.error().message);
            return std::move(*ep);
        };
    return parts;
}

}  // namespace

// An empty list means the whole file was lost; otherwise the names are joined into the text. For
// example, {"a", "b"} gives "Some of your settings could not be used (a, b), so those went back to
// their defaults".
types::ui::Toast settings_reset_toast(std::vector<std::string> const& reset) {
    // Only what could not be read went back to its defaults: the toast must not say all of it did.
    std::string text = reset.empty()
                           ? std::string(
                                 "Your settings file was damaged, so murmel started with defaults. A copy "
                                 "was kept next to it.")
                           : fmt::format(
                                 "Some of your settings could not be used ({}), so those went back to their "
                                 "defaults; the rest were kept. A copy of the file was kept next to it.",
                                 fmt::join(reset, ", "));
    return types::ui::Toast{.id = "settings-reset",
                            .tone = types::ui::ToastTone::Amber,
                            .icon = "alert",
                            .title = "Settings were reset",
                            .text = std::move(text),
                            .ttl_ms = 8000,
                            .key = "toast.settingsReset"};
}

types::ui::Toast own_folder_toast(std::filesystem::path const& dir, std::error_code error) {
    // Only a link, a file or someone else's folder is unsafe; the rest (a read-only or full disk, no
    // access to the folder above) is a folder that cannot be made, and removing it would not help.
    if (error == std::errc::not_a_directory || error == std::errc::operation_not_permitted)
        return alert_toast("folder-not-ours", types::ui::ToastTone::Red, "A murmel folder is not safe to use",
                           fmt::format("{} is a link or belongs to someone else, so murmel writes nothing "
                                       "there. Remove it (murmel makes it again) and restart murmel.",
                                       dir.string()),
                           "toast.folderNotOurs");
    // Reached for every other error code, such as a full or read-only disk. The system's message
    // is included because the remedy differs from one cause to the next.
    return alert_toast(
        "folder-not-made", types::ui::ToastTone::Red, "A murmel folder cannot be used",
        fmt::format("{} could not be made ready ({}), so what murmel keeps there is not saved "
                    "this run. Make room or let your account write there, then restart murmel.",
                    dir.string(), error.message()),
        "toast.folderNotMade");
}

std::optional<types::ui::Toast> socket_path_toast(std::string_view who,
                                                  platform::ipc::PathNotice const& notice) {
    // Only a blocked path is worth a toast; other kinds of notice give none, and the caller then
    // queues nothing.
    if (notice.kind != platform::ipc::PathNotice::Kind::Blocked) return std::nullopt;
    // A restart takes the path back: at start the lock makes whatever stands there murmel's.
    return alert_toast(
        "socket-not-ours", types::ui::ToastTone::Amber, fmt::format("{} cannot reach murmel", who),
        fmt::format("{}, so {} cannot reach murmel. Quit murmel and start it again to take it back.",
                    notice.text, who),
        "toast.socketNotOurs");
}

// Points an open descriptor at /dev/null while keeping its number, so code that goes on writing to
// it needs no change. On failure the descriptor is left as it was and the reason is returned.
std::expected<void, std::string> quiet_output(int fd) {
    // Close-on-exec applies to this temporary descriptor only. The duplicate made by dup2 does not
    // carry the flag, so child processes inherit the quiet output.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return std::unexpected(std::string(std::strerror(errno)));
    int rc = -1;
    // dup2 can be interrupted by a signal; only EINTR is retried, any other error ends the loop
    // with rc below zero.
    while ((rc = ::dup2(null, fd)) < 0 && errno == EINTR) {
    }
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(null);
    if (rc < 0) return std::unexpected(std::string(std::strerror(e)));
    return {};
}

namespace {
// The one definition of the set, used for blocking and for sigwait, so the two cannot drift apart.
// SIGUSR2 is in it as the private wake-up that ends the signal thread at exit.
sigset_t quit_signal_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, s);
    return set;
}
}  // namespace

// Call this before any thread is started: a thread inherits its creator's mask, and one that left
// these signals unblocked could receive SIGTERM itself, whose default action ends the process
// without the orderly exit.
void block_quit_signals() noexcept {
    const sigset_t set = quit_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run(ProgramOptions options) {
    // Taken first so that the time logged at "setup complete" covers the whole start. The windows
    // get the same starting point.
    auto started = std::chrono::steady_clock::now();
    // Signals are taken by one thread with sigwait; every later thread inherits the mask (the
    // program's main file has blocked them before the libraries' own threads started).
    const sigset_t quit_signals = quit_signal_set();
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
    // A file-size limit makes writes fail (the log and every save report it), never ends us.
    platform::ignore_file_size_signal();

    // Answered before the instance claim, so asking for help neither disturbs a running program
    // nor touches its folders.
    if (asks_for_help(options.argv)) {
        std::fputs(std::string(kUsage).c_str(), stdout);
        return 0;
    }
    Args args = Args::parse(options.argv);
    // Roots given by the caller replace the resolved ones, and every path below is derived from
    // them.
    platform::DataRoots roots = options.roots ? *options.roots : platform::paths::resolve();
    std::optional<SpeechDoor> door;
    // Checked before the claim, so a refused address ends this start without contacting a running
    // instance.
    if (options.speech_base) {
        auto d = speech_door(*options.speech_base);
        if (!d) {
            std::fprintf(stderr, "murmel: the test's speech service is refused: %s\n", d.error().c_str());
            return 1;
        }
        door = std::move(*d);
    }

    // One instance per user: a later start hands its switches to the running one.
    QuitLatch quit;
    // Declared here, ahead of everything that uses it: request_quit captures it by reference and
    // run_exit reads it at the end.
    ExitState exit_state;
    // Empty until set-up is finished. Claiming has to happen early, but what a second start needs
    // (windows, credential store, quit) exists only later, so the claim's callback goes through
    // this slot.
    std::function<void(Args const&)> second_handler;
    // Guards second_handler, which the instance's callback reads while this thread assigns it.
    std::mutex second_mu;
    // Separates the two successful outcomes of claim(): this process became the instance, or a
    // running one took the request. The second is not an error, hence exit code 0.
    bool handed_over = false;
    auto instance = Instance::claim(
        roots.runtime, options.argv,
        [&](Args const& a) {
            std::lock_guard lock(second_mu);
            if (second_handler) second_handler(a);
        },
        &handed_over);
    if (!instance) {
        tell_start_failure(roots, instance.error());
        return 1;
    }
    if (handed_over) {
        std::fprintf(stderr, "murmel is already running; it took this start's request\n");
        return 0;
    }

    // The windows need a display; without one the program says so instead of running unseen.
    std::unique_ptr<shell::GtkShell> gtk;
    if (!args.uninstall_cleanup && !headless_requested()) {
        shell::GtkShellOptions gopts;
        // The folder holding the recents file doubles as the home of the web data and the window
        // state.
        auto app_data = platform::paths::recents_file(roots).parent_path();
        gopts.web_data_dir = app_data / "webview";
        gopts.icon_dir = roots.runtime / "tray";
        gopts.window_state_file = app_data / "window-state.json";
        auto opened = shell::GtkShell::open(std::move(gopts));
        if (!opened) {
            std::fprintf(
                stderr,
                "murmel: %s. murmel needs a graphical session; set MRM_HEADLESS=1 to serve its pages "
                "without windows.\n",
                opened.error().c_str());
            // Returned before the runtime and the actors exist, so there is nothing to shut down
            // yet.
            return 1;
        }
        gtk = std::move(*opened);
    }

    auto runtime = rt::install();
    if (!runtime) {
        std::fprintf(stderr, "murmel: cannot start the runtime\n");
        return 101;
    }
    rt::Runtime& rt = **runtime;

    auto logs = platform::paths::logs_dir(roots);
    // The folders murmel writes into are its own and closed to others; one that is a link or
    // someone else's is written by nobody (each writer checks again) and the user is told.
    auto own_folders = platform::paths::prepare_own_folders(roots, ::geteuid());
    // Failure to open the log is not fatal: the program says so on standard error and carries on.
    if (auto r = log::init(logs); !r)
        std::fprintf(stderr, "murmel: logging disabled: %s\n", r.error().c_str());
    if (!own_folders)
        lg().error("a folder of murmel's cannot be used", log::kv("path", own_folders.error().first.string()),
                   log::kv("error", own_folders.error().second.message()));
    auto build = diagnostics::collect_build_info(std::string(kProgramVersion));
    lg().info("murmel starting", log::kv("commit", build.commit), log::kv("built", build.built_at),
              log::kv("args", json::debug_string(args)));
    // An agent's descendant that loses its parent is reparented to us, so teardown still reaches it.
    // Adopting orphans means reaping them too: whatever else we start (an opener's launched program,
    // say) may double-fork, and its orphan would stay a zombie of ours once it ends.
    std::jthread orphan_reaper;
    if (auto r = platform::become_child_subreaper(); !r)
        lg().warn("cannot adopt orphaned agent processes", log::kv("error", r.error().message()));
    else
        orphan_reaper = std::jthread([](std::stop_token stop) {
            // Lives as long as the thread, so what one sweep learns is there for the next. The
            // mutex and condition variable below exist only to make an interruptible sleep.
            platform::OrphanSweep sweep;
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            for (;;) {
                // The predicate is constantly false, so the wait ends after ten seconds or as soon
                // as a stop is requested. A plain sleep would make the jthread's destructor wait
                // out the rest of the interval.
                cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
                if (stop.stop_requested()) return;
                if (auto n = sweep.sweep()) lg().debug("reaped ended orphans", log::kv("count", n));
            }
        });

    // ---- setup
    {
        // With an error code given, a failed read yields an empty path and does not throw, so
        // build.exe then holds an empty string.
        std::error_code ec;
        build.exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    lg().info("murmel build",
              log::kv("build", fmt::format("{} ({}, {} UTC{})", build.version, build.commit, build.built_at,
                                           build.profile == "debug" ? ", debug" : "")),
              log::kv("exe", build.exe.value_or("")));
    // Loading does not stop the start: whatever went wrong is carried in the result and turned
    // into toasts once the hub exists.
    auto loaded = settings::load(platform::paths::settings_file(roots), rt::WallClock::now());
    auto recents = Recents::load(platform::paths::recents_file(roots));
    // A log filter in the environment wins over the saved level, so it is not overwritten here.
    if (!log::env_filter_present())
        log::set_level(loaded.settings.advanced.log_level == types::settings::LogLevel::Debug
                           ? log::Level::debug
                           : log::Level::info);
    // Shared ownership matters: callbacks, actors and commands below each keep a copy, and some of
    // them run on other threads.
    auto hub = std::make_shared<Hub>(loaded.settings);
    if (loaded.needs_notice()) hub->queue_toast(settings_reset_toast(loaded.reset_sections));
    if (auto text = loaded.unreadable_text(platform::paths::settings_file(roots)))
        hub->queue_toast(settings_unreadable_toast(std::move(*text)));
    if (loaded.no_copy)
        hub->queue_toast(settings_no_copy_toast(platform::paths::settings_file(roots), *loaded.no_copy));
    if (auto t = recents_trouble_toast(recents)) hub->queue_toast(std::move(*t));
    // The path is copied into the callback, since the callback outlives this statement and may run
    // long after the load.
    recents.on_save_trouble([hub, path = recents.path()](std::string const& error) {
        hub->queue_toast(recents_not_saved_toast(path, error));
    });
    if (!own_folders)
        hub->queue_toast(own_folder_toast(own_folders.error().first, own_folders.error().second));
    auto key_prints = std::make_shared<redaction::KeyPrints>(platform::paths::key_prints_file(roots));
    // Revision 0 stands for onboarding not completed; it decides the first screen and phase
    // published below.
    bool onboarded = loaded.settings.onboarding.completed_rev != 0;
    auto settings_handle = settings::spawn_actor(
        {.runtime = &rt, .file = platform::paths::settings_file(roots), .loaded = loaded, .hub = hub});
    // ui_tx is copied to both the voice side and the session, so their updates meet in one
    // channel. The projector reads it on a strand of its own, which keeps its steps from running
    // at the same time as each other.
    auto [ui_tx, ui_rx] = projector::channel();
    rt::spawn(rt.make_strand(), projector::run(std::move(ui_rx), hub, rt.clock()));

    // Code created earlier than the windows holds this slot and looks inside at the moment of use.
    // The slot stays empty in a headless run, so each reader has to test what get() returns.
    auto windows_slot = std::make_shared<WindowsSlot>();  // bound once the windows exist

    // The credential store's thread; without one the voice side says the keyring is unavailable.
    std::optional<platform::secrets::SecretsHandle> secrets;
    if (auto entry = platform::secrets::key_entry(); entry)
        secrets.emplace(std::move(*entry));
    else
        lg().warn("credential store unavailable", log::kv("error", entry.error().text()));

    // The voice supervisor, then the session actor, which reaches it through its port.
    auto voice_side = voice::start(voice::VoiceConfig{
        .runtime = &rt,
        .settings = settings_handle.subscribe(),
        .key = voice::key_source(secrets),
        .hub = hub,
        .ui = ui_tx,
        .parts = voice_parts(rt, door, options.speech_policy),
    });
    // This and the driven session are shared by the session actor and Actors, so both must be
    // given the same objects.
    auto companions = std::make_shared<session::MrmRegistry>();
    auto driven = std::make_shared<session::DrivenSession>();
    // The companion and hook sockets admit only our own mrm (not during an uninstall run).
    std::optional<session::CompanionServer> companion_server;
    std::optional<platform::ipc::ServerConfig> hook_server;
    if (!args.uninstall_cleanup) {
        // One list admits clients on both sockets: it is copied into the companion server first
        // and moved into the hook server last. Swapping those assignments would leave one of them
        // with a moved-from list.
        auto allowed = platform::ipc::allowed_companions(roots, build.exe.value_or(""));
        companion_server.emplace();
        companion_server->socket.path = platform::ipc::companion_socket(roots);
        companion_server->socket.allowed_clients = allowed;
        hook_server.emplace();
        hook_server->path = platform::ipc::hook_socket(roots);
        hook_server->allowed_clients = std::move(allowed);
        // Builds one callback per socket. The name is kept as a string_view, so it must outlive
        // the server; both calls pass string literals, which do.
        auto tell = [hub](std::string_view who) {
            return [hub, who](platform::ipc::PathNotice const& n) {
                if (auto t = socket_path_toast(who, n)) hub->queue_toast(std::move(*t));
            };
        };
        companion_server->socket.on_path = tell("mrm");
        hook_server->on_path = tell("Kiro's hooks");
    }
    auto session_handle = session::start(session::SessionConfig{
        .runtime = &rt,
        .settings = settings_handle.subscribe(),
        .ui = ui_tx,
        .hub = hub,
        .conversations_dir = platform::paths::conversations_dir(roots),
        .voice = voice_side.port,
        .record_recent =
            [recents, &rt](session::RecentSession r) {
                // A session without an id or folder is not recorded, and neither is one that
                // resumable() rejects, so such entries do not reach the recent list.
                if (r.session_id.empty() || r.folder.empty()) return;
                if (!app::resumable(r.agent, r.started_as)) return;
                recents.record(rt, std::move(r.session_id), r.agent, std::move(r.folder), std::move(r.title),
                               r.last_used_ms, {std::move(r.agent_label), r.started_as});
            },
        .registry = companions,
        .driven = driven,
        .companions = std::move(companion_server),
        .hook_socket = std::move(hook_server),
        .show_widget =
            [windows_slot] {
                // Before the windows are built, and in a headless run, the slot gives null and the
                // request does nothing.
                if (auto w = windows_slot->get()) w->show_widget_for_session();
            },
        .engine = {.ptt_key_label = app::ptt_key_label},
    });
    if (!args.uninstall_cleanup)
        session::follow_ide_hook_setting(
            rt, settings_handle.subscribe(), [hub](types::ui::Toast t) { hub->queue_toast(std::move(t)); },
            agents::kiro::companion_path());
    // Gathers the long-lived handles for two users: the page commands registered below and
    // run_exit at the end.
    auto actors =
        std::make_shared<Actors>(Actors{.paths = roots,
                                        .recents = recents,
                                        .settings = settings_handle,
                                        .session = std::make_shared<SessionActorLink>(session_handle),
                                        .voice = std::make_shared<voice::VoiceHandle>(voice_side.handle),
                                        .companions = companions,
                                        .driven = driven});

    hub->publish(
        types::ui::ev::Navigate{0, onboarded ? types::ui::Screen::Home : types::ui::Screen::Onboarding});
    hub->publish(
        types::ui::ev::Phase{0, onboarded ? types::ui::Phase::Home : types::ui::Phase::Onboarding, {}});

    // May be called from the main thread, the signal thread, a blocking task or the windows. It
    // wakes both kinds of main-thread wait, since only one of them is in use in a given run. The
    // state is set first so that it is already visible when the main thread wakes.
    auto request_quit = [&] {
        exit_state.quit_requested.exchange(true);
        lg().info("quit requested");
        quit.trigger();
        if (gtk) gtk->quit();
    };

    // The shell and the placement are declared outside the branch because the exit steps after the
    // wait still need them. Both stay empty in an uninstall run.
    std::unique_ptr<shell::HeadlessShell> shell_holder;
    std::optional<LoadedPlacement> placement;
    if (args.uninstall_cleanup) {
        // Run from a terminal or an uninstaller: say what was removed, not only in the log.
        for (auto const& line : uninstall_cleanup(cleanup_steps(roots, secrets), args.remove_key).lines)
            std::printf("murmel: %s\n", line.c_str());
        std::fflush(stdout);
        // Sets the latch before anyone waits on it, so this run passes through the wait and takes
        // the normal exit path.
        request_quit();
    } else {
        // Kept with its trouble, if there was one, so that both reach the windows now and
        // save_placement at exit.
        placement = load_placement(platform::paths::widget_file(roots), rt::WallClock::now());
        hub->publish(types::ui::ev::WidgetMode{0, placement->placement.mode});

        shell::Dispatcher d(rt.executor());
        // The one credential store thread the voice side reads too, so a key set here is the
        // key voice uses. Without a keyring the key commands say so; nothing falls back to a file.
        KeyCommandDeps keys;
        keys.secrets = secrets;
        keys.settings = settings_handle;
        // Runs as a blocking task, which keeps the key command from waiting for it. The key is
        // moved into the task, so no second copy is left behind here.
        keys.key_seen = [&rt, key_prints](platform::secrets::SecretText key) {
            rt.post_blocking([key_prints, key = std::move(key)] { (void)key_prints->remember(key.view()); });
        };
        // The same door redirects the key check's HTTP requests and the voice side's socket, so a
        // test does not reach the cloud on one of them by accident.
        if (door) keys.api_base = door->http_base;
        keys.clock = &rt.clock();
        keys.toast = [hub](types::ui::Toast t) { hub->queue_toast(std::move(t)); };
        // Running voice takes a new key at once; the message waits for room in its inbox.
        keys.key_changed = [&rt, voice = voice_side.handle] {
            rt::spawn(rt.executor(),
                      [voice]() -> rt::Task<void> { (void)co_await voice.send(voice::msg::KeyChanged{}); });
        };
        // The window control is handed out before any window exists; it goes through the slot, so
        // it starts working once the slot is filled.
        register_app_commands(
            d, {.hub = hub,
                .actors = actors,
                .runtime = &rt,
                .version = build.version,
                .windows = windows_slot->control(windows_slot),
                .companion = {},
                .secrets = keys.secrets,
                .keyring = {.clock = keys.clock, .wait = keys.keyring_wait, .toast = keys.toast},
                .open_folder = shell::open_folder,
                .key_prints = key_prints,
                .search_path = {}});
        register_ui_commands(d, {.hub = hub, .windows = windows_slot->control(windows_slot)});
        register_settings_commands(d, settings_handle);
        register_session_commands(d, {.hub = hub, .session = session_handle, .settings = settings_handle});
        register_voice_rule_commands(d);
        {
            auto listing = ListingDeps::system(&rt);
            listing.actors = actors;
            register_listing_commands(d, std::move(listing));
        }
        register_system_commands(d, {.runtime = &rt,
                                     .hub = hub,
                                     .settings = settings_handle,
                                     .voice = voice_control(voice_side.handle),
                                     .list_devices = {},
                                     .probe_targets = door ? door->probe_targets() : ProbeTargets{},
                                     .probe_limit = std::chrono::milliseconds(5000),
                                     .tls = nullptr});
        // Registered last because keys is moved away here, while register_app_commands above still
        // copies its secrets, clock and toast.
        register_key_commands(d, std::move(keys));

        auto port = shell::configured_port();
        // An unusable port setting ends the start with its message; the free-port fallback below
        // covers only a default port that is taken.
        if (!port) {
            lg().error(port.error());
            std::fprintf(stderr, "murmel: %s\n", port.error().c_str());
            log::flush();
            return 1;
        }
        shell::ServerConfig cfg;
        cfg.port = *port;
        // Nobody chose the default port: when another program holds it the windows load the pages
        // from a free one instead of murmel not starting.
        cfg.free_port_when_taken = !shell::port_from_environment();
        // A borrowed pointer to the server inside either shell. Those shells live until the
        // process ends, which is what lets the window-lost callback below keep it.
        shell::ShellServer* server = nullptr;
        if (gtk) {
            // The page server has to be up before the windows start, since they load their pages
            // from it.
            if (auto r = gtk->serve(rt.executor(), cfg, shell::embedded_assets(), d.invoke_handler()); !r) {
                lg().error("the page server did not start", log::kv("error", r.error()));
                std::fprintf(stderr, "murmel: %s\n", r.error().c_str());
                log::flush();
                return 1;
            }
            server = &gtk->server();
            // The build label shows at most the first seven characters of the commit; substr
            // leaves a shorter one as it is.
            auto w = DesktopWindows::start(
                *gtk, WindowsConfig{.runtime = &rt,
                                    .hub = hub,
                                    .settings = settings_handle,
                                    .session = session_handle,
                                    .widget_file = platform::paths::widget_file(roots),
                                    .placement = placement->placement,
                                    .placement_trouble = placement->trouble,
                                    .background = args.background,
                                    .build_label = fmt::format("Version {} \xc2\xb7 build {}", build.version,
                                                               build.commit.substr(0, 7)),
                                    .quit = [&] { request_quit(); },
                                    .started = started});
            if (!w) {
                lg().error("the windows could not be built", log::kv("error", w.error()));
                std::fprintf(stderr, "murmel: %s\n", w.error().c_str());
                log::flush();
                return 1;
            }
            // From here on the session's widget request, the page commands and a second start find
            // real windows in the slot.
            windows_slot->set(std::move(*w));
            std::printf("murmel: pages served at %s (main window) and %s (widget)\n",
                        gtk->page_url("main").c_str(), gtk->page_url("widget").c_str());
        } else {
            auto sh =
                shell::HeadlessShell::start(rt.executor(), cfg, shell::embedded_assets(), d.invoke_handler());
            if (!sh) {
                lg().error("the page server did not start", log::kv("error", sh.error()));
                std::fprintf(stderr, "murmel: %s\n", sh.error().c_str());
                log::flush();
                return 1;
            }
            shell_holder = std::move(*sh);
            server = &shell_holder->server();
            std::printf(
                "murmel: pages served at %s (main window) and %s (widget); headless: no desktop window\n",
                shell_holder->page_url("main").c_str(), shell_holder->page_url("widget").c_str());
        }
        if (server->port_moved()) hub->queue_toast(port_moved_toast(*server->port_moved()));
        // Tells the server to drop a window the hub has lost, so the two do not disagree about
        // which windows exist.
        hub->on_window_lost([server](std::string const& label) { server->drop_window(label); });
        // Called once the address is known and the commands are registered, so a test can begin
        // sending requests from here.
        if (options.on_served) options.on_served(*server);
        // Standard output is fully buffered when it is a pipe or file, so without the flush a
        // reader would not see the addresses while the program runs.
        std::fflush(stdout);
        lg().info("pages served", log::kv("origin", server->origin()));
    }
    {
        // Takes the lock the instance's callback holds while it reads and calls the handler.
        std::lock_guard lock(second_mu);
        // Captures run()'s locals by reference, which works because run() ends in _Exit and does
        // not return once this is set. roots is copied.
        second_handler = [&, roots](Args const& a) {
            lg().info("second instance", log::kv("args", json::debug_string(a)));
            if (a.uninstall_cleanup) {
                // Cleaning up may block on the credential store, so it leaves the instance's
                // thread. remove_key is copied out because the arguments are only borrowed for
                // this call. Quit follows the clean-up, so the process does not end in the middle
                // of it.
                rt.post_blocking([&, roots, remove_key = a.remove_key] {
                    (void)uninstall_cleanup(cleanup_steps(roots, secrets), remove_key);
                    request_quit();
                });
            } else if (!a.background) {
                // An ordinary second start brings the running window forward; one with the
                // background switch changes nothing on screen.
                if (auto w = windows_slot->get())
                    w->show_main();
                else
                    lg().info("no window to show: this run is headless");
            }
        };
    }
    if (!args.uninstall_cleanup) {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        lg().info("setup complete", log::kv("background", args.background), log::kv("ms", ms.count()));
        // What goes wrong from here on is in the log; the watcher's unnamed file must not grow for
        // the program's whole life.
        if (args.watched_start) {
            // Anything still buffered goes to the old destination before the descriptor is
            // redirected.
            std::fflush(stderr);
            if (auto q = quiet_output(STDERR_FILENO); !q)
                lg().warn("the error output stays where mrm put it", log::kv("error", q.error()));
        }
    }

    // ---- running until Quit
    std::thread signals([&] {
        ::pthread_setname_np(::pthread_self(), "mrm-signals");
        int sig = 0;
        // sigwait takes a blocked signal as an ordinary return value, so the code after it may
        // lock and log, which a signal handler must not do.
        while (sigwait(&quit_signals, &sig) == 0) {
            if (sig == SIGUSR2) return;  // our own wake at exit
            lg().info("quit by signal", log::kv("signal", sig));
            request_quit();
            // The thread ends after the first signal. The set stays blocked, so a second Ctrl-C
            // during the exit stays pending and does not cut the shutdown short.
            return;
        }
    });
    if (gtk)
        gtk->run();  // the main thread is the windows' loop until Quit
    else
        quit.wait();
    (*instance)->quitting();

    // Live windows save their current placement. A headless run writes back what it loaded or
    // changed nothing about, and an uninstall run has no placement, so it does not recreate the
    // file it may just have removed.
    auto save_widget = [&] {
        if (auto w = windows_slot->get()) return w->save_placement();
        if (!placement) return;
        if (auto r =
                save_placement(platform::paths::widget_file(roots), placement->placement, placement->trouble);
            !r)
            lg().warn("saving the widget placement failed", log::kv("error", r.error()));
    };
    // The page servers stop before the actors shut down, so no new page request arrives at a
    // session or voice side that is already ending.
    if (shell_holder) shell_holder->stop();
    if (gtk) gtk->server().stop();
    run_exit(exit_state, rt, *actors, save_widget);
    // What is left of an agent once the budget is over ends with the program, as the processes of
    // a job do when their owner ends.
    if (auto killed = platform::kill_all_children(); killed > 0) {
        // Flushed explicitly, as _Exit below runs no destructors that could do it.
        lg().warn("agent processes still running at exit were killed", log::kv("count", killed));
        log::flush();
    }
    if (signals.joinable()) {
        // Aimed at that one thread, whose sigwait returns it. If the thread already ended after a
        // real signal, its id stays valid until join(), so this order matters: wake first, then
        // join.
        pthread_kill(signals.native_handle(), SIGUSR2);
        signals.join();
    }
    // Releases the instance by hand, because _Exit skips the destructors of locals.
    instance->reset();
    // _Exit does not flush stdio buffers, so pending output would be lost without this.
    std::fflush(stdout);
    // The runtime's threads end with the process; tasks still running (an abandoned shutdown) are
    // not waited for.
    std::_Exit(0);
}

}  // namespace mrm::desktop::app
