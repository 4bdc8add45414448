// Who gets a slot on the page server: the admission table alone, then the real server while other
// connections (of this account, and as root of another one) try to crowd the pages out, and a
// port another account holds first.
#include "admission.hpp"
#include "client.hpp"
#include "peer.hpp"

#include <mrm/json.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>
#include <mrm/shell/server.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>
#include <chrono>
#include <thread>

#include <memory>
#include <string>
#include <vector>

namespace mrm::shell {
namespace {

using testing::http_get;
using testing::Page;

// ---- the table

TEST(Admission, APeerOverItsShareLosesItsOwnOldest) {
    // The pool of 100 is far off, so the share of 3 is the limit that binds here.
    Admission a({.per_peer = 3, .unauthenticated = 100, .authenticated = 4});
    auto mine = a.admit(1000);
    std::vector<Admission::Id> theirs;
    for (int i = 0; i < 3; ++i) {
        auto t = a.admit(2000);
        EXPECT_FALSE(t.evict);
        theirs.push_back(t.id);
    }
    // The fourth of the same peer pushes out that peer's first, never the other peer's.
    for (int i = 0; i < 3; ++i) {
        // Each round drops the oldest connection still held and adds a new one. After three rounds
        // the first three are gone and the peer still holds 3.
        auto t = a.admit(2000);
        ASSERT_TRUE(t.evict);
        EXPECT_EQ(*t.evict, theirs[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(a.unauthenticated(2000), 3u);
    EXPECT_EQ(a.unauthenticated(1000), 1u);
    // Moves the place from the peer's count to the separate one for pages: peer 1000 goes from 1
    // to 0, authenticated() from 0 to 1.
    EXPECT_TRUE(a.authenticate(mine.id));
    EXPECT_EQ(a.unauthenticated(1000), 0u);
    EXPECT_EQ(a.authenticated(), 1u);
}

TEST(Admission, AFullPoolMakesTheHeaviestPeerGiveWay) {
    // 1 + 4 connections fill the pool of 5 while no peer comes near its share of 10, so the pool's
    // limit decides.
    Admission a({.per_peer = 10, .unauthenticated = 5, .authenticated = 4});
    auto light = a.admit(1);
    std::vector<Admission::Id> heavy;
    for (int i = 0; i < 4; ++i) heavy.push_back(a.admit(2).id);
    // The pool is full: a third peer's connection takes the heavy peer's oldest place.
    auto third = a.admit(3);
    ASSERT_TRUE(third.evict);
    EXPECT_EQ(*third.evict, heavy[0]);
    // Peers 1, 2 and 3 now hold 1, 3 and 1 places. The two releases bring the pool down to 3,
    // which leaves room for exactly two more.
    a.release(heavy[1]);
    a.release(heavy[2]);
    EXPECT_FALSE(a.admit(3).evict);  // room after the releases
    EXPECT_FALSE(a.admit(5).evict);
    // Peer 3 now holds the most.
    auto more = a.admit(4);
    // Peers 1, 2 and 5 hold one place each and peer 3 holds two, so the older of its two goes.
    ASSERT_TRUE(more.evict);
    EXPECT_EQ(*more.evict, third.id);
    EXPECT_EQ(a.unauthenticated(1), 1u);
    a.release(light.id);
    a.release(light.id);  // twice, or unknown: nothing happens
    a.release(987654);
    EXPECT_EQ(a.unauthenticated(1), 0u);
    EXPECT_EQ(a.unauthenticated(), 4u);

    // Of peers holding as many, the one whose connection is oldest gives way.
    Admission b({.per_peer = 10, .unauthenticated = 2, .authenticated = 4});
    auto first = b.admit(1);
    b.admit(2);
    auto next = b.admit(3);
    ASSERT_TRUE(next.evict);
    EXPECT_EQ(*next.evict, first.id);
}

TEST(Admission, AuthenticatedPagesStayAndAreCountedApart) {
    // Both limits for connections without a token are 2. The two pages leave that count once
    // authenticated, so the flood below fills the places they left and then pushes out its own
    // connections.
    Admission a({.per_peer = 2, .unauthenticated = 2, .authenticated = 2});
    auto p1 = a.admit(7), p2 = a.admit(7);
    EXPECT_TRUE(a.authenticate(p1.id));
    EXPECT_TRUE(a.authenticate(p2.id));
    EXPECT_FALSE(a.authenticate(p1.id));  // once
    // A flood of the same peer never reaches the two pages.
    for (int i = 0; i < 10; ++i) {
        auto f = a.admit(7);
        if (f.evict) {
            EXPECT_TRUE(*f.evict != p1.id && *f.evict != p2.id);
        }
    }
    auto third = a.admit(7);
    // Both places for pages are taken, so this is refused; releasing p1 makes room for the fourth.
    EXPECT_FALSE(a.authenticate(third.id));  // no third page
    a.release(p1.id);
    auto fourth = a.admit(7);
    EXPECT_TRUE(a.authenticate(fourth.id));
}

TEST(PeerTable, FindsTheOwnerOfAPortByState) {
    // Rows as in Linux's /proc/net/tcp: addresses and ports in hex (BA0F is port 47631), state 0A
    // for listening and 01 for established. Row 0 is the listener; rows 1 and 2 are the two ends
    // of one connection, each with its own owner.
    std::string const table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:BA0F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4150 1\n"
        "   1: 0100007F:D431 0100007F:BA0F 01 00000000:00000000 00:00000000 00000000  1002        0 5151 1\n"
        "   2: 0100007F:BA0F 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 5152 1\n"
        "   3: garbage\n";
    // Without a remote port any will do. The state then picks row 0 over row 2, which has the same
    // local port but uid 0.
    auto listener = peer::find_in_table(table, 0xBA0F, std::nullopt, 0x0A);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->uid, 1001u);
    EXPECT_EQ(listener->inode, 4150u);
    // Asked from the client's side, with its own port as the local one, so the answer is uid 1002
    // and not the owner of the far end.
    auto client = peer::find_in_table(table, 0xD431, 0xBA0F, 0x01);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->uid, 1002u);
    EXPECT_FALSE(peer::find_in_table(table, 0xD431, 0x1234, 0x01));
    EXPECT_FALSE(peer::find_in_table(table, 0xBA0F, std::nullopt, 0x07));
    EXPECT_FALSE(peer::find_in_table("", 1, std::nullopt, 0x0A));
}

// ---- the server under a crowd

int connect_to(std::uint16_t port) {
    // Gives a connected, blocking socket that the caller closes, or -1. A failed socket() ends as
    // -1 too, because connect() refuses that descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes the sockets even when an ASSERT leaves the test early. Fill it in place: a copy would
// close the same descriptors twice.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// The account the crowd runs as in the tests that need another one.
constexpr uid_t kOtherUid = 65534;

// Runs the real server with one asset and one command that replies at once. A page() followed by
// answers() shows that the page got its slot; a later answers() on it shows that it kept the slot
// through the crowd.
class CrowdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Dispatcher d(rt_.executor());
        d.add("settings_set", [](Call call) -> rt::Task<void> {
            call.reply.ok("{\"saved\":true}");
            co_return;
        });
        ServerConfig cfg;
        cfg.port = 0;
        // Only the crowd may end connections here, not a slow machine.
        cfg.limits.http_timeout = std::chrono::seconds(60);
        cfg.limits.auth_timeout = std::chrono::seconds(60);
        auto s = HeadlessShell::start(rt_.executor(), cfg,
                                      AssetSet::from_files({{"/index.html", "text/html; charset=utf-8",
                                                             "<html><body>main</body></html>"}}),
                                      d.invoke_handler());
        ASSERT_TRUE(s) << s.error();
        shell_ = std::move(*s);
    }
    void TearDown() override { shell_->stop(); }
    ShellServer& srv() { return shell_->server(); }

    std::unique_ptr<Page> page() {
        auto p = std::make_unique<Page>(srv().port(), srv().origin());
        EXPECT_TRUE(p->upgraded());
        // No reply is awaited, so the server may not have taken the token yet when this returns.
        // The first answers() settles that.
        p->send(R"({"auth":")" + srv().token("main") + "\"}");
        return p;
    }
    // The page still answers: its socket was not taken from it.
    void answers(Page& p, int id) {
        p.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"settings_set","args":{"patch":{}}})");
        auto got = p.read();
        // Guards the dereference below. It leaves just this helper, not the calling test, which
        // goes on after the failure is recorded.
        ASSERT_TRUE(got) << "call " << id;
        EXPECT_EQ(*got, R"({"id":)" + std::to_string(id) + R"(,"ok":{"saved":true}})");
    }

    // Declared before shell_ and so destroyed after it: the shell works on this runtime's
    // executor.
    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
    std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(CrowdTest, APageLoadsWhileTwoHundredIdleSlowAndUnauthenticatedConnectionsAreHeld) {
    auto before = page();
    answers(*before, 1);

    auto port = srv().port();
    Fds crowd;
    std::vector<std::unique_ptr<Page>> sockets;
    // No blank line ends this head, so the server is left waiting for the rest.
    std::string const head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int i = 0; i < 200; ++i) {
        // In each ten, 0 to 3 connect and stay silent, 4 to 6 send the unfinished head and 7 to 9
        // open a page socket without a token: 80, 60 and 60 of the 200.
        if (i % 10 < 7) {
            int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            crowd.fds.push_back(fd);
            if (i % 10 >= 4) {  // an unfinished request head; the others say nothing
                ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
            }
        } else {
            sockets.push_back(std::make_unique<Page>(port, srv().origin()));  // never gives a token
        }
    }

    // A fresh page load, the page's socket, and a page reloaded after it all find their slot.
    for (int round = 0; round < 2; ++round) {
        auto load = http_get(port, "/");
        ASSERT_EQ(load.status, 200u) << "round " << round;
        EXPECT_NE(load.body.find("main"), std::string::npos);
        // Dropped at the end of the round, so round 1 plays the reload.
        auto fresh = page();
        answers(*fresh, 10 + round);
    }
    answers(*before, 2);
    // The fresh pages are closed on our side; the server counts them out once it reads the close.
    for (int i = 0; i < 2000 && srv().connections("main") != 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What is left is `before`; the crowd's 60 page sockets gave no token and must not be counted.
    EXPECT_EQ(srv().connections("main"), 1u);
}

