#pragma once
// The persona caption under the displayed phase: what the agent is doing or
// thinking right now, in one short line.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <mrm/types/work.hpp>

namespace mrm::conv::engine {

// The present-tense label of the step in progress, when it has one.
std::optional<std::string> step_caption(std::span<const types::work::WorkStep> steps,
                                        const std::optional<std::string>& current_step);
// The last non-blank line of the thought text, say tags removed, at most 80
// characters.
std::optional<std::string> thought_caption(std::string_view thoughts);

}  // namespace mrm::conv::engine
