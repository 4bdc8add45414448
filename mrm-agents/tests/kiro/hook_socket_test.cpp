// The stop-hook bridge on the real hook socket: a Unix socket in a temporary runtime folder, this
// test program standing in for `mrm hook`.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>

#include "mrm/agents/kiro/hook_listener.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::kiro {
namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "mrm-hook-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the server says until it ends the connection.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

platform::UniqueFd connect_when_served(const fs::path& socket) {
    for (int i = 0; i < 1000; ++i) {
        if (auto fd = ipc::connect_socket(socket)) return std::move(*fd);
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

TEST(HookSocket, ServesStopHooksAfterABindError) {
    TempFolder tmp;
    platform::DataRoots roots;
    roots.runtime = tmp.path / "murmel";
    ipc::ServerConfig cfg;
    cfg.path = ipc::hook_socket(roots);
    cfg.allowed_clients = {platform::current_exe().value()};

    rt::Runtime rt;
    rt::SystemClock clock(rt.executor());
    // Another murmel holds the socket at first: the listener's bind fails and is tried again.
    auto occupant = ipc::SocketServer::bind(rt.executor(), cfg);
    ASSERT_TRUE(occupant) << occupant.error().message();
    auto [turn_tx, turn_rx] = rt::channel<HookTurn>(4);
    auto listening = boost::asio::co_spawn(rt.executor(), listen_on_hook_socket(rt, clock, cfg, turn_tx),
                                           boost::asio::use_future);
    std::this_thread::sleep_for(200ms);
    // Gone: its socket file refuses connections until the listener's next attempt replaces it.
    occupant = std::unexpected(std::error_code());

    auto hook = connect_when_served(cfg.path);
    ASSERT_TRUE(hook);
    const std::string stop = R"({"t":"stop","v":1,"hookPid":)" + std::to_string(::getpid()) +
                             R"(,"sessionId":"sess_9","cwd":"/w d"})";
    send_all(hook.get(), "\n" + stop + "\n");
    auto next = boost::asio::co_spawn(rt.executor(), turn_rx.async_recv(), boost::asio::use_future);
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    auto turn = next.get();
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->session_id, "sess_9");
    EXPECT_EQ(turn->cwd, "/w d");
    ASSERT_TRUE(turn->reply.send(hook_reply::Inject{"next words"}));
    // One answer line, then the end of the stream.
    EXPECT_EQ(drain(hook.get()), "{\"t\":\"inject\",\"text\":\"next words\"}\n");

    // A hook that hangs up without a word hands over nothing; the listener serves the next one.
    ::close(connect_when_served(cfg.path).release());
    auto second = connect_when_served(cfg.path);
    ASSERT_TRUE(second);
    send_all(second.get(), stop + "\n");
    auto again = boost::asio::co_spawn(rt.executor(), turn_rx.async_recv(), boost::asio::use_future);
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
    auto turn2 = again.get();
    ASSERT_TRUE(turn2);
    turn2->release("test over");
    EXPECT_EQ(drain(second.get()), "{\"t\":\"release\",\"reason\":\"test over\"}\n");

    // A stop naming another process, or another protocol version, is refused: no turn, no answer.
    for (const std::string& bad : {R"({"t":"stop","v":1,"hookPid":)" + std::to_string(::getpid() + 1) +
                                       R"(,"sessionId":"sess_x","cwd":"/w"})",
                                   R"({"t":"stop","v":2,"hookPid":)" + std::to_string(::getpid()) +
                                       R"(,"sessionId":"sess_x","cwd":"/w"})"}) {
        auto liar = connect_when_served(cfg.path);
        ASSERT_TRUE(liar);
        send_all(liar.get(), bad + "\n");
        EXPECT_EQ(drain(liar.get()), "") << bad;
        EXPECT_FALSE(turn_rx.try_recv()) << bad;
    }
}

}  // namespace
}  // namespace mrm::agents::kiro
