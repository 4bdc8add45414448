// What the user says is untrusted text: the voice-command parser, the echo
// test and the barge-in classifier must return a value for any bytes, and
// what they return must keep its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mrm/conv/commands/voice.hpp"
#include "mrm/conv/engine/barge_in.hpp"
#include "mrm/conv/engine/dedup.hpp"
#include "mrm/conv/engine/echo_filter.hpp"

namespace ef = mrm::conv::echo_filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\x01');
    const std::string_view played = input.substr(0, cut);
    const std::string_view heard = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const std::string extra[] = {"halt"};
    if (auto m = mrm::conv::commands::parse_voice_command(heard, 0.9f, extra, true)) {
        // The rest is a piece of what was said, never made up.
        if (m->rest && heard.find(*m->rest) == std::string_view::npos) std::abort();
        if (m->text.empty()) std::abort();
    }
    for (const auto& w : ef::words(heard))
        if (w.empty() || w.find('-') != std::string::npos || w.find('\'') != std::string::npos || w == "ok")
            std::abort();

    ef::EchoRing ring;
    ring.record_text(mrm::types::ids::UttId{1}, played);
    ring.mark_started(mrm::types::ids::UttId{1}, 1000);
    for (std::uint8_t cls = 0; cls < 4; ++cls) {
        const auto v = ef::is_echo(ring, heard, std::nullopt, 3000, cls);
        if (v.overlap < 0.0f || v.overlap > 1.0f ||
            (v.is_echo && (v.words == 0 || v.words > ef::kMaxEchoWords)))
            std::abort();
    }

    (void)mrm::conv::dedup::is_backchannel(heard);
    for (std::uint32_t min_words : {0u, 2u}) {
        mrm::conv::engine::BargeInDetector d;
        d.min_words = min_words;
        d.on_playback_started(mrm::types::ids::UttId{1}, false, 1000);
        d.on_speech_start(1500, 1500);
        (void)d.on_words(heard, ring, 2000);
    }
    return 0;
}
