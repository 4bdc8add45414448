/*
 * Maps decibels or a raw amplitude to a level from 0 to 1 and writes frames as JSON.
 */
#include <mrm/types/ui/hot.hpp>

#include <mrm/json/writer.hpp>

#include <cmath>

namespace mrm::types::ui {

float level_from_db(float db) noexcept {
    if (!(db > kLevelFloorDb)) return 0.0F;  // NaN and -inf included
    if (db >= kLevelCeilDb) return 1.0F;
    return (db - kLevelFloorDb) / (kLevelCeilDb - kLevelFloorDb);
}

float level_from_amplitude(float amplitude) noexcept {
    float a = std::fabs(amplitude);
    if (!(a > 0.0F)) return 0.0F;
    // Amplitude 1 is 0 dB and 0.1 is -20 dB.
    return level_from_db(20.0F * std::log10(a));
}

std::string serialize(HotFrame const& frame) {
    return json::to_json(frame);
}

}  // namespace mrm::types::ui
