/*
 * Sends HTTP requests over connections that are kept in a pool and shared by the copies of one
 * client. A request is prepared, takes a kept connection or opens a new one, and runs the
 * exchange; a reusable connection then goes back to the pool, directly after request() or through
 * a callback after open(). If a kept connection proves stale, a repeatable request is sent once
 * more on a new one. The pool is guarded by one mutex, and a service in each execution context
 * empties that context's part of it at shutdown.
 */
#include "mrm/net/client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "exchange.hpp"

namespace mrm::net {

using namespace detail;
using Clock = std::chrono::steady_clock;

// Must be owned by a shared_ptr, because put() hands out weak_from_this().
struct HttpClient::State : std::enable_shared_from_this<State> {
    // Written only by the client's constructor, so later reads need no lock.
    HttpClientSettings settings;
    mutable std::mutex mu;
    struct Idle {
        Stream stream;
        Clock::time_point since;
    };
    // By the execution context the connection's socket belongs to, then scheme, host, port, trust.
    using Key = std::pair<const asio::execution_context*, std::string>;
    // Each deque runs from the longest idle connection at the front to the newest at the back.
    std::map<Key, std::deque<Idle>> pool;
    // Contexts whose service already knows this client; guarded by mu like the pool.
    std::set<const asio::execution_context*> enlisted;

    std::optional<Stream> take(const Key& key);
    void put(const Key& key, Stream s);
    // The context is going away: its sockets must go first.
    void forget(const asio::execution_context* ctx);
};

namespace {

// Kept sockets must not outlive their execution context: each context tells the clients that
// keep some of its sockets when it shuts down, whichever of the two goes first.
class KeptConnections : public asio::execution_context::service {
  public:
    using key_type = KeptConnections;
    static asio::execution_context::id id;
    explicit KeptConnections(asio::execution_context& ctx) : service(ctx) {}
    // Holds clients weakly, so a context never keeps one alive, and clears out expired entries on
    // the way to keep the list short.
    void enlist(std::weak_ptr<HttpClient::State> client) {
        std::lock_guard lock(mu_);
        std::erase_if(clients_, [](const auto& w) { return w.expired(); });
        clients_.push_back(std::move(client));
    }

