// Which connector drives a session, and where a prompt came from.
#pragma once

#include <mrm/json/attrs.hpp>

#include <cstdint>

namespace mrm::types::agent {

// Gives two small enums a JSON and bindings form: each is paired with a macro call whose table
// supplies the names the writer emits instead of numbers.
enum class ConnectorKind : std::uint8_t {
    KiroAcpV3,
    KiroAcpV2,
    OpenCodeAcp,
    OpenCodeAttach,
    KiroMrm,
    KiroClickToType,
    KiroIdeHook,
    Fake,
};
// An enumerator missing from this list is written as its number, not a name, so extend both
// together.
MRM_ENUM(
    ConnectorKind,
    (KiroAcpV3, KiroAcpV2, OpenCodeAcp, OpenCodeAttach, KiroMrm, KiroClickToType, KiroIdeHook, Fake),
    .module = "mrm_types::agent", .doc = " Which connector implementation is behind the seam.",
    .rename = ::mrm::json::Rename::CamelCase,
    .members = {
        {.member = "KiroIdeHook",
         .doc = " Kiro IDE (or a plain Kiro CLI) driven through murmel's `Stop` hook (KIRO-IDE-PLAN K-12)."}})

enum class PromptKind : std::uint8_t { Voice, Typed, FollowUp };
// Without member entries, the variants' descriptions keep an empty doc.
MRM_ENUM(PromptKind, (Voice, Typed, FollowUp), .module = "mrm_types::agent",
         .doc = " Where a prompt came from (plan §5.3 `PromptKind`).",
         .rename = ::mrm::json::Rename::CamelCase)

}  // namespace mrm::types::agent
