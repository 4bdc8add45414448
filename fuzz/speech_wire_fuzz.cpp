// The speech service's messages are outside input: the readers must return a value for any bytes,
// and what they deliver must be whole (it writes and reads back as the same kind of message).
// The audio decoder must account for every byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "mrm/voice/speech/wire/listen.hpp"
#include "mrm/voice/speech/wire/speak.hpp"

namespace w = mrm::voice::speech::wire;

namespace {
template <class U, class Read>
void round_trip(std::string_view text, Read read) {
    auto m = read(text);
    if (!m) {
        if (m.error().text().empty()) std::abort();
        return;
    }
    const std::string again = mrm::json::to_json(*m);
    auto back = read(again);
    if (!back || back->index() != m->index()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<w::ServerMsg>(text, [](std::string_view t) { return w::read_listen_message(t); });
    round_trip<w::SpeakServerMsg>(text, [](std::string_view t) { return w::read_speak_message(t); });
    if (auto m = w::read_listen_message(text); m && std::holds_alternative<w::listen_msg::TurnInfo>(*m)) {
        const float c = w::min_word_confidence(std::get<w::listen_msg::TurnInfo>(*m));
        if (c < 0.0f || c > 1.0f) std::abort();  // NaN passes: every confidence was NaN
    }
    (void)w::read_aura_message(text);

    // Split the bytes in two frames at the first byte's value: samples * 2 + carry == bytes.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    w::Pcm16Carry carry;
    std::size_t samples = w::decode_pcm16(carry, std::span(data, cut)).size();
    samples += w::decode_pcm16(carry, std::span(data + cut, size - cut)).size();
    if (samples * 2 + (carry.holding ? 1 : 0) != size) std::abort();
    return 0;
}
