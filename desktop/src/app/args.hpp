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

}  // namespace mrm::desktop::app
