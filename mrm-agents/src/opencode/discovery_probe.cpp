// The asynchronous half of discovery: the probe requests and the service state they give.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "mrm/agents/opencode/discovery.hpp"
#include "mrm/net/http.hpp"
#include "mrm/rt/channel.hpp"
#include "opencode/next_dialect.hpp"

namespace mrm::agents::opencode::discovery {

// Indexed by the variant's position, so the names must stay in the order of the alternatives of
// ServiceState. The array is static, which keeps the returned view valid.
std::string_view name_of(const ServiceState& s) noexcept {
    static constexpr std::string_view kNames[] = {"not_registered", "ready",        "starting",
                                                  "failed",         "incompatible", "unreachable"};
    return kNames[s.index()];
}

// Each state has its own overload, so a state added to the variant does not compile until it gets
// a text here.
std::string describe(const ServiceState& s) {
    struct V {
        std::string operator()(const state::NotRegistered&) const {
            return "OpenCode is not running (no service.json, and no OpenCode of yours listens here)";
        }
        std::string operator()(const state::Ready& r) const {
            return "OpenCode " + r.info.version + " is ready";
        }
        std::string operator()(const state::Starting& st) const {
            std::string out = "OpenCode is starting";
            if (st.retry_after_secs) out += " (retry in " + std::to_string(*st.retry_after_secs) + " s)";
            return out;
        }
        std::string operator()(const state::Failed& f) const {
            std::string out;
            // The last branch takes each reason not named above it and needs a `text` member. A
            // new reason needs its own branch, or it is worded as an unreadable /api/info answer.
            std::visit(
                [&](const auto& r) {
                    using R = std::decay_t<decltype(r)>;
                    if constexpr (std::is_same_v<R, reason::ServerError>)
                        out = "OpenCode reports a server error";
                    else if constexpr (std::is_same_v<R, reason::IdentityMismatch>)
                        out = "another server answers at OpenCode's registered address";
                    else if constexpr (std::is_same_v<R, reason::Unauthorized>)
                        out = "OpenCode refused the password in service.json";
                    else if constexpr (std::is_same_v<R, reason::ServiceJson>)
                        out = r.text;
                    else
                        out = "OpenCode's /api/info answer is unreadable: " + r.text;
                },
                f.report.reason);
            // The server's own problem follows the reason, and the error from the log comes last
            // in brackets: "OpenCode reports a server error: no disk (boot failed: port in use)".
            if (f.report.problem && f.report.problem->message) out += ": " + *f.report.problem->message;
            if (f.report.boot_error) out += " (" + f.report.boot_error->message + ")";
            return out;
        }
        std::string operator()(const state::Incompatible& i) const {
            // The version is known when the health request in incompatible() gave one. Status 200
            // is worded apart, because there the server did answer, but with something other than
            // the attach interface.
            if (i.version) {
                std::string out =
                    "OpenCode " + *i.version + " lacks the /api/info route that attaching needs";
                if (i.status == 200) return out + " (its web page answered)";
                return out + " (HTTP " + std::to_string(i.status) + ")";
            }
            if (i.status == 404) return "OpenCode has no /api/info route (HTTP 404)";
            if (i.status == 200)
                return "OpenCode answered /api/info with its web page, not the attach interface";
            return "OpenCode answered /api/info with HTTP " + std::to_string(i.status);
        }
        std::string operator()(const state::Unreachable& u) const {
            return "OpenCode is unreachable: " + u.detail;
        }
    };
    return std::visit(V{}, s);
}

// Takes whole seconds and no other form; a date gives none. One leading plus is allowed, so "+5"
// gives 5, while "-1", "++5" and "1.5" give none.
std::optional<std::uint32_t> parse_retry_after(std::string_view v) {
    if (!net::is_plain_header_text(v)) return std::nullopt;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t out = 0;
    // Just digits are left here, so what can still fail is the range: "4294967296" does not fit 32
    // bits and gives none instead of a wrapped number.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
}

namespace {

// A lower bound for the /doc request, not a fixed time: a longer ctx.timeout is used instead.
constexpr std::chrono::milliseconds kDescriptionTimeout{15000};

// Takes its context, endpoint and path by reference or view, so the caller must keep them alive
// until the request ends; the callers here await it at once. Each request carries the
// authorization header, marked as sensitive. `path` must begin with a slash, as the base address
// has none at its end.
rt::Task<std::expected<net::HttpResponse, net::NetError>> get(const DiscoveryContext& ctx,
                                                              const ServerEndpoint& ep, std::string_view path,
                                                              std::chrono::milliseconds timeout) {
    net::HttpRequest r;
    r.url = ep.base_url + std::string(path);
    r.headers.set("authorization", basic_auth(ep.password).expose(), /*sensitive=*/true);
    co_return co_await ctx.http.request(std::move(r), {.timeout = timeout});
}
rt::Task<std::expected<net::HttpResponse, net::NetError>> get(const DiscoveryContext& ctx,
                                                              const ServerEndpoint& ep,
                                                              std::string_view path) {
    co_return co_await get(ctx, ep, path, ctx.timeout);
}

// A missing content type counts as not JSON. Matching on "json" also admits types such as
// "application/problem+json".
bool is_json_type(const net::HttpResponse& r) {
    auto ct = r.headers.find("content-type");
    return ct && net::is_plain_header_text(*ct) && ct->find("json") != std::string_view::npos;
}

// A server whose /api/info is not the attach interface: whether its health answer is JSON, and
// the version that answer names.
rt::Task<state::Incompatible> incompatible(const DiscoveryContext& ctx, const ServerEndpoint& ep,
                                           std::uint16_t status) {
    // Starts as the plain answer, with no JSON health and no version. Each early return below
    // hands it back as far as it is filled, so a failing health request is not an error of its
    // own.
    state::Incompatible out{status, false, std::nullopt};
    auto r = co_await get(ctx, ep, "/global/health");
    if (!r || r->status < 200 || r->status > 299 || !is_json_type(*r)) co_return out;
    auto health = json::parse(r->body);
    if (!health) co_return out;
    out.health_json = true;
    if (health->is_object())
        if (auto v = health->find("version"); v != health->end() && v->is_string()) {
            std::string version = v->get<std::string>();
            // The version ends up in messages for the user, so an empty, long or non-plain one is
            // left out. health_json stays true in that case.
            if (!version.empty() && version.size() <= 64 && net::is_plain_header_text(version))
                out.version = std::move(version);
        }
    co_return out;
}

// The server's interface description (GET /doc) is the next interface's.
rt::Task<bool> offers_next(const DiscoveryContext& ctx, const ServerEndpoint& ep) {
    // A server just started writes its description on the first ask, which takes OpenCode 1.19.5
    // seconds: a short wait would miss it, and the next look would find it.
    auto r = co_await get(ctx, ep, "/doc", std::max(ctx.timeout, kDescriptionTimeout));
    if (!r || r->status < 200 || r->status > 299) co_return false;
    auto doc = json::parse(r->body);
    co_return doc&& next::describes(*doc);
}

// Asks a second route for details after /api/info failed. A success there, a failed request, or a
// body with neither code nor message all mean that there is nothing to add.
rt::Task<std::optional<ServiceProblem>> read_problem(const DiscoveryContext& ctx, const ServerEndpoint& ep) {
    auto r = co_await get(ctx, ep, "/api/location");
    if (!r || (r->status >= 200 && r->status <= 299)) co_return std::nullopt;
    auto p = json::from_str<ServiceProblem>(r->body);
    if (!p || (!p->code && !p->message)) co_return std::nullopt;
    co_return std::move(*p);
}

// Gathers what is known about a failure into one report. The log is read synchronously, so the
// coroutine's thread is held for that time, and its newest error is attached whatever the reason
// is. Without ctx.dirs the log is skipped.
ServiceState failed(const DiscoveryContext& ctx, FailReason reason, std::optional<ServiceProblem> problem,
                    std::optional<ServerInfo> info) {
    state::Failed f;
    f.report.reason = std::move(reason);
    f.report.problem = std::move(problem);
    f.report.server_info = std::move(info);
    if (ctx.dirs) f.report.boot_error = boot_error_from_log(log_path(*ctx.dirs));
    return f;
}

}  // namespace

// Turns one /api/info answer into a state; NotRegistered is not among its results, the callers
// give that. An absent expected pid or version is not checked. `ctx` is held by reference across
// the awaits and must outlive the task, while the endpoint is owned by it.
rt::Task<ServiceState> probe(const DiscoveryContext& ctx, ServerEndpoint ep,
                             std::optional<std::uint64_t> expected_pid,
                             std::optional<std::string> expected_version) {
    // Tested before the first request, since each one carries the password.
    if (!is_local_base_url(ep.base_url)) co_return state::Unreachable{"non-local url " + ep.base_url};
    auto r = co_await get(ctx, ep, "/api/info");
    if (!r) co_return state::Unreachable{describe_error(r.error())};
    std::optional<std::uint32_t> retry;
    if (auto h = r->headers.find("retry-after")) retry = parse_retry_after(*h);
    switch (r->status) {
        case 200: {
            // A server without the route answers it with its web page.
            const auto first = r->body.find_first_not_of(" \t\r\n");
            // JSON text can't begin with "<", so a body like "\n<!doctype html>" is markup
            // whatever its content type says. Without markup, a missing content type is let
            // through to the parser.
            const bool markup = first != std::string::npos && r->body[first] == '<';
            if (markup || (r->headers.find("content-type") && !is_json_type(*r))) {
                // The health answer is fetched first because both outcomes need it: it is the
                // result itself when /doc does not describe the next interface, and otherwise
                // supplies the version.
                auto other = co_await incompatible(ctx, ep, 200);
                if (!co_await offers_next(ctx, ep)) co_return other;
                ServerInfo info;
                info.version = other.version.value_or("");
                // No pid is learned on this path, so the version is the one check. A version that
                // health did not name is "", which fails against a non-empty expected one.
                if (expected_version && info.version != *expected_version) {
                    reason::IdentityMismatch m{expected_pid, std::nullopt, info.version};
                    co_return failed(ctx, std::move(m), std::nullopt, std::move(info));
                }
                co_return state::Ready{std::move(info), Dialect::Next};
            }
            auto info = json::from_str<ServerInfo>(r->body);
            if (!info)
                co_return failed(ctx, reason::BadInfo{info.error().message()}, std::nullopt, std::nullopt);
            // An answer without a pid fails when one is expected: with 4242 registered, a null pid
            // is a mismatch just as 4300 is.
            const bool pid_ok = !expected_pid || (info->pid.value && *info->pid.value == *expected_pid);
            const bool version_ok = !expected_version || info->version == *expected_version;
            if (pid_ok && version_ok) co_return state::Ready{std::move(*info)};
            // Copies the pid and version before `info` is moved into the report on the next line.
            reason::IdentityMismatch m{expected_pid, info->pid.value, info->version};
            co_return failed(ctx, std::move(m), std::nullopt, std::move(*info));
        }
        case 401:
            co_return failed(ctx, reason::Unauthorized{}, std::nullopt, std::nullopt);
        case 404:
            co_return co_await incompatible(ctx, ep, 404);
        case 500: {
            // The body of a 500 may still hold the server's information. If it does not parse, the
            // report goes out without it.
            std::optional<ServerInfo> info;
            if (auto i = json::from_str<ServerInfo>(r->body)) info = std::move(*i);
            auto problem = co_await read_problem(ctx, ep);
            co_return failed(ctx, reason::ServerError{}, std::move(problem), std::move(info));
        }
        case 503: {
            state::Starting s;
            // The body adds just the code. An unreadable one still gives Starting, because the
            // status alone decides.
            if (auto p = json::from_str<ServiceProblem>(r->body)) s.code = p->code;
            s.retry_after_secs = retry;
            co_return s;
        }
        default:
            // Other statuses get no health request, so the version stays unknown and describe()
            // names the HTTP status.
            co_return state::Incompatible{r->status, false};
    }
}

namespace {
// Without service.json: the running servers that answer as a ready OpenCode, newest first. They
// are asked together, so one that hangs costs the time-out once, not once per server. Anything
// else listening in an "opencode" process (a port of another kind) is passed over.
rt::Task<std::vector<Discovery>> discover_running(const DiscoveryContext& ctx) {
    auto servers = running_servers(ctx.proc_root);
    // Runs parallel to `servers`: states[i] belongs to servers[i], and an empty slot means that no
    // answer came from that probe.
    std::vector<std::optional<ServiceState>> states(servers.size());
    if (!servers.empty()) {
        auto [tx, rx] = rt::channel<std::pair<std::size_t, ServiceState>>(servers.size());
        auto ex = co_await boost::asio::this_coro::executor;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            // Each probe owns what it reads: it may outlive a caller that gives up waiting.
            auto probe_one = [](DiscoveryContext c, ServerEndpoint ep, std::optional<std::uint64_t> pid,
                                std::size_t index,
                                rt::Sender<std::pair<std::size_t, ServiceState>> out) -> rt::Task<void> {
                // The pid from the process table is expected, so a JSON answer from another
                // process is not taken as ready. The version is unknown before the answer, so none
                // is expected.
                ServiceState st = co_await probe(c, std::move(ep), pid, std::nullopt);
                (void)co_await out.async_send({index, std::move(st)});
            };
            // Everything is handed over as arguments, which the coroutine frame keeps. Captures
            // would live in probe_one, which is gone after this round while the probe still runs.
            // `tx` is copied, giving each probe a sender of its own.
            rt::spawn(ex, probe_one(ctx, endpoint_of(servers[i]), servers[i].pid, i, tx));
        }
        tx.reset();  // the probes hold the only senders: the stream ends with the last answer
        while (auto got = co_await rx.async_recv()) states[got->first] = std::move(got->second);
    }
    std::vector<Discovery> out;
    std::optional<Discovery> silent;
    // Goes by index, not by arrival, so the newest-first order holds however the answers came in.
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!states[i]) continue;
        if (std::holds_alternative<state::Ready>(*states[i])) {
            // The third field is set for servers found through the process table; discover_all
            // leaves it at its default for the entries it builds itself.
            out.push_back(Discovery{std::move(servers[i]), std::move(*states[i]), true});
            continue;
        }
        // An OpenCode that took the connection and did not answer is busy or still starting (a
        // server just started, or fetching its model's package, holds its first answers for
        // seconds): with none ready, it is told as such, not as no OpenCode running.
        const auto* u = std::get_if<state::Unreachable>(&*states[i]);
        // Keeps the first, thus newest, silent server. The text compared is the one describe_error
        // gives for a time-out; a refused connection does not count.
        if (silent || !u || u->detail != "timed out") continue;
        const auto port = servers[i].url.substr(servers[i].url.rfind(':') + 1);
        const auto ms = ctx.timeout.count();
        // Whole seconds are shown as seconds: 2000 gives "2 s", 1500 gives "1500 ms".
        const auto span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        state::Unreachable why{"port " + port + " did not answer within " + span +
                               " (busy or still starting)"};
        silent = Discovery{std::move(servers[i]), std::move(why), true};
    }
    if (out.empty() && silent) out.push_back(std::move(*silent));
    co_return out;
}
}  // namespace

