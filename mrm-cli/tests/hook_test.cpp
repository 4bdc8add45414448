// `mrm hook` against a scripted murmel on a real hook socket.
#include "hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "script_server.hpp"
#include "temp_dir.hpp"

namespace mrm::cli::hook {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Conn;
using test::ScriptServer;

// A file that cannot be opened reads as an empty string, so a log that was never written shows up
// as a failed search in the caller.
std::string slurp_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads until end of file, so each copy of the write end must be closed first or the read blocks.
std::string slurp_fd(int fd) {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<std::size_t>(n));
    return s;
}

struct HookRun {
    std::string out, log;
    // Starts at a value the tests do not expect, since they want 0 from run().
    int code = -1;
};

// One hook run with `payload` on standard input (left open when `close_stdin` is false).
HookRun run_hook(test::TempDir& dir, const std::string& payload, HookEnv io = {}, bool close_stdin = true) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    (void)!::write(in[1], payload.data(), payload.size());
    // The payload was written before anything reads the pipe, so it has to fit in the pipe's
    // buffer. Closing the write end is what gives the hook its end of input.
    if (close_stdin) ::close(in[1]);
    io.stdin_fd = in[0];
    io.stdout_fd = out[1];
    // The socket and expected program are filled in only when a test left them unset; the
    // descriptors and the log path are always replaced.
    if (!io.socket) io.socket = dir.path() / "hook-v1.sock";
    // The scripted server lives in this same process, so the program behind the socket is the test
    // binary.
    if (!io.expected) io.expected = test::self_exe();
    io.log_file = dir.path() / "hook.log";
    HookRun r;
    // Runs on the calling thread with nobody draining the output pipe, so the hook's answer must
    // fit in the pipe's buffer too.
    r.code = run(io);
    ::close(out[1]);
    r.out = slurp_fd(out[0]);
    ::close(out[0]);
    // Closed only after run() has returned, so a hook that got no end of input had to stop by its
    // own time limit.
    if (!close_stdin) ::close(in[1]);
    // The reader thread may still hold the read end; it is the test's to leave open until then.
    r.log = slurp_file(dir.path() / "hook.log");
    return r;
}

const std::string kStop = R"({"session_id":"s1","hook_event_name":"Stop","cwd":"/w"})";

TEST(HookInputRead, TakesKirosPayloadAndRefusesAnythingElse) {
    const std::string bom = "\xEF\xBB\xBF";
    // Repeated byte order marks and blank lines around the object are skipped.
    EXPECT_EQ(read_input(bom + bom + "\n\n" + kStop + "\n\n"), (HookInput{"s1", "Stop", "/w"}));
    EXPECT_EQ(read_input(R"({"hook_event_name":"Stop"})"), (HookInput{"", "Stop", ""}));
    EXPECT_EQ(read_input(R"({"hook_event_name":"Stop","extra":[1,{"a":null}]})"),
              (HookInput{"", "Stop", ""}));
    // An array is read by position as session, event and folder; a missing tail becomes empty
    // strings, while the four elements below are refused.
    EXPECT_EQ(read_input(R"(["s","Stop"])"), (HookInput{"s", "Stop", ""}));
    // The refused inputs are a repeated key, a null where a string belongs, a second value after
    // the first, too many elements, nothing at all, and text that is not JSON.
    for (const char* bad : {R"({"hook_event_name":"Stop","hook_event_name":"Stop"})",
                            R"({"hook_event_name":"Stop","cwd":null})", R"({"hook_event_name":"Stop"} {})",
                            R"(["a","b","c","d"])", "", "nonsense"})
        EXPECT_FALSE(read_input(bad)) << bad;
}

TEST(HookDecision, CarriesTheTextUntrimmedAndOnlyForANonBlankInject) {
    using namespace ::mrm::types::pipe;
    // The prompt's outer blanks survive and its quotes are escaped by the JSON encoding.
    EXPECT_EQ(answer_text(AppToHook(app_to_hook::Inject{"  go \"on\"  "})),
              R"({"decision":"block","reason":"  go \"on\"  "})");
    EXPECT_FALSE(answer_text(AppToHook(app_to_hook::Inject{" \t "})));
    EXPECT_FALSE(answer_text(AppToHook(app_to_hook::Release{"empty"})));
    EXPECT_FALSE(answer_text(std::nullopt));
}

