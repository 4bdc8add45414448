#pragma once
// The Aura engine: one session task streaming utterances over a socket to /v1/speak, marking each
// utterance's end with Flush and attributing audio by the Flushed answers; a cancel of audio still
// expected sends Clear and, once it is answered, the surviving work again. Text the socket cannot
// take (over its rate budget, after the service's character limit, or for another voice while
// speech is in flight) is synthesized by plain requests to the same path, in utterance order.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/tts/engine.hpp>
#include <mrm/voice/speech/tts/flux_tts.hpp>

namespace mrm::voice::speech::tts {

// Limits of the socket: characters per rate window, early Flushes per window, the size of one piece.
inline constexpr std::uint64_t kAuraCharBudget = 2400;
inline constexpr std::uint64_t kAuraFlushBudget = 20;
inline constexpr std::size_t kAuraPieceChars = 2000;
// Largest audio body of one request (about three minutes at 48 kHz).
inline constexpr std::size_t kAuraBodyMax = 16u << 20;

class AuraTts {
  public:
    // Starts the session task and returns its handle (`id` Aura2Ws, also for text spoken by request).
    static std::unique_ptr<TtsEngine> spawn(EngineSite site, AuraConfig config);
};

namespace aura {
// Trimmed pieces of at most max(limit, 1) characters, cut after the last ".", "!", "?" or ";" beyond a
// third of the window, else at the last white space, else after exactly `limit` characters.
std::vector<std::string> chunk_text(std::string_view text, std::size_t limit);
}  // namespace aura

}  // namespace mrm::voice::speech::tts
