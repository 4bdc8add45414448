// The wrapped session end to end: a scripted agent in a real pseudo-terminal, a scripted murmel on
// a real companion socket, and the user's keys through the console queue.
#include "mrm/cli/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "script_server.hpp"
#include "temp_dir.hpp"

namespace mrm::cli {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string drain(int fd) {
    std::string shown;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
    return shown;
}

// Reads the session's messages, keeping them all, until one starts with `prefix`.
struct Reader {
    test::Conn& conn;
    std::vector<std::string>& seen;
    std::mutex& mu;
    bool until(std::string_view prefix) {
        for (;;) {
            std::string l = conn.line(5000ms);
            if (l.empty()) return false;
            std::lock_guard lock(mu);
            seen.push_back(l);
            if (l.starts_with(prefix)) return true;
        }
    }
};

TEST(Session, FollowsTheAgentAndCarriesOutMurmelsRequests) {
    test::TempDir dir;
    const fs::path turns = dir.path() / "turns";
    fs::create_directories(turns);
    WrapperConfig config;
    config.program = "/bin/sh";
    // The agent: ready, takes one line, runs a turn, asks for approval, reads one key, exits 7.
    config.args = {"-c",
                   "stty -echo; printf tok > \"$0\"; read line; printf 'got:%s\\r\\n' \"$line\"; "
                   "touch \"$1/$$-1.json\"; sleep 0.6; rm \"$1/$$-1.json\"; sleep 1; "
                   "printf 'Tool requires approval\\r\\n'; stty raw; k=$(dd bs=1 count=1 2>/dev/null); "
                   "stty -raw; printf '\\033[2Janswered:%s\\r\\n' \"$k\"; sleep 0.2; exit 7",
                   (dir.path() / "ready").string(), turns.string()};
    config.cwd = "/";
    config.ready_file = dir.path() / "ready";
    config.ready_token = "tok";
    config.turns_dir = turns;
    config.columns = 60;
    config.rows = 10;
    PipeClientConfig pipe;
    pipe.socket = dir.path() / "companion-v1.sock";
    pipe.expected_server = test::self_exe();
    pipe.retry_delay = 50ms;
    pipe.retry_jitter = 10ms;
    config.pipe = pipe;

    Queue<console::ConsoleEvent> events;
    std::atomic<int> step{0};
    std::vector<std::string> seen;
    std::mutex mu;
    bool complete = false;
    test::ScriptServer server(pipe.socket, [&](test::Conn& c) {
        Reader r{c, seen, mu};
        if (!r.until("{\"t\":\"hello\"") || !r.until("{\"t\":\"ready\"")) return;
        step = 1;  // the user types over an empty line
        if (!r.until("{\"t\":\"user_typed\",\"dirty\":true}")) return;
        c.write("{\"t\":\"inject\",\"id\":\"i0\",\"text\":\"hello\",\"submit\":true}\n");
        if (!r.until("{\"t\":\"ack\",\"id\":\"i0\"")) return;
        step = 2;  // the user clears the line
        if (!r.until("{\"t\":\"user_typed\",\"dirty\":false}")) return;
        c.write("{\"t\":\"inject\",\"id\":\"i1\",\"text\":\"hello\\nworld\",\"submit\":true}\n");
        if (!r.until("{\"t\":\"screen\",\"approvalPrompt\":true")) return;
        c.write("{\"t\":\"key\",\"id\":\"k1\",\"key\":\"y\"}\n");
        complete = r.until("{\"t\":\"exit\"");
    });
    std::thread user([&] {
        for (int i = 0; i < 1000 && step < 1; ++i) std::this_thread::sleep_for(10ms);
        events.push(console::event::Input{"ab"});
        for (int i = 0; i < 1000 && step < 2; ++i) std::this_thread::sleep_for(10ms);
        events.push(console::event::Input{"\x15"});
    });
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    console::StdoutWriter writer(out[1]);
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer);
    user.join();
    ::close(out[1]);
    const std::string shown = drain(out[0]);
    ::close(out[0]);
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, 7);
    for (int i = 0; i < 200 && !complete; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    EXPECT_TRUE(complete) << all;
    // The prompt reached the agent flattened, as a paste; the key pressed answered the prompt.
    EXPECT_NE(shown.find("got:\x1b[200~hello world\x1b[201~"), std::string::npos) << shown;
    EXPECT_NE(shown.find("answered:y"), std::string::npos) << shown;
    auto index = [&](std::string_view want) {
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i].starts_with(want)) return static_cast<int>(i);
        return -1;
    };
    EXPECT_EQ(seen[0].find("{\"t\":\"hello\",\"v\":1,\"mrmPid\":" + std::to_string(::getpid())), 0u) << all;
    EXPECT_NE(index("{\"t\":\"ack\",\"id\":\"i0\",\"ok\":false,\"reason\":\"draft_dirty\"}"), -1) << all;
    const int i1 = index("{\"t\":\"ack\",\"id\":\"i1\",\"ok\":true,\"reason\":null}");
    const int started = index("{\"t\":\"turn\",\"state\":\"started\",\"markerPid\":");
    const int ended = index("{\"t\":\"turn\",\"state\":\"ended\",\"markerPid\":null}");
    const int approval =
        index("{\"t\":\"screen\",\"approvalPrompt\":true,\"text\":\"Tool requires approval\"}");
    const int k1 = index("{\"t\":\"ack\",\"id\":\"k1\",\"ok\":true,\"reason\":null}");
    const int gone = index("{\"t\":\"screen\",\"approvalPrompt\":false");
    const int exit = index("{\"t\":\"exit\",\"code\":7}");
    EXPECT_TRUE(i1 != -1 && i1 < started && started < ended && ended < approval && approval < k1 &&
                k1 < gone && gone < exit)
        << all;
}

