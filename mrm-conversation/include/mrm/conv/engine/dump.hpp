#pragma once
// A readable one-line form of each engine action, so a step's outbox reads
// like a transcript of the turn (tests, diagnostics).
#include <string>

#include "mrm/conv/engine/actions.hpp"

namespace mrm::conv::engine {

// For example: Speak u3 Reply "All tests pass." last
std::string describe(const EngineAction& action);
std::string describe(const UiUpdate& update);
// The same for the log: what the user and the agent said or typed (captions, transcript entries,
// steps, plans, permission requests) shows as its kind, id and size only, never its text.
std::string describe_for_log(const UiUpdate& update);
// One described action per line, each line ended by a line feed.
std::string dump(const EngineActions& actions);

}  // namespace mrm::conv::engine
