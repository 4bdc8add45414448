// The server against real loopback sockets: pages and their policy, who may connect, what a
// call reaches, and what ends a connection.
#include "client.hpp"

#include <mrm/json.hpp>
#include <mrm/net/testing/fd_scan.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>
#include <mrm/shell/server.hpp>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mrm::shell {
namespace {

using testing::http_get;
using testing::Page;

// Only the index page has a `<head>` and the nonce placeholder; the widget page lacks both, and
// `page_document` is expected to refuse it.
AssetSet test_assets() {
    return AssetSet::from_files({
        {"/index.html", "text/html; charset=utf-8",
         "<html><head><style nonce=\"__MRM_STYLE_NONCE__\">p{}</style></head><body>main</body></html>"},
        {"/widget.html", "text/html; charset=utf-8", "<html><body>widget</body></html>"},
        {"/assets/app-1234abcd.js", "text/javascript; charset=utf-8", "console.log(1)"},
    });
}

// Filled by the handlers on the runtime's workers while the test's thread reads it, hence the
// mutex. A call that is refused before its handler leaves no entry.
struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> calls;  // window, cmd
};

// Runs a headless shell on a free port, with handlers that each end a call differently: with a
// value, an error, channel messages, no answer, or an answer held back. Tests speak to it through
// real sockets and then look at `seen_`, the counters or the connection counts to tell what
// reached a handler.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // A test may call this again for tighter limits; the earlier server is destroyed first, and
    // pages must be opened afterwards because the port changes.
    void start(ServerLimits limits) {
        server_.reset();
        Dispatcher d(rt_.executor());
        d.add("ui_subscribe", [this](Call call) -> rt::Task<void> {
            record(call);
            Args a(call.args, call.cmd);
            auto events = a.get<std::uint32_t>("events");
            if (!events) {
                call.reply.refuse(events.error());
                co_return;
            }
            auto ch = call.channel(*events);
            // The three messages go out before the answer, and the page must get them in that
            // order. With `events` 5 the first arrives as `{"ch":5,"msg":{"seq":1}}`.
            for (int i = 1; i <= 3; ++i) ch.send("{\"seq\":" + std::to_string(i) + "}");
            call.reply.ok("null");
            co_return;
        });
        d.add("settings_set", [this](Call call) -> rt::Task<void> {
            record(call);
            call.reply.ok("{\"saved\":true}");
            co_return;
        });
        d.add("send_text", [this](Call call) -> rt::Task<void> {
            record(call);
            // The text is JSON and reaches the page as an object under `err`, not as a quoted
            // string.
            call.reply.err(R"({"kind":"invalid","message":"text is empty"})");
            co_return;
        });
        d.add("stop_speaking", [this](Call call) -> rt::Task<void> {
            record(call);
            co_return;  // never answers: the reply answers for it
        });
        d.add("export_diagnostics", [this](Call call) -> rt::Task<void> {
            // Each call waits on its own copy of the receiver. The shared one never awaits a
            // change, so a call made after the gate has opened still finds the change unseen and
            // goes straight on.
            auto gate = gate_rx_;
            // Counted before the wait and `finished_` after it, so a test can tell calls that are
            // running from calls still queued.
            ++started_;
            (void)co_await gate.changed();
            ++finished_;
            call.reply.ok("null");
        });
        d.add("cancel_turn", [this](Call call) -> rt::Task<void> {
            record(call);
            std::lock_guard lock(held_mu_);
            // Keeping the whole call keeps its reply alive; letting it go here would answer for
            // it, as with `stop_speaking`, and it would no longer count as pending.
            held_.push_back(std::move(call));  // held unanswered
            co_return;
        });
        ServerConfig cfg;
        // Port 0 lets the system choose, so test runs do not collide; `port()` gives the real
        // number.
        cfg.port = 0;
        cfg.limits = limits;
        auto s = HeadlessShell::start(rt_.executor(), cfg, test_assets(), d.invoke_handler());
        ASSERT_TRUE(s) << s.error();
        server_ = std::move(*s);
    }
    // Held calls are released while the server still exists, then the server is stopped before the
    // fixture's members, which its handlers use through `this`, are destroyed.
    void TearDown() override {
        {
            std::lock_guard lock(held_mu_);
            held_.clear();
        }
        if (server_) server_->stop();
    }
    void record(Call const& c) {
        std::lock_guard lock(seen_.mu);
        seen_.calls.emplace_back(c.window, c.cmd);
    }
    std::size_t calls() {
        std::lock_guard lock(seen_.mu);
        return seen_.calls.size();
    }
    ShellServer& srv() { return server_->server(); }
    std::uint16_t port() { return srv().port(); }

    // An authenticated page of `label`.
    std::unique_ptr<Page> page(std::string const& label) {
        // The token is the first message and gets no reply of its own, so the first `read` on the
        // page returns what its first call produced. The upgrade is checked with EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        auto p = std::make_unique<Page>(port(), srv().origin());
        EXPECT_TRUE(p->upgraded());
        p->send(R"({"auth":")" + srv().token(label) + "\"}");
        return p;
    }
    // A missing message fails the test here and yields an empty value, so the caller's comparison
    // fails too instead of reading an empty optional.
    json::Value read_json(Page& p) {
        auto t = p.read();
        EXPECT_TRUE(t);
        if (!t) return {};
        return *json::parse(*t);
    }

    // Declared first so that it is destroyed last, after the server that runs on its executor.
    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
    std::unique_ptr<HeadlessShell> server_;
    Seen seen_;
    // export_diagnostics here waits for the gate to open.
    std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> gate_ = rt::watch<bool>(false);
    // Refers into `gate_`, so it must stay declared after it.
    rt::WatchReceiver<bool>& gate_rx_ = gate_.second;
    std::atomic<int> started_{0}, finished_{0};
    std::mutex held_mu_;
    std::vector<Call> held_;
};

