// The pipe client against a scripted murmel on a real socket.
#include "pipe_client.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "log.hpp"
#include "script_server.hpp"
#include "temp_dir.hpp"

namespace mrm::cli::pipe_client {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Conn;
using test::ScriptServer;

// The expected server defaults to this test binary, since ScriptServer listens inside the test
// process itself. Retries come 50 ms apart plus a jitter below 20 ms, so the tests that need
// several connections finish well inside the limit of `eventually`.
PipeClientConfig config_for(const fs::path& socket, fs::path expected = test::self_exe()) {
    PipeClientConfig c;
    c.socket = socket;
    c.expected_server = std::move(expected);
    c.retry_delay = 50ms;
    c.retry_jitter = 20ms;
    return c;
}

// Gives a hello and one queued message, which a scripted server reads as its first two lines,
// hello and then ready, on a new connection.
std::shared_ptr<ReplayState> replay_with_state() {
    auto r = std::make_shared<ReplayState>();
    pipe::mrm_to_app::Hello hello;
    hello.mrm_pid = 7;
    hello.child_pid = 8;
    hello.cwd = "/w";
    r->hello = pipe::MrmToApp(hello);
    r->queued = {pipe::MrmToApp(pipe::mrm_to_app::Ready{})};
    return r;
}

// Polls from the test's thread, so a predicate must take the lock for whatever it shares. The
// check after the loop counts a condition that came true during the last sleep.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds within = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (p()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return p();
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PipeClient, ReplaysStateThenForwardsAndReadsRequestsLineByLine) {
    test::TempDir dir;
    const fs::path sock = dir.path() / "companion-v1.sock";
    std::vector<std::string> seen;
    std::mutex mu;
    // Declared after `seen` and `mu`, so its destructor joins the script's threads before what
    // they use goes away.
    ScriptServer server(sock, [&](Conn& c) {
        for (int i = 0; i < 3; ++i) {
            std::string l = c.line();
            // Taken only after the blocking read, or the polling test would hang on `mu` while the
            // script waits for a line.
            std::lock_guard lock(mu);
            seen.push_back(l);
        }
        // A ping with CR LF, blank lines, bad JSON, two requests in one write, one split in two.
        c.write(
            "{\"t\":\"ping\"}\r\n\n   \nnot "
            "json\n{\"t\":\"key\",\"id\":\"k1\",\"key\":\"enter\"}\n{\"t\":\"inj");
        // The pause lets the client read the first write by itself, ending in an unfinished
        // `{"t":"inj`. It must keep that tail until the rest of the line comes, not reject it as
        // bad JSON.
        std::this_thread::sleep_for(30ms);
        c.write("ect\",\"id\":\"i1\",\"text\":\"hi\",\"submit\":true}\n");
        std::string pong = c.line();
        std::lock_guard lock(mu);
        seen.push_back(pong);
    });
    std::vector<pipe::AppToMrm> got;
    std::mutex got_mu;
    auto client = PipeClient::spawn(config_for(sock), replay_with_state(), [&](pipe::AppToMrm m) {
        std::lock_guard lock(got_mu);
        got.push_back(std::move(m));
        return true;
    });
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return server.accepted() == 1; }));
    (*client)->send(pipe::MrmToApp(pipe::mrm_to_app::UserTyped{true}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return seen.size() == 4;
    }));
    // Three valid messages arrive but only two reach the callback: the client answers the ping
    // itself with the pong seen above, and drops the blank lines and the bad JSON without closing
    // the connection.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(got_mu);
        return got.size() == 2;
    }));
    (*client)->stop(500ms);
    EXPECT_TRUE(seen[0].starts_with("{\"t\":\"hello\",\"v\":1,\"mrmPid\":7,\"childPid\":8")) << seen[0];
    EXPECT_EQ(seen[1], "{\"t\":\"ready\"}");
    EXPECT_EQ(seen[2], "{\"t\":\"user_typed\",\"dirty\":true}");
    EXPECT_EQ(seen[3], "{\"t\":\"pong\"}");
    EXPECT_EQ(got[0], pipe::AppToMrm(pipe::app_to_mrm::Key{"k1", pipe::WrapperKey::Enter}));
    // The request on the wire has no fourth field, so the last `false` is what the decoder fills
    // in for it.
    EXPECT_EQ(got[1], pipe::AppToMrm(pipe::app_to_mrm::Inject{"i1", "hi", true, false}));
}

