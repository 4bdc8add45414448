#pragma once
// The one component that addresses a running OpenCode server: it builds every request (base URL,
// Basic authorization, time-out, project-folder header), sends it, and turns the answer into a
// value or an `OcError`. One request per operation; nothing is retried, cached or remembered.
//
// The password travels only inside a `ServerEndpoint` (a `SecretString`, printed "***") and only
// to a loopback server: a request to any other host fails before anything is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/json.hpp>
#include <mrm/net/client.hpp>
#include <mrm/net/http_types.hpp>
#include <mrm/net/secret.hpp>
#include <mrm/net/tls.hpp>
#include <mrm/rt/runtime.hpp>

#include "mrm/agents/opencode/api_surface.hpp"
#include "mrm/agents/opencode/records.hpp"

namespace mrm::agents::opencode {

using namespace std::chrono_literals;

/// Where one server is reached.
struct ServerEndpoint {
    std::string base_url;  // without a trailing "/"; request paths are appended as they are
    net::SecretString password;
    friend bool operator==(const ServerEndpoint&, const ServerEndpoint&) = default;
};
void mrm_json_debug(json::DebugSink& s, const ServerEndpoint& e);

/// The HTTP client every request to OpenCode goes through: the application passes its shared one.
using SharedHttp = net::HttpClient;
/// A client of murmel's settings (user agent "murmel/0.1.0", connect 5 s) for callers that pass none.
SharedHttp default_http();

/// True for http or https to 127.0.0.0/8, ::1 or "localhost": the only servers the password goes to.
bool is_local_base_url(std::string_view base_url);

/// The failure of one operation.
struct OcError {
    enum class Kind : std::uint8_t { Network, Http, UnexpectedResponse };
    Kind kind = Kind::Network;
    std::uint16_t status = 0;  // Http only
    std::string text;          // Network/UnexpectedResponse: the description; Http: the body (cut)
    std::string route;         // "GET /api/info": which request failed, for the texts below
    bool timed_out = false;    // Network only: the server took the request and did not answer in time
    bool unsent = false;       // Network only: no connection was made, so the server never saw it

    /// "network: …", "HTTP {status}: {body}", "unexpected response: …". A 404, and an answer that
    /// is not JSON, name the route: "HTTP 404: OpenCode has no GET /api/info route".
    std::string display() const;
    friend bool operator==(const OcError&, const OcError&) = default;
};
void mrm_json_debug(json::DebugSink& s, const OcError& e);

template <class T = void>
using OcResult = std::expected<T, OcError>;

/// The shape of a server's interface, chosen once per attachment from what the server shows:
/// `Inbox` answers /api/info and speaks of inbox items, forms and executions; `Next` (OpenCode's
/// `serve` of 1.19.5) describes itself at /doc and speaks "session.next.*" and "permission.v2.*".
/// The routes are the same; their bodies and events differ (src/opencode/next_dialect.hpp).
enum class Dialect : std::uint8_t { Inbox, Next };
std::string_view name_of(Dialect d) noexcept;  // "inbox", "next"

enum class PromptDelivery : std::uint8_t { Steer, Queue };
std::string_view wire_name(PromptDelivery d) noexcept;  // "steer", "queue"
enum class PermissionDecision : std::uint8_t { Once, Always, Reject };
std::string_view wire_name(PermissionDecision d) noexcept;  // "once", "always", "reject"

/// "Basic " + Base64("opencode:" + password), sent also when the password is empty.
net::SecretString basic_auth(const net::SecretString& password);
/// Percent-encoding of one path segment or header value: letters, digits and -_.!~*'() kept,
/// every other byte "%XX" (upper case).
std::string encode_component(std::string_view text);
/// "/api/experimental/session/{session}/instructions/entries/{name}", both parts encoded.
std::string instruction_entry_path(std::string_view session, std::string_view name);
inline constexpr std::string_view kVoiceEntryName = "murmel.voice";

/// An error body as text: the "charset" of "content-type" (WHATWG labels), a byte-order mark
/// first, UTF-8 otherwise; malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);
/// The longest prefix of at most `max` bytes ending on a character boundary, plus "…" when cut.
std::string cut_text(std::string_view text, std::size_t max);

/// A request in the making; `OcClient::request` builds it. Errors surface when it is sent.
struct OcRequest {
    std::string method;
    std::string path;  // for error texts
    std::string url;
    net::Headers headers;
    std::string body;
    std::chrono::milliseconds timeout = 10s;
    std::optional<std::string> error;  // a building error, reported as Network at send time
    bool has_query = false;

