#pragma once
// Messages of the synthesis sockets: the Flux synthesis socket's text messages (one declaration
// each, read with `read_speak_message` by the listen socket's rules), the members read from the
// Aura streaming socket's messages, the loose counts, and the linear16 frame decoder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/json.hpp>

namespace mrm::voice::speech::wire {

inline constexpr std::string_view kSpeakModule = "mrm_voice::deepgram::flux_tts";

namespace speak_msg {
#define MRM_SPEAK_RECORD_(T, MEMBERS, ...) \
    MRM_RECORD(T, MEMBERS, .module = ::mrm::voice::speech::wire::kSpeakModule __VA_OPT__(, ) __VA_ARGS__)

struct Connected {
    std::string request_id;
    friend bool operator==(const Connected&, const Connected&) = default;
};
MRM_SPEAK_RECORD_(Connected, (request_id), .def = true)
struct SpeechStarted {
    std::string speech_id;
    friend bool operator==(const SpeechStarted&, const SpeechStarted&) = default;
};
MRM_SPEAK_RECORD_(SpeechStarted, (speech_id), .def = true)
struct SpeechMetadata {
    std::string speech_id;
    std::optional<json::Value> audio_duration_ms;
    std::optional<json::Value> billable_character_count;
    friend bool operator==(const SpeechMetadata&, const SpeechMetadata&) = default;
};
MRM_SPEAK_RECORD_(SpeechMetadata, (speech_id, audio_duration_ms, billable_character_count), .def = true)
struct SpeechInterrupted {
    std::optional<json::Value> audio_played_ms;
    std::optional<std::string> text_spoken;
    std::optional<std::string> text_remaining;
    friend bool operator==(const SpeechInterrupted&, const SpeechInterrupted&) = default;
};
MRM_SPEAK_RECORD_(SpeechInterrupted, (audio_played_ms, text_spoken, text_remaining))
struct SessionMetadata {
    std::optional<json::Value> total_billable_character_count;
    friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};
MRM_SPEAK_RECORD_(SessionMetadata, (total_billable_character_count))
struct Flushed {
    friend bool operator==(const Flushed&, const Flushed&) = default;
};
MRM_SPEAK_RECORD_(Flushed, ())
struct Cleared {
    friend bool operator==(const Cleared&, const Cleared&) = default;
};
MRM_SPEAK_RECORD_(Cleared, ())
struct Metadata {
    friend bool operator==(const Metadata&, const Metadata&) = default;
};
MRM_SPEAK_RECORD_(Metadata, ())
struct ConfigureSuccess {
    friend bool operator==(const ConfigureSuccess&, const ConfigureSuccess&) = default;
};
MRM_SPEAK_RECORD_(ConfigureSuccess, ())
struct ConfigureFailure {
    std::optional<std::string> code;
    std::optional<std::string> description;
    friend bool operator==(const ConfigureFailure&, const ConfigureFailure&) = default;
};
MRM_SPEAK_RECORD_(ConfigureFailure, (code, description))
struct Warning {
    std::string code;
    std::string description;
    friend bool operator==(const Warning&, const Warning&) = default;
};
MRM_SPEAK_RECORD_(Warning, (code, description), .def = true)
struct Error {
    std::string code;
    std::string description;
    friend bool operator==(const Error&, const Error&) = default;
};
MRM_SPEAK_RECORD_(Error, (code, description), .def = true)
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
MRM_SPEAK_RECORD_(Unknown, ())
#undef MRM_SPEAK_RECORD_
}  // namespace speak_msg

struct SpeakServerMsg
    : std::variant<speak_msg::Connected, speak_msg::SpeechStarted, speak_msg::SpeechMetadata,
                   speak_msg::SpeechInterrupted, speak_msg::SessionMetadata, speak_msg::Flushed,
                   speak_msg::Cleared, speak_msg::Metadata, speak_msg::ConfigureSuccess,
                   speak_msg::ConfigureFailure, speak_msg::Warning, speak_msg::Error, speak_msg::Unknown> {
    using variant::variant;
};
MRM_UNION(SpeakServerMsg, .module = ::mrm::voice::speech::wire::kSpeakModule,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "type")

std::size_t speak_tag_from_str(std::string_view type) noexcept;
std::expected<SpeakServerMsg, json::Error> read_speak_message(std::string_view text);

// A loose count: absent, negative, NaN, non-numeric text, booleans, arrays and objects give 0;
// fractions are cut toward zero; text is read as a decimal literal; saturates at 2^64 - 1.
std::uint64_t value_as_count(const std::optional<json::Value>& v) noexcept;

// What the Aura streaming socket's text messages tell the session (anything else is ignored).
namespace aura_msg {
struct Flushed {};
struct Cleared {};
struct Metadata {
    std::optional<std::string> request_id;
};
struct Warning {
    json::Value message;  // kept whole for the log
};
struct Error {
    std::string code;  // empty when the message has no string code
};
}  // namespace aura_msg
using AuraServerMsg = std::variant<aura_msg::Flushed, aura_msg::Cleared, aura_msg::Metadata,
                                   aura_msg::Warning, aura_msg::Error>;
std::optional<AuraServerMsg> read_aura_message(std::string_view text);

// linear16 little-endian frames that may end inside a sample: the odd byte waits for the next frame.
struct Pcm16Carry {
    bool holding = false;
    std::uint8_t byte = 0;
};
std::vector<std::int16_t> decode_pcm16(Pcm16Carry& carry, std::span<const std::uint8_t> frame);

}  // namespace mrm::voice::speech::wire
