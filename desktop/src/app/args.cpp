/*
 * Turns the argument list into flags, and separately spots a request for help, by lower-casing a
 * copy of each argument and comparing it whole; both loops start at 1 to pass over the program
 * path.
 */
#include "app/args.hpp"

namespace mrm::desktop::app {

namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

Args Args::parse(std::span<std::string const> argv) {
    Args a;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string s = lower_ascii(argv[i]);
        if (s.empty()) continue;
        if (s == "--show")
            a.show = true;
        else if (s == "--background")
            a.background = true;
        else if (s == "--remove-key")
            a.remove_key = true;
        else if (s == "--uninstall-cleanup")
            a.uninstall_cleanup = true;
        else if (s == kWatchedStart)
            a.watched_start = true;
    }
    // Settled after the loop so that order does not matter: `--show --background` and
    // `--background --show` both end with `show` true and `background` false.
    if (a.show) a.background = false;
    return a;
}

bool asks_for_help(std::span<std::string const> argv) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string s = lower_ascii(argv[i]);
        if (s == "--help" || s == "-h") return true;
    }
    return false;
}

}  // namespace mrm::desktop::app
