/*
 * Ends the program in bounded time and undoes what it installed on the machine. At exit, run_exit
 * starts shutdown on the runtime and blocks its own thread until a promise is fulfilled or the
 * budget ends; ExitState lets one call through. Uninstalling is separate: platform_cleanup_steps
 * builds callables, and uninstall_cleanup runs them in order and gathers the outcome lines.
 */
#include "app/actors.hpp"
#include <mrm/agents/kiro/hook_file.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/platform/autostart.hpp>
#include <mrm/platform/path_env.hpp>

#include <future>
#include <utility>

namespace mrm::desktop::app {
namespace {

log::Logger const& lg() {
    static log::Logger const l("murmel_lib::actors");
    return l;
}

}  // namespace

// The references must stay valid while the task is suspended; run_exit passes a copy of the actors
// for that. The save starts only after the session has answered, so both share the budget.
rt::Task<void> shutdown(Actors const& actors, rt::Runtime const& rt) {
    if (actors.session) co_await actors.session->shutdown();
    co_await actors.recents.save(rt);
    lg().info("actors: shutdown");
}

ExitReport run_exit(ExitState& state, rt::Runtime const& rt, Actors const& actors,
                    std::function<void()> const& save_widget, std::chrono::milliseconds budget) {
    ExitReport report;
    // exchange returns the old value, so later callers leave at once with ran false, even while
    // the first is still waiting.
    if (state.shutdown_started.exchange(true)) return report;
    report.ran = true;
    // Elapsed time includes the widget save, the budget does not: a 200 ms save and a 1400 ms
    // shutdown report 1600 ms, yet keep within 1500.
    auto start = std::chrono::steady_clock::now();
    if (save_widget) save_widget();

    // The shutdown runs on the runtime while this thread waits; a shutdown still running when the
    // budget ends is left behind and ends with the process.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // After a timeout this task may outlive the call, so it shares ownership of the promise; rt is
    // held by reference and must outlast it.
    rt::spawn(rt.executor(), [a = actors, &rt, done]() -> rt::Task<void> {
        co_await shutdown(a, rt);
        done->set_value();
    });
    bool in_time = finished.wait_for(budget) == std::future_status::ready;
    report.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!in_time) {
        report.budget_exceeded = true;
        lg().warn("shutdown budget exceeded", log::kv("budget_ms", budget.count()));
    } else {
        lg().info("shutdown complete", log::kv("ms", report.elapsed.count()));
    }
    log::flush();
    return report;
}

CleanupReport uninstall_cleanup(CleanupSteps const& steps, bool remove_key) {
    CleanupReport report;
    auto said = [&](std::string line, bool ok) {
        if (ok)
            lg().info(line);
        else
            lg().warn(line);
        report.ok = report.ok && ok;
        report.lines.push_back(std::move(line));
    };
    // An unset step leaves no line and does not affect ok.
    auto step = [&](std::string_view what, auto const& run) {
        if (!run) return;
        auto r = run();
        said("uninstall: " + std::string(what) + ": " + (r ? *r : r.error()), r.has_value());
    };
    step("PATH link", steps.path_unregister);
    step("autostart", steps.autostart_off);
    step("kiro ide hook", steps.kiro_hook_off);
    if (!remove_key) return report;
    // Here an unset step is a failure, because the caller asked for the key's removal.
    if (!steps.remove_key) {
        said("uninstall: credential store: the system keyring is unavailable", false);
        return report;
    }
    if (auto r = steps.remove_key(); r)
        said("uninstall: deepgram key removed", true);
    else
        said("uninstall: deepgram key: " + r.error(), false);
    return report;
}

// remove_key stays unset here; the caller supplies it.
CleanupSteps platform_cleanup_steps(platform::DataRoots const& roots) {
    CleanupSteps s;
    s.path_unregister = [roots]() -> std::expected<std::string, std::string> {
        auto link = platform::path_env::link_path(roots);
        if (!link) return std::string("no home folder, nothing to remove");
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected("cannot determine the executable path: " + ec.message());
        auto r = platform::path_env::remove_link(roots, exe.parent_path() / "mrm");
        if (!r) return std::unexpected("io: " + r.error().text());
        // False from remove_link still counts as success.
        return (*r ? "removed " : "none of murmel's at ") + link->string();
    };
    s.autostart_off = [roots]() -> std::expected<std::string, std::string> {
        auto r = platform::autostart::disable(roots);
        if (!r) return std::unexpected("io: " + r.error().text());
        return (*r ? "removed " : "none of murmel's at ") + platform::autostart::entry_path(roots).string();
    };
    s.kiro_hook_off = [roots]() -> std::expected<std::string, std::string> {
        // Unlike the PATH step, a missing home fails this one.
        if (!roots.home) return std::unexpected("user home is unavailable");
        auto r = agents::kiro::remove_hook(*roots.home / ".kiro");
        if (!r) return std::unexpected(r.error());
        return std::string(agents::kiro::outcome_text(*r));
    };
    return s;
}

}  // namespace mrm::desktop::app
