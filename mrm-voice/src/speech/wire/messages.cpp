/*
 * Turns the speech service's messages into typed values. The two tagged readers map a type name to
 * the index of a variant alternative and let read_tagged fill it, while the Aura reader picks
 * members out of a parsed object by hand. Loose counts go through the decimal parser when they
 * arrive as strings. The PCM decoder is the one function that carries anything from call to call,
 * in a half sample its caller keeps.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <mrm/json/value.hpp>

#include "mrm/voice/speech/wire/listen.hpp"
#include "mrm/voice/speech/wire/speak.hpp"
#include "tagged.hpp"

namespace mrm::voice::speech::wire {

// Checks the whole literal by hand before from_chars converts it, because from_chars would accept
// a valid prefix and stop there. The sign is removed first and applied last: "-.5e1" is scanned as
// ".5e1" and returns -5. Empty text, a lone sign or trailing characters give nullopt.
std::optional<double> parse_decimal_literal(std::string_view text) noexcept {
    std::string_view t = json::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = t;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Only the first argument is folded to lower case, so the second must already be lower case.
    auto lower_eq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]) != b[i]) return false;
        return true;
    };
    if (lower_eq(body, "inf") || lower_eq(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower_eq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], with a digit before or after the point
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    // Stops "." and "e5", while "5." and ".5" pass.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite; too small is zero (the literal is valid either way).
        const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                          body.find('-', body.find_first_of("eE")) != std::string_view::npos;
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// The match is exact, case included; an unlisted name becomes Unknown instead of an error.
TurnEvent turn_event_from_name(std::string_view name) noexcept {
    static constexpr std::pair<std::string_view, TurnEvent> kNames[] = {
        {"Update", TurnEvent::Update},
        {"StartOfTurn", TurnEvent::StartOfTurn},
        {"EagerEndOfTurn", TurnEvent::EagerEndOfTurn},
        {"TurnResumed", TurnEvent::TurnResumed},
        {"EndOfTurn", TurnEvent::EndOfTurn},
    };
    for (auto [n, e] : kNames)
        if (n == name) return e;
    return TurnEvent::Unknown;
}

// The result selects the alternative of ServerMsg that read_tagged builds, so this list must keep
// the variant's order. "FatalError" shares index 5 with "Error", and 6 stands for every other
// name; it too must be a valid index of the variant.
std::size_t listen_tag_from_str(std::string_view type) noexcept {
    static constexpr std::string_view kNames[] = {"Connected",        "TurnInfo", "ConfigureSuccess",
                                                  "ConfigureFailure", "Warning",  "Error"};
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (kNames[i] == type) return i;
    if (type == "FatalError") return 5;
    return 6;
}

std::expected<ServerMsg, json::Error> read_listen_message(std::string_view text) {
    return detail::read_tagged<ServerMsg>(text, "ServerMsg", listen_tag_from_str);
}

// NaN marks "nothing found yet" and NaN confidences are skipped: 0.9, NaN, 0.4 gives 0.4. No words
// gives 0, but words that are all NaN give NaN, so callers must expect it.
float min_word_confidence(const TurnInfo& t) noexcept {
    if (t.words.empty()) return 0.0f;
    float m = std::numeric_limits<float>::quiet_NaN();
    for (const auto& w : t.words) {
        const auto c = static_cast<float>(w.confidence.value);
        if (std::isnan(c)) continue;
        if (std::isnan(m) || c < m) m = c;
    }
    return std::isnan(m) ? m : std::clamp(m, 0.0f, 1.0f);
}

// As with the listen tags, positions must follow the order of SpeakServerMsg. Unlisted names get
// 12, one past the last name, so the variant needs an alternative there.
std::size_t speak_tag_from_str(std::string_view type) noexcept {
    static constexpr std::string_view kNames[] = {
        "Connected", "SpeechStarted", "SpeechMetadata",   "SpeechInterrupted", "SessionMetadata", "Flushed",
        "Cleared",   "Metadata",      "ConfigureSuccess", "ConfigureFailure",  "Warning",         "Error"};
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (kNames[i] == type) return i;
    return std::size(kNames);
}

std::expected<SpeakServerMsg, json::Error> read_speak_message(std::string_view text) {
    return detail::read_tagged<SpeakServerMsg>(text, "SpeakServerMsg", speak_tag_from_str);
}

namespace {
std::uint64_t count_of_double(double d) noexcept {
    if (std::isnan(d) || d <= 0) return 0;
    // The literal rounds to 2^64 as a double, so whatever reaches the cast below is in range for
    // uint64_t; 2.9 becomes 2.
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}
}  // namespace

// Never fails: a missing value, a negative, NaN or a non-numeric type counts as 0, and too large a
// number saturates. The string "12.7" is parsed as a decimal and gives 12.
std::uint64_t value_as_count(const std::optional<json::Value>& v) noexcept {
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    if (v->is_number_float()) return count_of_double(v->get<double>());
    if (v->is_string()) {
        auto d = parse_decimal_literal(v->get_ref<const std::string&>());
        return d ? count_of_double(*d) : 0;
    }
    return 0;
}

// Returns nullopt for broken JSON and for an unknown type alike, so the caller cannot tell them
// apart. An absent request_id stays empty in Metadata, while an absent error code becomes an empty
// string.
std::optional<AuraServerMsg> read_aura_message(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto t = v->find("type");
    if (t == v->end() || !t->is_string()) return std::nullopt;
    const auto& type = t->get_ref<const std::string&>();
    auto string_member = [&](const char* key) -> std::optional<std::string> {
        auto it = v->find(key);
        if (it == v->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (type == "Flushed") return aura_msg::Flushed{};
    if (type == "Cleared") return aura_msg::Cleared{};
    if (type == "Metadata") return aura_msg::Metadata{string_member("request_id")};
    // The whole object moves into the warning. `type` refers into that object, so it must not be
    // read after this.
    if (type == "Warning") return aura_msg::Warning{std::move(*v)};
    if (type == "Error") return aura_msg::Error{string_member("code").value_or("")};
    return std::nullopt;
}

// Joins little-endian byte pairs across frame borders. Bytes 01 02 03 give 0x0201 and leave 03 in
// the carry; a next frame of 04 completes 0x0403. Frames of one stream must therefore arrive in
// order with the same carry.
std::vector<std::int16_t> decode_pcm16(Pcm16Carry& carry, std::span<const std::uint8_t> frame) {
    std::vector<std::int16_t> out;
    out.reserve((frame.size() + 1) / 2);
    std::size_t i = 0;
    // An empty frame leaves the held byte waiting for the next one.
    if (carry.holding && !frame.empty()) {
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(carry.byte | (frame[0] << 8))));
        carry.holding = false;
        i = 1;
    }
    for (; i + 1 < frame.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[i] | (frame[i + 1] << 8))));
    // At most one byte can be left here, the low half of the next sample.
    if (i < frame.size()) {
        carry.holding = true;
        carry.byte = frame[i];
    }
    return out;
}

}  // namespace mrm::voice::speech::wire
