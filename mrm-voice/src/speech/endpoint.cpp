/*
 * Works out which Deepgram host to use, opens WebSocket connections to it, times how fast regions
 * answer, and paces retries and their log lines. Endpoints are built from a region host or from a
 * loopback base, and carry matching WebSocket and HTTP bases along with the key. connect_ws ends
 * in a live socket or a classified DgError, whose failure kind is what the backoff and the retry
 * log take as input. Both of those keep state between calls without a lock, so one object must not
 * be used from two threads at once.
 */
#include "mrm/voice/speech/endpoint.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <mrm/json/value.hpp>
#include <mrm/net/http.hpp>
#include <mrm/net/url.hpp>

namespace mrm::voice::speech {

namespace {

// Negative spans become 0, and spans beyond the 32-bit range, about 49.7 days, stick at the
// maximum instead of wrapping to a small number.
std::uint32_t clamp_ms(std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

}  // namespace

// A region without a row of its own gets the first row's host, so the order of the table matters.
std::string_view region_host(DeepgramRegion r) noexcept {
    for (const auto& row : kRegionHosts)
        if (row.region == r) return row.host;
    return kRegionHosts[0].host;  // auto
}

// Accepts a bare host name that is the service domain or lies below it. Surrounding blanks,
// trailing slashes and capitals are tidied first. A scheme, port or path is refused, because ':'
// and '/' are outside the allowed characters.
std::expected<Bases, DgError> validate_host(std::string_view raw) {
    std::string_view t = json::trim_white_space(raw);
    while (t.ends_with('/')) t.remove_suffix(1);
    std::string host(t);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    bool ok = !host.empty();
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) ok = false;
    const std::string_view h = host;
    // The character before the suffix must be a dot. If the domain were example.com,
    // api.example.com would pass and notexample.com would not. The size test comes first so that
    // the index cannot fall below zero.
    ok = ok && (h == kServiceDomain || (h.size() > kServiceDomain.size() && h.ends_with(kServiceDomain) &&
                                        h[h.size() - kServiceDomain.size() - 1] == '.'));
    if (!ok) return std::unexpected(DgError::plain(FailureKind::BadRequest, "not a Deepgram host: " + host));
    return Bases{"wss://" + host, "https://" + host};
}

// A region set by the user wins over the resolved one. The resolved region counts only under Auto,
// and Us is used when nothing has been resolved yet.
DeepgramEndpoint DeepgramEndpoint::for_region(const Settings& settings, net::SecretString api_key,
                                              std::optional<DeepgramRegion> resolved) {
    DeepgramRegion r = settings.deepgram.region;
    if (r == DeepgramRegion::Auto) r = resolved.value_or(DeepgramRegion::Us);
    auto bases = validate_host(region_host(r));
    if (!bases) std::abort();  // region hosts are valid: a build constant broke
    return DeepgramEndpoint(std::move(bases->ws_base), std::move(bases->http_base), std::move(api_key));
}

std::expected<DeepgramEndpoint, DgError> DeepgramEndpoint::for_loopback(std::string_view base,
                                                                        net::SecretString api_key) {
    auto refuse = [&](std::string why) {
        return std::unexpected(DgError::plain(FailureKind::BadRequest, "not a loopback endpoint: " + why));
    };
    auto url = net::parse_url(base);
    if (!url) return refuse(url.error());
    if (!url->websocket()) return refuse("the scheme must be ws or wss");
    if (url->target != "/") return refuse("a base has no path");
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(url->host, ec);
    if (ec || !addr.is_loopback()) return refuse(url->host);
    std::string authority = url->host_header();
    if (authority.find(':') == std::string::npos || authority.back() == ']')
        authority.append(":").append(std::to_string(url->port));
    return DeepgramEndpoint((url->tls() ? "wss://" : "ws://") + authority,
                            (url->tls() ? "https://" : "http://") + authority, std::move(api_key));
}

std::expected<net::SecretString, DgError> token_header(const net::SecretString& api_key) {
    // Control characters other than tab are refused, since a line break in the key would end the
    // header early. The loop uses unsigned char because bytes from 0x80 up could be negative as
    // plain char and fail the 0x20 test.
    for (unsigned char c : api_key.expose())
        if (c != '\t' && (c < 0x20 || c == 0x7F))
            return std::unexpected(DgError::plain(FailureKind::Auth, "API key contains invalid characters"));
    std::string v;
    // Six is the length of "Token ", so appending the key does not reallocate the string.
    v.reserve(6 + api_key.size());
    v += "Token ";
    v += api_key.expose();
    net::SecretString out(std::move(v));
    return out;
}

// The URL is held by value but the key by reference, so the caller must keep the key alive until
// the task has built its headers. A malformed URL, a URL of another scheme or an unusable key ends
// the task before it touches the network.
rt::Task<std::expected<WsConnection, DgError>> connect_ws(std::string url, const net::SecretString& api_key,
                                                          std::chrono::nanoseconds limit,
                                                          ConnectOptions opts) {
    auto parsed = net::parse_url(url);
    if (!parsed)
        co_return std::unexpected(DgError::plain(FailureKind::BadRequest, "bad url: " + parsed.error()));
    if (!parsed->websocket())
        co_return std::unexpected(DgError::plain(FailureKind::BadRequest, "bad url: not a WebSocket URL"));
    auto token = token_header(api_key);
    if (!token) co_return std::unexpected(std::move(token.error()));

    net::WsOptions wo;
    wo.headers.set("Authorization", token->expose(), true).set("User-Agent", kUserAgent);
    // The header value has been set by now, so this extra copy of the credential is erased before
    // the wait for the connection.
    token->wipe();
    // Very large limits are cut to 100 years. A nanosecond count holds about 292 years, so this
    // leaves room to add the limit to a point in time without overflow.
    const auto bounded = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
    wo.timeouts = net::Timeouts::all(std::chrono::duration_cast<net::Duration>(bounded));
    wo.tls = opts.tls;
    wo.read_message_max = opts.read_message_max;
    wo.error_body_max = opts.error_body_max;

    const auto start = std::chrono::steady_clock::now();
    auto r = co_await net::WebSocket::connect(std::move(url), std::move(wo));
    if (!r) {
        if (r.error().kind == net::NetErrorKind::Timeout)
            co_return std::unexpected(DgError::plain(
                FailureKind::Network,
                fmt::format("connect timeout ({} ms)",
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
        co_return std::unexpected(DgError::from_ws_error(std::move(r.error())));
    }
    WsConnection c{std::move(r->socket), plain_header(r->handshake.headers, "dg-request-id").value_or("-"),
                   clamp_ms(std::chrono::steady_clock::now() - start)};
    co_return c;
}

std::vector<ProbeTarget> probe_urls(std::span<const RegionHost> rows) {
    std::vector<ProbeTarget> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.region, "https://" + std::string(r.host) + "/v1/projects"});
    return out;
}

// Attempts run one after another, and zero attempts still means one. The fastest answer is kept,
// and an error survives only when no attempt was answered. Results of 80 ms, a failure and 60 ms
// give best_ms 60 and no error.
rt::Task<ProbeOutcome> probe_region(ProbeTarget target, std::chrono::nanoseconds timeout,
                                    std::uint32_t attempts, const net::TlsContext* tls) {
    ProbeOutcome out{target.region, std::nullopt, std::nullopt};
    const auto limit = std::chrono::duration_cast<net::Duration>(
        std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100)));
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(attempts, 1); ++i) {
        net::HttpRequest req;
        req.url = target.url;
        req.headers.set("User-Agent", kUserAgent);
        net::HttpOptions ho;
        ho.timeouts = net::Timeouts::all(limit);
        // The body is skipped so that the measured time does not include downloading it.
        ho.read_body = false;
        ho.tls = tls;
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await net::http_request(std::move(req), ho);
        if (r) {
            const auto ms = clamp_ms(std::chrono::steady_clock::now() - start);
            out.best_ms = out.best_ms ? std::min(*out.best_ms, ms) : ms;
        } else {
            out.error = r.error().message;
        }
    }
    if (out.best_ms) out.error.reset();
    co_return out;
}