    OcRequest& query(std::string_view key, std::string_view value);
    /// Compact JSON body, content type "application/json".
    OcRequest& json_body(const json::Value& body);
};

/// A handle on one server, used on behalf of one project folder. Cheap to copy; copies share the
/// endpoint, so `set_endpoint` reaches every copy. Safe to use from several tasks at once.
class OcClient {
  public:
    static constexpr auto kDefaultTimeout = 10s;
    OcClient(SharedHttp http, ServerEndpoint endpoint, std::optional<std::string> directory);

    void set_endpoint(ServerEndpoint endpoint);
    [[nodiscard]] ServerEndpoint endpoint() const;
    [[nodiscard]] const std::optional<std::string>& directory() const noexcept;
    [[nodiscard]] const SharedHttp& http() const noexcept;
    void set_timeout(std::chrono::milliseconds t);
    /// Set once, before the client is shared: the operations build and read that dialect's shapes.
    void set_dialect(Dialect d) noexcept;
    [[nodiscard]] Dialect dialect() const noexcept;

    /// `path` starts with "/" and has its variable parts encoded already.
    [[nodiscard]] OcRequest request(std::string_view method, std::string_view path) const;

    /// 2xx answers only; the body read (bounded) with it.
    rt::Task<OcResult<net::HttpResponse>> exchange(OcRequest req) const;
    rt::Task<OcResult<json::Value>> fetch_json(OcRequest req) const;
    /// `fetch_json`, then the "data" member when the answer is an object holding one.
    rt::Task<OcResult<json::Value>> fetch_data_value(OcRequest req) const;
    template <class T>
    rt::Task<OcResult<T>> fetch_data(OcRequest req) const;
    /// A 2xx answer is success; its body is not read.
    rt::Task<OcResult<>> send_unit(OcRequest req) const;

    rt::Task<OcResult<std::vector<SessionInfo>>> list_sessions(std::uint32_t limit,
                                                               std::optional<std::string> directory) const;
    /// None on 404 (no such session).
    rt::Task<OcResult<std::optional<SessionInfo>>> get_session(std::string id) const;
    rt::Task<OcResult<SessionInfo>> create_session(std::optional<std::string> title) const;
    rt::Task<OcResult<std::set<std::string>>> active_sessions() const;
    /// `message_id` (next interface only): the prompt's own id, so that sending it again after a
    /// lost answer is taken once (the server answers a repeat with the prompt it already holds).
    rt::Task<OcResult<InboxItem>> post_prompt(std::string id, std::string text, PromptDelivery delivery,
                                              std::optional<std::string> message_id = std::nullopt) const;
    /// true: the item was already gone (404); false: removed now.
    rt::Task<OcResult<bool>> cancel_inbox_item(std::string id, std::string item) const;
    rt::Task<OcResult<bool>> interrupt(std::string id) const;
    rt::Task<OcResult<std::vector<OcPermission>>> permissions(std::string id) const;
    rt::Task<OcResult<>> reply_permission(std::string id, std::string pid, PermissionDecision decision,
                                          std::optional<std::string> message) const;
    rt::Task<OcResult<std::vector<OcForm>>> forms(std::string id) const;
    /// `answers` is an object: field key to value, in order.
    rt::Task<OcResult<>> reply_form(std::string id, std::string fid, json::Value answers) const;
    rt::Task<OcResult<>> dismiss_form(std::string id, std::string fid) const;
    rt::Task<OcResult<>> put_instruction_entry(std::string id, std::string name, json::Value value) const;
    /// 404 counts as success (the entry is gone).
    rt::Task<OcResult<>> delete_instruction_entry(std::string id, std::string name) const;
    /// `limit` bounded to 1..200; the messages undecoded.
    rt::Task<OcResult<std::vector<json::Value>>> messages(std::string id, std::uint32_t limit,
                                                          bool newest_first) const;
    rt::Task<OcResult<>> set_model(std::string id, std::string provider, std::string model,
                                   std::optional<std::string> variant) const;
    rt::Task<OcResult<>> set_agent(std::string id, std::string agent) const;
    /// Never fails: any failure gives the permissive surface.
    rt::Task<ApiSurface> load_api_surface() const;

    struct State;

  private:
    std::shared_ptr<State> st_;
};

namespace detail {
OcError decode_error(const OcRequest& req, const json::Error& e);
}

template <class T>
rt::Task<OcResult<T>> OcClient::fetch_data(OcRequest req) const {
    std::string route = req.method + " " + req.path;
    auto v = co_await fetch_data_value(std::move(req));
    if (!v) co_return std::unexpected(std::move(v.error()));
    auto out = json::from_value<T>(*v);
    if (!out)
        co_return std::unexpected(
            OcError{OcError::Kind::UnexpectedResponse, 0, out.error().message(), route});
    co_return std::move(*out);
}

}  // namespace mrm::agents::opencode
