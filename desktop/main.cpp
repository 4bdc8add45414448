// murmel: the desktop program.
#include "app/program.hpp"

#include <string>
#include <vector>

// Before the libraries' load-time threads start, so that they inherit the blocked quit signals.
[[gnu::section(".preinit_array"),
  gnu::used]] static void (*const block_quit_signals_first)() = &mrm::desktop::app::block_quit_signals;

int main(int argc, char** argv) {
    mrm::desktop::app::ProgramOptions o;
    o.argv.assign(argv, argv + argc);
    return mrm::desktop::app::run(std::move(o));
}
