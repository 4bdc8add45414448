#pragma once
// The agent arm of one engine step: the agent's streamed turn becomes
// transcript items, work cards, spoken lines and timer changes.
#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::agent {

void handle_agent_event(engine::Engine& engine, const engine::AgentEvent& event, engine::TimeMs now);

}  // namespace mrm::conv::agent