// The result has at least one entry on each path, which discover() relies on. A service.json that
// is present decides alone: the process table is searched when there is no such file, not when it
// is broken or its server fails to answer.
rt::Task<std::vector<Discovery>> discover_all(const DiscoveryContext& ctx) {
    std::vector<Discovery> out;
    // Without folders, the default-constructed expected holds an empty optional, the same as for a
    // missing file.
    auto reg = ctx.dirs ? read_registration(service_json_path(*ctx.dirs))
                        : std::expected<std::optional<Registration>, std::string>();
    if (!reg) {
        state::Failed f;
        f.report.reason = reason::ServiceJson{reg.error()};
        out.push_back(Discovery{std::nullopt, std::move(f)});
        co_return out;
    }
    if (!*reg) {
        out = co_await discover_running(ctx);
        if (out.empty()) out.push_back(Discovery{std::nullopt, state::NotRegistered{}});
        co_return out;
    }
    // NotRegistered is a placeholder until the probe is done. The registration is moved in first,
    // so `r` points into `d` and stays valid across the await.
    Discovery d{std::move(**reg), state::NotRegistered{}};
    const auto& r = *d.registration;
    std::optional<std::uint64_t> pid;
    // A pid of 0 is treated as not given, so the probe skips that check instead of reporting a
    // mismatch.
    if (r.pid && *r.pid != 0) pid = r.pid;
    d.state = co_await probe(ctx, endpoint_of(r), pid, r.version);
    out.push_back(std::move(d));
    co_return out;
}

