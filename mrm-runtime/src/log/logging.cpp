/*
 * Starts and stops the process-wide log, and turns panics, uncaught exceptions and fatal signals
 * into a last record and an exit with kPanicExitCode. init() opens the day's file, starts the
 * writer, sets the filter and installs the hooks; lines then pass through the writer into the file
 * until flush() detaches and drains it. Ordinary panics and std::terminate meet in panic_at(),
 * which normally goes through the writer, while the signal handler writes straight to the
 * descriptor in g_file_fd. g_guard_mu covers set-up and the g_writer pointer, and g_panicking lets
 * one panic run.
 */
#include "mrm/log/logging.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "log/daily_file.hpp"
#include "log/filter.hpp"
#include "log/line.hpp"
#include "log/registry.hpp"
#include "log/setup.hpp"
#include "log/writer.hpp"
#include "mrm/log/targets.hpp"

namespace mrm::log {

namespace {

// The warning in flush() spells this out as 1 s, so change both together.
constexpr auto kDrainTimeout = std::chrono::milliseconds(1000);

std::mutex g_guard_mu;
bool g_initialised = false;       // the log guard has been set
LineWriter* g_writer = nullptr;   // the writer's handle; null once flushed
LineWriter* g_retired = nullptr;  // kept after flush: a thread may still hold the pointer
DailyFile* g_file = nullptr;      // written only by the writer thread
std::atomic<int> g_file_fd{-1};   // the current file, for the fatal-signal path
std::atomic<bool> g_reloadable{false};
std::atomic<bool> g_panicking{false};
spdlog::logger* g_panic_logger = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

// ---- async-signal-safe helpers

void raw_write(int fd, const char* s, std::size_t n) noexcept {
    // A negative descriptor, as before init(), writes nothing. Short writes continue with the
    // rest, and errors other than EINTR are dropped because there is nowhere to report them.
    while (n > 0 && fd >= 0) {
        const auto w = ::write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}
void raw_write(int fd, std::string_view s) noexcept {
    raw_write(fd, s.data(), s.size());
}

std::size_t put_uint(char* out, unsigned long v) noexcept {
    char tmp[24];
    std::size_t n = 0;
    // Digits come out lowest first and are reversed below: 135 is stored as 5, 3, 1. The do loop
    // lets 0 print one digit.
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

bool panic_enabled() noexcept {
    // The logger is null until init() has set it, so earlier panics go to standard error only.
    return g_panic_logger && g_panic_logger->should_log(spdlog::level::err);
}

std::string backtrace_text() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::string out;
    if (char** names = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i)
            out.append("   ").append(std::to_string(i)).append(": ").append(names[i]).append("\n");
        std::free(names);
    }
    if (!out.empty()) out.pop_back();
    return out;
}

const char* signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Runs in the signal's context: no locks, no allocation, only write(2).
extern "C" void on_fatal_signal(int sig) {
    // A fault while a panic is being handled, in this handler included, exits here rather than
    // recursing.
    if (g_panicking.exchange(true)) _exit(kPanicExitCode);
    char thread_buf[16];
    const auto thread = thread_label(thread_buf);
    char msg[64] = "fatal signal ";
    std::size_t n = std::strlen(msg);
    n += put_uint(msg + n, static_cast<unsigned long>(sig));
    msg[n++] = ' ';
    msg[n++] = '(';
    const char* name = signal_name(sig);
    std::memcpy(msg + n, name, std::strlen(name));
    n += std::strlen(name);
    msg[n++] = ')';
    const std::string_view message(msg, n);

    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    const int fd = g_file_fd.load();
    if (fd >= 0 && panic_enabled()) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        char head[40];
        format_utc(head, ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec / 1000));
        raw_write(fd, head, 27);
        raw_write(fd, " ERROR ");
        raw_write(fd, thread);
        raw_write(fd, " murmel::panic: panic: ");
        raw_write(fd, message);
        raw_write(fd, "\n");
        ::backtrace_symbols_fd(frames, depth, fd);
        raw_write(fd, " thread=");
        raw_write(fd, thread);
        raw_write(fd, " location=<unknown>\n");
    }
    raw_write(STDERR_FILENO, "\nthread '");
    raw_write(STDERR_FILENO, thread);
    raw_write(STDERR_FILENO, "' panicked at <unknown>:\n");
    raw_write(STDERR_FILENO, message);
    raw_write(STDERR_FILENO, "\n");
    _exit(kPanicExitCode);
}

