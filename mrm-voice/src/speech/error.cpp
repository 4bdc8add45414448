/*
 * Sorts failures from the speech service and the network layer into a DgError with a FailureKind
 * and a readable message. HTTP answers get their kind from the status number, the service's own
 * error codes from the words inside them, and transport faults count as Network. The entry points
 * for the different error sources end in from_http when they hold an HTTP response and in plain
 * when they do not. Response headers pass through plain_header before their text can reach a
 * message.
 */
#include "mrm/voice/speech/error.hpp"

#include <mrm/net/http_types.hpp>

#include <fmt/format.h>

namespace mrm::voice::speech {

namespace {

// Compares whole words split at '_' or '-', so "RATE_LIMIT" contains RATE but "GENERATE" does not.
// The loop runs while i equals the size too, which lets a trailing separator yield one last empty
// word and then stop.
bool has_token(std::string_view code, std::string_view token) {
    std::size_t i = 0;
    while (i <= code.size()) {
        const std::size_t end = code.find_first_of("_-", i);
        const std::string_view part =
            code.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (part == token) return true;
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return false;
}

}  // namespace

// The order of the tests decides codes that match several. "AUTH_TIMEOUT" is Network because the
// timeout test runs before the one for AUTH. Case is ignored, and a code that matches nothing
// counts as Server.
FailureKind from_dg_code(std::string_view raw) {
    std::string code(raw);
    for (char& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const std::string_view c = code;
    auto has = [&](std::string_view s) { return c.find(s) != std::string_view::npos; };
    if (c.starts_with("NET-") || has("TIMEOUT")) return FailureKind::Network;
    if (c.starts_with("DATA-") || c.starts_with("MESSAGE-") || c.starts_with("BIG-") || has("UNPARSABLE"))
        return FailureKind::BadRequest;
    if (has("AUTH") || has("PERMISSION") || has("CREDENTIAL")) return FailureKind::Auth;
    if (has("PAYMENT") || has("CREDIT")) return FailureKind::Payment;
    if (has("TOO_MANY") || has_token(c, "RATE")) return FailureKind::RateLimited;
    return FailureKind::Server;
}

// The error text from the header wins, and the body is searched only when there is none. A body
// that is missing, is not a JSON object or has no usable field gives "no dg-error" in the message.
DgError DgError::from_http(std::uint16_t status, std::optional<std::string> dg_error,
                           std::optional<std::string> request_id, std::optional<std::string_view> body) {
    std::optional<std::string> detail;
    if (body && !dg_error) {
        if (auto v = json::parse(*body); v && v->is_object()) {
            // The first key that holds a string wins, so a numeric err_msg is passed over in
            // favour of a textual message.
            for (const char* key : {"err_msg", "message", "err_code", "category"}) {
                auto it = v->find(key);
                if (it != v->end() && it->is_string()) {
                    detail = it->get<std::string>();
                    break;
                }
            }
        }
    }
    DgError e;
    e.dg_error = dg_error ? std::move(dg_error) : std::move(detail);
    e.status = status;
    e.request_id = std::move(request_id);
    e.message = fmt::format("HTTP {}: {} (dg-request-id {})", status,
                            e.dg_error ? *e.dg_error : "no dg-error", e.request_id ? *e.request_id : "-");
    // The specific codes are tested before the ranges, otherwise 401, 402 and 429 would all become
    // BadRequest. A status outside 400 to 599, such as 302, counts as Network.
    if (status == 401 || status == 403)
        e.kind = FailureKind::Auth;
    else if (status == 402)
        e.kind = FailureKind::Payment;
    else if (status == 429)
        e.kind = FailureKind::RateLimited;
    else if (status >= 400 && status <= 499)
        e.kind = FailureKind::BadRequest;
    else if (status >= 500 && status <= 599)
        e.kind = FailureKind::Server;
    else
        e.kind = FailureKind::Network;
    return e;
}

// A header whose value is not plain text is treated as absent, so callers fall back the same way
// in both cases.
std::optional<std::string> plain_header(const net::Headers& headers, std::string_view name) {
    auto v = headers.find(name);
    if (!v || !net::is_plain_header_text(*v)) return std::nullopt;
    return std::string(*v);
}

DgError DgError::from_response(std::uint16_t status, const net::Headers& headers, std::string_view body) {
    return from_http(status, plain_header(headers, "dg-error"), plain_header(headers, "dg-request-id"), body);
}

DgError DgError::from_ws_error(net::NetError error) {
    if (error.kind == net::NetErrorKind::Refused && error.response)
        return from_response(error.response->status, error.response->headers, error.response->body);
    return plain(FailureKind::Network, std::move(error.message));
}

// Passes on nothing but the status, so the message reads "no dg-error" and shows "-" for the
// request id.
DgError DgError::from_client_error(const net::NetError& error) {
    if (error.kind == net::NetErrorKind::Status && error.response)
        return from_http(error.response->status, std::nullopt, std::nullopt, std::nullopt);
    return plain(FailureKind::Network, error.message);
}

// A fault on an open stream is Network whatever its cause; the cases differ in the message alone.
DgError DgError::from_stream_error(const net::NetError& error) {
    switch (error.kind) {
        case net::NetErrorKind::Closed:
            return plain(FailureKind::Network, closed_text(error.close_code, error.close_reason));
        case net::NetErrorKind::Eof:
            return plain(FailureKind::Network, "eof");
        default:
            return plain(FailureKind::Network, error.message);
    }
}

std::string DgError::closed_text(std::optional<std::uint16_t> code, std::string_view reason) {
    if (!code) return "server closed without a close code";
    if (reason.empty()) return fmt::format("server closed: code {}", *code);
    return fmt::format("server closed: code {}, {}", *code, reason);
}

DgError DgError::plain(FailureKind kind, std::string message) {
    DgError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

}  // namespace mrm::voice::speech
