// The high-rate frame: microphone and playback levels and the playing
// utterance's progress, sent on each visible window's lossy channel.
#pragma once

#include <mrm/json/attrs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::types::ui {

inline constexpr std::string_view kHotModule = "mrm_types::ui::hot";

struct HotTts {
    std::string utterance_id{};  // "u<n>", as the persona caption names it
    std::uint32_t played_ms = 0;
    std::optional<std::vector<std::uint32_t>> word_starts_ms{};
    friend bool operator==(HotTts const&, HotTts const&) = default;
};
MRM_RECORD(HotTts, (utterance_id, played_ms, word_starts_ms), .module = kHotModule,
           .rename = ::mrm::json::Rename::CamelCase, .members = {{.member = "word_starts_ms", .def = true}})

struct HotFrame {
    float mic_level = 0.0F;
    float tts_level = 0.0F;
    std::optional<HotTts> tts{};
    friend bool operator==(HotFrame const&, HotFrame const&) = default;
};
MRM_RECORD(HotFrame, (mic_level, tts_level, tts), .module = kHotModule,
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "mic_level", .doc = " 0..1 RMS of the (AEC-processed) mic."},
               {.member = "tts_level", .doc = " 0..1 envelope of what is being played."},
               {.member = "tts", .def = true},
           })

// Bounds of the level scale in dBFS: at or below the floor gives 0, at or
// above the ceiling gives 1, linear in between.
inline constexpr float kLevelFloorDb = -50.0F;
inline constexpr float kLevelCeilDb = -10.0F;

// The level of a signal of `db` dBFS on the 0..1 scale; -inf and NaN give 0.
float level_from_db(float db) noexcept;
// The level of a linear amplitude (RMS or envelope, full scale 1.0); an exact
// zero gives 0.
float level_from_amplitude(float amplitude) noexcept;

// The frame's compact JSON text (no type, no seq).
std::string serialize(HotFrame const& frame);

}  // namespace mrm::types::ui