void on_terminate() {
    std::string message = "terminate called without an active exception";
    if (auto e = std::current_exception()) {
        try {
            // Rethrowing is how the type of the exception is found; each handler copies its text
            // before the exception is released.
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = ex.what();
        } catch (const char* s) {
            message = s;
        } catch (const std::string& s) {
            message = s;
        } catch (...) {
            message = "<non-string panic payload>";
        }
    }
    panic_at(message, "<unknown>");
}

alignas(16) char g_alt_stack[64 * 1024];

void install_panic_hook() {
    g_previous_terminate = std::set_terminate(&on_terminate);
    // Loads the unwinder now, so that backtrace() in a signal handler does not allocate.
    void* warm[1];
    ::backtrace(warm, 1);
    stack_t ss{};
    // A stack overflow leaves no room on the normal stack, so the handler runs on this one.
    // sigaltstack() applies to the calling thread alone, the one that runs init().
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = &on_fatal_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

Filter startup_filter(const char* env_value) {
    if (env_value) {
        if (auto f = Filter::parse(env_value)) return *f;
    }
    // Dereferenced without a check, so what directive_for() builds must always parse.
    return *Filter::parse(directive_for(Level::info));
}

std::string directive_for(Level word) {
    const auto w = to_text(word);
    // For debug this gives "info,murmel=debug,murmel_lib=debug,mrm_=debug" and then each quiet
    // target at warn. The longest match wins, so a quiet target that extends one of these prefixes
    // stays at warn.
    std::string d = "info,murmel=";
    d.append(w).append(",murmel_lib=").append(w).append(",mrm_=").append(w);
    for (auto t : targets::kQuiet) d.append(",").append(t).append("=warn");
    return d;
}

bool env_filter_present() {
    return std::getenv(std::string(kEnvFilter).c_str()) != nullptr;
}

// A call after a successful one returns success and changes nothing. g_initialised is set last, so
// a call that failed can be repeated. spdlog receives its default logger through a shared_ptr with
// no owner, so replacing that logger does not delete it.
std::expected<void, std::string> init(const std::filesystem::path& logs_dir) {
    std::lock_guard lock(g_guard_mu);
    if (g_initialised) return {};
    // Missing folders are made private; the log folder itself is checked when the file opens.
    std::vector<std::filesystem::path> missing;
    // Collects from the deepest folder upwards, then creates in reverse: with only /a present,
    // /a/b/c stores /a/b/c and /a/b, and /a/b is made first. The root is its own parent, hence the
    // break.
    for (auto p = logs_dir; !p.empty() && ::access(p.c_str(), F_OK) != 0 && errno == ENOENT;
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected("create " + it->string() + ": " + std::strerror(errno));
    auto file = DailyFile::open(logs_dir, std::string(kFilePrefix), std::string(kFileSuffix), kKeptFiles,
                                std::chrono::system_clock::now());
    if (!file) return std::unexpected("log appender: " + file.error());

    // Someone else already made spdlog's default logger theirs: the process has a subscriber.
    if (auto* def = spdlog::default_logger_raw(); def && !def->name().empty())
        return std::unexpected("subscriber: a process-wide logger is already installed (" + def->name() +
                               ")");

    // The file must exist and be published before the writer starts, because the writer's callback
    // uses g_file.
    g_file = new DailyFile(std::move(*file));
    g_file->publish_fd(&g_file_fd);
    g_writer = new LineWriter(kQueueLines, [](std::vector<Line>& lines) {
        // One write per run of lines of the same day.
        std::string buf;
        WallTime first{};
        for (auto& l : lines) {
            // Grouping keeps a batch that spans midnight in the right files: two lines at 23:59:59
            // and one at 00:00:00 make two writes.
            if (!buf.empty() && utc_date(l.time) != utc_date(first)) {
                g_file->write(first, buf);
                buf.clear();
            }
            if (buf.empty()) first = l.time;
            buf.append(l.text).push_back('\n');
        }
        if (!buf.empty()) g_file->write(first, buf);
    });

    apply_filter(startup_filter(std::getenv(std::string(kEnvFilter).c_str())));
    set_line_writer(g_writer);
    // Components that log through spdlog's own facade land in the same file.
    spdlog::set_default_logger(
        std::shared_ptr<spdlog::logger>(std::shared_ptr<spdlog::logger>{}, logger_for("spdlog")));
    g_reloadable = true;
    g_panic_logger = logger_for(targets::kPanic);
    install_panic_hook();
    g_initialised = true;
    return {};
}

void set_level(Level word) {
    if (!g_reloadable) return;
    if (auto f = Filter::parse(directive_for(word))) apply_filter(*f);
}

bool set_directive(std::string_view directive) {
    auto f = Filter::parse(directive);
    if (!f) return false;
    apply_filter(*f);
    return true;
}

void flush() {
    LineWriter* w = nullptr;
    {
        std::lock_guard lock(g_guard_mu);
        // Taking the pointer under the lock means one caller stops the writer; later calls see
        // null and return. The wait itself happens outside the lock.
        w = std::exchange(g_writer, nullptr);
    }
    if (!w) return;
    // Detached first, so that new lines are no longer directed to a writer that is stopping.
    set_line_writer(nullptr);
    if (!w->stop(kDrainTimeout)) std::fputs("log writer did not finish writing within 1 s\n", stderr);
    g_retired = w;
}

void panic(std::string_view message, std::source_location where) {
    std::string loc = where.file_name();
    loc.append(":").append(std::to_string(where.line())).append(":").append(std::to_string(where.column()));
    panic_at(message, loc);
}

void panic_at(std::string_view message, std::string_view location) {
    // A second panic, whether nested or on another thread, ends the process without logging.
    if (g_panicking.exchange(true)) {
        std::fputs("panic while panicking\n", stderr);
        _exit(kPanicExitCode);
    }
    char thread_buf[16];
    const std::string thread(thread_label(thread_buf));
    if (panic_enabled()) {
        std::string text = "panic: ";
        text.append(message).append("\n").append(backtrace_text());
        const Logger lg(targets::kPanic);
        lg.error(text, kv("thread", thread), kv("location", location));
        LineWriter* w = nullptr;
        {
            std::lock_guard lock(g_guard_mu);
            w = g_writer;
        }
        // The writer thread cannot wait for itself to drain the queue. After flush() the pointer
        // is null, and the record then goes straight to the file as well.
        if (w && !w->on_writer_thread()) {
            w->stop(kDrainTimeout);
        } else if (const int fd = g_file_fd.load(); fd >= 0) {
            // On the writer thread itself: nobody else can write the record, so write it directly.
            const auto line =
                format_line(std::chrono::system_clock::now(), Level::error, thread, targets::kPanic, text);
            raw_write(fd, line);
            raw_write(fd, "\n");
        }
    }
    std::fprintf(stderr, "\nthread '%s' panicked at %.*s:\n%.*s\n", thread.c_str(),
                 static_cast<int>(location.size()), location.data(), static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    // _exit() skips static destructors and atexit handlers, which could block or fail while other
    // threads still run.
    _exit(kPanicExitCode);
}

}  // namespace mrm::log