TEST_F(CrowdTest, AnotherAccountsCrowdPushesOutOnlyItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    auto port = srv().port();

    // A keep-alive connection of ours, loaded once before the crowd comes.
    testing::asio::io_context io;
    testing::tcp::socket mine(io);
    mine.connect(testing::tcp::endpoint(testing::asio::ip::address_v4::loopback(), port));
    testing::bound_reads(mine);
    // Sends each request over the same connection. If the server has closed it, the read fails and
    // the result is 0 instead of a status.
    auto get = [&] {
        testing::http::request<testing::http::empty_body> req{testing::http::verb::get, "/index.html", 11};
        req.set(testing::http::field::host, "127.0.0.1:" + std::to_string(port));
        testing::http::write(mine, req);
        testing::beast::flat_buffer buf;
        testing::http::response<testing::http::string_body> res;
        testing::beast::error_code ec;
        testing::http::read(mine, buf, res, ec);
        return ec ? 0u : res.result_int();
    };
    ASSERT_EQ(get(), 200u);
    auto before = page();
    answers(*before, 1);

    // Through `ready` the child says that its crowd stands. `hold` keeps the child, and with it
    // the connections, alive until the parent closes its end.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    // Filled in before the fork. The runtime's other threads do not exist in the child, and a lock
    // one of them held would stay locked there, so the child has to avoid library code that may
    // take one.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls between fork and exit.
        ::close(ready[0]);
        ::close(hold[1]);
        // The group goes first: once the process is no longer root, setgid would be refused. Exit
        // codes 2, 3 and 4 tell which step failed; they show in the raw status as 512, 768 and
        // 1024.
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
        static int fds[200];
        for (int& fd : fds) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        }
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        (void)::read(hold[0], &c, 1);  // until the parent lets go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    // Gives 0 if the child ended early: the parent has closed its own write end, so no writer is
    // left and the read sees end of file instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the crowd did not connect";
    ::close(ready[0]);

    // Accepts are in order: once this load is served, every connection of the crowd was taken.
    auto load = http_get(port, "/");
    EXPECT_EQ(load.status, 200u);
    EXPECT_EQ(get(), 200u) << "our keep-alive connection was pushed out by another account";
    answers(*before, 2);
    auto fresh = page();
    answers(*fresh, 3);

    ::close(hold[1]);
    // Closing hold[1] ends the child's read, so the wait below returns. This works because the
    // child closed its own copy of that end; with it open, the read would never see end of file.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- a port someone holds first

