/*
 * Turns OpenCode's error strings, tool output and content parts into plain text. failed_turn_text
 * hands an error to model_error_text, which splits a provider's refusal into status and body, has
 * body_message find the message, cuts it with bounded and uses names_key_problem to tell a refused
 * key. None of it keeps state.
 */
#include "opencode/helpers.hpp"

#include <array>
#include <charconv>

#include "mrm/types/unicode.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::opencode {

namespace {
namespace uni = types::unicode;

// The limit counts code points, while the size comparison is in bytes and only tells whether
// something was cut. The ellipsis comes on top of the limit, after any white space left at the
// cut.
std::string bounded(std::string_view text) {
    text = uni::trim(text);
    std::string out(uni::prefix_chars(text, session_state::kModelErrorChars));
    if (out.size() < text.size()) out = std::string(uni::trim_end(out)) + "\u2026";
    return out;
}

// The message of an OpenAI-style error body: {"error": {"message"}}, {"error": "…"} or
// {"message"}; the body itself when it is none of these.
std::string body_message(std::string_view body) {
    auto v = json::parse(body);
    if (!v || !v->is_object()) return std::string(body);
    const json::Value* err = v->contains("error") ? &(*v)["error"] : nullptr;
    if (err && err->is_string()) return err->get<std::string>();
    if (err && err->is_object() && err->contains("message") && (*err)["message"].is_string())
        return (*err)["message"].get<std::string>();
    if (v->contains("message") && (*v)["message"].is_string()) return (*v)["message"].get<std::string>();
    return std::string(body);
}

// A substring match without regard to ASCII case: "Invalid API key" contains "api key".
bool names_key_problem(std::string_view message) {
    static constexpr std::array<std::string_view, 6> kMarkers{
        "api key", "api_key", "apikey", "unauthorized", "unauthenticated", "authentication"};
    const std::string lower = uni::ascii_lower(message);
    for (auto m : kMarkers)
        if (lower.find(m) != std::string::npos) return true;
    return false;
}
}  // namespace

std::string session_state::model_error_text(std::string_view error) {
    static constexpr std::string_view kPrefix = "Provider request failed with HTTP ";
    // Found anywhere, so text before the prefix is dropped. With "…HTTP 429: {"message":"slow
    // down"}" the status is 429 and the result "OpenCode's model failed (HTTP 429): slow down".
    const auto at = error.find(kPrefix);
    if (at == std::string_view::npos) return bounded(error);
    std::string_view rest = error.substr(at + kPrefix.size());
    unsigned status = 0;
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    // No usable number follows the prefix, so the error is kept whole, only shortened.
    if (ec != std::errc()) return bounded(error);
    rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    if (rest.starts_with(':')) rest.remove_prefix(1);
    std::string message = bounded(body_message(uni::trim(rest)));
    // The message counts besides the status: a 400 that speaks of an API key is told as a refused
    // key too.
    if (status == 401 || names_key_problem(message))
        return message.empty() ? "OpenCode's model refused its API key"
                               : "OpenCode's model refused its API key: " + message;
    const std::string head = "OpenCode's model failed (HTTP " + std::to_string(status) + ")";
    return message.empty() ? head : head + ": " + message;
}

std::string session_state::failed_turn_text(const std::optional<std::string>& error) {
    return error ? model_error_text(*error) : "OpenCode hit an error";
}

std::string session_state::clip_output(std::string_view text) {
    return keep_last_chars(text, kOutputClipChars);
}

std::optional<std::string> session_state::text_parts(const json::Value& value) {
    if (!value.is_array()) return std::nullopt;
    std::optional<std::string> out;
    for (const auto& el : value) {
        if (!el.is_object()) continue;
        auto type = el.find("type");
        auto text = el.find("text");
        if (type == el.end() || !type->is_string() || type->get<std::string>() != "text") continue;
        if (text == el.end() || !text->is_string()) continue;
        // `out` is created by the first matching part, so one empty text gives an empty string,
        // not none, and line feeds stand only between parts.
        if (out)
            *out += '\n';
        else
            out.emplace();
        *out += text->get<std::string>();
    }
    return out;
}

}  // namespace mrm::agents::opencode
