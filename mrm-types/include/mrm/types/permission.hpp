// A pending permission request, the options the agent offers, and the user's
// answer with the rule that turns it into one offered option.
#pragma once

#include <mrm/json/attrs.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace mrm::types::permission {

enum class PermOptionKind : std::uint8_t { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
MRM_ENUM(PermOptionKind, (AllowOnce, AllowAlways, RejectOnce, RejectAlways),
         .module = "mrm_types::permission", .doc = " ACP `PermissionOptionKind`.",
         .rename = ::mrm::json::Rename::SnakeCase)

struct PermOption {
    std::string option_id{};
    std::string name{};
    PermOptionKind kind{};
    friend bool operator==(PermOption const&, PermOption const&) = default;
};
MRM_RECORD(PermOption, (option_id, name, kind), .module = "mrm_types::permission",
           .rename = ::mrm::json::Rename::CamelCase)

struct PermissionRequest {
    std::string request_id{};
    std::optional<std::string> tool_call_id{};
    std::string title{};
    std::optional<std::string> command{};
    std::optional<std::string> why{};
    std::string cwd{};
    std::vector<PermOption> options{};
    bool risky = false;
    friend bool operator==(PermissionRequest const&, PermissionRequest const&) = default;
};
MRM_RECORD(PermissionRequest, (request_id, tool_call_id, title, command, why, cwd, options, risky),
           .module = "mrm_types::permission",
           .doc = " A pending permission as shown on the card and spoken by the engine.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "request_id", .doc = " Equals the `PermKey` of the request."},
               {.member = "tool_call_id",
                .def = true,
                .doc = " The tool call this request belongs to (ACP `toolCall.toolCallId`), if known."},
               {.member = "command", .def = true, .doc = " `rawInput.command` for shell tools."},
               {.member = "why", .def = true, .doc = " Short reason, ≤ 80 chars after phrasing."},
               {.member = "cwd", .doc = " Session working directory."},
               {.member = "risky",
                .def = true,
                .doc = " Set by the engine's risk classifier. Risky ⇒ click required by default (U7)."},
           })

// Alternatives of PermChoice; each carries one unnamed value.
namespace choice {
struct Kind {
    PermOptionKind value{};
    friend bool operator==(Kind const&, Kind const&) = default;
};
MRM_RECORD(Kind, (value), .shape = ::mrm::json::Shape::Tuple)
struct OptionId {
    std::string value{};
    friend bool operator==(OptionId const&, OptionId const&) = default;
};
MRM_RECORD(OptionId, (value), .shape = ::mrm::json::Shape::Tuple)
}  // namespace choice

// The offered option an answer selects; `downgraded` is true only when an
// allow-always answer was served by an allow-once option.
struct ResolvedOption {
    PermOption const* option = nullptr;
    bool downgraded = false;
};

struct PermChoice : std::variant<choice::Kind, choice::OptionId> {
    using variant::variant;

    static PermChoice by_kind(PermOptionKind k) { return choice::Kind{k}; }
    static PermChoice by_id(std::string id) { return choice::OptionId{std::move(id)}; }

    // Finds the offered option this answer selects (`options` in offer order):
    // an id matches exactly; a kind falls back once within its own side (allow
    // or reject), never across; the first match in list order wins a tie.
    std::optional<ResolvedOption> resolve_option(std::span<PermOption const> options) const noexcept;
};
MRM_UNION(PermChoice, .module = "mrm_types::permission",
          .doc = " How to answer: by option kind (preferred) or by an explicit option id (UI buttons).",
          .rename = ::mrm::json::Rename::CamelCase)

}  // namespace mrm::types::permission
