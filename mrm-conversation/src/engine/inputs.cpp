// The arms of one step, one per input family. Each family's handling lives
// here until it grows a file of its own.
#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

void Engine::on_ui(const UiCommand&, TimeMs) {}

}  // namespace mrm::conv::engine
