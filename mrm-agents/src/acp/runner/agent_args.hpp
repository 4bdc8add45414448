#pragma once
// The agent's command line: the Kiro CLI's and OpenCode's arguments and the user's extra ones.
#include <expected>
#include <string>
#include <vector>

#include "mrm/agents/agent_setup.hpp"

namespace mrm::agents::acp::runner {

/// The extra arguments without the switches that would let the agent run every tool unasked
/// ("-a", "--trust-all-tools" and "--trust-all-tools=..."; exact, case-sensitive); the rest in
/// their order. `kiro_args` and `acp_args` pass them on filtered so.
std::vector<std::string> extra_agent_args(const std::vector<std::string>& extra);

/// The Kiro CLI's arguments. An agent name or effort that could pass for a switch (starting with
/// "-") or that holds white space is refused, so settings can never add flags of their own.
std::expected<std::vector<std::string>, AgentError> kiro_args(bool v2, const KiroOptions& options,
                                                              const std::vector<std::string>& extra);
/// OpenCode's arguments: "acp" and the extra ones.
std::vector<std::string> acp_args(const std::vector<std::string>& extra);

}  // namespace mrm::agents::acp::runner
