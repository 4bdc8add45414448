#pragma once
// Messages of the speech-to-text socket (/v2/listen), one declaration each. A message is a JSON
// object selected by its "type": read with `read_listen_message`, which returns the whole message
// or the reader's error, never a part of one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/json.hpp>
#include <mrm/voice/speech/wire/loose.hpp>

namespace mrm::voice::speech::wire {

inline constexpr std::string_view kListenModule = "mrm_voice::deepgram::flux_stt";

// What happened to the turn; any other name reads as Unknown.
enum class TurnEvent : std::uint8_t { Update, StartOfTurn, EagerEndOfTurn, TurnResumed, EndOfTurn, Unknown };
MRM_ENUM(TurnEvent, (Update, StartOfTurn, EagerEndOfTurn, TurnResumed, EndOfTurn, Unknown),
         .module = ::mrm::voice::speech::wire::kListenModule)
// A name (exact, case included), or a one-member object whose value is null or {}.
TurnEvent turn_event_from_name(std::string_view name) noexcept;

template <json::Source S>
json::Result<void> mrm_json_read(S& src, TurnEvent& out);

struct WireWord {
    std::string word;
    NumOrStr confidence;
    OptNumOrStr start;
    OptNumOrStr end;
    friend bool operator==(const WireWord&, const WireWord&) = default;
};
MRM_RECORD(WireWord, (word, confidence, start, end), .module = ::mrm::voice::speech::wire::kListenModule,
           .def = true)

namespace listen_msg {
struct Connected {
    std::string request_id;
    friend bool operator==(const Connected&, const Connected&) = default;
};
MRM_RECORD(Connected, (request_id), .module = ::mrm::voice::speech::wire::kListenModule, .def = true)

struct TurnInfo {
    TurnEvent event = TurnEvent::Unknown;
    std::optional<json::Value> turn_index;
    NumOrStr audio_window_start;
    NumOrStr audio_window_end;  // seconds of audio the service has processed on this socket
    std::string transcript;
    std::vector<WireWord> words;
    NumOrStr end_of_turn_confidence;
    std::optional<std::string> trigger;  // "manual", "timeout", "model", ...
    friend bool operator==(const TurnInfo&, const TurnInfo&) = default;
};
MRM_RECORD(TurnInfo,
           (event, turn_index, audio_window_start, audio_window_end, transcript, words,
            end_of_turn_confidence, trigger),
           .module = ::mrm::voice::speech::wire::kListenModule,
           .members = {{.member = "audio_window_start", .def = true},
                       {.member = "audio_window_end", .def = true},
                       {.member = "transcript", .def = true},
                       {.member = "words", .def = true},
                       {.member = "end_of_turn_confidence", .def = true}})

struct ConfigureSuccess {
    friend bool operator==(const ConfigureSuccess&, const ConfigureSuccess&) = default;
};
MRM_RECORD(ConfigureSuccess, (), .module = ::mrm::voice::speech::wire::kListenModule)

struct ConfigureFailure {
    std::optional<std::string> code;
    std::optional<std::string> description;
    friend bool operator==(const ConfigureFailure&, const ConfigureFailure&) = default;
};
MRM_RECORD(ConfigureFailure, (code, description), .module = ::mrm::voice::speech::wire::kListenModule)

struct Warning {
    std::string code;
    std::string description;
    friend bool operator==(const Warning&, const Warning&) = default;
};
MRM_RECORD(Warning, (code, description), .module = ::mrm::voice::speech::wire::kListenModule, .def = true)

struct Error {
    std::string code;
    std::string description;
    friend bool operator==(const Error&, const Error&) = default;
};
MRM_RECORD(Error, (code, description), .module = ::mrm::voice::speech::wire::kListenModule, .def = true)

struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
MRM_RECORD(Unknown, (), .module = ::mrm::voice::speech::wire::kListenModule)
}  // namespace listen_msg

using TurnInfo = listen_msg::TurnInfo;

struct ServerMsg : std::variant<listen_msg::Connected, listen_msg::TurnInfo, listen_msg::ConfigureSuccess,
                                listen_msg::ConfigureFailure, listen_msg::Warning, listen_msg::Error,
                                listen_msg::Unknown> {
    using variant::variant;
};
MRM_UNION(ServerMsg, .module = ::mrm::voice::speech::wire::kListenModule,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "type")

// The variant for a "type" text: exact names; "FatalError" (the name one client library of the
// service uses) reads as Error; anything else is Unknown.
std::size_t listen_tag_from_str(std::string_view type) noexcept;

// One text message of the socket: a complete message or the reader's error.
std::expected<ServerMsg, json::Error> read_listen_message(std::string_view text);

// The lowest word confidence as f32 (NaN never replaces a number), clamped to 0..1; 0 without words.
float min_word_confidence(const TurnInfo& t) noexcept;

// ---- reading TurnEvent ----

template <json::Source S>
json::Result<void> mrm_json_read(S& src, TurnEvent& out) {
    auto p = src.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p == json::Peek::String) {
        auto s = src.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        out = turn_event_from_name(*s);
        return {};
    }
    if (*p != json::Peek::Object) return std::unexpected(src.invalid_type("string or map"));
    auto v = src.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->size() != 1)
        return std::unexpected(
            src.positioned_error(json::Error::invalid_value("map", "map with a single key")));
    auto it = v->begin();
    const json::Value& content = it.value();
    if (!content.is_null() && !(content.is_object() && content.empty()))
        return std::unexpected(
            src.positioned_error(json::Error::invalid_type(json::kind_word(content), "unit variant")));
    out = turn_event_from_name(it.key());
    return {};
}

}  // namespace mrm::voice::speech::wire
