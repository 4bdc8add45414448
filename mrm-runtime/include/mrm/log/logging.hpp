#pragma once
// Process-wide log set-up: daily UTC files "murmel.YYYY-MM-DD.log" (7 kept) written by one
// background thread through a lossy queue, the filter from MRM_LOG or the settings' level word,
// and the panic hook.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "mrm/log/log.hpp"

namespace mrm::log {

inline constexpr std::size_t kQueueLines = 128'000;
inline constexpr std::size_t kKeptFiles = 7;
inline constexpr std::string_view kFilePrefix = "murmel";
inline constexpr std::string_view kFileSuffix = "log";
inline constexpr std::string_view kEnvFilter = "MRM_LOG";
// Exit code of a fatal defect.
inline constexpr int kPanicExitCode = 101;

// "info,murmel=<w>,murmel_lib=<w>,mrm_=<w>" followed by ",<target>=warn" for each quiet target.
std::string directive_for(Level word);

// Once per process; a second call succeeds and changes nothing. Error texts:
// "create <folder>: <error>", "log appender: <error>", "subscriber: <error>".
std::expected<void, std::string> init(const std::filesystem::path& logs_dir);

// Whether MRM_LOG is set (an empty value counts). When it is, callers keep its filter.
bool env_filter_present();

// Replaces the filter with directive_for(word); nothing before a successful init.
void set_level(Level word);

// Replaces the filter with a directive text; false when it does not parse (nothing changes).
bool set_directive(std::string_view directive);

// Writes every queued line and stops the writer; later events are lost. Second call: nothing.
void flush();

// A fatal defect: logged under "murmel::panic" with message, thread, location and backtrace,
// reported on standard error, then the process exits with kPanicExitCode.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());
// The same with a location already written as text ("<file>:<line>:<column>", or "<unknown>").
[[noreturn]] void panic_at(std::string_view message, std::string_view location);

}  // namespace mrm::log