// Finds the ready server that knows session `id`. A single candidate is returned without being
// asked, so that result does not prove the session exists there. Several are asked one after
// another in list order, and the first that knows it wins; if none does, the result is empty.
rt::Task<std::optional<Discovery>> holder_of(const DiscoveryContext& ctx, std::vector<Discovery> found,
                                             std::string id, std::optional<std::string> folder) {
    std::erase_if(found, [](const Discovery& d) {
        return !d.registration || !std::holds_alternative<state::Ready>(d.state);
    });
    if (found.size() <= 1) co_return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
    for (auto& d : found) {
        OcClient client(ctx.http, endpoint_of(*d.registration), folder);
        client.set_timeout(ctx.timeout);
        // The probe found out which dialect the server speaks; the client has to use the same one
        // for its session request.
        client.set_dialect(std::get<state::Ready>(d.state).dialect);
        // Copied for each round, because the call consumes its argument and a later server needs
        // the id again.
        std::string sid = id;
        auto known = co_await client.get_session(std::move(sid));
        // The first test is for a request that worked, the second for a session that was found.
        // Failing either, the next server is asked.
        if (known && *known) co_return std::move(d);
    }
    co_return std::nullopt;
}

// Takes the first entry: the registered server, or without a registration the newest ready one.
// front() needs a non-empty list, which discover_all provides.
rt::Task<Discovery> discover(const DiscoveryContext& ctx) {
    auto all = co_await discover_all(ctx);
    co_return std::move(all.front());
}

}  // namespace mrm::agents::opencode::discovery
