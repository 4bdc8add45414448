// The arms of one step, one per input family. Each family's handling lives
// here until it grows a file of its own.
#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

void Engine::on_stt(const SttEvent&, TimeMs) {}
void Engine::on_tts(const TtsEvent&, TimeMs) {}
void Engine::on_mic(const MicEvent&, TimeMs) {}
void Engine::on_ui(const UiCommand&, TimeMs) {}
void Engine::on_ptt(PttEvent, TimeMs) {}

}  // namespace mrm::conv::engine
