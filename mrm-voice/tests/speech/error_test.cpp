// Failure classification: the code table, the status table and the four builders.
#include <gtest/gtest.h>

#include <mrm/net/http_types.hpp>

#include "mrm/voice/speech/error.hpp"

namespace dg = mrm::voice::speech;
using dg::FailureKind;

// The rules overlap, so their order is part of the contract: a code can match several and the
// first match wins. Case does not matter, and a code that matches nothing, the empty one included,
// becomes Server. INSUFFICIENT alone settles nothing: with PERMISSIONS it is Auth, with CREDITS it
// is Payment.
TEST(FailureKind, CodesClassifyInTheirOrder) {
    struct Case {
        const char* code;
        FailureKind kind;
    } cases[] = {
        {"", FailureKind::Server},
        {"net-unreachable", FailureKind::Network},
        {"NET-UNREACHABLE", FailureKind::Network},
        {"X_NET-1", FailureKind::Server},        // NET- only at the start
        {"AUTH_TIMEOUT", FailureKind::Network},  // TIMEOUT before AUTH
        {"DATA-RATE", FailureKind::BadRequest},  // the prefixes before RATE
        {"MESSAGE-0001", FailureKind::BadRequest},
        {"BIG-1", FailureKind::BadRequest},
        {"UNPARSABLE_CLIENT_MESSAGE", FailureKind::BadRequest},
        {"INVALID_AUTH", FailureKind::Auth},
        {"INSUFFICIENT_PERMISSIONS", FailureKind::Auth},
        {"BAD_CREDENTIALS", FailureKind::Auth},
        {"PAYMENT_REQUIRED", FailureKind::Payment},
        {"INSUFFICIENT_CREDITS", FailureKind::Payment},
        {"TOO_MANY_REQUESTS", FailureKind::RateLimited},
        {"RATE_LIMITED", FailureKind::RateLimited},
        {"rate-limit", FailureKind::RateLimited},
        {"RATE", FailureKind::RateLimited},
        // RATE inside a longer word is not a rate limit.
        {"GENERATED", FailureKind::Server},
        {"ACCURATE", FailureKind::Server},
        {"SEPARATE_STREAM", FailureKind::Server},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::from_dg_code(c.code), c.kind) << c.code;
}

// Auth, Payment and BadRequest stay out of the set because the same request would fail again until
// the key, the credit or the request itself changes.
TEST(FailureKind, RetryableSet) {
    for (auto k : {FailureKind::RateLimited, FailureKind::Server, FailureKind::Network, FailureKind::Stalled})
        EXPECT_TRUE(dg::is_retryable(k));
    for (auto k : {FailureKind::Auth, FailureKind::Payment, FailureKind::BadRequest})
        EXPECT_FALSE(dg::is_retryable(k));
    EXPECT_EQ(mrm::json::debug_string(FailureKind::RateLimited), "RateLimited");
}

// The status alone picks the kind: 401 and 403 are Auth, 402 Payment, 429 RateLimited, other 4xx
// BadRequest, 5xx Server, and the rest Network. The code text comes from the header if there is
// one, else from the body, where the readable message wins over the short code: the first row
// yields "Invalid credentials.", not "INVALID_AUTH".
TEST(DgError, HttpTable) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> header;
        std::optional<std::string> rid;
        // Null means that there was no body. Text that is not JSON, a JSON array, or fields that
        // are not strings must lead to the same result as no body, without an error of their own.
        std::optional<std::string_view> body;
        FailureKind kind;
        // The expected dg_error. Where it is null, the message says "no dg-error" instead.
        std::optional<std::string> code;
        const char* message;
    } cases[] = {
        {401, std::nullopt, "r1", R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})",
         FailureKind::Auth, "Invalid credentials.", "HTTP 401: Invalid credentials. (dg-request-id r1)"},
        {403, std::nullopt, std::nullopt, R"({"category":"FORBIDDEN","message":"no"})", FailureKind::Auth,
         "no", "HTTP 403: no (dg-request-id -)"},
        {402, "NO_CREDIT", std::nullopt, R"({"err_msg":"ignored"})", FailureKind::Payment, "NO_CREDIT",
         "HTTP 402: NO_CREDIT (dg-request-id -)"},
        {429, std::nullopt, std::nullopt, std::nullopt, FailureKind::RateLimited, std::nullopt,
         "HTTP 429: no dg-error (dg-request-id -)"},
        {400, "INVALID_AUTH", std::nullopt, std::nullopt, FailureKind::BadRequest, "INVALID_AUTH",
         "HTTP 400: INVALID_AUTH (dg-request-id -)"},  // the status decides
        {408, std::nullopt, std::nullopt, "not json", FailureKind::BadRequest, std::nullopt,
         "HTTP 408: no dg-error (dg-request-id -)"},
        {404, std::nullopt, std::nullopt, R"({"err_code":5,"category":["x"]})", FailureKind::BadRequest,
         std::nullopt, "HTTP 404: no dg-error (dg-request-id -)"},
        {404, std::nullopt, std::nullopt, R"(["err_msg"])", FailureKind::BadRequest, std::nullopt,
         "HTTP 404: no dg-error (dg-request-id -)"},
        {503, "INVALID_AUTH", std::nullopt, std::nullopt, FailureKind::Server, "INVALID_AUTH",
         "HTTP 503: INVALID_AUTH (dg-request-id -)"},
        {200, std::nullopt, std::nullopt, std::nullopt, FailureKind::Network, std::nullopt,
         "HTTP 200: no dg-error (dg-request-id -)"},
        {302, std::nullopt, std::nullopt, std::nullopt, FailureKind::Network, std::nullopt,
         "HTTP 302: no dg-error (dg-request-id -)"},
        {600, std::nullopt, std::nullopt, std::nullopt, FailureKind::Network, std::nullopt,
         "HTTP 600: no dg-error (dg-request-id -)"},
    };
    for (const auto& c : cases) {
        auto e = dg::DgError::from_http(c.status, c.header, c.rid, c.body);
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.dg_error, c.code) << c.status;
        // The id is handed on as it came, so a missing one stays null; the "-" appears only in the
        // message text.
        EXPECT_EQ(e.request_id, c.rid);
        EXPECT_EQ(e.message, c.message);
    }
}

