#pragma once
// The line layout: "<UTC time> <LEVEL> <thread> <target>: <message and fields>".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mrm/log/log.hpp"

namespace mrm::log {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-16T19:33:08.123456Z" into `out` (at least 27 bytes); async-signal-safe.
std::size_t format_utc(char* out, std::int64_t unix_seconds, std::uint32_t micros) noexcept;
// "2026-12-16"; async-signal-safe. `out` at least 10 bytes.
void format_utc_date(char* out, std::int64_t unix_seconds) noexcept;
std::string utc_date(WallTime t);

// Right-aligned to five: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level l) noexcept;

std::string format_line(WallTime t, Level l, std::string_view thread, std::string_view target,
                        std::string_view text);

// Whether `c` would break a line or steer a terminal: the C0 controls and DEL.
constexpr bool is_control(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}
// Appends `c` written out: \n, \r, \t, else \xNN.
void append_escaped_control(std::string& out, char c);
// `text` with every control character written out, so no outside text can start a line of its
// own (a forged time and level) or reach a terminal's control sequences.
std::string escape_controls(std::string_view text);

// The calling thread's name for a log line: "main" for the unnamed main thread, "<unnamed>"
// for any other thread that was never named. Async-signal-safe; `out` at least 16 bytes.
std::string_view thread_label(char* out) noexcept;

}  // namespace mrm::log