TEST_F(ServerTest, ServesPagesUnderThePolicyWithAFreshNonce) {
    auto a = http_get(port(), "/index.html");
    auto b = http_get(port(), "/");
    ASSERT_EQ(a.status, 200u);
    ASSERT_EQ(b.status, 200u);
    std::smatch m;
    // Exactly 24 base64 characters, which hold 16 to 18 bytes depending on the padding.
    std::regex nonce(R"(nonce="([A-Za-z0-9+/=]{24})\")");
    ASSERT_TRUE(std::regex_search(a.body, m, nonce)) << a.body;
    // Copied out because the next search overwrites `m`.
    std::string na = m[1];
    ASSERT_TRUE(std::regex_search(b.body, m, nonce));
    EXPECT_NE(na, m[1].str());
    EXPECT_EQ(a.body.find("__MRM_STYLE_NONCE__"), std::string::npos);
    auto csp = a.header("content-security-policy");
    // The header must name the nonce found in this very body, or the browser would not match the
    // page's own style to it.
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + na + "'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src ws://127.0.0.1:" + std::to_string(port()) + "/ipc;"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(a.header("cache-control"), "no-store");

    // The query plays no part in finding the asset.
    auto js = http_get(port(), "/assets/app-1234abcd.js?v=1");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.body, "console.log(1)");
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http_get(port(), "/assets/none.js").status, 404u);
    // The client sends the target as written, so the server itself sees the `..` and has to answer
    // it.
    EXPECT_EQ(http_get(port(), "/../index.html").status, 404u);
}

