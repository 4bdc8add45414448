#pragma once
// Kiro's small session files (session.json, the ".lock" of a running Kiro CLI, the CLI's turn
// markers), the rule that tells a live lock from a stale one, and the scan of the store that lists
// sessions. Readers are tolerant: a missing, unreadable or malformed file reads as absent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/json.hpp>

#include "mrm/agents/kiro/store.hpp"

namespace mrm::agents::kiro {

struct SessionJson {
    std::string id{};
    std::optional<std::string> title{};
    std::optional<std::string> agent_mode{};
    std::vector<std::string> workspace_paths{};
    std::vector<std::string> root_paths{};
    std::optional<std::string> created_at{};
    std::optional<std::string> last_modified_at{};
    std::optional<std::string> model_id{};
    std::optional<std::string> status{};
    std::optional<bool> autopilot{};
    friend bool operator==(const SessionJson&, const SessionJson&) = default;
};
MRM_RECORD(SessionJson,
           (id, title, agent_mode, workspace_paths, root_paths, created_at, last_modified_at, model_id,
            status, autopilot),
           .module = "mrm_agents::kiro_store", .rename = ::mrm::json::Rename::CamelCase, .def = true)

struct LockFile {
    std::uint32_t pid = 0;
    std::optional<std::string> started_at{};
    friend bool operator==(const LockFile&, const LockFile&) = default;
};
MRM_RECORD(LockFile, (pid, started_at), .module = "mrm_agents::kiro_store",
           .members = {{.member = "started_at", .def = true}})

struct TurnMarker {
    std::uint32_t pid = 0;
    std::optional<std::string> engine{};
    std::optional<std::string> agent_mode{};
    std::optional<std::int64_t> turn_started_at_ms{};
    std::optional<std::int64_t> last_alive_at_ms{};
    std::optional<std::string> version_full{};
    friend bool operator==(const TurnMarker&, const TurnMarker&) = default;
};
MRM_RECORD(TurnMarker, (pid, engine, agent_mode, turn_started_at_ms, last_alive_at_ms, version_full),
           .module = "mrm_agents::kiro_store",
           .members = {{.member = "engine", .def = true},
                       {.member = "agent_mode", .def = true},
                       {.member = "turn_started_at_ms", .def = true},
                       {.member = "last_alive_at_ms", .def = true},
                       {.member = "version_full", .def = true}})

/// The two questions the liveness rule asks about a process.
struct ProcessProbe {
    std::function<std::optional<std::string>(std::uint32_t pid)> image_name;  // file name of its program
    std::function<std::optional<std::int64_t>(std::uint32_t pid)> start_ms;   // creation, ms since 1970
};
/// The probe of this machine, from /proc (in the agents library).
ProcessProbe system_probe();

std::optional<SessionJson> read_session_json(const fs::path& session_folder);
/// session.json marks a workflow step (_meta.kiro.workflow) or a sub-agent (_meta.kiro.serverSession.role).
bool is_workflow_or_subagent(const fs::path& session_folder);
std::optional<LockFile> read_lock_file(const fs::path& lock_path);

struct MarkerName {
    std::uint32_t pid = 0;
    std::int64_t n = 0;
    friend bool operator==(const MarkerName&, const MarkerName&) = default;
};
/// "PID-N.json": PID unsigned 32-bit with an optional "+", N signed 64-bit.
std::optional<MarkerName> parse_marker_name(std::string_view name);
/// A marker counts while its heartbeat (or start) is at most this old.
inline constexpr std::int64_t kMarkerFreshMs = 95000;
std::vector<TurnMarker> list_turn_markers(const fs::path& folder, bool filter, std::uint32_t pid,
                                          std::int64_t now);
bool has_fresh_turn_marker(const fs::path& folder, std::uint32_t pid, std::int64_t now);

namespace liveness {
std::optional<std::int64_t> parse_int_field(std::string_view text, std::size_t start, std::size_t end);
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
/// A lenient RFC 3339 reading, ms since 1970.
std::optional<std::int64_t> parse_timestamp(std::string_view text);
/// Program names of Kiro's processes (with or without ".exe"), ASCII case ignored.
bool is_agent_image_name(std::string_view name);
/// The lock's process runs a Kiro program that started no later than 2 s after the lock.
bool is_live(const LockFile& lock, const ProcessProbe& probe);
}  // namespace liveness

// ---- the listing ----

struct SessionListQuery {
    std::optional<std::vector<std::string>> workspaces{};
    std::optional<std::chrono::seconds> max_age{};
    std::size_t limit = SIZE_MAX;
    bool live_only = false;
};

using FileTime = std::chrono::system_clock::time_point;

struct KiroSessionEntry {
    std::string name{};  // the folder name, "sess_…": the session id the app uses
    fs::path path;
    std::optional<SessionJson> session{};
    std::optional<LockFile> lock{};
    std::uint64_t messages_size = 0;
    std::optional<FileTime> modified{};
    bool lock_live = false;
    bool turn_active = false;
};

struct KiroSessionSummary {
    std::string id{};
    std::string title{};
    std::optional<std::string> workspace{};
    std::optional<std::string> model_id{};
    std::optional<FileTime> modified{};
    bool busy = false;
    bool live = false;
    friend bool operator==(const KiroSessionSummary&, const KiroSessionSummary&) = default;
};

std::optional<KiroSessionEntry> read_session_entry(const KiroStore& store, const fs::path& folder,
                                                   const ProcessProbe& probe);
std::vector<KiroSessionEntry> list_sessions(const KiroStore& store, const SessionListQuery& query,
                                            const ProcessProbe& probe,
                                            FileTime now = std::chrono::system_clock::now());
/// A session counts as busy while "in_progress" and modified at most this long ago.
inline constexpr std::chrono::seconds kBusyWindow{300};
std::vector<KiroSessionSummary> collect_summaries(std::vector<KiroSessionEntry> entries, std::size_t n,
                                                  FileTime now = std::chrono::system_clock::now());
std::optional<KiroSessionEntry> find_session_for_pids(const KiroStore& store,
                                                      std::optional<std::string_view> workspace,
                                                      const std::vector<std::uint32_t>& pids,
                                                      const ProcessProbe& probe);

}  // namespace mrm::agents::kiro
