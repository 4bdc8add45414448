#pragma once
// The user's extra agent arguments, as the Kiro CLI and OpenCode command lines take them.
#include <string>
#include <vector>

namespace mrm::agents::acp::runner {

/// The extra arguments without the switches that would let the agent run every tool unasked
/// ("-a", "--trust-all-tools" and "--trust-all-tools=..."; exact, case-sensitive); the rest in
/// their order. `kiro_args` and `acp_args` pass them on filtered so.
std::vector<std::string> extra_agent_args(const std::vector<std::string>& extra);

}  // namespace mrm::agents::acp::runner