TEST(Hook, HeldThenAnsweredWithAPrompt) {
    test::TempDir dir;
    std::string stop_line;
    ScriptServer server(dir.path() / "hook-v1.sock", [&](Conn& c) {
        stop_line = c.line();
        std::this_thread::sleep_for(100ms);  // murmel holds the stop while the user speaks
        // Three lines come before the real answer: one that is not JSON, an empty one, and an
        // inject without text. None may end the wait. The valid line is then cut in the middle of
        // "inject" and ends in \r\n, so the hook must join reads and accept both line endings.
        c.write("garbage\n\n{\"t\":\"inject\"}\n{\"t\":\"inj");
        std::this_thread::sleep_for(20ms);
        c.write("ect\",\"text\":\"  go on  \"}\r\n");
    });
    const HookRun r = run_hook(dir, kStop);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, R"({"decision":"block","reason":"  go on  "})");
    // run() is called in this process, so the hook's process id is the test's own. The server
    // stored the line before it replied, so it is complete by now.
    EXPECT_TRUE(stop_line.starts_with("{\"t\":\"stop\",\"v\":1,\"hookPid\":" + std::to_string(::getpid())))
        << stop_line;
    EXPECT_TRUE(stop_line.ends_with(",\"sessionId\":\"s1\",\"cwd\":\"/w\"}")) << stop_line;
    EXPECT_NE(r.log.find(" hook: stop session=s1 cwd=/w\n"), std::string::npos) << r.log;
    // The count is of the JSON written to standard output, not of the prompt: "  go on  " has 9
    // characters, and the 32 around it make 41.
    EXPECT_NE(r.log.find(" hook: injected 41 chars after "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(" ms (stdout ok: true)\n"), std::string::npos) << r.log;
}

TEST(Hook, ReleasedWithoutOutput) {
    struct Case {
        const char* name;
        std::string reply;  // empty: hang up without an answer
        std::string logged;
    } cases[] = {
        {"release", "{\"t\":\"release\",\"reason\":null}\n", " hook: released after "},
        {"blank inject", "{\"t\":\"inject\",\"text\":\"   \"}\n", " hook: released after "},
        {"hang-up", "", " hook: released after "},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        ScriptServer server(dir.path() / "hook-v1.sock", [&](Conn& conn) {
            (void)conn.line();
            if (!c.reply.empty()) conn.write(c.reply);
        });
        const auto t0 = std::chrono::steady_clock::now();
        const HookRun r = run_hook(dir, kStop);
        // The bound shows that a hang-up or a blank prompt ends the wait at once instead of
        // running until the answer limit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << c.name << ": " << r.log;
    }
}

TEST(Hook, TimesOutWhenMurmelNeverAnswers) {
    test::TempDir dir;
    // Declared before the server so that it outlives the handler that polls it. The handler keeps
    // the connection open until run() is over, because a hang-up would count as a release rather
    // than a timeout.
    std::atomic<bool> done{false};
    ScriptServer server(dir.path() / "hook-v1.sock", [&](Conn& c) {
        (void)c.line();
        while (!done) std::this_thread::sleep_for(10ms);
    });
    HookEnv io;
    io.answer_wait = 1000ms;
    const HookRun r = run_hook(dir, kStop, io);
    done = true;
    EXPECT_EQ(r.out, "");
    // The limit is given in milliseconds but logged in seconds, 1000 ms as "1 s".
    EXPECT_NE(r.log.find(" hook: no answer within 1 s (released)\n"), std::string::npos) << r.log;
}

TEST(Hook, ReleasesEarlyForEachReasonItFinds) {
    // Each row stops the hook at a different check, and the log text tells which one it was. The
    // trigger is matched with its case, so "stop" is ignored, and a payload without an event logs
    // an empty name, hence the two spaces in that row.
    struct Case {
        const char* name;
        std::string payload;
        std::function<void(HookEnv&)> setup;
        std::string logged;
    } cases[] = {
        {"disabled", kStop,
         [](HookEnv& io) {
             io.env = [](std::string_view n) -> std::optional<std::string> {
                 if (n == "MRM_HOOK_DISABLE") return std::string();
                 return std::nullopt;
             };
         },
         "hook: disabled by MRM_HOOK_DISABLE (released)"},
        {"trigger",
         R"({"session_id":"s1","hook_event_name":"stop","cwd":"/w"})",
         {},
         "hook: ignoring trigger stop (released)"},
        {"no trigger", "{}", {}, "hook: ignoring trigger  (released)"},
        {"bad payload",
         R"({"hook_event_name":"Stop","cwd":null})",
         {},
         "hook: no hook payload on stdin (released)"},
        {"not running", kStop, [](HookEnv& io) { io.app_running = [](const fs::path&) { return false; }; },
         "hook: murmel is not running (released)"},
        {"socket never back", kStop,
         [](HookEnv& io) {
             // The program counts as running but no socket appears, so the hook waits out
             // absent_wait, cut to 200 ms here, before it releases.
             io.app_running = [](const fs::path&) { return true; };
             io.absent_wait = 200ms;
         },
         "hook: murmel is not running (released)"},
        {"other server", kStop, [](HookEnv& io) { io.expected = "/usr/bin/perl"; },
         "hook: refusing pipe server: pipe server is "},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::optional<ScriptServer> server;
        // Only this row needs something listening. The handler's read is limited to 300 ms so that
        // it ends even if the refused connection brings no line.
        if (std::string_view(c.name) == "other server")
            server.emplace(dir.path() / "hook-v1.sock", [](Conn& conn) { (void)conn.line(300ms); });
        HookEnv io;
        // Hides the real environment, where MRM_HOOK_DISABLE could be set and would change the
        // results. setup runs afterwards so that the "disabled" row can replace this lookup.
        io.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        if (c.setup) c.setup(io);
        const HookRun r = run_hook(dir, c.payload, io);
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << c.name << ": " << r.log;
    }
}

