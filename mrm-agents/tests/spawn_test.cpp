/*
 * Exercises the path from finding an agent program to running it: plan_launch turns a name or path
 * into a launch plan, and spawn_agent starts that plan with an environment and a working folder on
 * an io_context. A spawned agent's output arrives only while the test runs that context, so the
 * tests poll in short slices under a deadline. Failures are expected as error values whose exact
 * text is compared. The stderr buffer, the text helpers and the search for runtime files are
 * checked without starting a process.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <mrm/testing/paths.hpp>
#include "acp/runner/kiro_install.hpp"
#include "acp/spawn.hpp"
#include "mrm/log/logging.hpp"
#include "stderr_tail.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace spawn_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mrm::agents;
using namespace mrm::agents::acp;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "mrm-agents-XXXXXX").string();
        // mkdtemp overwrites the X's in place, hence the writable string, and returns a pointer
        // into that same buffer, which path copies.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& json) {
    auto p = dir / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is handed to a child process.
    std::ofstream(p) << json;
    return p;
}

}  // namespace

TEST(StderrTail, KeepsExactlyTheNewestBytes) {
    StderrTail tail;
    EXPECT_EQ(tail.text(), "");
    std::string big(70000, 'a');
    // Neighbouring bytes differ, so a window shifted by one byte would fail the comparison. With
    // 70000 bytes pushed and 65536 kept, the first 4464 must go; they all come from the first
    // chunk, which fitted whole when it was pushed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    tail.push(big.substr(0, 30000));
    tail.push(big.substr(30000));
    EXPECT_EQ(tail.text(), big.substr(big.size() - 65536));

    StderrTail small(4);
    small.push("abcdefgh");  // a chunk longer than the capacity keeps its end
    EXPECT_EQ(small.text(), "efgh");
    small.push("\xff");
    // The limit counts raw bytes, not the text returned: four bytes are held (f, g, h and 0xFF),
    // but the invalid one is replaced by the three-byte U+FFFD, giving six bytes.
    EXPECT_EQ(small.text(), "fgh\xEF\xBF\xBD");
}

TEST(TextHelpers, KeepLastCharsAndLossyUtf8) {
    // The count is in code points, not bytes: the last 3 of the accented case take 5 bytes,
    // because the dash alone takes 3. A count beyond the length returns the whole string, and zero
    // returns nothing.
    struct {
        std::string in;
        std::size_t n;
        std::string want;
    } keep[] = {{"hello", 3, "llo"},   {"hello", 5, "hello"},
                {"hello", 9, "hello"}, {"h\u00e9llo\u2014x", 3, "o\u2014x"},
                {"", 2, ""},           {"abc", 0, ""}};
    for (const auto& c : keep) EXPECT_EQ(keep_last_chars(c.in, c.n), c.want) << c.in;

    // A truncated but so far valid prefix collapses into one replacement, while bytes that can't
    // begin or continue a sequence get one each. In the fourth case 0xE2 is cut short by "(",
    // which survives, and the stray 0xA1 is replaced separately.
    struct {
        std::string in, want;
    } lossy[] = {
        {"plain", "plain"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"a\xe2\x82", "a\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"\xe2\x28\xa1", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is never valid
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
    };
    for (const auto& c : lossy) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

TEST(PlanLaunch, FindsOrReportsNotFound) {
    auto missing = spawn::plan_launch(spawn::ProgramName{"kiro-cli-surely-not-installed"}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "kiro-cli-surely-not-installed was not found");

    TempDir dir;
    // The path exists but is a folder, which is reported just like a missing program.
    auto folder = spawn::plan_launch(spawn::ProgramPath{dir.path}, {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), dir.path.string() + " was not found");

    auto prog = write_script(dir.path, "agent", "#!/bin/sh\n");
    // A file made through ofstream has no execute bit, so it is added here.
    fs::permissions(prog, fs::perms::owner_all);
    auto by_name = spawn::plan_launch(spawn::ProgramName{"agent"}, {dir.path});
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->program, prog);
    EXPECT_EQ(by_name->resolved, prog);
    EXPECT_TRUE(by_name->args.empty());
    EXPECT_EQ(spawn::to_string(by_name->via), std::string("Direct"));

    auto by_path = spawn::plan_launch(spawn::ProgramPath{prog}, {});
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->program, prog);
}

TEST(SpawnAgent, StreamsTailAndTeardown) {
    TempDir dir;
    // 10 bytes repeated 7000 times overflow the tail by 4464, so old output really has to be
    // dropped.
    auto script =
        write_script(dir.path, "script.json", R"({"onStart": [{"stderr": "0123456789", "repeat": 7000}]})");
    asio::io_context io;
    auto plan = spawn::plan_launch(spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, {});
    ASSERT_TRUE(plan);
    auto agent = spawn::spawn_agent(io.get_executor(),
                                    {*plan, {}, {{"MRM_FAKE_ACP_SCRIPT", script.string()}}, dir.path});
    ASSERT_TRUE(agent) << agent.error().text();
    ASSERT_TRUE(agent->pid);

    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})"
                       "\n";
    asio::write(agent->stdin_pipe, asio::buffer(line));
    asio::streambuf reply;
    // The pipes are non-blocking: drive the reads on the context.
    std::string got;
    // n counts up to and including the newline, while the streambuf may already hold bytes beyond
    // it, so only n bytes are copied. A read error leaves got empty, and the comparison after the
    // loop then fails too.
    asio::async_read_until(agent->stdout_pipe, reply, '\n', [&](boost::system::error_code ec, std::size_t n) {
        ASSERT_FALSE(ec);
        got.assign(asio::buffers_begin(reply.data()),
                   asio::buffers_begin(reply.data()) + static_cast<long>(n));
    });
    // One deadline covers both waits, for the reply and for the stderr tail.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.empty() && std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(got, R"({"id":1,"jsonrpc":"2.0","result":{"sessionId":"sess-1"}})"
                   "\n");

    // 70 000 bytes of stderr: the tail holds the last 65 536.
    while (agent->stderr_tail->text().size() < StderrTail::kCapacity &&
           std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    auto text = agent->stderr_tail->text();
    // Must be fatal: with a shorter text the size() - 10 below could wrap around.
    ASSERT_EQ(text.size(), StderrTail::kCapacity);
    EXPECT_EQ(text.substr(text.size() - 10), "0123456789");

    auto pid = *agent->pid;
    // Dropping the child has to end the process before reset returns, since the check below does
    // not wait.
    agent->child.reset();
    EXPECT_FALSE(mrm::platform::is_process_alive(pid));
}

// Process-wide logging: once per process.
TEST(SpawnAgent, LogsTheStartAndEachStderrChunk) {
    static bool ran = false;
    if (std::exchange(ran, true)) GTEST_SKIP() << "process-wide logging: once per process";
    ::unsetenv("MRM_LOG");
    TempDir dir;
    ASSERT_TRUE(mrm::log::init(dir.path / "logs"));
    // The stderr target needs its own trace level; plain info would filter out the chunk record
    // looked for below.
    ASSERT_TRUE(mrm::log::set_directive("info,mrm_agents::acp::stderr=trace"));
    auto script = write_script(dir.path, "script.json", R"({"onStart": [{"stderr": "warming  up "}]})");
    asio::io_context io;
    auto plan = spawn::plan_launch(spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, {});
    ASSERT_TRUE(plan);
    auto agent = spawn::spawn_agent(io.get_executor(),
                                    {*plan, {}, {{"MRM_FAKE_ACP_SCRIPT", script.string()}}, dir.path});
    ASSERT_TRUE(agent) << agent.error().text();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (agent->stderr_tail->text().empty() && std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(10));
    // Records have to reach the files before they are read back.
    mrm::log::flush();

    std::string text;
    for (const auto& f : fs::directory_iterator(dir.path / "logs")) {
        std::ifstream in(f.path());
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    // Returns the whole first line containing part, with its newline, or an empty string if there
    // is none. In "ab\ncd\n", looking for "cd" gives begin 2 and end 5, so 3 characters from index
    // 3. On the first line begin is npos, and the unsigned subtraction wraps to end + 1, which
    // again includes the newline.
    auto line_with = [&](std::string_view part) {
        const auto at = text.find(part);
        if (at == std::string::npos) return std::string();
        const auto begin = text.rfind('\n', at);
        return text.substr(begin == std::string::npos ? 0 : begin + 1, text.find('\n', at) - begin);
    };
    const auto spawned = line_with("mrm_agents::acp::spawn: agent spawned");
    EXPECT_NE(spawned.find(" INFO "), std::string::npos) << text;
    EXPECT_TRUE(spawned.ends_with("agent spawned program=" + plan->program.string() +
                                  " pid=" + std::to_string(*agent->pid) + " via=Direct\n"))
        << spawned;
    // The chunk as it came: not trimmed, not split.
    const auto chunk = line_with("mrm_agents::acp::stderr: ");
    EXPECT_NE(chunk.find("TRACE "), std::string::npos) << text;
    EXPECT_TRUE(chunk.ends_with("mrm_agents::acp::stderr: warming  up \n")) << chunk;
}

TEST(SpawnAgent, StartFailureIsAnErrorValue) {
    asio::io_context io;
    // Built by hand because plan_launch would already refuse a missing program; this way the
    // failure comes from the start itself. The folder "/" exists, so it can't be the cause.
    spawn::LaunchPlan plan{"/nonexistent/kiro-cli", {}, "/nonexistent/kiro-cli", spawn::LaunchVia::Direct};
    auto agent = spawn::spawn_agent(io.get_executor(), {plan, {}, {}, "/"});
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().text(), "failed to start /nonexistent/kiro-cli: No such file or directory");
}

// A working folder the agent cannot use is named as the cause, never reported as a program that
// could not start ("failed to start …: No such file or directory" would send the user looking for
// the program).
TEST(SpawnAgent, AFolderThatCannotBeUsedIsNamed) {
    TempDir dir;
    std::ofstream(dir.path / "file") << "x";
    fs::create_directories(dir.path / "locked");
    fs::permissions(dir.path / "locked", fs::perms::none);
    struct Case {
        fs::path cwd;
        std::string why;  // empty: the agent starts
    };
    // A path below a regular file counts as not existing, not as "not a folder". The usable folder
    // is the control: the same plan starts there, so the other failures are due to the folder
    // alone.
    std::vector<Case> cases = {
        {dir.path / "gone", "it does not exist"},
        {dir.path / "file", "it is not a folder"},
        {dir.path / "file" / "below", "it does not exist"},
        {dir.path, ""},
    };
    // Root enters every folder.
    if (::geteuid() != 0) cases.push_back({dir.path / "locked", "Permission denied"});
    asio::io_context io;
    auto plan = spawn::plan_launch(spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, {});
    ASSERT_TRUE(plan);
    for (const auto& c : cases) {
        auto agent = spawn::spawn_agent(io.get_executor(), {*plan, {}, {}, c.cwd});
        if (c.why.empty()) {
            EXPECT_TRUE(agent) << c.cwd << ": " << agent.error().text();
            continue;
        }
        ASSERT_FALSE(agent) << c.cwd;
        EXPECT_EQ(agent.error().kind, spawn::LaunchError::Kind::Folder) << c.cwd;
        EXPECT_EQ(agent.error().text(), "the folder " + c.cwd.string() + " cannot be used: " + c.why);
    }
    // Access is given back before TempDir's destructor runs, as remove_all must open the folder to
    // delete it.
    fs::permissions(dir.path / "locked", fs::perms::owner_all);
}

TEST(KiroInstall, V3RuntimeFilesNextToTheProgramOrOneUp) {
    TempDir dir;
    fs::create_directories(dir.path / "bin");
    auto program = dir.path / "bin" / "kiro-cli";
    std::ofstream(program) << "";
    EXPECT_FALSE(runner::detect_kiro_install(program).complete());
    // Empty files suffice: the checks below depend on presence, not content.
    std::ofstream(dir.path / "bin" / "tui.js") << "";
    std::ofstream(dir.path / "bun") << "";  // one folder up
    auto partial = runner::detect_kiro_install(program);
    EXPECT_TRUE(partial.tui_js);
    EXPECT_TRUE(partial.bun);
    EXPECT_FALSE(partial.kas);
    std::ofstream(dir.path / "bin" / "kas") << "";
    EXPECT_TRUE(runner::detect_kiro_install(program).complete());
    EXPECT_FALSE(runner::detect_kiro_install("kiro-cli").complete());  // no folder at all

    // Found through a link elsewhere: the files are looked for around the link's target too.
    fs::create_directories(dir.path / "links");
    // Around the link itself only bun can be found, one folder up; tui.js and kas turn up only by
    // following the link to bin.
    fs::create_symlink(program, dir.path / "links" / "kiro-cli");
    EXPECT_TRUE(runner::detect_kiro_install(dir.path / "links" / "kiro-cli").complete());
}

}  // namespace spawn_test
}  // namespace
