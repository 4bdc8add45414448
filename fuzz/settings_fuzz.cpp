// Any bytes as settings.json: the lenient load returns a tree or nothing and
// never crashes; whatever loads saves and reloads to the same tree.
#include <mrm/json/writer.hpp>
#include <mrm/types/settings/stored.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace st = mrm::types::settings;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto loaded = st::parse_stored(text);
    if (!loaded) return 0;
    if (loaded->settings.schema_version != 1) std::abort();
    // A float read beyond its range becomes infinite and is stored as null,
    // which reloads as a dropped section: only finite trees must round-trip.
    auto const& t = loaded->settings;
    for (double f : {double(t.tts.speed), double(t.turn.patience), t.cost.stt_per_min,
                     t.cost.flux_tts_per_1k_chars, t.cost.aura_tts_per_1k_chars})
        if (!std::isfinite(f)) return 0;
    std::string out;
    mrm::json::Writer w(out);
    w.value(st::to_stored_value(t));
    auto again = st::parse_stored(out);
    if (!again || !again->dropped_keys.empty() || !(again->settings == t)) std::abort();
    return 0;
}
