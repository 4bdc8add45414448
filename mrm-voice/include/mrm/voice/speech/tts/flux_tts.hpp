#pragma once
// The Flux synthesis client: one task holding at most one socket to /v2/speak, opened lazily (first
// utterance or Prewarm), kept across utterances, switched when an utterance asks for another voice,
// pinged while idle and replaced before the service's one-hour limit. Text goes out as it arrives
// (one Speak per Text), audio comes back per utterance in the order the text was sent, and a cancel
// of the speaking utterance interrupts it at the offset the listener has heard.
#include <memory>

#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/tts/engine.hpp>

namespace mrm::voice::speech::tts {

// Where a synthesis engine's task runs: its strand, the clock its timers use, and the TLS
// context of its connections (null: the system store).
struct EngineSite {
    rt::Executor executor;
    rt::Clock* clock = nullptr;
    ConnectOptions connect;
    // The process runtime's own strand and clock.
    static EngineSite of(const rt::Runtime& rt) { return {rt.make_strand(), &rt.clock(), {}}; }
};

class FluxTts {
  public:
    // Starts the client's task and returns its handle (`id` FluxTts).
    static std::unique_ptr<TtsEngine> spawn(EngineSite site, FluxTtsConfig config);
};

}  // namespace mrm::voice::speech::tts
