/*
 * Builds the text of a log line: UTC date and time, padded level, thread name, target and message.
 * The date and time functions write digits into a caller's buffer by plain arithmetic, with no
 * locale, allocation or terminating NUL, so a signal handler can use them too; utc_date() and
 * format_line() wrap them for ordinary code. The process name is read once during static
 * initialisation, and thread_label() compares against it to tell named threads from unnamed ones.
 */
#include "log/line.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace mrm::log {

namespace {
// Days since 1970-01-01 to civil date (proleptic Gregorian); pure arithmetic.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    // Moves day 0 to 0000-03-01. Years then start in March, so the leap day comes last and month
    // lengths follow one formula. The first day of the Unix epoch becomes 719468: era 4, doe
    // 135080, yoe 369, doy 306, mp 10, which gives 1 January, and the final step turns 1969 into
    // 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}
// Fills from the right with leading zeros; digits beyond width are dropped.
void put_num(char* out, std::uint64_t v, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // C++ division truncates towards zero. Rounding down puts second -1 on day -1, at 23:59:59,
    // instead of on day 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The process name as the main thread had it at start: threads inherit it until they are named.
const std::string& program_comm() {
    static const std::string comm = [] {
        std::ifstream in("/proc/self/comm");
        std::string s;
        std::getline(in, s);
        return s;
    }();
    return comm;
}
// Read before main, while no thread has been renamed yet.
[[maybe_unused]] const std::string& g_comm_at_start = program_comm();
}  // namespace

void format_utc_date(char* out, std::int64_t unix_seconds) noexcept {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(floor_div(unix_seconds, 86400), y, m, d);
    put_num(out, static_cast<std::uint64_t>(y), 4);
    out[4] = '-';
    put_num(out + 5, m, 2);
    out[7] = '-';
    put_num(out + 8, d, 2);
}

std::size_t format_utc(char* out, std::int64_t unix_seconds, std::uint32_t micros) noexcept {
    format_utc_date(out, unix_seconds);
    const std::int64_t secs = unix_seconds - floor_div(unix_seconds, 86400) * 86400;
    out[10] = 'T';
    put_num(out + 11, static_cast<std::uint64_t>(secs / 3600), 2);
    out[13] = ':';
    put_num(out + 14, static_cast<std::uint64_t>(secs / 60 % 60), 2);
    out[16] = ':';
    put_num(out + 17, static_cast<std::uint64_t>(secs % 60), 2);
    out[19] = '.';
    put_num(out + 20, micros, 6);
    out[26] = 'Z';
    return 27;
}

std::string utc_date(WallTime t) {
    char buf[10];
    format_utc_date(buf, std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
    return std::string(buf, 10);
}

std::string_view level_label(Level l) noexcept {
    switch (l) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
        case Level::off:
            break;
    }
    return "  OFF";
}

std::string format_line(WallTime t, Level l, std::string_view thread, std::string_view target,
                        std::string_view text) {
    // Rounding down keeps the microseconds within 0 to 999999 for times before 1970 too.
    const auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
    const auto secs = floor_div(us, 1'000'000);
    char ts[27];
    format_utc(ts, secs, static_cast<std::uint32_t>(us - secs * 1'000'000));
    std::string line;
    // The fixed parts take 37 bytes: 27 for the time, 5 for the label, 5 for the spaces and colon.
    // The two spare bytes leave room for a caller's line break.
    line.reserve(27 + 8 + thread.size() + target.size() + text.size() + 4);
    line.append(ts, 27).append(" ").append(level_label(l)).append(" ");
    line.append(thread).append(" ").append(target).append(": ").append(text);
    return line;
}

void append_escaped_control(std::string& out, char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned, so the shift cannot give a negative index. Byte 27 is written as \x1B.
    const auto u = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 15];
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_control(c))
            append_escaped_control(out, c);
        else
            out += c;
    }
    return out;
}

std::string_view thread_label(char* out) noexcept {
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    const std::string& comm = program_comm();
    // A thread renamed to the program's own name also counts as unnamed. On Linux the main
    // thread's id equals the process id.
    if (std::strncmp(name, comm.c_str(), 16) == 0) {
        const bool main_thread = syscall(SYS_gettid) == getpid();
        const char* label = main_thread ? "main" : "<unnamed>";
        std::strcpy(out, label);
        return {out, std::strlen(out)};
    }
    std::memcpy(out, name, 16);
    out[15] = '\0';
    return {out, std::strlen(out)};
}

}  // namespace mrm::log
