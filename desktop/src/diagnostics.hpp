// What is running and what happened: the build's description and the
// diagnostics folder a user can look through and send.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/types/settings/settings.hpp>
#include "redaction.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop::diagnostics {

inline constexpr std::string_view kModule = "murmel_lib::diagnostics";

// The running build; the three build texts are fixed when it is configured.
struct BuildInfo {
    std::string version;
    std::string commit;    // seven hex digits, maybe "-dirty"
    std::string built_at;  // "YYYY-MM-DD HH:MM", UTC
    std::string profile;   // "release" | "debug"
    std::optional<std::string> exe{};
    friend bool operator==(BuildInfo const&, BuildInfo const&) = default;
};
MRM_RECORD(BuildInfo, (version, commit, built_at, profile, exe), .module = kModule,
           .rename = ::mrm::json::Rename::CamelCase)

BuildInfo collect_build_info(std::string version);
// "<version> (<commit>, <built at> UTC)", with ", debug" before the ")" in a debug build.
std::string one_line(BuildInfo const& b);

// about.json: what the caller says about the installation.
struct DiagnosticsAbout {
    std::string app_version;
    std::string identifier;
    std::string os;
    std::string arch;
    std::optional<std::string> webview2{};  // the web view's version, when it can be read
    std::optional<std::string> exe{};
    bool deepgram_key_present = false;
    // Why the credential store could not say whether a key is stored; none when it answered.
    std::optional<std::string> deepgram_key_unreadable{};
    friend bool operator==(DiagnosticsAbout const&, DiagnosticsAbout const&) = default;
};
MRM_RECORD(DiagnosticsAbout,
           (app_version, identifier, os, arch, webview2, exe, deepgram_key_present, deepgram_key_unreadable),
           .module = kModule, .rename = ::mrm::json::Rename::CamelCase)

// The folder written and the names inside it, in writing order.
struct DiagnosticsExport {
    std::string path;
    std::vector<std::string> files;
    friend bool operator==(DiagnosticsExport const&, DiagnosticsExport const&) = default;
};
MRM_RECORD(DiagnosticsExport, (path, files), .module = kModule, .rename = ::mrm::json::Rename::CamelCase)

// The command reports `io` and `internal` as its own error kinds.
struct ExportError {
    enum class Kind : std::uint8_t { Io, Internal };
    Kind kind;
    std::string message;
    friend bool operator==(ExportError const&, ExportError const&) = default;
};

inline constexpr std::size_t kKeptLogs = 7;
inline constexpr std::size_t kLogTailBytes = 2u << 20;
// Most of one log file read for redaction; a longer file is read from here on.
inline constexpr std::size_t kLogReadBytes = 64u << 20;
inline constexpr std::string_view kRedacted = "***";

struct ExportInput {
    std::filesystem::path logs_dir;
    std::filesystem::path diagnostics_dir;
    types::settings::Settings settings;
    DiagnosticsAbout about;
    // Texts that must not leave the machine (the Deepgram key, the OpenCode
    // password): each is replaced by "***" wherever it stands.
    std::vector<std::string> secrets;
    rt::WallTime now;
    // The prints of every key this installation has held: replaced the same way.
    redaction::Book prints{};
};

// Every secret, and the value of every Authorization header, replaced by "***".
std::string redact(std::string text, std::span<std::string const> secrets);

// Writes "murmel-diagnostics-<ms>" with logs/<name> (the 7 newest log files,
// redacted, then cut to their last 2 MiB), settings.json (the non-default
// values), about.json and README.txt. Blocking. The diagnostics folder and the
// one above it must be private folders of ours (made so when missing); only
// plain log files of ours are copied ("murmel.<date>.log", never through a
// link).
std::expected<DiagnosticsExport, ExportError> export_to(ExportInput const& in);

}  // namespace mrm::desktop::diagnostics