// The runtime folder was removed under a running murmel, which makes its socket again a moment
// later: the stop waits for it instead of being released as if murmel were gone.
TEST(Hook, WaitsForTheSocketOfARunningMurmel) {
    test::TempDir dir;
    // Filled by the thread below while the hook is already waiting. It is declared before the
    // thread, and the join comes before the function ends, so the thread never touches a destroyed
    // object.
    std::optional<ScriptServer> server;
    std::thread back([&] {
        std::this_thread::sleep_for(300ms);
        server.emplace(dir.path() / "hook-v1.sock", [](Conn& c) {
            (void)c.line();
            c.write("{\"t\":\"inject\",\"text\":\"go on\"}\n");
        });
    });
    HookEnv io;
    fs::path asked;
    io.app_running = [&](const fs::path& expected) {
        asked = expected;
        return true;
    };
    const HookRun r = run_hook(dir, kStop, io);
    back.join();
    // The running check is asked about the same program the socket's owner is compared with, here
    // the default set by run_hook.
    EXPECT_EQ(asked, test::self_exe());
    EXPECT_EQ(r.out, R"({"decision":"block","reason":"go on"})") << r.log;
}

TEST(Hook, GivesUpOnAPayloadThatNeverEnds) {
    test::TempDir dir;
    HookEnv io;
    io.stdin_wait = 200ms;
    // The whole JSON object has arrived, but the pipe stays open. The hook needs the end of input,
    // not just a parsable text, so it gives up after 200 ms.
    const HookRun r = run_hook(dir, kStop, io, false);
    EXPECT_NE(r.log.find("hook: no hook payload on stdin (released)"), std::string::npos) << r.log;
}

// Standard input that never ends and never pauses (a hook wired to the wrong program): the hook
// stops reading at its limit and releases at once, instead of filling the memory until it fails.
TEST(Hook, StopsReadingAPayloadPastItsLimit) {
    test::TempDir dir;
    HookEnv io;
    io.stdin_wait = 2s;
    // run() is called directly because run_hook would put its own pipe in place of this
    // descriptor.
    io.stdin_fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(io.stdin_fd, 0);
    io.log_file = dir.path() / "hook.log";
    EXPECT_EQ(run(io), 0);
    ::close(io.stdin_fd);  // the reader stopped at the limit and answered
    const std::string log = slurp_file(dir.path() / "hook.log");
    // Running into stdin_wait logs "no hook payload on stdin" instead, so this text proves that
    // the size limit ended the read.
    EXPECT_NE(log.find(fmt::format("hook: payload on stdin exceeds {} bytes (released)", kMaxPayloadBytes)),
              std::string::npos)
        << log;
}

TEST(Hook, StartsAFreshLogOnlyPastItsLimit) {
    for (std::size_t size : {std::size_t{600'000}, std::size_t{524'288}}) {
        test::TempDir dir;
        {
            // The inner block closes the stream, so all bytes are in the file before the hook
            // looks at its size.
            std::ofstream f(dir.path() / "hook.log");
            f << std::string(size, 'x');
        }
        HookEnv io;
        // A disabled hook logs one line and leaves, which is enough to open the log and needs no
        // server.
        io.env = [](std::string_view) -> std::optional<std::string> { return std::string(); };  // disabled
        const HookRun r = run_hook(dir, kStop, io);
        // The constant itself picks the expectation, so each size is judged by the limit in force.
        // The "disabled" message contains no x, so finding none means the old content is gone.
        if (size > kMaxLogBytes)
            EXPECT_EQ(r.log.find('x'), std::string::npos);
        else
            EXPECT_TRUE(r.log.starts_with(std::string(size, 'x')));
    }
}

}  // namespace
}  // namespace mrm::cli::hook