// A listener on 127.0.0.1 of this process, or (with `as`) of a child running as that account.
class Squatter {
  public:
    // After a failure port() is 0, so tests check it first. The child, like the crowd above, keeps
    // to system calls after the fork.
    explicit Squatter(std::optional<uid_t> as = std::nullopt) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        if (!as) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            port_ = listen_any(fd_);
            for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setgid(*as) != 0 || ::setuid(*as) != 0) ::_exit(2);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            std::uint16_t port = listen_any(fd);
            // The port number itself is the ready message. On failure nothing is written, the
            // parent reads end of file and port_ becomes 0.
            if (port == 0 || ::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(3);
            char c;
            (void)::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    // hold_ has to be closed before the wait, or parent and child would wait for each other.
    ~Squatter() {
        if (fd_ >= 0) ::close(fd_);
        if (child_ > 0) {
            ::close(hold_);
            ::waitpid(child_, nullptr, 0);
        }
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    static std::uint16_t listen_any(int fd) {
        // sin_port stays 0, so bind takes a free port and getsockname reads back which one. A
        // bound port is not 0, which leaves 0 to mean failure.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return 0;
        return ntohs(at.sin_port);
    }
    int fd_ = -1;
    pid_t child_ = -1;
    int hold_ = -1;
    std::uint16_t port_ = 0;
};

// Spells an owner as the server's messages are expected to: "root (uid 0)", or "uid 65534" for an
// account without a name.
std::string account(uid_t uid) {
    passwd* pw = ::getpwuid(uid);
    std::string name = pw && pw->pw_name ? pw->pw_name : "";
    return name.empty() ? "uid " + std::to_string(uid) : name + " (uid " + std::to_string(uid) + ")";
}

TEST(TakenPort, TheDefaultPortMovesToAFreeOneAndSaysWhy) {
    rt::Runtime rt{rt::RuntimeOptions{.workers = 1}};
    // Held by this very process, so the message checked below has to name our own pid and user.
    Squatter ours;
    ASSERT_NE(ours.port(), 0);
    ServerConfig cfg;
    cfg.port = ours.port();
    cfg.free_port_when_taken = true;
    auto moved = HeadlessShell::start(
        rt.executor(), cfg,
        AssetSet::from_files({{"/index.html", "text/html; charset=utf-8", "<html><body>main</body></html>"}}),
        {});
    ASSERT_TRUE(moved) << moved.error();
    auto& server = (*moved)->server();
    EXPECT_NE(server.port(), ours.port());
    ASSERT_TRUE(server.port_moved());
    // The whole sentence is compared, program name included, so renaming the test binary breaks
    // this.
    EXPECT_EQ(*server.port_moved(),
              "port " + std::to_string(ours.port()) + " on 127.0.0.1 is held by mrm_shell_tests (pid " +
                  std::to_string(::getpid()) + ") of user " + account(::geteuid()) +
                  "; the pages are served on port " + std::to_string(server.port()) + " for this run");
    EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(http_get(server.port(), "/").status, 200u);
    (*moved)->stop();

    // free_port_when_taken is still set, but with port 0 the kernel chooses, so there is no move
    // to report.
    cfg.port = 0;
    auto free =
        ShellServer::start(rt.executor(), cfg, AssetSet::from_files({}), CommandAuthority::murmel(), {}, {});
    ASSERT_TRUE(free);
    EXPECT_FALSE((*free)->port_moved());
}

TEST(TakenPort, ASecondAccountOnThePort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    rt::Runtime rt{rt::RuntimeOptions{.workers = 1}};
    Squatter theirs(kOtherUid);
    ASSERT_NE(theirs.port(), 0);
    ServerConfig cfg;
    cfg.port = theirs.port();
    // The flag is not set here, so the start fails and names the port's owner instead of moving
    // on. The same config with the flag set moves, as checked next.
    auto refused =
        ShellServer::start(rt.executor(), cfg, AssetSet::from_files({}), CommandAuthority::murmel(), {}, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(account(kOtherUid) + "; set MRM_SHELL_PORT"), std::string::npos)
        << refused.error();

    cfg.free_port_when_taken = true;
    auto moved = HeadlessShell::start(
        rt.executor(), cfg,
        AssetSet::from_files({{"/index.html", "text/html; charset=utf-8", "<html><body>main</body></html>"}}),
        {});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE((*moved)->server().port(), theirs.port());
    EXPECT_EQ(http_get((*moved)->server().port(), "/").status, 200u);
    (*moved)->stop();
}

}  // namespace
}  // namespace mrm::shell