// What a window loads without a request: the page as served, its policy and referrer rule opening
// its <head> (the policy naming the document's own nonce, with no frame-ancestors, which a page's
// markup cannot set), each document with a fresh nonce.
TEST_F(ServerTest, GivesAPageDocumentWithItsPolicyInItsHead) {
    auto a = srv().page_document("/index.html");
    auto b = srv().page_document("/index.html");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    std::regex style(R"re(<style nonce="([A-Za-z0-9+/=]{24})">)re");
    std::smatch m;
    // The second document is searched first so that `m` and `nonce` end up belonging to `a`, which
    // the remaining checks examine.
    ASSERT_TRUE(std::regex_search(*b, m, style)) << *b;
    std::string other = m[1];
    ASSERT_TRUE(std::regex_search(*a, m, style)) << *a;
    std::string nonce = m[1];
    EXPECT_NE(nonce, other) << "each document has its own nonce";
    EXPECT_EQ(a->find("__MRM_STYLE_NONCE__"), std::string::npos);
    std::string head = "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"";
    ASSERT_TRUE(a->starts_with(head)) << *a;
    // The policy runs from the end of `head` to the next double quote. This works because the
    // policy quotes its own keywords with single quotes.
    auto policy = a->substr(head.size(), a->find('"', head.size()) - head.size());
    // A separate request with a nonce of its own, so it is compared only for `frame-ancestors`,
    // never for the whole policy.
    std::string header = http_get(port(), "/index.html").header("content-security-policy");
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'"), std::string::npos)
        << policy;
    EXPECT_NE(policy.find("connect-src ws://127.0.0.1:" + std::to_string(port()) + "/ipc;"),
              std::string::npos);
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(policy.find("frame-ancestors"), std::string::npos);
    EXPECT_NE(header.find("frame-ancestors 'none'"), std::string::npos) << "the served page keeps it";
    EXPECT_EQ(policy.find('&'), std::string::npos) << "nothing in the policy needed escaping";
    // Both tags stand before the style, since a policy given in markup governs only what follows
    // it.
    EXPECT_NE(a->find("\"><meta name=\"referrer\" content=\"no-referrer\"><style nonce="), std::string::npos);
    EXPECT_TRUE(a->ends_with("p{}</style></head><body>main</body></html>"));

    for (std::string_view path : {"/widget.html", "/assets/app-1234abcd.js", "/none.html"})
        EXPECT_FALSE(srv().page_document(path)) << path;
}

TEST_F(ServerTest, RefusesOtherHostsAndOrigins) {
    std::string p = std::to_string(port());
    // Only the exact address with the exact port is accepted: `localhost` is refused although it
    // names the same machine, and so is the right address without its port. The `false` keeps the
    // client from adding its valid Host.
    for (std::string host :
         std::vector<std::string>{"localhost:" + p, "127.0.0.1", "127.0.0.2:" + p, "evil.test", ""})
        EXPECT_EQ(http_get(port(), "/index.html", {{"Host", host}}, false).status, 403u) << host;
    // A plain request may leave Origin out, as the other tests do, but one that is sent has to
    // match.
    EXPECT_EQ(http_get(port(), "/index.html", {{"Origin", "http://evil.test"}}).status, 403u);
    EXPECT_EQ(http_get(port(), "/index.html", {{"Origin", "http://127.0.0.1:" + p}}).status, 200u);

    EXPECT_FALSE(Page(port(), "http://evil.test").upgraded());
    EXPECT_FALSE(Page(port(), "http://localhost:" + p).upgraded());
    EXPECT_FALSE(Page(port(), "").upgraded());  // a page always sends its origin
    // A right origin does not make up for a wrong host; the two are checked independently.
    EXPECT_FALSE(Page(port(), srv().origin(), "localhost:" + p).upgraded());
    EXPECT_TRUE(Page(port(), srv().origin()).upgraded());
}

TEST_F(ServerTest, AWrongTokenGetsNothing) {
    // In turn: a token too short, one of the right length but the wrong value, a valid call sent
    // in place of a token, and text that is not JSON.
    for (std::string first : std::vector<std::string>{
             R"({"auth":"0000"})", R"({"auth":")" + std::string(64, 'a') + "\"}",
             R"({"id":1,"cmd":"ui_subscribe","args":{"events":1,"hot":2}})", "not json"}) {
        Page p(port(), srv().origin());
        ASSERT_TRUE(p.upgraded());
        p.send(first);
        // A well-formed call right behind the bad first message: had the connection been let in,
        // this would be recorded. The result of `send` is ignored because the server may have
        // closed already.
        p.send(R"({"id":2,"cmd":"settings_set","args":{}})");
        EXPECT_FALSE(p.read()) << first;
    }
    // `read` also gives nothing on a timeout, so this count is what shows that no handler ran.
    EXPECT_EQ(calls(), 0u);
    EXPECT_EQ(srv().token("main").size(), 64u);
    EXPECT_NE(srv().token("main"), srv().token("widget"));
}

