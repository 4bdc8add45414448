/*
 * Sends the calls of an OpenCode server's HTTP interface and turns the answers into typed values
 * or an `OcError`. An endpoint method builds its call with `request`, adds query or body, and
 * passes it on to `open_checked`, which sends it and turns a status outside 2xx into an error; the
 * body is then read within the same deadline, parsed and freed of its "data" wrapper where one is
 * expected. Where the two dialects differ, the method picks the path and body by `dialect()`, and
 * the `next` helpers reshape the data so that callers get the same types. The dialect must
 * therefore be set before calls that depend on it.
 */
#include "mrm/agents/opencode/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "mrm/log/log.hpp"
#include "mrm/net/http_stream.hpp"
#include "mrm/net/url.hpp"
#include "opencode/next_dialect.hpp"

namespace mrm::agents::opencode {

namespace {

const log::Logger client_log("mrm_agents::opencode_attach::client");

// A success body larger than this is refused; error bodies keep their first 64 KiB.
constexpr std::size_t kBodyMax = 32u << 20;
constexpr std::size_t kErrorBodyMax = 64u << 10;
// Error bodies keep 2000 bytes; a logged server text at most 8 KiB.
constexpr std::size_t kErrorTextMax = 2000;
constexpr std::size_t kLoggedTextMax = 8u << 10;

}  // namespace

// The password is replaced by a fixed mask, so its length does not show either; the base URL is
// printed as it is.
void mrm_json_debug(json::DebugSink& s, const ServerEndpoint& e) {
    s.open("ServerEndpoint { ");
    s.field("base_url");
    s.text(e.base_url);
    s.field("password");
    s.raw("***");
    s.close(" }");
}

// One client for the whole process, made on the first call; the language makes that first
// construction thread-safe. The 5 seconds limit connecting, while a request's whole time comes
// from its own timeout.
SharedHttp default_http() {
    static const SharedHttp http = [] {
        net::HttpClientSettings s;
        s.user_agent = "murmel/0.1.0";
        s.connect_timeout = 5s;
        return net::HttpClient(s);
    }();
    return http;
}

bool is_local_base_url(std::string_view base_url) {
    auto u = net::parse_url(base_url);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
    if (net::iequals(u->host, "localhost")) return true;
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(u->host, ec);
    if (ec) return false;
    if (addr.is_v6()) return addr.to_v6() == boost::asio::ip::address_v6::loopback();
    return addr.to_v4().to_bytes()[0] == 127;
}

std::string OcError::display() const {
    switch (kind) {
        case Kind::Network:
            return "network: " + text;
        case Kind::Http: {
            std::string out = "HTTP " + std::to_string(status) + ": ";
            // A 404 can mean a missing item or a server without this route, so both are told. For
            // GET /api/x, the text "gone" gives "HTTP 404: gone (OpenCode has no GET /api/x
            // route)", and an empty text leaves just the part about the route.
            if (status == 404) {
                std::string no_route = "OpenCode has no " + route + " route";
                out += text.empty() ? no_route : text + " (" + no_route + ")";
            } else {
                out += text;
            }
            return out;
        }
        case Kind::UnexpectedResponse:
            return "unexpected response: " + text + (route.empty() ? "" : " (from " + route + ")");
    }
    return text;
}

void mrm_json_debug(json::DebugSink& s, const OcError& e) {
    s.raw("OcError(");
    s.text(e.display());
    s.raw(")");
}

std::string_view name_of(Dialect d) noexcept {
    return d == Dialect::Next ? "next" : "inbox";
}

std::string_view wire_name(PromptDelivery d) noexcept {
    return d == PromptDelivery::Steer ? "steer" : "queue";
}
std::string_view wire_name(PermissionDecision d) noexcept {
    switch (d) {
        case PermissionDecision::Once:
            return "once";
        case PermissionDecision::Always:
            return "always";
        case PermissionDecision::Reject:
            return "reject";
    }
    // A value outside the enum denies the permission instead of granting it.
    return "reject";
}

// Appends to the URL at once, so pairs keep the order of the calls: order and then limit give
// "?order=desc&limit=20". The path given to `request` must not bring a "?" of its own, since
// `has_query` would not know of it.
OcRequest& OcRequest::query(std::string_view key, std::string_view value) {
    url += has_query ? '&' : '?';
    has_query = true;
    url += net::FormQuery().add(key, value).str();
    return *this;
}

// Replaces any earlier body and sets the matching content type, so a call needs no header work of
// its own.
OcRequest& OcRequest::json_body(const json::Value& b) {
    body = json::to_json(b);
    headers.set("content-type", "application/json");
    return *this;
}

// `mu` guards `endpoint` and `timeout`, which may change while requests are being built. `http`
// and `directory` are written in the constructor and then just read, so they need no lock, and the
// dialect is atomic.
struct OcClient::State {
    SharedHttp http;
    mutable std::shared_mutex mu;
    ServerEndpoint endpoint;
    std::optional<std::string> directory;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::atomic<Dialect> dialect{Dialect::Inbox};
};

OcClient::OcClient(SharedHttp http, ServerEndpoint endpoint, std::optional<std::string> directory)
    : st_(std::make_shared<State>()) {
    st_->http = std::move(http);
    st_->endpoint = std::move(endpoint);
    st_->directory = std::move(directory);
}

const SharedHttp& OcClient::http() const noexcept {
    return st_->http;
}

// Takes effect for requests built afterwards; one that is already built keeps its old URL and
// password.
void OcClient::set_endpoint(ServerEndpoint endpoint) {
    std::unique_lock lock(st_->mu);
    st_->endpoint = std::move(endpoint);
}

// Returns a copy, because a reference would outlive the lock and could be read during a
// `set_endpoint`.
ServerEndpoint OcClient::endpoint() const {
    std::shared_lock lock(st_->mu);
    return st_->endpoint;
}

const std::optional<std::string>& OcClient::directory() const noexcept {
    return st_->directory;
}

void OcClient::set_timeout(std::chrono::milliseconds t) {
    std::unique_lock lock(st_->mu);
    st_->timeout = t;
}

void OcClient::set_dialect(Dialect d) noexcept {
    st_->dialect = d;
}

Dialect OcClient::dialect() const noexcept {
    return st_->dialect;
}

// Never fails by itself: a refused server is noted in `error`, and `open_checked` reports it
// before anything is sent. Code that sends an `OcRequest` by another way must check `error` first,
// as the password header is set regardless.
OcRequest OcClient::request(std::string_view method, std::string_view path) const {
    OcRequest r;
    r.method = std::string(method);
    r.path = std::string(path);
    ServerEndpoint ep;
    {
        // The URL and password are copied under one lock, so they come from the same endpoint even
        // if it is replaced meanwhile. The lock ends before the strings are built.
        std::shared_lock lock(st_->mu);
        ep = st_->endpoint;
        r.timeout = st_->timeout;
    }
    r.url = ep.base_url + std::string(path);
    if (!is_local_base_url(ep.base_url))
        r.error = "refusing to send the OpenCode password to a non-local server (" + ep.base_url + ")";
    r.headers.set("authorization", basic_auth(ep.password).expose(), /*sensitive=*/true);
    // The folder travels encoded because a header value cannot carry every character a path may
    // hold.
    if (st_->directory) r.headers.set("x-opencode-directory", encode_component(*st_->directory));
    return r;
}

namespace detail {
OcError decode_error(const OcRequest& req, const json::Error& e) {
    return OcError{OcError::Kind::UnexpectedResponse, 0, e.message(), req.method + " " + req.path};
}
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

std::string route_of(const OcRequest& r) {
    return r.method + " " + r.path;
}

OcError network(const OcRequest& r, std::string text) {
    return OcError{OcError::Kind::Network, 0, std::move(text), route_of(r)};
}

// `unsent` is set when the address was not resolved or no connection came about, so the server
// cannot have acted on the request. After a timeout it may have, which is why that case sets
// `timed_out` alone.
OcError network(const OcRequest& r, const net::NetError& e) {
    OcError out = network(r, e.message);
    out.timed_out = e.kind == net::NetErrorKind::Timeout;
    out.unsent = e.kind == net::NetErrorKind::Connect || e.kind == net::NetErrorKind::Resolve;
    return out;
}

// Never negative: once the deadline has passed the next read gets a limit of zero.
net::Duration left(Clock::time_point deadline) {
    return std::max(net::Duration::zero(), deadline - Clock::now());
}

// Reads the rest of the body, at most `cap` bytes (TooLarge beyond) within the deadline.
rt::Task<std::expected<std::string, net::NetError>> read_body(net::HttpBodyStream& s,
                                                              Clock::time_point deadline, std::size_t cap,
                                                              bool cut_at_cap) {
    std::string body;
    for (;;) {
        auto piece = co_await s.read_some(left(deadline));
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        // An empty piece marks the end of the body.
        if (piece->empty()) co_return body;
        body += *piece;
        // Checked after appending, so memory can exceed the cap by one piece. A body of exactly
        // `cap` bytes passes; one byte more is cut or refused, depending on `cut_at_cap`.
        if (body.size() > cap) {
            if (cut_at_cap) {
                body.resize(cap);
                co_return body;
            }
            net::NetError e;
            e.kind = net::NetErrorKind::TooLarge;
            e.phase = net::Phase::Stream;
            e.message = "response body larger than " + std::to_string(cap) + " bytes";
            co_return std::unexpected(std::move(e));
        }
    }
}

struct Opened {
    net::HttpBodyStream stream;
    Clock::time_point deadline;
};

// Sends the request; a status outside 2xx becomes OcError::Http with its decoded, cut body.
rt::Task<OcResult<Opened>> open_checked(const SharedHttp& http, OcRequest req) {
    if (req.error) co_return std::unexpected(network(req, *req.error));
    // One deadline covers the whole exchange. With a timeout of 10 s and a response head after 4
    // s, about 6 s are left for the body.
    const auto deadline = Clock::now() + req.timeout;
    net::HttpRequest hr;
    hr.method = req.method;
    hr.url = req.url;
    // Headers and body are moved out, while method and path must stay in `req`: the error paths
    // below still build the route from them.
    hr.headers = std::move(req.headers);
    hr.body = std::move(req.body);
    auto s = co_await http.open(std::move(hr), {.timeout = req.timeout});
    if (!s) co_return std::unexpected(network(req, s.error()));
    const auto status = s->head().status;
    if (status >= 200 && status <= 299) co_return Opened{std::move(*s), deadline};
    // The error text shrinks in steps: up to 64 KiB are read, a 400 logs up to 8 KiB of it, and
    // the error keeps 2000 bytes. If the reading fails the text is empty, but the status is still
    // reported.
    auto raw = co_await read_body(*s, deadline, kErrorBodyMax, /*cut_at_cap=*/true);
    std::string text = raw ? decode_body_text(*raw, s->head().headers.find("content-type")) : std::string();
    if (status == 400)
        client_log.warn("opencode rejected a request", log::kv("status", status),
                        log::kv("body", cut_text(text, kLoggedTextMax)));
    co_return std::unexpected(
        OcError{OcError::Kind::Http, status, cut_text(text, kErrorTextMax), route_of(req)});
}

rt::Task<OcResult<json::Value>> fetch_json_impl(SharedHttp http, OcRequest req) {
    const std::string route = route_of(req);
    // The request is moved away below, so method and path are kept for a failure while reading the
    // body; `route_of` needs nothing else.
    OcRequest copy_for_errors;
    copy_for_errors.method = req.method;
    copy_for_errors.path = req.path;
    auto o = co_await open_checked(http, std::move(req));
    if (!o) co_return std::unexpected(std::move(o.error()));
    auto body = co_await read_body(o->stream, o->deadline, kBodyMax, false);
    if (!body) co_return std::unexpected(network(copy_for_errors, body.error()));
    // Any success body must be JSON: an empty 204 would fail here as an unexpected response. Calls
    // without a useful answer go through `send_unit` instead.
    auto v = json::parse(*body);
    if (!v)
        co_return std::unexpected(OcError{OcError::Kind::UnexpectedResponse, 0, v.error().message(), route});
    co_return std::move(*v);
}

// Takes the value out of the server's envelope: {"data": [1, 2]} becomes [1, 2], and {"data":
// null} becomes null. A value without "data" passes unchanged.
json::Value data_of(json::Value v) {
    if (v.is_object()) {
        auto it = v.find("data");
        if (it != v.end()) return std::move(*it);
    }
    return v;
}

template <class T>
OcResult<T> decode(const json::Value& v, const std::string& route) {
    auto out = json::from_value<T>(v);
    if (!out)
        return std::unexpected(OcError{OcError::Kind::UnexpectedResponse, 0, out.error().message(), route});
    return std::move(*out);
}

}  // namespace

// For callers that need the headers as well as the raw body. A status outside 2xx still comes back
// as an error, never as a response.
rt::Task<OcResult<net::HttpResponse>> OcClient::exchange(OcRequest req) const {
    auto http = st_->http;
    OcRequest errs;
    errs.method = req.method;
    errs.path = req.path;
    auto o = co_await open_checked(http, std::move(req));
    if (!o) co_return std::unexpected(std::move(o.error()));
    // The head is copied first, and the body is filled in once it has been read completely.
    net::HttpResponse r = o->stream.head();
    auto body = co_await read_body(o->stream, o->deadline, kBodyMax, false);
    if (!body) co_return std::unexpected(network(errs, body.error()));
    r.body = std::move(*body);
    co_return r;
}

rt::Task<OcResult<json::Value>> OcClient::fetch_json(OcRequest req) const {
    return fetch_json_impl(st_->http, std::move(req));
}

rt::Task<OcResult<json::Value>> OcClient::fetch_data_value(OcRequest req) const {
    auto http = st_->http;
    auto v = co_await fetch_json_impl(http, std::move(req));
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return data_of(std::move(*v));
}

// Success is decided by the status alone; the body is neither read nor parsed, and the stream is
// dropped on return.
rt::Task<OcResult<>> OcClient::send_unit(OcRequest req) const {
    auto http = st_->http;
    auto o = co_await open_checked(http, std::move(req));
    if (!o) co_return std::unexpected(std::move(o.error()));
    co_return OcResult<>{};
}

namespace {

bool is_404(const OcError& e) {
    return e.kind == OcError::Kind::Http && e.status == 404;
}

}  // namespace

// `directory` here filters the list through the query and is separate from the client's own
// folder, which `request` sends as a header.
rt::Task<OcResult<std::vector<SessionInfo>>> OcClient::list_sessions(
    std::uint32_t limit, std::optional<std::string> directory) const {
    auto req = request("GET", "/api/session");
    req.query("order", "desc").query("limit", std::to_string(limit));
    if (directory) req.query("directory", *directory);
    co_return co_await fetch_data<std::vector<SessionInfo>>(std::move(req));
}

rt::Task<OcResult<std::optional<SessionInfo>>> OcClient::get_session(std::string id) const {
    auto req = request("GET", "/api/session/" + encode_component(id));
    auto r = co_await fetch_data<SessionInfo>(std::move(req));
    if (!r) {
        // An unknown session is an answer, not a failure: callers get success with none, and an
        // error means the question stayed open.
        if (is_404(r.error())) co_return std::optional<SessionInfo>{};
        co_return std::unexpected(std::move(r.error()));
    }
    co_return std::optional<SessionInfo>(std::move(*r));
}

// The client's own folder, when set, becomes the new session's location; without title and folder
// the body is an empty object.
rt::Task<OcResult<SessionInfo>> OcClient::create_session(std::optional<std::string> title) const {
    json::Value body = json::Value::object();
    if (title) body["title"] = *title;
    if (st_->directory) body["location"] = json::Value{{"directory", *st_->directory}};
    auto req = request("POST", "/api/session");
    req.json_body(body);
    co_return co_await fetch_data<SessionInfo>(std::move(req));
}

rt::Task<OcResult<std::set<std::string>>> OcClient::active_sessions() const {
    auto req = request("GET", "/api/session/active");
    auto v = co_await fetch_json(std::move(req));
    if (!v) co_return std::unexpected(std::move(v.error()));
    std::set<std::string> out;
    // The ids are the keys of the "data" object: {"data": {"a": {}, "b": {}}} gives "a" and "b".
    // An answer of another shape gives an empty set, not an error, so empty does not prove that
    // nothing runs.
    if (v->is_object()) {
        auto it = v->find("data");
        if (it != v->end() && it->is_object())
            for (auto m = it->begin(); m != it->end(); ++m) out.insert(m.key());
    }
    co_return out;
}

// `message_id` goes out in the next dialect alone; the inbox body has no place for it, so there
// the caller must take the id from the returned item.
rt::Task<OcResult<InboxItem>> OcClient::post_prompt(std::string id, std::string text, PromptDelivery delivery,
                                                    std::optional<std::string> message_id) const {
    auto req = request("POST", "/api/session/" + encode_component(id) + "/prompt");
    if (dialect() == Dialect::Next) {
        req.json_body(next::prompt_body(text, delivery, message_id));
        co_return co_await fetch_data<InboxItem>(std::move(req));
    }
    json::Value body = json::Value::object();
    body["text"] = text;
    body["delivery"] = std::string(wire_name(delivery));
    req.json_body(body);
    co_return co_await fetch_data<InboxItem>(std::move(req));
}

// The result says whether the withdrawal came too late: false means the item was withdrawn, true
// that it had already left the inbox. A 404 therefore counts as true, and other failures stay
// errors because the item's fate is unknown.
rt::Task<OcResult<bool>> OcClient::cancel_inbox_item(std::string id, std::string item) const {
    // The next interface withdraws no prompt: one it took is the server's, as if already delivered.
    if (dialect() == Dialect::Next) co_return true;
    auto req = request("DELETE", "/api/session/" + encode_component(id) + "/inbox/" + encode_component(item));
    auto r = co_await send_unit(std::move(req));
    if (!r) {
        if (is_404(r.error())) co_return true;
        co_return std::unexpected(std::move(r.error()));
    }
    co_return false;
}

// True means different things: in the inbox dialect a turn was really interrupted, in the next one
// the request was merely accepted.
rt::Task<OcResult<bool>> OcClient::interrupt(std::string id) const {
    auto req = request("POST", "/api/session/" + encode_component(id) + "/interrupt");
    if (dialect() == Dialect::Next) {
        // It answers 204 whether a turn ran or not: taken is all it tells.
        auto r = co_await send_unit(std::move(req));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return true;
    }
    auto v = co_await fetch_json(std::move(req));
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (!v->is_object()) co_return false;
    // The outer field wins over the one inside "data", and just a JSON true counts.
    // {"interrupted": false, "data": {"interrupted": true}} gives false, and so does an answer
    // with neither field.
    if (auto it = v->find("interrupted"); it != v->end()) co_return *it == json::Value(true);
    if (auto d = v->find("data"); d != v->end() && d->is_object())
        if (auto it = d->find("interrupted"); it != d->end()) co_return *it == json::Value(true);
    co_return false;
}

rt::Task<OcResult<std::vector<OcPermission>>> OcClient::permissions(std::string id) const {
    auto req = request("GET", "/api/session/" + encode_component(id) + "/permission");
    if (dialect() == Dialect::Next) {
        const std::string route = route_of(req);
        auto v = co_await fetch_data_value(std::move(req));
        if (!v) co_return std::unexpected(std::move(v.error()));
        // The next dialect's data is reshaped before decoding, so it cannot go through
        // `fetch_data`; the route was saved above because the request has been moved by now.
        co_return decode<std::vector<OcPermission>>(next::permissions_known(std::move(*v)), route);
    }
    co_return co_await fetch_data<std::vector<OcPermission>>(std::move(req));
}

rt::Task<OcResult<>> OcClient::reply_permission(std::string id, std::string pid, PermissionDecision decision,
                                                std::optional<std::string> message) const {
    auto req = request(
        "POST", "/api/session/" + encode_component(id) + "/permission/" + encode_component(pid) + "/reply");
    if (dialect() == Dialect::Next) {
        req.json_body(next::permission_reply_body(decision, message));
        co_return co_await send_unit(std::move(req));
    }
    json::Value body = json::Value::object();
    body["decision"] = std::string(wire_name(decision));
    // A message of nothing but white space is left out, so the server gets no blank explanation.
    // The next dialect's helper receives the message as given.
    if (message && !json::trim_white_space(*message).empty()) body["message"] = *message;
    req.json_body(body);
    co_return co_await send_unit(std::move(req));
}

// Questions of the next dialect are converted to the same `OcForm`, so their ids go back through
// `reply_form` and `dismiss_form`, which pick the matching path.
rt::Task<OcResult<std::vector<OcForm>>> OcClient::forms(std::string id) const {
    if (dialect() == Dialect::Next) {
        auto req = request("GET", "/api/session/" + encode_component(id) + "/question");
        const std::string route = route_of(req);
        auto v = co_await fetch_data_value(std::move(req));
        if (!v) co_return std::unexpected(std::move(v.error()));
        co_return decode<std::vector<OcForm>>(next::forms_known(*v), route);
    }
    auto req = request("GET", "/api/session/" + encode_component(id) + "/form");
    co_return co_await fetch_data<std::vector<OcForm>>(std::move(req));
}

rt::Task<OcResult<>> OcClient::reply_form(std::string id, std::string fid, json::Value answers) const {
    if (dialect() == Dialect::Next) {
        auto req = request(
            "POST", "/api/session/" + encode_component(id) + "/question/" + encode_component(fid) + "/reply");
        req.json_body(next::question_reply_body(answers));
        co_return co_await send_unit(std::move(req));
    }
    auto req =
        request("POST", "/api/session/" + encode_component(id) + "/form/" + encode_component(fid) + "/reply");
    json::Value body = json::Value::object();
    // Answers that are not an object are replaced by an empty one, so the form is still replied
    // to, without values.
    body["answer"] = answers.is_object() ? std::move(answers) : json::Value::object();
    req.json_body(body);
    co_return co_await send_unit(std::move(req));
}

// Rejects a question in the next dialect and deletes the form in the other; in both the status
// alone tells success.
rt::Task<OcResult<>> OcClient::dismiss_form(std::string id, std::string fid) const {
    if (dialect() == Dialect::Next) {
        auto req = request("POST", "/api/session/" + encode_component(id) + "/question/" +
                                       encode_component(fid) + "/reject");
        co_return co_await send_unit(std::move(req));
    }
    auto req = request("DELETE", "/api/session/" + encode_component(id) + "/form/" + encode_component(fid));
    co_return co_await send_unit(std::move(req));
}

rt::Task<OcResult<>> OcClient::put_instruction_entry(std::string id, std::string name,
                                                     json::Value value) const {
    auto req = request("PUT", instruction_entry_path(id, name));
    json::Value body = json::Value::object();
    // The value is wrapped so that any JSON, even a plain text or null, travels inside an object.
    body["value"] = std::move(value);
    req.json_body(body);
    co_return co_await send_unit(std::move(req));
}

rt::Task<OcResult<>> OcClient::delete_instruction_entry(std::string id, std::string name) const {
    auto req = request("DELETE", instruction_entry_path(id, name));
    auto r = co_await send_unit(std::move(req));
    // An entry that is already gone is what the caller wanted, so a 404 counts as success and
    // deleting twice does no harm.
    if (!r && is_404(r.error())) co_return OcResult<>{};
    co_return r;
}

rt::Task<OcResult<std::vector<json::Value>>> OcClient::messages(std::string id, std::uint32_t limit,
                                                                bool newest_first) const {
    auto req = request("GET", "/api/session/" + encode_component(id) + "/message");
    req.query("order", newest_first ? "desc" : "asc")
        .query("limit", std::to_string(std::clamp<std::uint32_t>(limit, 1, 200)));
    auto list = co_await fetch_data<std::vector<json::Value>>(std::move(req));
    // The helper is told the order because it gets the list as the server sorted it. An error
    // skips this step and is returned as it is.
    if (list && dialect() == Dialect::Next) co_return next::messages_known(std::move(*list), newest_first);
    co_return list;
}

rt::Task<OcResult<>> OcClient::set_model(std::string id, std::string provider, std::string model,
                                         std::optional<std::string> variant) const {
    auto req = request("POST", "/api/session/" + encode_component(id) + "/model");
    json::Value m = json::Value::object();
    m["providerID"] = provider;
    m["id"] = model;
    // Without a variant the key is left out, not sent as null.
    if (variant) m["variant"] = *variant;
    json::Value body = json::Value::object();
    body["model"] = std::move(m);
    req.json_body(body);
    co_return co_await send_unit(std::move(req));
}

rt::Task<OcResult<>> OcClient::set_agent(std::string id, std::string agent) const {
    auto req = request("POST", "/api/session/" + encode_component(id) + "/agent");
    json::Value body = json::Value::object();
    body["agent"] = agent;
    req.json_body(body);
    co_return co_await send_unit(std::move(req));
}

rt::Task<ApiSurface> OcClient::load_api_surface() const {
    // The next interface describes itself at /doc; its /openapi.json is its web page.
    auto req = request("GET", dialect() == Dialect::Next ? "/doc" : "/openapi.json");
    auto v = co_await fetch_json(std::move(req));
    // This never reports a failure: no connection, an error status or a document without "paths"
    // gives the permissive surface. A permissive result is therefore no proof that the server has
    // a given route, and calls must still handle a 404.
    if (!v || !v->is_object() || !v->contains("paths")) co_return ApiSurface::permissive();
    co_return ApiSurface::from_openapi(*v);
}

}  // namespace mrm::agents::opencode
