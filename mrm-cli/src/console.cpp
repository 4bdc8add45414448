/*
 * Puts the user's terminal into raw mode and back, moves bytes between it and the session, and
 * turns signals into a callback or an orderly end. `setup` saves the input modes and `restore`
 * takes them out again, so of the normal end, the signal thread and the terminate handler, the
 * first to come does the work and a later call finds nothing. The guards belong before other
 * threads are started, because a thread takes its signal mask from its creator. `OutputFilter` and
 * `StdoutWriter` each hold back an unfinished tail of one chunk and put it in front of the next.
 */
#include "mrm/cli/console.hpp"

#include "text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace mrm::cli {

// A short write goes on at the first unwritten byte; after an error, the front part of `s` may
// already be out.
std::error_code write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::error_code(n < 0 ? errno : EIO, std::system_category());  // 0 bytes: no progress
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace mrm::cli

namespace mrm::cli::console {
namespace {

bool valid_fd(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

// `input` holds a value only between `setup` and the next `restore`; empty means there is nothing
// to put back.
struct Saved {
    std::mutex mu;
    std::optional<termios> input;
};
Saved& saved() {
    static Saved s;
    return s;
}

// Kept at namespace scope because the terminate handler is a plain function pointer, so its lambda
// can capture nothing.
std::terminate_handler g_previous_terminate = nullptr;

}  // namespace

// Sent without knowing which modes the agent turned on: switching off one that is already off
// changes nothing.
const std::string_view kResetRun =
    "\x1b[?9001l\x1b[?1004l\x1b[?2004l\x1b[?2026l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l"
    "\x1b[>4;0m\x1b[<u\x1b[0m\x1b[?25h";

bool is_console() {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

std::expected<void, std::string> setup() {
    if (!valid_fd(STDIN_FILENO)) return std::unexpected(std::string("no stdin"));
    if (!valid_fd(STDOUT_FILENO)) return std::unexpected(std::string("no stdout"));
    termios in{};
    if (::tcgetattr(STDIN_FILENO, &in) != 0) return std::unexpected(std::string("stdin is not a console"));
    if (::isatty(STDOUT_FILENO) != 1) return std::unexpected(std::string("stdout is not a console"));
    {
        std::lock_guard lock(saved().mu);
        saved().input = in;  // from here on restore acts, even if the switch below fails
    }
    termios raw = in;
    ::cfmakeraw(&raw);
    // TCSADRAIN lets pending output finish first and, unlike TCSAFLUSH, keeps keys the user has
    // already typed.
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0)
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    return {};
}

void restore() {
    std::optional<termios> in;
    {
        // Taking the modes out under the lock lets one caller alone restore them, even when the
        // signal thread and the main thread arrive together.
        std::lock_guard lock(saved().mu);
        in = std::exchange(saved().input, std::nullopt);
    }
    if (!in) return;
    if (valid_fd(STDOUT_FILENO)) write_all(STDOUT_FILENO, kResetRun);
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &*in);
}

namespace {

// Blocks `ends` (and `more`) in the calling thread, and so in every thread started after, and waits
// for them on a thread of its own: SIGWINCH goes to `on_resize`, SIGINT is passed over, any other
// puts the terminal back, runs `before_death` and ends the process by that signal.
std::expected<void, std::string> wait_for_signals(std::initializer_list<int> signals,
                                                  std::function<void()> on_resize,
                                                  std::function<void()> before_death) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    // pthread_sigmask returns its error number and does not set errno, hence `rc` in the message.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    try {
        // The set and both callbacks are captured by value, since the detached thread outlives
        // this call.
        std::thread([set, on_resize = std::move(on_resize), before_death = std::move(before_death)] {
            ::pthread_setname_np(::pthread_self(), "mrm-signals");
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) != 0) continue;
                if (sig == SIGWINCH) {
                    if (on_resize) on_resize();
                    continue;
                }
                if (sig == SIGINT) continue;  // Ctrl+C belongs to the agent; it never ends the companion
                // Hang-up, termination: put the terminal back, clean up, then die of the signal as usual.
                restore();
                if (before_death) before_death();
                ::signal(sig, SIG_DFL);
                // The signal is still blocked in this thread, so `raise` would only leave it
                // pending; once unblocked, its default action ends the process and the parent sees
                // a death by that signal.
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                ::raise(sig);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> install_guards(std::function<void()> on_resize,
                                                std::function<void()> before_death) {
    auto ok = wait_for_signals({SIGHUP, SIGTERM, SIGQUIT, SIGINT, SIGWINCH}, std::move(on_resize),
                               std::move(before_death));
    if (!ok) return ok;
    g_previous_terminate = std::set_terminate([] {
        restore();
        // An earlier handler normally does not return; abort covers the case of none, as a
        // terminate handler must not return.
        if (g_previous_terminate) g_previous_terminate();
        std::abort();
    });
    return {};
}

// SIGINT, SIGQUIT and SIGWINCH keep their usual handling here, and `restore` does nothing on this
// path unless `setup` has run.
std::expected<void, std::string> install_exit_guard(std::function<void()> before_death) {
    return wait_for_signals({SIGHUP, SIGTERM}, {}, std::move(before_death));
}

// Needs no saved modes, so it also works from a fresh process after a crash: it switches on the
// usual line-mode flags instead of putting back earlier ones.
void reset_terminal() {
    if (valid_fd(STDOUT_FILENO)) {
        write_all(STDOUT_FILENO, kResetRun);
        termios out{};
        if (::tcgetattr(STDOUT_FILENO, &out) == 0) {
            // Without these a newline would move down but not back to the first column.
            out.c_oflag |= OPOST | ONLCR;
            ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &out);
        }
    }
    termios in{};
    if (valid_fd(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &in) == 0) {
        in.c_iflag |= ICRNL | IXON | BRKINT;
        in.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
        // Reads return from one byte on, with no timer, should a program later turn ICANON off.
        in.c_cc[VMIN] = 1;
        in.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &in);
    }
    write_all(STDOUT_FILENO, "mrm: terminal modes reset.\n");
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> size() {
    winsize ws{};
    // A terminal that reports 0 columns or rows comes out as 1; none means that the query itself
    // failed.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return std::pair<std::uint16_t, std::uint16_t>{std::max<std::uint16_t>(ws.ws_col, 1),
                                                   std::max<std::uint16_t>(ws.ws_row, 1)};
}

