// The murmel program: start, setup, the wait for Quit, and the exit path.
#pragma once

#include <mrm/platform/paths.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::shell {
class ShellServer;
}

namespace mrm::desktop::app {

inline constexpr std::string_view kProgramVersion = "0.1.7";

struct ProgramOptions {
    std::vector<std::string> argv;             // program path first
    std::optional<platform::DataRoots> roots;  // tests: private folders; else from the environment
    // Tests: a fake speech service on loopback ("ws://127.0.0.1:<port>"); none: the settings' region.
    std::optional<std::string> speech_base;
    // Tests: called once the pages are served (a test process may hand the windows' tokens to its
    // own page client; the program never does).
    std::function<void(shell::ShellServer const&)> on_served;
};

// Returns the process's exit code. Quit is SIGTERM, SIGINT or SIGHUP (the desktop's session
// ending); closing a window never ends the program.
int run(ProgramOptions options);

}  // namespace mrm::desktop::app
