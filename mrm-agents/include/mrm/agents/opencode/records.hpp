#pragma once
// The records a running OpenCode server answers with and puts into its event stream, read member
// by member: unknown members are skipped, a repeated member fails the record (text readers), and
// a few members are lenient (a number written as text, one text standing for a list). Every
// record also reads from a JSON array holding its members in table order.
//
// Read them with the JSON core: `json::from_value<SessionInfo>(v)` (errors unpositioned),
// `json::from_str<ServerInfo>(body)` (positioned), lists as `std::vector<OcPermission>`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <mrm/json.hpp>

namespace mrm::agents::opencode {

/// A lenient unsigned number: whatever `json::value_as_u64` cannot use is none; never fails.
struct LenientU64 {
    std::optional<std::uint64_t> value;
    friend bool operator==(const LenientU64&, const LenientU64&) = default;
};

/// A lenient text list: a text is a list of one, an array keeps its texts, anything else is empty.
struct LenientStrings {
    std::vector<std::string> value;
    friend bool operator==(const LenientStrings&, const LenientStrings&) = default;
};

std::optional<std::uint64_t> lenient_u64(const json::Value& v) noexcept;
std::vector<std::string> lenient_strings(const json::Value& v);

template <json::Source S>
json::Result<void> mrm_json_read(S& src, LenientU64& out) {
    auto v = src.read_value();
    if (!v) return std::unexpected(v.error());
    out.value = lenient_u64(*v);
    return {};
}
template <json::Source S>
json::Result<void> mrm_json_read(S& src, LenientStrings& out) {
    auto v = src.read_value();
    if (!v) return std::unexpected(v.error());
    out.value = lenient_strings(*v);
    return {};
}
void mrm_json_write(json::Writer& w, const LenientU64& v);
void mrm_json_write(json::Writer& w, const LenientStrings& v);
void mrm_json_debug(json::DebugSink& s, const LenientU64& v);
void mrm_json_debug(json::DebugSink& s, const LenientStrings& v);

struct LocationInfo {
    std::optional<std::string> directory;
    friend bool operator==(const LocationInfo&, const LocationInfo&) = default;
};
MRM_RECORD(LocationInfo, (directory), .module = "mrm_agents::opencode_attach", .def = true)

struct SessionTime {
    LenientU64 created;
    LenientU64 updated;
    friend bool operator==(const SessionTime&, const SessionTime&) = default;
};
MRM_RECORD(SessionTime, (created, updated), .module = "mrm_agents::opencode_attach", .def = true)

struct SessionInfo {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> parent_id;  // the session this one is a sub-session of
    std::optional<std::string> slug;
    std::optional<SessionTime> time;
    std::optional<LocationInfo> location;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
MRM_RECORD(SessionInfo, (id, title, parent_id, slug, time, location), .module = "mrm_agents::opencode_attach",
           .members = {{.member = "title", .def = true},
                       {.member = "parent_id", .rename = "parentID", .def = true},
                       {.member = "slug", .def = true},
                       {.member = "time", .def = true},
                       {.member = "location", .def = true}})

/// A prompt the server queued for a session (the answer to a prompt request).
struct InboxItem {
    std::string id;
    std::optional<std::string> session_id;
    std::optional<std::string> delivery;
    friend bool operator==(const InboxItem&, const InboxItem&) = default;
};
MRM_RECORD(InboxItem, (id, session_id, delivery), .module = "mrm_agents::opencode_attach",
           .members = {{.member = "session_id", .rename = "sessionID", .def = true},
                       {.member = "delivery", .def = true}})

struct PermissionSource {
    std::optional<std::string> type;
    std::optional<std::string> message_id;
    std::optional<std::string> id;
    friend bool operator==(const PermissionSource&, const PermissionSource&) = default;
};
MRM_RECORD(PermissionSource, (type, message_id, id), .module = "mrm_agents::opencode_attach", .def = true,
           .members = {{.member = "message_id", .rename = "messageID"}})

/// A permission request of the agent.
struct OcPermission {
    std::string id;
    std::string session_id;
    std::string action;
    LenientStrings resources;  // what the action touches
    LenientStrings save;       // the patterns an "always" answer would save
    std::optional<std::string> message;
    std::optional<PermissionSource> source;
    friend bool operator==(const OcPermission&, const OcPermission&) = default;
};
MRM_RECORD(OcPermission, (id, session_id, action, resources, save, message, source),
           .module = "mrm_agents::opencode_attach",
           .members = {{.member = "session_id", .rename = "sessionID", .def = true},
                       {.member = "action", .def = true},
                       {.member = "resources", .def = true},
                       {.member = "save", .def = true},
                       {.member = "message", .def = true},
                       {.member = "source", .def = true}})

struct FormField {
    std::string key;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<bool> required;
    std::optional<std::string> type;
    std::vector<json::Value> options;  // each kept as sent
    std::optional<json::Value> default_value;
    friend bool operator==(const FormField&, const FormField&) = default;
};
MRM_RECORD(FormField, (key, title, description, required, type, options, default_value),
           .module = "mrm_agents::opencode_attach",
           .members = {{.member = "title", .def = true},
                       {.member = "description", .def = true},
                       {.member = "required", .def = true},
                       {.member = "type", .def = true},
                       {.member = "options", .def = true},
                       {.member = "default_value", .rename = "default", .def = true}})

/// A question form the agent puts to the user.
struct OcForm {
    std::string id;
    std::string session_id;
    std::optional<std::string> title;
    std::vector<FormField> fields;
    friend bool operator==(const OcForm&, const OcForm&) = default;
};
MRM_RECORD(OcForm, (id, session_id, title, fields), .module = "mrm_agents::opencode_attach",
           .members = {{.member = "session_id", .rename = "sessionID", .def = true},
                       {.member = "title", .def = true},
                       {.member = "fields", .def = true}})

/// The server's self-description (GET /api/info).
struct ServerInfo {
    std::string version;
    LenientU64 pid;
    LenientStrings urls;
    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};
MRM_RECORD(ServerInfo, (version, pid, urls), .module = "mrm_agents::opencode_attach", .def = true)

/// The body of an answer in which the server refuses or fails.
struct ServiceProblem {
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> action;  // what the user can do about it
    friend bool operator==(const ServiceProblem&, const ServiceProblem&) = default;
};
MRM_RECORD(ServiceProblem, (code, message, action), .module = "mrm_agents::opencode_attach", .def = true)

}  // namespace mrm::agents::opencode
