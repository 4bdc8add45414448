// One murmel per user: a later start hands its switches to the running one, even after the runtime
// folder was removed under it; what is let go is free at once; a program holding the name blocks
// nothing; another folder is another instance.
#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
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
                                    bool want_first) {
        bool handed = false;
        auto in = Instance::claim(run, argv, h.sink(), &handed);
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

// Builds of murmel meet on one name: it is fixed by the user and the folder's path alone.
TEST(InstanceName, IsTheUserAndTheFoldersPath) {
    EXPECT_EQ(instance_name("/run/user/1000/murmel", 1000), "io.murmel.Murmel.app-v1.1000.1db8400329347ce4");
    EXPECT_NE(instance_name("/run/user/1000/murmel", 1001), instance_name("/run/user/1000/murmel", 1000));
    EXPECT_NE(instance_name("/run/user/1001/murmel", 1000), instance_name("/run/user/1000/murmel", 1000));
}

}  // namespace
}  // namespace mrm::desktop::app
