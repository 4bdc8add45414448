// One murmel per user: a later start hands its switches to the running one, even after the runtime
// folder was removed under it; what is let go is free at once; a program holding the name blocks
// nothing; another folder is another instance.
#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mrm::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The switches the running instance was handed, in order.
struct Handed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Args> got;
    Instance::OnSecond sink() {
        return [this](Args const& a) {
            std::lock_guard l(mu);
            got.push_back(a);
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 20s, [&] { return got.size() >= n; });
    }
};

class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/murmel-instance-XXXXXX";
        base_ = ::mkdtemp(t);
        run_ = base_ / "run" / "murmel";
        fs::create_directories(run_.parent_path());
        fs::permissions(run_.parent_path(), fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(base_); }
    // A start with `argv`: the instance when it is the first, none when it handed over.
    std::unique_ptr<Instance> start(fs::path const& run, std::vector<std::string> argv, Handed& h,
                                    bool want_first, Instance::Options options = {}) {
        bool handed = false;
        auto in = Instance::claim(run, argv, h.sink(), &handed, std::move(options));
        EXPECT_TRUE(in) << in.error();
        if (!in) return nullptr;
        EXPECT_EQ(handed, !want_first);
        EXPECT_EQ(*in != nullptr, want_first);
        return std::move(*in);
    }
    fs::path base_, run_;
};

TEST_F(InstanceTest, ALaterStartHandsOverEvenWithItsFolderRemoved) {
    Handed first, later;
    auto running = start(run_, {"/usr/bin/murmel"}, first, true);
    ASSERT_TRUE(running);
    EXPECT_TRUE(fs::is_directory(run_)) << "the runtime folder is made ready";

    start(run_, {"/usr/bin/murmel", "--show"}, later, false);
    ASSERT_TRUE(first.wait_for(1));
    EXPECT_EQ(first.got[0], (Args{.show = true}));

    // The folder (and all that was in it) goes: the running instance still holds the start.
    fs::remove_all(run_);
    start(run_, {"/usr/bin/murmel", "--background"}, later, false);
    ASSERT_TRUE(first.wait_for(2));
    EXPECT_EQ(first.got[1], (Args{.background = true}));
    EXPECT_TRUE(later.got.empty()) << "a start that handed over listens to nothing";

    // The same folder spelt another way is the same instance.
    start(fs::path(run_.string() + "/"), {"/usr/bin/murmel"}, later, false);
    ASSERT_TRUE(first.wait_for(3));

    // Another runtime folder is another account's session of murmel: its own instance.
    Handed other;
    auto elsewhere = start(base_ / "run" / "other", {"/usr/bin/murmel"}, other, true);
    EXPECT_TRUE(elsewhere);
}

