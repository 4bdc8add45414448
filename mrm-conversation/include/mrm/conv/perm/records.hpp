#pragma once
// TEMPORARY: local copies of the shared permission and work-step records.
// Replace this header's body with using-declarations of the mrm-types records
// (mrm::types) once they are committed; every user here names them through
// mrm::conv, so only this file changes.
#include <cstdint>
#include <optional>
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

// Answer by option kind or by the id of one offered option.
struct PermChoice {
  struct Kind { PermOptionKind kind; bool operator==(const Kind&) const = default; };
  struct OptionId { std::string id; bool operator==(const OptionId&) const = default; };
  std::variant<Kind, OptionId> value;

  static PermChoice by_kind(PermOptionKind k) { return {Kind{k}}; }
  static PermChoice by_id(std::string id) { return {OptionId{std::move(id)}}; }
  bool operator==(const PermChoice&) const = default;

  struct Resolved { const PermOption* option; bool downgraded; };
  // The offered option this choice selects; first in offer order wins.
  std::optional<Resolved> resolve_option(const std::vector<PermOption>& offered) const {
    auto first = [&](PermOptionKind k) -> const PermOption* {
      for (const auto& o : offered)
        if (o.kind == k) return &o;
      return nullptr;
    };
    if (const auto* byid = std::get_if<OptionId>(&value)) {
      for (const auto& o : offered)
        if (o.option_id == byid->id) return Resolved{&o, false};
      return std::nullopt;
    }
    const auto k = std::get<Kind>(value).kind;
    const PermOption* found = nullptr;
    bool downgraded = false;
    switch (k) {
      case PermOptionKind::AllowOnce: found = first(k); break;
      case PermOptionKind::AllowAlways:
        found = first(k);
        if (!found && (found = first(PermOptionKind::AllowOnce))) downgraded = true;
        break;
      case PermOptionKind::RejectOnce:
        found = first(k);
        if (!found) found = first(PermOptionKind::RejectAlways);
        break;
      case PermOptionKind::RejectAlways:
        found = first(k);
        if (!found) found = first(PermOptionKind::RejectOnce);
        break;
    }
    if (!found) return std::nullopt;
    return Resolved{found, downgraded};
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

}  // namespace mrm::conv
