// The murmel program: start, setup, the wait for Quit, and the exit path.
#pragma once

#include <mrm/platform/ipc/listening_path.hpp>
#include <mrm/platform/paths.hpp>
#include <mrm/types/ui/event.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mrm::shell {
class ShellServer;
}
namespace mrm::voice::speech {
struct FailoverPolicy;
}

namespace mrm::desktop::app {

inline constexpr std::string_view kProgramVersion = "0.1.7";

struct ProgramOptions {
    std::vector<std::string> argv;             // program path first
    std::optional<platform::DataRoots> roots;  // tests: private folders; else from the environment
    // Tests: a fake speech service on loopback ("ws://127.0.0.1:<port>") for every call to the
    // speech service (a base that is not loopback stops the start); none: the settings' region.
    std::optional<std::string> speech_base;
    // Tests: called once the pages are served (a test process may hand the windows' tokens to its
    // own page client; the program never does).
    std::function<void(shell::ShellServer const&)> on_served;
    // Tests: changes the speech fail-over's policy (an outage test need not wait out its minutes).
    std::function<void(::mrm::voice::speech::FailoverPolicy&)> speech_policy;
};

// Returns the process's exit code. Quit is SIGTERM, SIGINT or SIGHUP (the desktop's session
// ending); closing a window never ends the program.
int run(ProgramOptions options);

/// Blocks the quit signals (SIGINT, SIGTERM, SIGHUP, and SIGUSR2, the program's own wake) in the
/// calling thread. A program's `main` file runs it from `.preinit_array`, before any library starts
/// a thread as it loads (JavaScriptCore does): a thread that does not block them would take a quit
/// signal with its default action and end the program without its shutdown.
void block_quit_signals() noexcept;

// Points `fd` at /dev/null (a watched start's error output, once the program is set up); the
// system's error when it cannot.
std::expected<void, std::string> quiet_output(int fd);

// The "Settings were reset" toast: the whole file (no keys) or only the named sections and values.
types::ui::Toast settings_reset_toast(std::vector<std::string> const& reset);

// The toast of a data folder that could not be made ready at start (the folder and why): unsafe
// (a link, a file, someone else's) or only unusable (read-only, full, no access above it).
types::ui::Toast own_folder_toast(std::filesystem::path const& dir, std::error_code error);

// The toast of a companion or hook socket whose path something else now holds (`who` cannot
// reach murmel: "mrm", "Kiro's hooks"); none for a path murmel took back itself.
std::optional<types::ui::Toast> socket_path_toast(std::string_view who,
                                                  platform::ipc::PathNotice const& notice);

}  // namespace mrm::desktop::app