TEST_F(ServerTest, TheTokenChoosesTheWindowAndTheWindowTheCommands) {
    auto w = page("widget");
    // A payload naming another window changes nothing.
    w->send(R"({"id":7,"cmd":"settings_set","args":{"window":"main","patch":{}}})");
    // Refused before any handler, as the record at the end confirms: its first entry is the
    // widget's `ui_subscribe`.
    EXPECT_EQ(json::to_json(read_json(*w)), R"({"id":7,"err":"Command settings_set not allowed by ACL"})");
    w->send(R"({"id":8,"cmd":"ui_subscribe","args":{"events":5,"hot":6}})");
    std::vector<std::string> got;
    // Four reads: three channel messages, then the answer to call 8.
    for (int i = 0; i < 4; ++i) got.push_back(json::to_json(read_json(*w)));
    EXPECT_EQ(got, (std::vector<std::string>{R"({"ch":5,"msg":{"seq":1}})", R"({"ch":5,"msg":{"seq":2}})",
                                             R"({"ch":5,"msg":{"seq":3}})", R"({"id":8,"ok":null})"}));

    auto m = page("main");
    m->send(R"({"id":1,"cmd":"settings_set","args":{"patch":{}}})");
    EXPECT_EQ(json::to_json(read_json(*m)), R"({"id":1,"ok":{"saved":true}})");
    m->send(R"({"id":2,"cmd":"send_text","args":{"text":""}})");
    EXPECT_EQ(json::to_json(read_json(*m)), R"({"id":2,"err":{"kind":"invalid","message":"text is empty"}})");
    // Bad arguments get an error answer and the connection lives on, unlike a malformed envelope,
    // which ends it.
    m->send(R"({"id":3,"cmd":"ui_subscribe","args":{"hot":6}})");
    EXPECT_EQ(
        json::to_json(read_json(*m)),
        R"({"id":3,"err":"invalid args `events` for command `ui_subscribe`: command ui_subscribe missing required key events"})");
    m->send(R"({"id":4,"cmd":"app_info"})");  // allowed, but nothing handles it here
    EXPECT_EQ(json::to_json(read_json(*m)), R"({"id":4,"err":"command app_info not found"})");
    m->send(R"({"id":5,"cmd":"stop_speaking","args":{}})");
    EXPECT_EQ(json::to_json(read_json(*m)), R"({"id":5,"err":"stop_speaking ended without an answer"})");
    m->send(R"({"id":6,"cmd":"plugin:window|minimize","args":{}})");
    EXPECT_EQ(json::to_json(read_json(*m)),
              R"({"id":6,"err":"plugin:window|minimize is not available: this shell has no windows"})");
    // Answered although the fixture registers no handler for it.
    m->send(R"({"id":7,"cmd":"plugin:log|log","args":{"level":3,"message":"hello"}})");
    EXPECT_EQ(json::to_json(read_json(*m)), R"({"id":7,"ok":null})");

    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.calls.front(), (std::pair<std::string, std::string>{"widget", "ui_subscribe"}));
    EXPECT_EQ(srv().connections("main"), 1u);
    EXPECT_EQ(srv().connections("widget"), 1u);
}

TEST_F(ServerTest, AnOversizedOrFloodingPageIsDroppedAndTheOthersGoOn) {
    // The 5000 x's alone exceed 4096 bytes, and eight calls may be unanswered at once.
    start(ServerLimits{.max_message = 4096, .max_pending = 8});
    auto good = page("main");
    auto big = page("main");
    big->send(R"({"id":1,"cmd":"send_text","args":{"text":")" + std::string(5000, 'x') + "\"}}");
    EXPECT_FALSE(big->read());

    auto flood = page("main");
    // Sends more than the limit needs; those after the drop may fail, which is why their results
    // are not checked.
    for (int i = 0; i < 20; ++i) flood->send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"cancel_turn"})");
    EXPECT_FALSE(flood->read());  // the held calls never answer; the ninth ends the connection

    // Opened before both drops, this page shows that they cost the other connections nothing.
    good->send(R"({"id":9,"cmd":"settings_set","args":{"patch":{}}})");
    EXPECT_EQ(json::to_json(read_json(*good)), R"({"id":9,"ok":{"saved":true}})");
}