// A client that comes late learns the present state first.
TEST(Session, ReplaysThePresentStateToALateClient) {
    test::TempDir dir;
    const fs::path turns = dir.path() / "turns";
    fs::create_directories(turns);
    WrapperConfig config;
    config.program = "/bin/sh";
    config.args = {
        "-c",
        "stty -echo; printf tok > \"$0\"; touch \"$1/$$-1.json\"; printf 'Tool requires approval\\r\\n'; "
        "read line; exit 0",
        (dir.path() / "ready").string(), turns.string()};
    config.cwd = "/";
    config.ready_file = dir.path() / "ready";
    config.ready_token = "tok";
    config.turns_dir = turns;
    PipeClientConfig pipe;
    pipe.socket = dir.path() / "companion-v1.sock";
    pipe.expected_server = test::self_exe();
    pipe.retry_delay = 300ms;
    pipe.retry_jitter = 10ms;
    config.pipe = pipe;
    Queue<console::ConsoleEvent> events;
    std::vector<std::string> seen;
    std::mutex mu;
    std::atomic<bool> done{false}, first_taken{false};
    std::optional<test::ScriptServer> server;
    std::thread late([&] {
        std::this_thread::sleep_for(1000ms);  // after ready, the turn and the prompt
        server.emplace(pipe.socket, [&](test::Conn& c) {
            if (first_taken.exchange(true)) return;  // only the first connection counts
            for (int i = 0; i < 4; ++i) {
                std::string l = c.line();
                std::lock_guard lock(mu);
                seen.push_back(l);
            }
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
        events.push(console::event::Input{"\r"});
    });
    console::StdoutWriter writer(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer);
    late.join();
    server.reset();
    ASSERT_TRUE(code) << code.error().text;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].starts_with("{\"t\":\"hello\"")) << seen[0];
    EXPECT_EQ(seen[1], "{\"t\":\"ready\"}");
    EXPECT_TRUE(seen[2].starts_with("{\"t\":\"turn\",\"state\":\"started\"")) << seen[2];
    EXPECT_EQ(seen[3], "{\"t\":\"screen\",\"approvalPrompt\":true,\"text\":null}");
}