  private:
    // The list is swapped out first so that forget(), which takes the client's mutex, runs without
    // mu_ held.
    void shutdown() override {
        std::vector<std::weak_ptr<HttpClient::State>> all;
        {
            std::lock_guard lock(mu_);
            all.swap(clients_);
        }
        for (auto& w : all)
            if (auto client = w.lock()) client->forget(&context());
    }
    std::mutex mu_;
    std::vector<std::weak_ptr<HttpClient::State>> clients_;
};
asio::execution_context::id KeptConnections::id;

}  // namespace

namespace {

int native_fd(Stream& s) {
    return std::visit(
        [](auto& x) { return static_cast<int>(beast::get_lowest_layer(x).socket().native_handle()); }, s);
}

// A kept connection is usable while nothing waits on it: no end of stream, no stray bytes (a TLS
// close alert among them).
bool still_open(Stream& s) {
    // Peeks without blocking: 0 means the peer closed, 1 means unexpected bytes, and only "would
    // block" shows a quiet, open connection.
    char byte = 0;
    const ssize_t n = ::recv(native_fd(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The connections of one execution context, scheme, host, port and trust may serve each other.
HttpClient::State::Key pool_key(const rt::Executor& ex, const Url& url, const TlsContext* tls) {
    // The trust pointer is part of the key, so a connection verified by one TLS context never
    // serves a request that names another. A null pointer and an explicit pointer to the system
    // context also count as different.
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    return {ctx, std::to_string(reinterpret_cast<std::uintptr_t>(tls)) + " " + url.scheme + "://" + url.host +
                     ":" + std::to_string(url.port)};
}

// The comparison is case-sensitive, so a method written "get" is not repeated.
bool repeatable(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE"})
        if (method == m) return true;
    return false;
}

// The request's own timeout wins over the client's, and without either the total is unbounded.
// Connecting never gets more than the total: a 30 s connect limit with a 10 s request timeout
// gives 10 s for each of lookup, connect and TLS.
Timeouts limits_of(const HttpClientSettings& s, const RequestOptions& o) {
    const Duration total = o.timeout ? *o.timeout : s.request_timeout.value_or(HttpClient::kUnbounded);
    const Duration connect = std::min(s.connect_timeout, total);
    return Timeouts{connect, connect, connect, total, total};
}

// The request's URL, and the client's user agent unless the request names its own.
std::expected<Url, NetError> prepare(const HttpClientSettings& s, HttpRequest& req) {
    auto url = parse_url(req.url);
    if (!url) return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, url.error()));
    if (url->websocket()) return std::unexpected(fail(NetErrorKind::BadUrl, Phase::Url, "not an HTTP URL"));
    if (!s.user_agent.empty() && !req.headers.find("user-agent")) req.headers.set("User-Agent", s.user_agent);
    return std::move(*url);
}

}  // namespace

std::optional<Stream> HttpClient::State::take(const Key& key) {
    std::vector<Stream> dropped;  // closed outside the lock
    std::optional<Stream> out;
    {
        std::lock_guard lock(mu);
        auto it = pool.find(key);
        if (it == pool.end()) return std::nullopt;
        const auto now = Clock::now();
        auto& idle = it->second;
        // Searches from the newest connection, the likeliest to be still open, and discards each
        // unusable one it meets until one fits or none is left.
        while (!idle.empty() && !out) {
            Idle last = std::move(idle.back());
            idle.pop_back();
            if (now - last.since <= settings.idle_timeout && still_open(last.stream))
                out.emplace(std::move(last.stream));
            else
                dropped.push_back(std::move(last.stream));
        }
        if (idle.empty()) pool.erase(it);
    }
    return out;
}

void HttpClient::State::put(const Key& key, Stream s) {
    // Declared before the locks, so the streams in it are destroyed, and their sockets closed,
    // after the mutex is released.
    std::vector<Stream> dropped;
    bool known = false;
    {
        std::lock_guard lock(mu);
        known = enlisted.contains(key.first);
    }
    // The context learns of us before any of its sockets is kept (two first puts may both tell it,
    // which is harmless). Outside the lock: a context that shuts down calls forget(), which takes it.
    if (!known) {
        asio::use_service<KeptConnections>(const_cast<asio::execution_context&>(*key.first))
            .enlist(weak_from_this());
        std::lock_guard lock(mu);
        enlisted.insert(key.first);
    }
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    // Sweeps all hosts, not just this key. No timer does this, so aged connections to a host no
    // longer used go at the next put().
    for (auto it = pool.begin(); it != pool.end();) {
        auto& idle = it->second;
        while (!idle.empty() && now - idle.front().since > settings.idle_timeout) {
            dropped.push_back(std::move(idle.front().stream));
            idle.pop_front();
        }
        it = idle.empty() ? pool.erase(it) : std::next(it);
    }
    // Has to return here: with a limit of 0 the loop below would call front() on an empty deque.
    if (settings.max_idle_per_host == 0) {
        dropped.push_back(std::move(s));
        return;
    }
    auto& idle = pool[key];
    // Makes room by closing the longest idle connection: with a limit of 8, the ninth replaces the
    // first.
    while (idle.size() >= settings.max_idle_per_host) {
        dropped.push_back(std::move(idle.front().stream));
        idle.pop_front();
    }
    idle.push_back(Idle{std::move(s), now});
}

void HttpClient::State::forget(const asio::execution_context* ctx) {
    std::vector<Stream> dropped;
    std::lock_guard lock(mu);
    // Contexts are known by address, so a later one at the same address must be able to enlist
    // afresh.
    enlisted.erase(ctx);
    for (auto it = pool.begin(); it != pool.end();) {
        if (it->first.first != ctx) {
            ++it;
            continue;
        }
        for (auto& idle : it->second) dropped.push_back(std::move(idle.stream));
        it = pool.erase(it);
    }
}

HttpClient::HttpClient(HttpClientSettings settings) : st_(std::make_shared<State>()) {
    st_->settings = std::move(settings);
}

const HttpClientSettings& HttpClient::settings() const noexcept {
    return st_->settings;
}

// May count connections that are past their idle time or closed by the peer, as those are dropped
// only by take() or put().
std::size_t HttpClient::idle_connections() const {
    std::lock_guard lock(st_->mu);
    std::size_t n = 0;
    for (const auto& [key, idle] : st_->pool) n += idle.size();
    return n;
}

rt::Task<std::expected<HttpResponse, NetError>> HttpClient::request(HttpRequest req,
                                                                    RequestOptions opts) const {
    // The coroutine holds its own reference, so the state outlives the client object if that goes
    // away during a wait.
    auto st = st_;
    auto url = prepare(st->settings, req);
    if (!url) co_return std::unexpected(std::move(url.error()));
    HttpOptions ho;
    ho.timeouts = limits_of(st->settings, opts);
    ho.body_max = opts.body_max;
    ho.error_body_max = opts.error_body_max;
    ho.read_body = opts.read_body;
    ho.tls = st->settings.tls;
    // Created once, outside the loop, so a repeat continues under the same Attempt.
    Attempt at(ho.timeouts);
    const auto ex = co_await boost::asio::this_coro::executor;
    const auto key = pool_key(ex, *url, ho.tls);
    // Runs at most twice: the second pass skips the pool, which leaves may_repeat false and ends
    // in a return.
    for (bool first = true;; first = false) {
        std::optional<Stream> s = first ? st->take(key) : std::nullopt;
        const bool may_repeat = s && repeatable(req.method);
        if (!s) {
            auto opened = co_await open_stream(*url, at, ho.tls);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            s.emplace(std::move(*opened));
        }
        HttpRequest spare;
        // The copy restores the request whatever the exchange did to it. It is made only when a
        // repeat is possible, which spares a new connection or a POST from copying its body.
        if (may_repeat) spare = req;
        auto done = co_await exchange(*s, *url, req, ho, at, true);
        if (!done.response && done.stale && may_repeat) {
            req = std::move(spare);
            continue;
        }
        // Otherwise the stream is destroyed with this pass and its connection closes.
        if (done.response && done.reusable) st->put(key, std::move(*s));
        co_return std::move(done.response);
    }
}

rt::Task<std::expected<HttpBodyStream, NetError>> HttpClient::open(HttpRequest req,
                                                                   RequestOptions opts) const {
    auto st = st_;
    auto url = prepare(st->settings, req);
    if (!url) co_return std::unexpected(std::move(url.error()));
    Attempt at(limits_of(st->settings, opts));
    const TlsContext* tls = st->settings.tls;
    const auto ex = co_await boost::asio::this_coro::executor;
    const auto key = pool_key(ex, *url, tls);
    // A weak reference lets an open body stream outlive the client; the connection is then simply
    // dropped when it is handed back.
    GiveBack back = [weak = std::weak_ptr<State>(st), key](Stream s) {
        if (auto owner = weak.lock()) owner->put(key, std::move(s));
    };
    for (bool first = true;; first = false) {
        std::optional<Stream> s = first ? st->take(key) : std::nullopt;
        const bool may_repeat = s && repeatable(req.method);
        if (!s) {
            auto opened = co_await open_stream(*url, at, tls);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            s.emplace(std::move(*opened));
        }
        HttpRequest spare;
        if (may_repeat) spare = req;
        // The stream is given away here, so this function never calls put() itself. The callback
        // is passed without a move because a second pass needs it again.
        auto done = co_await open_on(std::move(*s), *url, req, at, back);
        if (!done.stream && done.stale && may_repeat) {
            req = std::move(spare);
            continue;
        }
        co_return std::move(done.stream);
    }
}

}  // namespace mrm::net