TEST_F(ServerTest, BeforeItsTokenASocketMaySendOnlyAToken) {
    // Any account may open sockets: one before its token must not get a whole message's buffer,
    // even with the right token padded out.
    auto padded = [&](std::size_t pad) {
        // The wrapping and the 64-character token take 84 bytes, so a pad of 16 makes a message of
        // 100 bytes, while a pad of `kMaxAuthMessage` is 84 bytes over the bound.
        return R"({"auth":")" + srv().token("main") + R"(","pad":")" + std::string(pad, 'x') + "\"}";
    };
    for (auto [pad, answered] :
         {std::pair{std::size_t{16}, true}, {kMaxAuthMessage, false}, {64u << 10, false}}) {
        Page p(port(), srv().origin());
        ASSERT_TRUE(p.upgraded());
        p.send(padded(pad));
        // The token itself is not acknowledged, so an ordinary call shows whether it was accepted.
        p.send(R"({"id":1,"cmd":"settings_set","args":{"patch":{}}})");
        EXPECT_EQ(p.read().has_value(), answered) << pad;
    }
    // Once in, a page's messages have the full bound.
    auto m = page("main");
    // The same 65536 bytes of padding that ended a connection before its token now pass.
    m->send(R"({"id":2,"cmd":"settings_set","args":{"patch":{},"pad":")" + std::string(64u << 10, 'x') +
            "\"}}");
    EXPECT_EQ(json::to_json(read_json(*m)), R"({"id":2,"ok":{"saved":true}})");
}

// Waits for `done`, for at most 20 s.
template <class F>
bool eventually(F done) {
    // 4000 rounds of 5 ms. The condition is evaluated once more after the loop, so it must be free
    // of side effects.
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

TEST_F(ServerTest, CallsWaitingWhenTheirPageIsDroppedNeverRun) {
    // Of the flood's calls 4 run and wait at the gate and 20 wait their turn, which makes the 24
    // allowed; the next one breaks the limit.
    start(ServerLimits{.max_pending = 24, .max_running = 4});
    auto other = page("main");
    auto flood = page("main");
    for (int i = 0; i < 25; ++i)
        flood->send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"export_diagnostics"})");
    EXPECT_FALSE(flood->read());  // the 25th unanswered call ends the connection
    // Handlers start on the workers, so the count may lag behind the dropped connection and has to
    // be waited for.
    ASSERT_TRUE(eventually([&] { return started_ == 4; }));

    // Another page's calls have turns of their own.
    other->send(R"({"id":1,"cmd":"settings_set","args":{"patch":{}}})");
    EXPECT_EQ(json::to_json(read_json(*other)), R"({"id":1,"ok":{"saved":true}})");

    // Lets the four running calls end, which frees their turns: a queued call of the dropped page
    // would start now if it had been kept.
    gate_.first.send(true);
    ASSERT_TRUE(eventually([&] { return finished_ == 4; }));
    other->send(R"({"id":2,"cmd":"export_diagnostics"})");  // runs at once: the gate is open
    EXPECT_EQ(json::to_json(read_json(*other)), R"({"id":2,"ok":null})");
    // Four from the dropped page and one from `other`; a higher count means that a queued call
    // ran.
    EXPECT_EQ(started_, 5) << "calls of the dropped page ran after it was closed";
}

TEST_F(ServerTest, MalformedCallsEndTheConnection) {
    // No id, an id that is a string, arguments that are an array, and a message that is not an
    // object. Each case needs a new page, because the one before it has been closed.
    for (std::string bad : {R"({"cmd":"settings_set"})", R"({"id":"1","cmd":"settings_set"})",
                            R"({"id":1,"cmd":"settings_set","args":[1]})", "[1,2]"}) {
        auto p = page("main");
        p->send(bad);
        EXPECT_FALSE(p->read()) << bad;
    }
}