// One byte outside plain text discards the whole header, not just that byte, and the body's
// err_msg then fills the gap. A tab is still allowed, as the request id shows.
TEST(DgError, HeadersCountOnlyAsPlainText) {
    mrm::net::Headers h;
    h.add("DG-Error", "BAD\xC3\xA9").add("dg-request-id", "rid\t7");
    auto e = dg::DgError::from_response(401, h, R"({"err_msg":"from body"})");
    EXPECT_EQ(e.dg_error, "from body");  // the header held a byte above 0x7E
    EXPECT_EQ(e.request_id, "rid\t7");

    // A refused upgrade carries the HTTP answer inside the network error, and from_ws_error puts
    // it through the same status table as any other answer: 402 becomes Payment.
    mrm::net::NetError refused;
    refused.kind = mrm::net::NetErrorKind::Refused;
    // response is an optional, so it has to be given a value before its status and headers can be
    // set.
    refused.response = mrm::net::HttpResponse{};
    refused.response->status = 402;
    refused.response->headers.add("dg-request-id", "r-402");
    auto w = dg::DgError::from_ws_error(refused);  // no body kept
    EXPECT_EQ(w.kind, FailureKind::Payment);
    EXPECT_EQ(w.request_id, "r-402");
    EXPECT_EQ(w.message, "HTTP 402: no dg-error (dg-request-id r-402)");

    // Without an HTTP answer there is no status to judge by, so the kind is Network and the
    // message is taken over word for word.
    mrm::net::NetError tls;
    tls.kind = mrm::net::NetErrorKind::Tls;
    tls.message = "tls: certificate verify failed";
    EXPECT_EQ(dg::DgError::from_ws_error(tls),
              dg::DgError::plain(FailureKind::Network, "tls: certificate verify failed"));

    mrm::net::NetError status;
    status.kind = mrm::net::NetErrorKind::Status;
    status.response = mrm::net::HttpResponse{};
    status.response->status = 429;
    // Set on purpose and then expected to be absent: from_client_error goes by the status alone,
    // so the message reads "no dg-error" although the header is there.
    status.response->headers.add("dg-error", "ignored");
    auto s = dg::DgError::from_client_error(status);
    EXPECT_EQ(s.kind, FailureKind::RateLimited);
    EXPECT_EQ(s.message, "HTTP 429: no dg-error (dg-request-id -)");
    EXPECT_EQ(dg::DgError::from_client_error(tls).kind, FailureKind::Network);

    // Unset fields print as None and the message is quoted, so an empty text and a missing one can
    // be told apart.
    EXPECT_EQ(mrm::json::debug_string(dg::DgError::plain(FailureKind::Auth, "x")),
              "DgError { kind: Auth, status: None, dg_error: None, request_id: None, message: \"x\" }");
}

// A close frame is told in words, whatever it carried.
TEST(DgError, AClosedSocketSaysItsCodeAndReasonInWords) {
    // Three shapes of the sentence: code and reason, code without a trailing comma when the reason
    // is empty, and neither. A missing code is null, which is not the same as code 1000.
    struct Case {
        std::optional<std::uint16_t> code;
        const char* reason;
        const char* text;
    } cases[] = {
        {1011, "NET-0001", "server closed: code 1011, NET-0001"},
        {1000, "", "server closed: code 1000"},
        {std::nullopt, "", "server closed without a close code"},
    };
    for (const auto& c : cases) {
        // Built anew in each round, so a code or reason from the row before cannot carry over.
        mrm::net::NetError closed;
        closed.kind = mrm::net::NetErrorKind::Closed;
        closed.close_code = c.code;
        closed.close_reason = c.reason;
        EXPECT_EQ(dg::DgError::from_stream_error(closed), dg::DgError::plain(FailureKind::Network, c.text));
        // The wording is also reachable directly through closed_text, and the two paths must
        // agree.
        EXPECT_EQ(dg::DgError::closed_text(c.code, c.reason), c.text);
    }
}
