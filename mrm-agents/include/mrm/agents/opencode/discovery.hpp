#pragma once
// Finding a running OpenCode server: its folders, its registration file `service.json`, the
// endpoint the client talks to, the reason of a failed start in its own log, the model its
// configuration selects, and the probe that condenses the server's answers into one state.
// The file operations block (run them on the blocking pool or accept a short read); `discover`
// and `probe` are asynchronous and keep nothing between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/json.hpp>
#include <mrm/net/http_types.hpp>
#include <mrm/net/secret.hpp>
#include <mrm/rt/runtime.hpp>

#include "mrm/agents/opencode/client.hpp"
#include "mrm/agents/opencode/records.hpp"

namespace mrm::agents::opencode::discovery {

namespace fs = std::filesystem;

/// OpenCode's state (holds service.json), data (log/opencode.log) and configuration folders.
struct OpenCodeDirs {
    fs::path state;
    fs::path data;
    fs::path config;
    friend bool operator==(const OpenCodeDirs&, const OpenCodeDirs&) = default;
};

/// Reads the environment: XDG_STATE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, OPENCODE_CONFIG_DIR and
/// the home folder (USERPROFILE, else HOME); empty values count as unset. None when a folder
/// needs a home and there is none: the caller then treats OpenCode as not registered.
std::optional<OpenCodeDirs> opencode_dirs();
/// The three folders under `base` (base/state/opencode, base/data/opencode, base/config/opencode).
OpenCodeDirs dirs_under(const fs::path& base);
fs::path service_json_path(const OpenCodeDirs& d);
fs::path log_path(const OpenCodeDirs& d);

/// The content of service.json. The password is a run-time value written by OpenCode.
struct Registration {
    std::optional<std::string> id;
    std::optional<std::string> version;
    std::string url;
    std::optional<std::uint64_t> pid;
    std::optional<net::SecretString> password;
    friend bool operator==(const Registration&, const Registration&) = default;
};
void mrm_json_debug(json::DebugSink& s, const Registration& r);

/// None: the file does not exist (not registered). Errors: "cannot read <path>: <reason>",
/// "invalid service.json: <decoder message>", "invalid service.json: non-local url" (the
/// password only ever goes to a loopback server over http or https).
std::expected<std::optional<Registration>, std::string> read_registration(const fs::path& service_json);
/// The url without trailing "/", the password or empty.
ServerEndpoint endpoint_of(const Registration& r);

/// OpenCode servers that run as our own processes (command name "opencode") and listen where a
/// client here reaches them, newest process first, at most `kMaxRunning`: one registration per
/// port, http://127.0.0.1:<port>, the pid, and the process's OPENCODE_SERVER_PASSWORD when set.
/// Processes murmel started (marked in their environment) are left out.
/// OpenCode writes no service.json itself, so this is how `opencode serve` and `opencode --port`
/// are found. `proc_root` is the proc file system (another folder of its shape in tests).
inline constexpr std::size_t kMaxRunning = 8;
std::vector<Registration> running_servers(const fs::path& proc_root = "/proc");

/// A failed server start, as OpenCode's log tells it.
struct BootError {
    std::string line;
    std::string message;
    std::optional<std::string> timestamp;
    friend bool operator==(const BootError&, const BootError&) = default;
};
MRM_RECORD(BootError, (line, message, timestamp), .module = "mrm_agents::opencode_attach::discovery")

inline constexpr std::size_t kLogWindow = 32u << 20;
inline constexpr std::size_t kLogChunk = 1u << 20;
/// Scans the log backwards (the last `window` bytes, `chunk` at a time) for the newest ERROR line
/// saying "boot failed", else the newest of role=server, else the newest ERROR line.
std::optional<BootError> boot_error_from_log(const fs::path& log, std::size_t window = kLogWindow,
                                             std::size_t chunk = kLogChunk);

/// "timed out", "connection refused", or the error's own text.
std::string describe_error(const net::NetError& e);

/// The model OpenCode's configuration selects: the project's opencode.json(c), then
/// .opencode/opencode.json(c), then OPENCODE_CONFIG's file, then the configuration folder's.
std::optional<std::string> configured_model(const std::optional<fs::path>& project,
                                            const std::optional<fs::path>& opencode_config,
                                            const std::optional<fs::path>& config_dir);
/// The "model" of one JSON-with-comments file: a string, or {provider, model} as "p/m"; cut at "#".
std::optional<std::string> model_from_config_text(std::string_view text);

// ---- the service state ---------------------------------------------------------------------

namespace reason {
struct ServerError {
    friend bool operator==(const ServerError&, const ServerError&) = default;
};
struct IdentityMismatch {
    std::optional<std::uint64_t> expected_pid;
    std::optional<std::uint64_t> reported_pid;
    std::string reported_version;
    friend bool operator==(const IdentityMismatch&, const IdentityMismatch&) = default;
};
struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
struct ServiceJson {
    std::string text;
    friend bool operator==(const ServiceJson&, const ServiceJson&) = default;
};
struct BadInfo {
    std::string text;
    friend bool operator==(const BadInfo&, const BadInfo&) = default;
};
}  // namespace reason
using FailReason = std::variant<reason::ServerError, reason::IdentityMismatch, reason::Unauthorized,
                                reason::ServiceJson, reason::BadInfo>;

struct FailureReport {
    std::optional<ServerInfo> server_info;
    FailReason reason;
    std::optional<BootError> boot_error;
    std::optional<ServiceProblem> problem;
    friend bool operator==(const FailureReport&, const FailureReport&) = default;
};

namespace state {
struct NotRegistered {
    friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
};
struct Ready {
    ServerInfo info;
    /// Which interface the server offers: `Next` when its /api/info is its web page and its /doc
    /// describes the next interface (then `info` holds only the version its health answer names).
    Dialect dialect = Dialect::Inbox;
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct Starting {
    std::optional<std::string> code;
    std::optional<std::uint32_t> retry_after_secs;
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct Failed {
    FailureReport report;
    friend bool operator==(const Failed&, const Failed&) = default;
};
/// The server answers, but not the attach interface: /api/info is missing (404), or answered by
/// something that is not it (its web page with 200), or another status. `version` is what its
/// /global/health reports, when that is JSON.
struct Incompatible {
    std::uint16_t status = 0;
    bool health_json = false;
    std::optional<std::string> version{};
    friend bool operator==(const Incompatible&, const Incompatible&) = default;
};
struct Unreachable {
    std::string detail;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
}  // namespace state
using ServiceState = std::variant<state::NotRegistered, state::Ready, state::Starting, state::Failed,
                                  state::Incompatible, state::Unreachable>;

/// "not_registered", "ready", "starting", "failed", "incompatible", "unreachable".
std::string_view name_of(const ServiceState& s) noexcept;
/// A sentence for the user: "OpenCode is starting (retry in 7 s)", "OpenCode has no /api/info
/// route (HTTP 404)", "OpenCode refused the password in service.json", …
std::string describe(const ServiceState& s);

struct DiscoveryContext {
    /// None: no folder could be derived, so nothing is registered.
    std::optional<OpenCodeDirs> dirs;
    /// Each request, from connecting until its body is read.
    std::chrono::milliseconds timeout = std::chrono::seconds(3);
    SharedHttp http = default_http();
    /// Where running servers are looked for when no service.json exists.
    fs::path proc_root = "/proc";
};

struct Discovery {
    std::optional<Registration> registration;  // whenever the file was read and decoded
    ServiceState state;
    /// The registration is a running server found without service.json (a ready one, or the one
    /// that took the connection and did not answer when none is ready).
    bool running = false;
};

/// The server to talk to: the one service.json names, else the newest running one that is ready.
rt::Task<Discovery> discover(const DiscoveryContext& ctx);
/// Every server there is: the one service.json names (whatever its state); else each running
/// server found without one (at most `kMaxRunning` looked at, asked together) that is ready, newest
/// first. Never empty: with none, the newest that took the connection and did not answer
/// (`unreachable`, busy or still starting), else the one `not_registered` (or the service.json failure).
rt::Task<std::vector<Discovery>> discover_all(const DiscoveryContext& ctx);
/// Of the ready servers in `found`, the one that knows session `id` (asked with `folder` as the
/// project); a lone one is taken without asking. None when none of several knows it.
rt::Task<std::optional<Discovery>> holder_of(const DiscoveryContext& ctx, std::vector<Discovery> found,
                                             std::string id, std::optional<std::string> folder);
/// Questions a registered server: GET /api/info, then /global/health after a 404 or
/// /api/location after a 500. Never fails; every problem is a state.
rt::Task<ServiceState> probe(const DiscoveryContext& ctx, ServerEndpoint endpoint,
                             std::optional<std::uint64_t> expected_pid,
                             std::optional<std::string> expected_version);

/// A "retry-after" value: plain text, trimmed, decimal with an optional "+", within u32.
std::optional<std::uint32_t> parse_retry_after(std::string_view v);

}  // namespace mrm::agents::opencode::discovery
