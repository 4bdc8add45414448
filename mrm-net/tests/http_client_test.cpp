// The pooling HTTP client against loopback servers that keep connections, close them, or go
// quiet: what is kept, what is sent again, and which limits apply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mrm/net/client.hpp"
#include "mrm/net/testing/loopback.hpp"
#include "run.hpp"

namespace net = mrm::net;
namespace nt = mrm::net::testing;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using net::test::run;

namespace {

// What the server saw: each request's method, target and user agent, and on which connection.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::atomic<int> connections{0};
    int closed = 0;  // connections the server closed itself
    void note_closed() {
        std::lock_guard lock(mu);
        ++closed;
        cv.notify_all();
    }
    bool wait_closed(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return closed >= n; });
    }
    void note(int conn, const nt::Request& r) {
        std::lock_guard lock(mu);
        lines.push_back(std::to_string(conn) + " " + r.method + " " + r.target + " " +
                        r.header("user-agent"));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return lines;
    }
};

// Answers every request on a connection until the client leaves; `after(n)` says what to do after
// the connection's n-th answer (keep, close) and `silent_at` which request gets no answer at all.
struct Behaviour {
    unsigned status = 200;
    int close_after = 0;  // 0: never
    int silent_at = 0;    // 0: none; that request is read and the connection dropped unanswered
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body = "ok";
};

nt::Handler keeping(Seen& seen, Behaviour b) {
    return [&seen, b](nt::Conn& c) -> awaitable<void> {
        const int conn = ++seen.connections;
        for (int n = 1;; ++n) {
            auto req = co_await c.read_request();
            if (!req) co_return;
            seen.note(conn, *req);
            if (n == b.silent_at) {
                c.drop();
                co_return;
            }
            // Named: g++ 12 mishandles a temporary inside co_await.
            const nt::Response res{b.status, b.headers, b.body};
            if (!co_await c.respond(res)) co_return;
            if (n == b.close_after) {
                c.drop();
                seen.note_closed();
                co_return;
            }
        }
    };
}

net::HttpClient client(std::string agent = "murmel/0.1.0") {
    net::HttpClientSettings s;
    s.user_agent = std::move(agent);
    s.connect_timeout = 2s;
    s.request_timeout = 2s;
    return net::HttpClient(s);
}

net::HttpRequest get(const nt::LoopbackServer& server, std::string path, std::string method = "GET") {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = server.base() + path;
    return r;
}

std::string status_or_error(const std::expected<net::HttpResponse, net::NetError>& r) {
    return r ? std::to_string(r->status) + " " + r->body : "error: " + r.error().message;
}

}  // namespace

TEST(HttpClient, KeepsItsConnectionAndSendsItsUserAgent) {
    Seen seen;
    nt::LoopbackServer server(keeping(seen, {}));
    auto c = client();
    for (std::string path : {"/a", "/b", "/c"})
        EXPECT_EQ(status_or_error(run(c.request(get(server, path)))), "200 ok");
    auto own = get(server, "/d");
    own.headers.set("User-Agent", "probe/1");
    EXPECT_EQ(status_or_error(run(c.request(std::move(own)))), "200 ok");
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"1 GET /a murmel/0.1.0", "1 GET /b murmel/0.1.0",
                                                    "1 GET /c murmel/0.1.0", "1 GET /d probe/1"}));
    EXPECT_EQ(c.idle_connections(), 1u);

    // A copy shares the pool.
    auto copy = c;
    EXPECT_EQ(status_or_error(run(copy.request(get(server, "/e")))), "200 ok");
    EXPECT_EQ(seen.connections, 1);
}

TEST(HttpClient, KeepsOnlyWhatTheServerKeepsAndWhatWasReadWhole) {
    struct Case {
        const char* name;
        Behaviour server;
        net::RequestOptions opts;
        int connections_for_two;
    } cases[] = {
        {"kept", {}, {}, 1},
        {"the server says close", {.headers = {{"Connection", "close"}}}, {}, 2},
        {"the head only, with a body left unread", {}, {.timeout = std::nullopt, .read_body = false}, 2},
        {"the head only, which ends the response",
         {.body = ""},
         {.timeout = std::nullopt, .read_body = false},
         1},
        {"an error body kept whole", {.status = 500, .body = std::string(100, 'x')}, {}, 1},
        {"an error body cut at its limit",
         {.status = 500, .body = std::string(100, 'x')},
         {.timeout = std::nullopt, .error_body_max = 10},
         2},
    };
    for (auto& tc : cases) {
        Seen seen;
        nt::LoopbackServer server(keeping(seen, tc.server));
        auto c = client();
        for (int i = 0; i < 2; ++i) {
            auto r = run(c.request(get(server, "/"), tc.opts));
            ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
        }
        EXPECT_EQ(seen.connections, tc.connections_for_two) << tc.name;
    }
}