// End of input and a read error both end in `Closed`. A sink that returns false also stops the
// loop, but this is noticed only after the next read delivers something.
void input_loop(int fd, const EventSink& sink) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            (void)sink(event::Closed{});
            return;
        }
        if (!sink(event::Input{std::string(buf, static_cast<std::size_t>(n))})) return;
    }
}

// Drops the request even when it is split: "ab\x1b[?90" gives "ab" and holds the other five bytes,
// and a following "01h" completes the request, so nothing more comes out. At most seven bytes are
// held.
std::string OutputFilter::filter(std::string_view chunk) {
    static constexpr std::string_view kRequest = "\x1b[?9001h";
    std::string in = std::move(held_);
    held_.clear();
    in.append(chunk);
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '\x1b') {
            out.push_back(in[i++]);
            continue;
        }
        const std::string_view rest(in.data() + i, in.size() - i);
        if (rest.size() >= kRequest.size()) {
            if (rest.starts_with(kRequest)) {
                i += kRequest.size();
                continue;
            }
        } else if (kRequest.starts_with(rest)) {
            held_ = std::string(rest);
            break;
        }
        // An escape that does not begin the request goes out alone, and the scan resumes at the
        // byte after it.
        out.push_back(in[i++]);
    }
    return out;
}

std::error_code StdoutWriter::write(std::string_view data) {
    std::string buf = std::move(held_);
    held_.clear();
    buf.append(data);
    std::size_t cut = buf.size();
    // An unfinished UTF-8 character has at most three bytes, so looking back further is pointless.
    // For a buffer ending in E2 96, 96 is passed over, E2 needs 3 bytes but only 2 are there, and
    // both wait for the next call.
    for (std::size_t i = 1; i <= 3 && i <= buf.size(); ++i) {
        const auto c = static_cast<unsigned char>(buf[buf.size() - i]);
        if (c >= 0x80 && c <= 0xBF) continue;
        const std::size_t need = (c >= 0xC0 && c <= 0xDF)   ? 2
                                 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF7) ? 4
                                                            : 0;
        if (need > i) cut = buf.size() - i;
        break;
    }
    if (auto ec = write_all(fd_, std::string_view(buf.data(), cut))) return ec;  // this data is dropped
    held_ = buf.substr(cut);
    return {};
}

}  // namespace mrm::cli::console
