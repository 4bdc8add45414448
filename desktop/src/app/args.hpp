// The program's command-line switches.
#pragma once

#include <mrm/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop::app {

// The switch `mrm` adds when it watches a start.
inline constexpr std::string_view kWatchedStart = "--watched-start";

struct Args {
    bool background = false;         // start hidden: the main window is not shown at setup
    bool show = false;               // show the main window; clears background
    bool uninstall_cleanup = false;  // undo what the program changed outside its data folder, then quit
    bool remove_key = false;         // with uninstall_cleanup: also delete the stored speech-service key
    // Started by `mrm`, which reads the error output only while it watches the start: once set up,
    // the program sends it to /dev/null, so the file behind it stops growing.
    bool watched_start = false;
    friend bool operator==(Args const&, Args const&) = default;

    // `argv` with the program path first. Switches match whole, ASCII case-insensitive; anything
    // else (also "--background=1", "-b") is ignored; "--show" clears "--background".
    static Args parse(std::span<std::string const> argv);
};
MRM_RECORD(Args, (background, show, uninstall_cleanup, remove_key, watched_start), .module = "murmel_lib")

// "--help" or "-h" anywhere after the program path (ASCII case-insensitive): the usage is printed
// and nothing starts, so a user trying the program from a terminal gets no window for it.
bool asks_for_help(std::span<std::string const> argv);
inline constexpr std::string_view kUsage =
    "usage: murmel [--background] [--show] [--uninstall-cleanup [--remove-key]]\n"
    "  --background         start in the tray without showing the main window\n"
    "  --show               show the main window (also of the murmel that runs already)\n"
    "  --uninstall-cleanup  remove the mrm link in ~/.local/bin, the autostart entry and the Kiro IDE\n"
    "                       hook, then quit\n"
    "  --remove-key         with --uninstall-cleanup: also delete the stored Deepgram key\n"
    "environment: MRM_HEADLESS=1 serves the pages without windows; MRM_SHELL_PORT picks their port\n"
    "(default 47615); MRM_LOG sets the log level.\n";

}  // namespace mrm::desktop::app
