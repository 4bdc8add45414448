#include "mrm/cli/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace mrm::cli {
namespace {

struct RecordingLink final : AppLink {
    std::mutex mu;
    std::vector<std::string> seen;
    void add(std::string s) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
    }
    void approval(const screen::ApprovalChange& c) override {
        add(c.approval_prompt ? "approval " + c.text.value_or("") : "approval gone");
    }
    bool has_approval() {
        std::lock_guard lock(mu);
        for (const auto& s : seen)
            if (s.starts_with("approval ")) return true;
        return false;
    }
    void draft(bool dirty) override { add(dirty ? "draft dirty" : "draft clean"); }
    void focus(draft::Focus f) override { add(f == draft::Focus::In ? "focus in" : "focus out"); }
};

// The user's keys reach the agent and are watched for a draft; the agent's screen is watched for
// its prompt; the agent's exit code comes back.
TEST(Session, PassesKeysAndWatchesTheScreen) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    WrapperConfig config;
    config.program = "/bin/sh";
    config.args = {
        "-c",
        "stty -echo; printf 'Tool requires approval\\r\\n'; read line; printf '\\033[2Jgot:%s\\r\\n' "
        "\"$line\"; exit 7"};
    config.cwd = "/";
    config.columns = 60;
    config.rows = 10;
    Queue<console::ConsoleEvent> events;
    events.push(console::event::Input{"\x1b[I"});
    events.push(console::event::Input{"hello"});
    events.push(console::event::Resize{50, 8});
    console::StdoutWriter writer(out[1]);
    RecordingLink link;
    // Enter only once the prompt has been seen, so that it shows in a read of its own.
    std::thread user([&] {
        for (int i = 0; i < 500 && !link.has_approval(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        events.push(console::event::Input{"\r"});
    });
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer, &link);
    user.join();
    ::close(out[1]);
    std::string shown;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, 7);
    // The keys arrive unchanged, the focus report included (the terminal may echo them first).
    EXPECT_NE(shown.find("got:\x1b[Ihello"), std::string::npos) << shown;
    // The screen and the keys are watched on two threads: compare each one's own order.
    std::vector<std::string> keys, screen;
    for (const auto& s : link.seen) (s.starts_with("approval") ? screen : keys).push_back(s);
    EXPECT_EQ(keys, (std::vector<std::string>{"focus in", "draft dirty", "draft clean"}));
    ASSERT_EQ(screen.size(), 2u);
    EXPECT_TRUE(screen[0].ends_with("Tool requires approval")) << screen[0];
    EXPECT_EQ(screen[1], "approval gone");
}

TEST(Session, AnAgentThatCannotStart) {
    WrapperConfig config;
    config.program = "/nonexistent/kiro-cli";
    Queue<console::ConsoleEvent> events;
    console::StdoutWriter writer(STDOUT_FILENO);
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer, nullptr);
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error().not_found);
}

}  // namespace
}  // namespace mrm::cli