TEST(HttpClient, AClosedKeptConnectionIsReplacedAndOnlyASafeRequestIsSentAgain) {
    // Closed after its answer: the closed connection is seen before it is used.
    {
        Seen seen;
        nt::LoopbackServer server(keeping(seen, {.close_after = 1}));
        auto c = client();
        EXPECT_EQ(status_or_error(run(c.request(get(server, "/1")))), "200 ok");
        int closed = 0;
        for (std::string method : {"GET", "POST"}) {
            ASSERT_TRUE(seen.wait_closed(++closed));
            EXPECT_EQ(status_or_error(run(c.request(get(server, "/2", method)))), "200 ok") << method;
        }
        EXPECT_EQ(seen.connections, 3);
    }
    // Closed without answering the next request on it: a GET goes again on a new connection, a POST
    // is not repeated (the server may have acted on it).
    for (std::string method : {"GET", "POST"}) {
        Seen seen;
        nt::LoopbackServer server(keeping(seen, {.silent_at = 2}));
        auto c = client();
        EXPECT_EQ(status_or_error(run(c.request(get(server, "/1")))), "200 ok");
        auto second = run(c.request(get(server, "/2", method)));
        if (method == "GET") {
            EXPECT_EQ(status_or_error(second), "200 ok");
            EXPECT_EQ(seen.all(), (std::vector<std::string>{"1 GET /1 murmel/0.1.0", "1 GET /2 murmel/0.1.0",
                                                            "2 GET /2 murmel/0.1.0"}));
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().kind, net::NetErrorKind::Eof) << second.error().message;
            EXPECT_EQ(seen.all().size(), 2u);
        }
    }
}

TEST(HttpClient, TheClientsLimitAppliesUnlessARequestSetsItsOwn) {
    // Answers each request a good while after it came (or not at all once the client has left).
    nt::LoopbackServer slow([](nt::Conn& c) -> awaitable<void> {
        for (;;) {
            auto req = co_await c.read_request();
            if (!req) co_return;
            co_await c.idle(1500);
            const nt::Response res{200, {}, "late"};
            if (!co_await c.respond(res)) co_return;
        }
    });
    net::HttpClientSettings s;
    s.request_timeout = 100ms;
    net::HttpClient c(s);
    auto r = run(c.request(get(slow, "/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::NetErrorKind::Timeout);
    EXPECT_EQ(r.error().phase, net::Phase::Exchange);
    EXPECT_EQ(status_or_error(run(c.request(get(slow, "/"), {.timeout = 20s}))), "200 late");
    EXPECT_EQ(status_or_error(run(c.request(get(slow, "/"), {.timeout = net::HttpClient::kUnbounded}))),
              "200 late");
}

TEST(HttpClient, AStreamedBodyReadToItsEndGivesItsConnectionBack) {
    Seen seen;
    nt::LoopbackServer server(keeping(seen, {.body = std::string(200'000, 'b')}));
    auto c = client();
    auto read_all = [&](bool to_the_end) -> mrm::rt::Task<std::size_t> {
        auto req = get(server, "/s");
        auto s = co_await c.open(std::move(req));
        if (!s) co_return 0;
        std::size_t n = 0;
        for (;;) {
            auto piece = co_await s->read_some(2s);
            if (!piece || piece->empty()) break;
            n += piece->size();
            if (!to_the_end) break;
        }
        co_return n;
    };
    EXPECT_EQ(run(read_all(true)), 200'000u);
    EXPECT_EQ(c.idle_connections(), 1u);
    EXPECT_GT(run(read_all(false)), 0u);  // left unfinished: that connection is not kept
    EXPECT_EQ(c.idle_connections(), 0u);
    EXPECT_EQ(run(read_all(true)), 200'000u);
    EXPECT_EQ(seen.connections, 2);
}

// Requests from tasks on several threads share the pool without losing or mixing answers.
TEST(HttpClient, ManyTasksOnManyThreads) {
    Seen seen;
    nt::LoopbackServer server([&seen](nt::Conn& c) -> awaitable<void> {
        const int conn = ++seen.connections;
        for (;;) {
            auto req = co_await c.read_request();
            if (!req) co_return;
            seen.note(conn, *req);
            const nt::Response res{200, {}, req->target};
            if (!co_await c.respond(res)) co_return;
        }
    });
    auto c = client();
    boost::asio::io_context io(4);  // goes first: the client's kept sockets must go with it
    std::mutex mu;
    std::vector<std::string> answers;
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i)
        boost::asio::co_spawn(
            io,
            [&, i]() -> awaitable<void> {
                for (int round = 0; round < 3; ++round) {
                    const std::string path = "/" + std::to_string(i) + "-" + std::to_string(round);
                    auto req = get(server, path);
                    auto r = co_await c.request(std::move(req));
                    std::lock_guard lock(mu);
                    answers.push_back(r && r->body == path ? "ok" : status_or_error(r) + " for " + path);
                }
            },
            boost::asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answers, std::vector<std::string>(3 * kTasks, "ok"));
    EXPECT_LE(c.idle_connections(), 8u);
}