// murmel's word that it set the session aside, or follows it again, is one line in the user's
// terminal for each change, on a line of its own and never inside the agent's output.
TEST(Session, TellsTheUserWhenMurmelSetsTheSessionAside) {
    test::TempDir dir;
    WrapperConfig config;
    config.program = "/bin/sh";
    config.args = {"-c",
                   "stty -echo; printf 'agent is up'; printf tok > \"$0\"; read line; "
                   "printf 'got:%s\\r\\n' \"$line\"; exit 0",
                   (dir.path() / "ready").string()};
    config.cwd = "/";
    config.ready_file = dir.path() / "ready";
    config.ready_token = "tok";
    config.turns_dir = dir.path() / "turns";
    config.columns = 60;
    config.rows = 10;
    PipeClientConfig pipe;
    pipe.socket = dir.path() / "companion-v1.sock";
    pipe.expected_server = test::self_exe();
    pipe.retry_delay = 50ms;
    pipe.retry_jitter = 10ms;
    config.pipe = pipe;
    std::vector<std::string> seen;
    std::mutex mu;
    std::atomic<bool> answered{false}, taken{false};
    test::ScriptServer server(pipe.socket, [&](test::Conn& c) {
        if (taken.exchange(true)) return;  // only the first connection counts
        Reader r{c, seen, mu};
        if (!r.until("{\"t\":\"ready\"")) return;
        // Told at every connection; only a change is shown. The inject comes after them, so the
        // agent's answer follows their lines.
        c.write(
            "{\"t\":\"aside\",\"on\":false}\n{\"t\":\"aside\",\"on\":true}\n"
            "{\"t\":\"aside\",\"on\":true}\n{\"t\":\"aside\",\"on\":false}\n"
            "{\"t\":\"inject\",\"id\":\"i0\",\"text\":\"go\",\"submit\":true}\n");
        answered = r.until("{\"t\":\"ack\",\"id\":\"i0\",\"ok\":true");
        (void)r.until("{\"t\":\"exit\"");  // held to the end, so the client never reconnects
    });
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    console::StdoutWriter writer(out[1]);
    Queue<console::ConsoleEvent> events;
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer);
    ::close(out[1]);
    const std::string shown = drain(out[0]);
    ::close(out[0]);
    ASSERT_TRUE(code) << code.error().text;
    {
        std::lock_guard lock(mu);
        std::string all;
        for (const auto& l : seen) all += l + "\n";
        EXPECT_TRUE(answered) << all << "\nshown: " << shown;
    }
    const std::string aside =
        "murmel \u25B8 stopped following this session; pick it on Home to follow it again\r\n";
    const std::string again = "murmel \u25B8 follows this session again\r\n";
    const auto at_aside = shown.find(aside), at_again = shown.find(again);
    ASSERT_NE(at_aside, std::string::npos) << shown;
    ASSERT_NE(at_again, std::string::npos) << shown;
    EXPECT_EQ(shown.find(aside, at_aside + 1), std::string::npos) << "shown twice: " << shown;
    EXPECT_EQ(shown.find(again, at_again + 1), std::string::npos) << "shown twice: " << shown;
    EXPECT_LT(at_aside, at_again) << shown;
    for (auto at : {at_aside, at_again}) EXPECT_TRUE(at == 0 || shown[at - 1] == '\n') << shown;
    EXPECT_NE(shown.find("agent is up"), std::string::npos) << shown;
    EXPECT_LT(at_again, shown.find("got:go")) << shown;
}

