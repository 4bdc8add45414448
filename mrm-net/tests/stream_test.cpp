// The streamed HTTP request: the head first, then the de-chunked body piece by piece, an idle
// limit per read, and the end of the body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mrm/net/http_stream.hpp"
#include "mrm/net/testing/fd_scan.hpp"
#include "mrm/net/testing/loopback.hpp"
#include "run.hpp"

namespace net = mrm::net;
namespace nt = mrm::net::testing;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using net::test::run;

TEST(HttpStream, ReadsAChunkedBodyAsItArrivesAndStopsAtItsEnd) {
    nt::LoopbackServer server([](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        const std::string head =
            "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nx-a: 1\r\n\r\n5\r\nhello\r\n";
        co_await c.write_raw(head);
        co_await c.idle(50);
        const std::string rest = "6\r\n world\r\n0\r\n\r\n";
        co_await c.write_raw(rest);
        co_await c.idle(1000);
    });
    auto body = run([&]() -> mrm::rt::Task<std::string> {
        net::HttpRequest r;
        r.url = server.base() + "/events";
        auto s = co_await net::http_open(std::move(r), {});
        EXPECT_TRUE(s);
        if (!s) co_return "";
        EXPECT_EQ(s->head().status, 200);
        EXPECT_EQ(s->head().headers.find("x-a"), "1");
        std::string all;
        for (;;) {
            auto piece = co_await s->read_some(2s);
            EXPECT_TRUE(piece);
            if (!piece || piece->empty()) break;
            all += *piece + "|";
        }
        co_return all;
    }());
    EXPECT_EQ(body, "hello| world|");
}

TEST(HttpStream, ASilentStreamTimesOutInItsOwnPhase) {
    nt::LoopbackServer server([](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n";
        co_await c.write_raw(head);
        co_await c.idle(2000);
    });
    auto err = run([&]() -> mrm::rt::Task<std::optional<net::NetError>> {
        net::HttpRequest r;
        r.url = server.base() + "/events";
        auto s = co_await net::http_open(std::move(r), {});
        if (!s) co_return s.error();
        auto piece = co_await s->read_some(100ms);
        if (piece) co_return std::nullopt;
        co_return piece.error();
    }());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, net::NetErrorKind::Timeout);
    EXPECT_EQ(err->phase, net::Phase::Stream);
}

// A program started while a connection is open must not inherit it: murmel's close would then not
// reach the peer. Through "localhost", whose first address may be one nobody listens on, so the
// connect goes on to the next.
TEST(HttpStream, ItsConnectionIsNotInheritedByProgramsStartedMeanwhile) {
    nt::LoopbackServer server([](nt::Conn& c) -> awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        co_await c.write_raw(std::string("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n"));
        co_await c.idle(2000);
    });
    auto seen = run([&]() -> mrm::rt::Task<std::vector<nt::OpenSocket>> {
        net::HttpRequest r;
        r.url = "http://localhost:" + std::to_string(server.port()) + "/events";
        auto s = co_await net::http_open(std::move(r), {});
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        co_return nt::sockets_on_port(server.port(), nt::PortSide::Peer);
    }());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].close_on_exec);
}