TEST(PipeClient, ReconnectsAfterTheServerHangsUpAndReplaysAgain) {
    test::TempDir dir;
    const fs::path sock = dir.path() / "companion-v1.sock";
    std::vector<std::string> firsts;
    std::mutex mu;
    // Returning from the script destroys the Conn, which closes the socket. Each connection adds
    // one entry here, so two entries prove a reconnect.
    ScriptServer server(sock, [&](Conn& c) {
        std::string l = c.line();
        std::lock_guard lock(mu);
        firsts.push_back(l);  // then hang up
    });
    auto replay = replay_with_state();
    auto client = PipeClient::spawn(config_for(sock), replay, [](pipe::AppToMrm) { return true; });
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return firsts.size() >= 2;
    }));
    (*client)->stop(500ms);
    std::lock_guard lock(mu);
    for (const auto& f : firsts) {
        // `line()` gives an empty string when the peer closes before a full line, as a connection
        // cut by `stop` may do. Such an entry says nothing about the replay.
        if (!f.empty()) {
            EXPECT_TRUE(f.starts_with("{\"t\":\"hello\"")) << f;
        }
    }
}

// The server is this test binary while the client expects perl, so every attempt must end before
// the hello is sent.
TEST(PipeClient, RefusesAServerThatIsNotTheExpectedProgram) {
    test::TempDir dir;
    const fs::path sock = dir.path() / "companion-v1.sock";
    const fs::path log_file = dir.path() / "mrm.log";
    log::open(log_file);
    std::atomic<int> lines{0};
    ScriptServer server(sock, [&](Conn& c) {
        // The short limit keeps a silent connection from holding its thread for long; only a line
        // that really came is counted.
        if (!c.line(300ms).empty()) ++lines;
    });
    auto client = PipeClient::spawn(config_for(sock, "/usr/bin/perl"), replay_with_state(),
                                    [](pipe::AppToMrm) { return true; });
    ASSERT_TRUE(client);
    // It tries again and again while the foreign server runs; the log says so once.
    ASSERT_TRUE(eventually([&] { return server.accepted() >= 4; }));
    (*client)->stop(500ms);
    log::close();
    const std::string said = slurp(log_file);
    const std::string refusal = " mrm: refusing pipe server: pipe server is " + test::self_exe().string() +
                                " (expected /usr/bin/perl)";
    EXPECT_NE(said.find(refusal), std::string::npos) << said;
    // Searches again from just past the first hit, so a second refusal anywhere in the log fails.
    // Were there no first hit, npos + 1 wraps to 0 and the search starts at the beginning, which
    // the check above has already failed.
    EXPECT_EQ(said.find("refusing", said.find("refusing") + 1), std::string::npos) << said;
    EXPECT_EQ(lines.load(), 0);  // nothing of ours reached it
}

TEST(PipeClient, StartsTheAppOnceWhenNobodyServesTheSocket) {
    test::TempDir dir;
    const fs::path app = dir.path() / "murmel";
    const fs::path started = dir.path() / "started";
    {
        // The block closes the stream before the client runs the script; Linux refuses to execute
        // a file still open for writing.
        std::ofstream s(app);
        s << "#!/bin/sh\necho \"$@\" >> '" << started.string() << "'\n";
    }
    fs::permissions(app, fs::perms::owner_all);
    auto config = config_for(dir.path() / "none.sock");
    config.app_to_start = app;
    auto client = PipeClient::spawn(config, replay_with_state(), [](pipe::AppToMrm) { return true; });
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    // With 50 to 70 ms between attempts this leaves room for about four to six more. The script
    // appends to its file, so a second start would show as a second line.
    std::this_thread::sleep_for(300ms);  // several more attempts
    const auto t0 = std::chrono::steady_clock::now();
    (*client)->stop(500ms);
    // The bound lies below the 500 ms given to `stop`, so a client that merely ran into that limit
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);  // a waiting client ends at once
    // The exact match also shows that this start, unlike a watched one, passes no
    // `--watched-start`.
    EXPECT_EQ(slurp(started), "--background\n");
}