TEST_F(ServerTest, DropWindowClosesItsPagesOnly) {
    auto m = page("main");
    auto w = page("widget");
    m->send(R"({"id":1,"cmd":"settings_set","args":{"patch":{}}})");
    // Waiting for an answer on each page makes sure the server has taken its token, so
    // `drop_window` finds both connections under their windows.
    read_json(*m);
    w->send(R"({"id":1,"cmd":"ui_subscribe","args":{"events":1,"hot":2}})");
    // Empties the widget's socket of its three messages and the answer, so a later `read` cannot
    // pick up one of them.
    for (int i = 0; i < 4; ++i) read_json(*w);
    srv().drop_window("main");
    EXPECT_FALSE(m->read());
    w->send(R"({"id":2,"cmd":"cancel_turn"})");
    // Silence is the expected result here, so the wait is cut from 3 s to 200 ms.
    w->set_read_timeout(200);
    EXPECT_FALSE(w->read());  // held, but the socket stays open
    // An empty `read` looks the same for a closed socket and a silent one; the count tells them
    // apart.
    EXPECT_EQ(srv().connections("widget"), 1u);
}

// The web view's own processes are started by this process: neither the listener nor a page's
// connection may go with them.
TEST_F(ServerTest, ItsListenerAndConnectionsAreNotInheritedByProgramsStartedMeanwhile) {
    auto p = page("main");
    // The client's end of the connection lives in this process too, but has the server's port as
    // its remote one; asking for the local side leaves it out.
    const auto seen = mrm::net::testing::sockets_on_port(port(), mrm::net::testing::PortSide::Local);
    ASSERT_GE(seen.size(), 2u);  // the listener and the page's connection
    for (const auto& s : seen) EXPECT_TRUE(s.close_on_exec) << "fd " << s.fd;
}

TEST(ShellServerStart, ATakenPortIsAClearErrorNamingItsHolder) {
    rt::Runtime rt{rt::RuntimeOptions{.workers = 1}};
    ServerConfig cfg;
    cfg.port = 0;
    auto a = ShellServer::start(rt.executor(), cfg, test_assets(), CommandAuthority::murmel(), {}, {});
    ASSERT_TRUE(a);
    // The first server stays alive in `a`, so its port is certainly taken when the second one asks
    // for it.
    cfg.port = (*a)->port();
    auto b = ShellServer::start(rt.executor(), cfg, test_assets(), CommandAuthority::murmel(), {}, {});
    ASSERT_FALSE(b);
    // The message names the account, so the expected text is built from the current user. It also
    // contains the test program's name, and renaming the program means changing it here.
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    // The holder is this very process.
    EXPECT_EQ(b.error(), "port " + std::to_string(cfg.port) +
                             " on 127.0.0.1 is in use by mrm_shell_tests (pid " + std::to_string(::getpid()) +
                             ") of user " + pw->pw_name + " (uid " + std::to_string(::geteuid()) +
                             "); set MRM_SHELL_PORT to choose another port");
}

TEST(ShellServerStart, PortFromTheEnvironment) {
    ::unsetenv("MRM_SHELL_PORT");
    EXPECT_EQ(configured_port().value(), kDefaultPort);
    ::setenv("MRM_SHELL_PORT", "4242", 1);
    EXPECT_EQ(configured_port().value(), 4242);
    // The values just outside 1 to 65535, a number with trailing letters, and a negative one: each
    // is an error, not a silent return to the default.
    for (char const* bad : {"0", "65536", "12ab", "-1"}) {
        ::setenv("MRM_SHELL_PORT", bad, 1);
        EXPECT_FALSE(configured_port()) << bad;
    }
    ::unsetenv("MRM_SHELL_PORT");
}

TEST(Secrets, TokensAreFreshHexAndComparedWhole) {
    auto a = random_token(), b = random_token();
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    // A matching prefix is not enough: 63 of the 64 characters are refused.
    EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
    EXPECT_FALSE(same_secret("", ""));
}

}  // namespace
}  // namespace mrm::shell
