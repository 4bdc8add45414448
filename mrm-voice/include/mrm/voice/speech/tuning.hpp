#pragma once
// End-of-turn tuning of the recognizer: built from the settings, sent in the listen query and in
// Configure messages, changed while a session runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <mrm/json.hpp>

namespace mrm::voice::speech {

struct TurnTuning {
    std::vector<std::string> keyterms;  // as configured, cleaned only when written
    std::optional<float> eager_eot_threshold;
    float eot_threshold = 0.7f;
    std::uint32_t eot_timeout_ms = 5000;
    // Turns are ended by the user (push-to-talk or manual detection), not by the model.
    bool manual_turns = false;
    // Key terms are switched off: the empty list clears those in use. Otherwise an empty list
    // leaves them as they are (the session's own tunings carry none).
    bool clear_keyterms = false;
    friend bool operator==(const TurnTuning&, const TurnTuning&) = default;
};
MRM_RECORD(TurnTuning,
           (keyterms, eager_eot_threshold, eot_threshold, eot_timeout_ms, manual_turns, clear_keyterms),
           .module = "mrm_voice::deepgram::config")

}  // namespace mrm::voice::speech