// A watched start tells a missing murmel and one that ends at once with its first error line (it
// is started with "--watched-start"); one
// that ends well (another murmel took the start) or whose socket answers is serving; one still
// starting when its moments are over runs on.
TEST(PipeClient, AWatchedStartSaysWhyMurmelDidNotStart) {
    using K = AppStart::Kind;
    struct Case {
        const char* script;  // none: no murmel at all
        bool serve;          // somebody answers the socket
        K kind;
        // The full reason expected, except with no script, where the temporary path is put in
        // front below. In the second case stderr holds an empty line, a line of spaces, the
        // message with trailing spaces and then `more`; only the message, trimmed, must remain.
        std::string why;
    } cases[] = {
        {nullptr, false, K::Failed, " was not found"},
        {"printf '\\n  \\n' >&2; echo 'murmel: cannot open display: :99  ' >&2; echo more >&2; exit 1", false,
         K::Failed, "it exited at once: murmel: cannot open display: :99"},
        {"exit 3", false, K::Failed, "it exited at once: status 3"},
        // Told it is watched, so that it leaves the watcher's file once it is set up.
        {"echo \"$*\" >&2; exit 1", false, K::Failed, "it exited at once: --background --watched-start"},
        {"kill -9 $$", false, K::Failed, "it exited at once: signal 9"},
        {"echo 'murmel is already running; it took this start' >&2; exit 0", false, K::Serving, ""},
        {"exec sleep 1", true, K::Serving, ""},
        {"exec sleep 30", false, K::Running, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "none");
        test::TempDir dir;
        const fs::path app = dir.path() / "murmel";
        const fs::path sock = dir.path() / "companion-v1.sock";
        if (c.script) {
            std::ofstream(app) << "#!/bin/sh\n" << c.script << "\n";
            fs::permissions(app, fs::perms::owner_all);
        }
        std::optional<ScriptServer> server;
        // The script does nothing: accepting the connection is enough to count as serving.
        if (c.serve) server.emplace(sock, [](Conn&) {});
        // A run that ends or answers is seen at once; only the still-starting one waits it out.
        const auto moments = c.kind == K::Running ? 300ms : 20000ms;
        const AppStart got = start_app_watched(app, sock, moments);
        EXPECT_EQ(got.kind, c.kind);
        if (c.script)
            EXPECT_EQ(got.why, c.why);
        else
            EXPECT_EQ(got.why, app.string() + c.why);
        EXPECT_EQ(got.pid > 0, c.kind == K::Running);
        // Only a run left going hands back its pid. `exec` made the sleep take over the shell's
        // pid, so this kill ends the sleep itself and leaves no process behind.
        if (got.pid > 0) ::kill(got.pid, SIGKILL);
    }
}

TEST(PipeClient, WriteMessageRefusesWhatTheEncoderRefuses) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The text alone fills the limit, so the JSON around it pushes the message over. Nobody reads
    // the other end of the pair; the refusal has to come from encoding, not from the socket.
    pipe::mrm_to_app::Screen big{true, std::string(pipe::kMaxMessageBytes, 'x')};
    auto r = write_message(sv[0], pipe::MrmToApp(big));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("message too large (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" bytes > 1048576)")) << r.error();
    // The byte 0xff occurs nowhere in valid UTF-8.
    pipe::mrm_to_app::Screen bad{true, std::string("\xff")};
    auto r2 = write_message(sv[0], pipe::MrmToApp(bad));
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().starts_with("invalid message: ")) << r2.error();
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(PipeClient, JitterStaysBelowItsBound) {
    // The draw is repeated because one result below the bound proves little. A zero bound is the
    // exception to "below": it must give exactly zero.
    for (int i = 0; i < 200; ++i) EXPECT_LT(jitter(250ms), 250ms);
    EXPECT_EQ(jitter(0ms), 0ms);
}

}  // namespace
}  // namespace mrm::cli::pipe_client
