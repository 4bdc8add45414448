// The companion's contact with the real terminal: raw mode while the agent runs (restored on
// every way out: the normal end, a crash, a hang-up or termination, through a signal-waiting
// thread, never work in a signal handler), `mrm --reset-terminal`, the keyboard reader, the output
// filter and writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace mrm::cli::console {

// What the terminal reader sends.
namespace event {
struct Input {
    std::string bytes;
    bool operator==(const Input&) const = default;
};
struct Resize {
    std::uint16_t columns = 1, rows = 1;
    bool operator==(const Resize&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};
}  // namespace event
using ConsoleEvent = std::variant<event::Input, event::Resize, event::Closed>;
// Returns false once nobody listens any more.
using EventSink = std::function<bool(ConsoleEvent)>;

// The 12 sequences that put a terminal's input and output modes back (85 bytes).
extern const std::string_view kResetRun;

// Standard input and output are both terminals.
bool is_console();
// Saves the terminal modes and switches standard input to raw. Errors: "no stdin", "no stdout",
// "stdin is not a console", "stdout is not a console", or the system's.
std::expected<void, std::string> setup();
// Restores a successful `setup` exactly once, whoever calls first.
void restore();
// Restores the terminal when the process is hung up, terminated or crashes, and forwards window
// size changes to `on_resize`. A hang-up or termination (a closed terminal window, a logout) then
// runs `before_death`, the clean-up the normal end would have done, and the process dies of the
// signal. Call before any other thread starts: the signals it waits for are blocked in the calling
// thread, and every later thread inherits that.
std::expected<void, std::string> install_guards(std::function<void()> on_resize,
                                                std::function<void()> before_death = {});
// Without a terminal of ours (the agent runs as a plain child): a hang-up or termination runs
// `before_death` and the process dies of the signal. SIGINT and SIGQUIT stay the child's, as under
// a shell. Call before any other thread starts, as `install_guards`.
std::expected<void, std::string> install_exit_guard(std::function<void()> before_death);
// `mrm --reset-terminal`: the reset run, sane terminal modes, and "mrm: terminal modes reset.".
void reset_terminal();
// Columns and rows of the terminal on standard output, each at least 1.
std::optional<std::pair<std::uint16_t, std::uint16_t>> size();
// Reads the keyboard until the terminal closes or `sink` refuses; ends with Closed.
void input_loop(int fd, const EventSink& sink);

// Removes the win32-input-mode request (ESC[?9001h) from the agent's output, across chunks.
class OutputFilter {
  public:
    std::string filter(std::string_view chunk);

  private:
    std::string held_;
};

// Writes to a descriptor without cutting a UTF-8 character between two writes.
class StdoutWriter {
  public:
    explicit StdoutWriter(int fd) : fd_(fd) {}
    std::error_code write(std::string_view data);

  private:
    int fd_;
    std::string held_;
};

}  // namespace mrm::cli::console
