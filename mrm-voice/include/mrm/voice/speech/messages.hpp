#pragma once
// What the client sends: the query strings and URLs of /v2/listen, /v2/speak and /v1/speak, and
// the JSON control messages (compact, members in a fixed order, "type" first). Every value is
// clamped before it is written, so none of these can fail.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/voice/speech/tuning.hpp>

namespace mrm::voice::speech {

// Two decimals rounded from the exact f32 value (an exact tie to even: 0.625 -> "0.62"), trailing
// zeros dropped but one digit kept after the point ("0.7", "1.0", "0.85").
std::string query_decimal(float x);

// Trimmed, empty ones dropped, duplicates by full Unicode lower case dropped (first kept), at most 100.
std::vector<std::string> normalize_keyterms(std::span<const std::string> terms);
inline constexpr std::size_t kMaxKeyterms = 100;

namespace flux_stt {
// The clamps applied whenever a value is written.
float clamp_eot(float v) noexcept;                       // 0.5..1.0
float clamp_eager(float v, float eot) noexcept;          // 0.3..0.9, then at most the clamped eot
std::uint32_t clamp_timeout(std::uint32_t ms) noexcept;  // 500..60000

std::string query(const TurnTuning& t, bool mip_opt_out);
// ws_base + "/v2/listen?" + query
std::string listen_url(std::string_view ws_base, const TurnTuning& t, bool mip_opt_out);
std::string configure_message(const TurnTuning& t, bool include_keyterms);
inline constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
inline constexpr std::string_view kForceEndTurn = R"({"type":"ForceEndTurn"})";

struct TuningChange {
    bool thresholds = false;
    bool keyterms = false;
    friend bool operator==(const TuningChange&, const TuningChange&) = default;
};
// Applies a new tuning to the session's current one: thresholds and timeout from `next` (0.7 and
// 5000 ms when `semi_manual`: the service refused force-end-turn and silence ends the turns), the
// eager threshold only when `next` has one, the key terms only when `next` has a non-empty,
// different list. Says what a Configure message must carry.
TuningChange apply_tuning(TurnTuning& current, const TurnTuning& next, bool semi_manual);
}  // namespace flux_stt

// Clamp to lower..1.5, round to a 0.05 step (half away from zero), clamp again, in f32.
float normalize_speed(float speed, float lower) noexcept;
inline constexpr float kFluxSpeedMin = 0.5f;
inline constexpr float kAuraSpeedMin = 0.7f;

struct SpeakParams {
    std::string voice;
    std::uint32_t sample_rate = 48000;
    float speed = 1.0f;
    bool mip_opt_out = false;
};

namespace flux_tts {
std::string query(const SpeakParams& p);
std::string speak_url(std::string_view ws_base, const SpeakParams& p);  // ws_base + "/v2/speak?" + query
std::string speak_message(std::string_view text);
std::string configure_message(float speed);
std::string interrupt_message(std::uint64_t playback_offset_ms);
inline constexpr std::string_view kFlush = R"({"type":"Flush"})";
inline constexpr std::string_view kClose = R"({"type":"Close"})";
}  // namespace flux_tts

namespace aura {
// The request form adds container=none after the encoding.
std::string query(const SpeakParams& p, bool request_form);
std::string ws_url(std::string_view ws_base, const SpeakParams& p);      // ws_base + "/v1/speak?"
std::string rest_url(std::string_view http_base, const SpeakParams& p);  // http_base + "/v1/speak?"
std::string speak_message(std::string_view text);
std::string request_body(std::string_view text);  // {"text":...}, sent as application/json
inline constexpr std::string_view kFlush = R"({"type":"Flush"})";
inline constexpr std::string_view kClear = R"({"type":"Clear"})";
inline constexpr std::string_view kClose = R"({"type":"Close"})";
}  // namespace aura

}  // namespace mrm::voice::speech