// What the user's terminal says of the line to murmel, one notice line for each change of whether
// there is a voice bridge: a line murmel had taken that stays lost past the grace, and murmel taking
// the session again, or that it holds the session aside when it takes it so (connections it refuses
// in between, with no word from it, change nothing); a line
// back within the grace is not worth a word; murmel taking the session after the banner said it
// goes on without the bridge; a server that is not the murmel beside us (said once, though the
// client tries again and again).
TEST(Session, TellsTheUserWhenTheVoiceBridgeGoesAndComes) {
    const std::string lost = "connection lost; voice bridge reconnects in the background";
    const std::string again = "connected again; voice bridge is back";
    const std::string on = "murmel took this session after all; voice bridge is on";
    const std::string aside = "stopped following this session; pick it on Home to follow it again";
    const std::string refused = "not connecting: pipe server is " + test::self_exe().string() +
                                " (expected /nowhere/murmel) \u00B7 no voice bridge while it lasts";
    const struct {
        const char* what;
        std::chrono::milliseconds grace, refused_for;
        bool said_off, foreign, back_aside;
        std::vector<std::string> told;
    } cases[] = {
        {"lost past the grace", 300ms, 1000ms, false, false, false, {lost, again}},
        {"lost, then taken back aside", 300ms, 1000ms, false, false, true, {lost, aside}},
        {"back within the grace", 20s, 0ms, false, false, false, {}},
        {"murmel came after all", 20s, 0ms, true, false, false, {on}},
        {"another program serves the socket", 20s, 0ms, false, true, false, {refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        WrapperConfig config;
        config.program = "/bin/sh";
        config.args = {"-c", "stty -echo; printf tok > \"$0\"; read line; exit 0",
                       (dir.path() / "ready").string()};
        config.cwd = "/";
        config.ready_file = dir.path() / "ready";
        config.ready_token = "tok";
        config.turns_dir = dir.path() / "turns";
        config.line_lost_grace = c.grace;
        config.bridge_said_off = c.said_off;
        PipeClientConfig pipe;
        pipe.socket = dir.path() / "companion-v1.sock";
        pipe.expected_server = c.foreign ? fs::path("/nowhere/murmel") : test::self_exe();
        pipe.retry_delay = 50ms;
        pipe.retry_jitter = 10ms;
        config.pipe = pipe;
        const std::string mark = "murmel \u25B8 ";
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // The terminal is read as it is written, so the user answers once the words are there.
        std::string screen;
        std::mutex screen_mu;
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
                std::lock_guard lock(screen_mu);
                screen.append(buf, static_cast<std::size_t>(n));
            }
        });
        auto notices = [&] {
            std::lock_guard lock(screen_mu);
            std::size_t n = 0;
            for (auto at = screen.find(mark); at != std::string::npos; at = screen.find(mark, at + 1)) ++n;
            return n;
        };
        std::vector<std::string> seen;
        std::mutex mu;
        std::atomic<int> connections{0};
        std::atomic<bool> back{false};
        std::optional<std::chrono::steady_clock::time_point> dropped;
        test::ScriptServer server(pipe.socket, [&](test::Conn& conn) {
            Reader r{conn, seen, mu};
            const int n = ++connections;
            if (n == 1) {
                if (!r.until("{\"t\":\"ready\"")) return;
                conn.write("{\"t\":\"aside\",\"on\":false}\n");
                std::lock_guard lock(mu);
                dropped = std::chrono::steady_clock::now();
                return;  // hung up
            }
            {
                std::lock_guard lock(mu);
                // Refused for a while, and until the loss is told (a loaded machine may see it late).
                if (!dropped || std::chrono::steady_clock::now() - *dropped < c.refused_for ||
                    (c.refused_for > 0ms && notices() == 0))
                    return;
            }
            if (back.exchange(true)) return;
            conn.write(c.back_aside ? "{\"t\":\"aside\",\"on\":true}\n" : "{\"t\":\"aside\",\"on\":false}\n");
            (void)r.until("{\"t\":\"exit\"");
        });
        Queue<console::ConsoleEvent> events;
        std::thread user([&] {
            if (c.foreign)
                std::this_thread::sleep_for(600ms);  // some ten refusals
            else
                for (int i = 0; i < 2000 && !back; ++i) std::this_thread::sleep_for(10ms);
            for (int i = 0; i < 1000 && notices() < c.told.size(); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);  // nothing more comes
            events.push(console::event::Input{"\r"});
        });
        console::StdoutWriter writer(out[1]);
        PseudoTerminalSpawner spawner;
        auto code = run_session(spawner, config, events, writer);
        user.join();
        ::close(out[1]);
        reader.join();
        ::close(out[0]);
        const std::string shown = screen;
        ASSERT_TRUE(code) << code.error().text;
        EXPECT_EQ(back.load(), !c.foreign);
        std::vector<std::string> told;
        for (std::size_t at = shown.find(mark); at != std::string::npos; at = shown.find(mark, at + 1)) {
            const auto from = at + mark.size();
            told.push_back(shown.substr(from, shown.find("\r\n", from) - from));
        }
        EXPECT_EQ(told, c.told) << shown;
        if (c.refused_for > 0ms) {
            EXPECT_GT(connections.load(), 2) << "no refused connection came between";
        }
    }
}