namespace {
// The counter is shared by all threads and advances on each call, so two seeds drawn on the same
// thread differ even though its key is drawn once.
std::uint64_t fresh_seed() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::uint64_t key =
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    // splitmix64 of the thread's key and a counter that advances on every use
    std::uint64_t z = key + 0x9E3779B97F4A7C15ull * (++counter);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

// The lowest bit is forced on because the generator in next_delay is an xorshift, and a state of
// zero would stay zero for good.
Backoff::Backoff() : rng_(fresh_seed() | 1) {}

// Doubles the base delay with each attempt, limits it to cap_ms_, then spreads it by 0.8 to 1.2 so
// that clients do not retry in step. With a base of 500 and three earlier attempts, raw is 500 * 8
// = 4000, and the result lies between 3200 and 4800 if the cap allows. A rate limit lifts the base
// to at least 1000.
std::uint64_t Backoff::next_delay(FailureKind kind) noexcept {
    std::uint64_t base = base_ms_;
    if (kind == FailureKind::RateLimited) base = std::max<std::uint64_t>(base, 1000);
    const std::uint32_t exp = std::min<std::uint32_t>(attempt_, 20);
    const std::uint64_t mul = std::uint64_t{1} << exp;
    // Dividing the maximum by the multiplier finds an overflow before it happens, and the product
    // then sticks at the maximum.
    std::uint64_t raw = base > std::numeric_limits<std::uint64_t>::max() / mul
                            ? std::numeric_limits<std::uint64_t>::max()
                            : base * mul;
    raw = std::min(raw, cap_ms_);
    std::uint64_t x = rng_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng_ = x;
    // The upper 53 bits of the product, scaled by 2 to the power of -53, give an evenly spread
    // number from 0 up to but not including 1.
    const double u = static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
    const double factor = 0.8 + 0.4 * std::min(u, 0.999999);
    const double d = std::round(factor * static_cast<double>(raw));
    // Converting a double of 2 to the power of 64 or more to a 64-bit integer is undefined, so
    // such values are caught first.
    std::uint64_t delay = d >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(d);
    // The cap is applied a second time because the spread can push a capped value up by a fifth.
    // The floor of 1 prevents a retry with no wait.
    delay = std::max<std::uint64_t>(std::min(delay, cap_ms_), 1);
    if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
    return delay;
}

// Tells the caller whether to log this failure. A new kind is logged at once, and a repeated kind
// once per kEvery. After one logged line and two silent ones, the next line after kEvery gets
// skipped = 2. The argument is left untouched when the result is false.
bool RetryLog::take(FailureKind kind, Time now, std::uint32_t& skipped) noexcept {
    if (since_success_ < std::numeric_limits<std::uint32_t>::max()) ++since_success_;
    if (kind_ == kind && logged_at_ && now - *logged_at_ < kEvery) {
        ++unlogged_;
        return false;
    }
    skipped = kind_ == kind ? unlogged_ : 0;
    kind_ = kind;
    logged_at_ = now;
    unlogged_ = 0;
    return true;
}

// Puts the whole log state back to its defaults and returns how many failures were counted since
// the last reset.
std::uint32_t RetryLog::reset() noexcept {
    return std::exchange(*this, RetryLog{}).since_success_;
}

}  // namespace mrm::voice::speech
