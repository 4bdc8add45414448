#pragma once
// TEMPORARY: local copies of the shared permission and work-step records.
// Replace this header's body with using-declarations of the mrm-types records
// (mrm::types) once they are committed; every user here names them through
// mrm::conv, so only this file changes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mrm::conv {

enum class PermOptionKind : std::uint8_t { AllowOnce = 0, AllowAlways = 1, RejectOnce = 2, RejectAlways = 3 };

struct PermOption {
  std::string option_id;
  std::string name;
  PermOptionKind kind = PermOptionKind::AllowOnce;
  bool operator==(const PermOption&) const = default;
};

struct PermissionRequest {
  std::string request_id;
  std::optional<std::string> tool_call_id;
  std::string title;
  std::optional<std::string> command;
  std::optional<std::string> why;
  std::string cwd;
  std::vector<PermOption> options;
  bool risky = false;
  bool operator==(const PermissionRequest&) const = default;
};

using PermKey = std::string;

namespace choice {
struct Kind {
  PermOptionKind value{};
  bool operator==(const Kind&) const = default;
};
struct OptionId {
  std::string value{};
  bool operator==(const OptionId&) const = default;
};
}  // namespace choice

struct ResolvedOption {
  const PermOption* option = nullptr;
  bool downgraded = false;  // an allow-always answer served by an allow-once option
};

// Answer by option kind or by the id of one offered option.
struct PermChoice : std::variant<choice::Kind, choice::OptionId> {
  using variant::variant;
  static PermChoice by_kind(PermOptionKind k) { return choice::Kind{k}; }
  static PermChoice by_id(std::string id) { return choice::OptionId{std::move(id)}; }

  std::optional<ResolvedOption> resolve_option(std::span<const PermOption> offered) const noexcept {
    auto first = [&](PermOptionKind k) -> const PermOption* {
      for (const auto& o : offered)
        if (o.kind == k) return &o;
      return nullptr;
    };
    if (const auto* byid = std::get_if<choice::OptionId>(this)) {
      for (const auto& o : offered)
        if (o.option_id == byid->value) return ResolvedOption{&o, false};
      return std::nullopt;
    }
    const auto k = std::get<choice::Kind>(*this).value;
    const PermOption* found = first(k);
    bool downgraded = false;
    if (!found) {
      switch (k) {
        case PermOptionKind::AllowOnce: break;
        case PermOptionKind::AllowAlways:
          found = first(PermOptionKind::AllowOnce);
          downgraded = found != nullptr;
          break;
        case PermOptionKind::RejectOnce: found = first(PermOptionKind::RejectAlways); break;
        case PermOptionKind::RejectAlways: found = first(PermOptionKind::RejectOnce); break;
      }
    }
    if (!found) return std::nullopt;
    return ResolvedOption{found, downgraded};
  }
};

enum class StepKind : std::uint8_t { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class StepStatus : std::uint8_t { Pending, InProgress, Completed, Failed, Cancelled, WaitingPermission };

struct StepDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  bool operator==(const StepDiff&) const = default;
};

struct StepLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  bool operator==(const StepLocation&) const = default;
};

struct WorkStep {
  std::string id;
  StepKind kind = StepKind::Other;
  std::string title;
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> command;
  std::vector<StepDiff> diffs;
  std::vector<StepLocation> locations;
  std::optional<std::string> query;
  bool operator==(const WorkStep&) const = default;
};

// Agent identity and configuration records of the user interface.
enum class AgentBrand : std::uint8_t { Kiro, Opencode, Claude, Cursor };
enum class ConnectorKind : std::uint8_t {
  KiroAcpV3,
  KiroAcpV2,
  OpenCodeAcp,
  OpenCodeAttach,
  KiroMrm,
  KiroClickToType,
  KiroIdeHook,
  Fake
};
enum class AgentConfigKind : std::uint8_t { Model, Effort, Mode };

struct AgentConfigValue {
  std::string value;
  std::string name;
  std::optional<std::string> group;
  bool operator==(const AgentConfigValue&) const = default;
};

struct AgentConfigOption {
  std::string id;
  AgentConfigKind kind{};
  std::string name;
  std::optional<std::string> current;
  std::vector<AgentConfigValue> values;
  bool operator==(const AgentConfigOption&) const = default;
};

}  // namespace mrm::conv