// A start while the running murmel quits is not handed to it (it would be lost with it): the start
// waits for the lock and becomes the running murmel itself.
TEST_F(InstanceTest, AStartWhileTheRunningOneQuitsTakesOverOnceItHasEnded) {
    Handed first, later;
    auto running = start(run_, {"/usr/bin/murmel"}, first, true);
    ASSERT_TRUE(running);
    running->quitting();
    std::unique_ptr<Instance> next;
    std::thread starter([&] { next = start(run_, {"/usr/bin/murmel", "--show"}, later, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    running.reset();
    starter.join();
    EXPECT_TRUE(next);
    EXPECT_TRUE(first.got.empty()) << "the quitting murmel took a start";
}

// The kernel lets the name go with its holder's socket, however the holder ended: nothing stale
// blocks the next start.
TEST_F(InstanceTest, ANameLetGoIsTakenAtOnce) {
    Handed h;
    {
        auto running = start(run_, {"/usr/bin/murmel"}, h, true);
        ASSERT_TRUE(running);
    }
    auto next = start(run_, {"/usr/bin/murmel"}, h, true);
    ASSERT_TRUE(next);

    // Anyone may bind the name: a program holding it blocks nothing. The lock in our own folder
    // decides, and a later start reaches the running murmel through that folder.
    next.reset();
    int squat = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squat, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    auto name = instance_name(run_, ::getuid());
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(squat, reinterpret_cast<sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0)
        << std::strerror(errno);
    auto despite = start(run_, {"/usr/bin/murmel"}, h, true);
    ASSERT_TRUE(despite);
    Handed later;
    start(run_, {"/usr/bin/murmel", "--show"}, later, false);
    EXPECT_TRUE(h.wait_for(1));
    ::close(squat);
}

// With the name held by another program, only the folder finds the running murmel: when the folder
// is removed, the running one makes it again, takes its lock again and listens there, so a start
// after that hands over instead of becoming a second murmel.
TEST_F(InstanceTest, TheFolderRemovedIsMadeAgainForTheNextStart) {
    int squat = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squat, 0);
    fs::create_directories(run_);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    auto name = instance_name(fs::canonical(run_), ::getuid());
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(squat, reinterpret_cast<sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0)
        << std::strerror(errno);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<platform::ipc::PathNotice> notices;
    Instance::Options options{.recheck_every = 10ms, .on_path = [&](platform::ipc::PathNotice const& n) {
                                  std::lock_guard l(mu);
                                  notices.push_back(n);
                                  cv.notify_all();
                              }};
    Handed first, later;
    auto running = start(run_, {"/usr/bin/murmel"}, first, true, options);
    ASSERT_TRUE(running);

    // Renamed away whole, so the running murmel never sees half a folder.
    fs::rename(run_, base_ / "run" / "gone");
    fs::remove_all(base_ / "run" / "gone");
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !notices.empty(); }));
        EXPECT_EQ(notices[0].kind, platform::ipc::PathNotice::Kind::Renewed);
        EXPECT_EQ(notices[0].text, "the folder was removed");
    }
    EXPECT_EQ(fs::status(run_).permissions(), fs::perms::owner_all);
    start(run_, {"/usr/bin/murmel", "--show"}, later, false);
    ASSERT_TRUE(first.wait_for(1));
    EXPECT_EQ(first.got[0], (Args{.show = true}));

    // On its way out it removes only its own socket: a file put in its place stays.
    std::ofstream(run_ / "made") << "theirs";
    fs::rename(run_ / "made", run_ / "app-v1.sock");
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return notices.size() >= 2; }));
        EXPECT_EQ(notices[1].kind, platform::ipc::PathNotice::Kind::Blocked);
    }
    running.reset();
    EXPECT_TRUE(fs::is_regular_file(run_ / "app-v1.sock"));
    ::close(squat);
}

// An older build knows only the lock file and the socket beside it, not the name: a start during
// an upgrade's overlap must find it there, so the lock's path never changes between builds.
TEST_F(InstanceTest, AnOlderBuildHoldingOnlyTheLockIsFound) {
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all);
    int lock = ::open((run_ / "app-v1.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    auto sock = (run_ / "app-v1.sock").string();
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::string line;
    std::thread older([&] {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        for (ssize_t n; line.find('\n') == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            line.append(buf, static_cast<std::size_t>(n));
        ::send(c, "ok\n", 3, MSG_NOSIGNAL);
        ::close(c);
    });
    Handed later;
    auto in = start(run_, {"/usr/bin/murmel", "--show"}, later, false);
    ::shutdown(listener, SHUT_RDWR);  // ends the wait of an older build nobody reached
    older.join();
    EXPECT_EQ(line, "[\"/usr/bin/murmel\",\"--show\"]\n");
    ::close(listener);
    ::close(lock);
}

// Builds of murmel meet on one name: it is fixed by the user and the folder's path alone.
TEST(InstanceName, IsTheUserAndTheFoldersPath) {
    EXPECT_EQ(instance_name("/run/user/1000/murmel", 1000), "io.murmel.Murmel.app-v1.1000.1db8400329347ce4");
    EXPECT_NE(instance_name("/run/user/1000/murmel", 1001), instance_name("/run/user/1000/murmel", 1000));
    EXPECT_NE(instance_name("/run/user/1001/murmel", 1000), instance_name("/run/user/1000/murmel", 1000));
}

}  // namespace
}  // namespace mrm::desktop::app