// Notices wait while the agent's output stands inside a sequence or a character, and each takes a
// line of its own on the modelled screen as on the user's.
TEST(Session, NoticesWaitForTheAgentsOutputToRest) {
    struct Case {
        const char* what;
        std::string before, rest, notice;
    };
    const std::vector<Case> cases = {
        {"inside a colour sequence", "abc\x1b[3", "1m", "\r\nmurmel \u25B8 x\r\n"},
        {"inside a title", "\x1b]0;ti", "tle\x07", "murmel \u25B8 x\r\n"},
        {"inside a character", "ab\xc3", "\xa9", "\r\nmurmel \u25B8 x\r\n"},
        {"at a line's start", "abc\r\n", "", "murmel \u25B8 x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        screen::ScreenModel model(40, 5);
        Notices notices;
        model.feed(c.before);
        notices.post("x");
        if (!c.rest.empty()) {
            EXPECT_EQ(notices.take(model), "");
            model.feed(c.rest);
        }
        const auto row = model.cursor_row();
        EXPECT_EQ(notices.take(model), c.notice);
        EXPECT_EQ(notices.take(model), "") << "taken twice";
        EXPECT_EQ(model.cursor_col(), 0u);
        EXPECT_GT(model.cursor_row(), row);
    }
    // A part from outside (a path in a refusal, say) cannot clear the screen or start a sequence.
    {
        screen::ScreenModel model(80, 5);
        Notices notices;
        notices.post(
            "not connecting: /a\x1b[2J\xc2\x9b"
            "1m\xff");
        EXPECT_EQ(notices.take(model), "murmel \u25B8 not connecting: /a\\x1B[2J\\x9B1m\uFFFD\r\n");
    }
    // The agent gone, what waits goes out anyway.
    screen::ScreenModel model(40, 5);
    Notices notices;
    model.feed("\x1b[");
    notices.post("bye");
    EXPECT_EQ(notices.take(model, true), "\x18murmel \u25B8 bye\r\n");
    EXPECT_EQ(model.text()[0], "murmel \u25B8 bye");
}

// The agent inherits none of our descriptors, the companion socket included.
TEST(Session, TheAgentInheritsNothingOfOurs) {
    test::TempDir dir;
    WrapperConfig config;
    config.program = "/bin/sh";
    // No pipeline: the shell would hold the pipe's ends while `ls` reads its descriptors.
    config.args = {"-c", "sleep 0.5; printf 'fds:'; ls -m /proc/$$/fd; printf ':end\\r\\n'"};
    config.cwd = "/";
    config.ready_file = dir.path() / "ready";
    config.turns_dir = dir.path() / "turns";
    PipeClientConfig pipe;
    pipe.socket = dir.path() / "companion-v1.sock";
    pipe.expected_server = test::self_exe();
    config.pipe = pipe;
    std::atomic<bool> connected{false};
    test::ScriptServer server(pipe.socket, [&](test::Conn& c) {
        connected = true;
        (void)c.line(3000ms);
        (void)c.line(3000ms);
    });
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    console::StdoutWriter writer(out[1]);
    Queue<console::ConsoleEvent> events;
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer);
    ::close(out[1]);
    const std::string shown = drain(out[0]);
    ::close(out[0]);
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_TRUE(connected);
    const auto at = shown.find("fds:0, 1, 2");
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_TRUE(shown.substr(at + 11).starts_with("\r\n:end") || shown.substr(at + 11).starts_with("\n:end"))
        << shown;
}

TEST(Session, AnAgentThatCannotStart) {
    WrapperConfig config;
    config.program = "/nonexistent/kiro-cli";
    Queue<console::ConsoleEvent> events;
    console::StdoutWriter writer(STDOUT_FILENO);
    PseudoTerminalSpawner spawner;
    auto code = run_session(spawner, config, events, writer);
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error().not_found);
}

}  // namespace
}  // namespace mrm::cli
