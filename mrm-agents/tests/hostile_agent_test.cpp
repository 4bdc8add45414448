// Hostile agents over their real standard streams: what they send is bounded in our memory, a close
// always ends, and no process of theirs outlives the teardown. Large inputs on purpose: the fuzz
// targets cannot reach these sizes. Measured figures are printed for the record, never asserted
// as times.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <mrm/testing/paths.hpp>
#include "acp/client.hpp"
#include "acp/commands.hpp"
#include "acp/connect.hpp"
#include "acp/runner/generation.hpp"
#include "acp/updates.hpp"
#include "acp/warm.hpp"
#include "fake_agent.hpp"
#include "mrm/json.hpp"
#include "mrm/platform/process.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rpc::Json;

constexpr std::size_t kMiB = 1024 * 1024;

template <class P>
bool eventually(P pred, std::chrono::seconds limit = 30s) {
    const auto guard = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A field of /proc/<pid>/<file> ("VmRSS:", "wchar:"), in its own unit; 0 when unreadable.
std::uint64_t proc_field(const std::string& pid, const std::string& file, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    return 0;
}
std::uint64_t rss_kib() {
    return proc_field("self", "status", "VmRSS:");
}
std::uint64_t hwm_kib() {
    return proc_field("self", "status", "VmHWM:");
}
// What the agent has written so far, to any descriptor.
std::uint64_t written_by(std::uint32_t pid) {
    return proc_field(std::to_string(pid), "io", "wchar: ");
}

std::vector<Json> read_log(const fs::path& p) {
    std::vector<Json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
}
bool logged(const fs::path& p, const Json& entry) {
    for (const auto& j : read_log(p))
        if (j == entry) return true;
    return false;
}

// ---- the peer ----------------------------------------------------------------------------------

class HostilePeer : public testing::FakeAgentTest {};

TEST_F(HostilePeer, AnAgentThatNeverReadsGetsNoMoreReadOnceItsRefusalsFillTheQueue) {
    // 200 000 requests murmel refuses (about 80 MB of them, each name longer than an echo may be),
    // while the agent never reads a byte of the answers.
    const std::string name(300, 'x');
    Json flood = {{"flood",
                   {{"line", R"({"jsonrpc":"2.0","id":{n},"method":")" + name + R"({n}","params":{}})"},
                    {"count", 200000}}}};
    auto [tx, rx] = rt::channel<AgentMessage>(runner::kAgentMessageCapacity);
    const auto rss_before = rss_kib();
    start(Json{{"onStart", Json::array({flood, {{"hang", true}}})}}.dump(), client_handlers(tx));
    // The flood takes its time on a loaded machine (a sanitizer-built agent writing 80 MB).
    ASSERT_TRUE(eventually([&] { return peer_->stats().reader_pauses > 0; }, 120s));
    const auto agent = *agent_->pid;
    // The agent is held back: what it wrote stops growing far below its flood.
    std::uint64_t written = 0;
    ASSERT_TRUE(eventually([&] {
        auto before = written_by(agent);
        std::this_thread::sleep_for(300ms);
        written = written_by(agent);
        return written == before;
    }));
    const auto stats = peer_->stats();
    std::printf(
        "[ measure ] writer queue: at most %zu bytes (cap %zu), agent wrote %llu of ~80 MB, RSS +%llu KiB\n",
        stats.max_queued_bytes, rpc::Limits{}.max_queued_bytes, static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(rss_kib() - std::min(rss_kib(), rss_before)));
    EXPECT_GE(stats.queued_bytes, rpc::Limits{}.max_queued_bytes);  // the cap was reached, and held
    EXPECT_LE(stats.max_queued_bytes, rpc::Limits{}.max_queued_bytes + kMiB);
    EXPECT_LT(written, 40 * kMiB);
}

TEST_F(HostilePeer, ARefusalEchoesTheMethodNameClipped) {
    const std::string name(100000, 'y');
    Json ask = {{"request", {{"method", name}, {"params", Json::object()}}}, {"await", true}};
    auto [tx, rx] = rt::unbounded_channel<AgentMessage>();
    start(Json{{"onStart", Json::array({ask})}}.dump(), client_handlers(tx));
    auto lines = logged(1);
    ASSERT_FALSE(lines.empty());
    const Json& answer = lines.back();
    ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["error"]["code"], rpc::code::kMethodNotFound);
    const auto data = answer["error"]["data"].get<std::string>();
    EXPECT_EQ(data, std::string(200, 'y') + "\u2026");
}

TEST(ClipText, CutsAtACharacterAndMarksTheCut) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"session/new", 200, "session/new"},
        {std::string(201, 'a'), 200, std::string(200, 'a') + "\u2026"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\u2026"},  // never half a character
        {"a\xff"
         "b",
         200,
         "a\ufffd"
         "b"},  // invalid UTF-8 replaced
    };
    for (const auto& c : cases) EXPECT_EQ(rpc::clip_text(c.text, c.max), c.want) << c.text;
}

TEST_F(HostilePeer, AnOversizedLineIsDroppedUnparsedAndTheNextOneRead) {
    // 60 MB of `[],` under one message (a tree of 20 million values if it were parsed), then a
    // message just under the line cap, then an ordinary one.
    const long huge = 20'000'000;
    const long under = static_cast<long>(rpc::Limits{}.max_line_bytes / 3) - 100;
    Json big = {{"bigLine",
                 {{"prefix", R"({"jsonrpc":"2.0","method":"big","params":[)"},
                  {"unit", "[],"},
                  {"count", huge},
                  {"suffix", "[]]}"}}}};
    Json near = big;
    near["bigLine"]["prefix"] = R"({"jsonrpc":"2.0","method":"near","params":[)";
    near["bigLine"]["count"] = under;
    Json after = {{"notify", {{"method", "after"}, {"params", Json::object()}}}};
    const auto hwm_before = hwm_kib();
    start(Json{{"onStart", Json::array({big, near, after, {{"hang", true}}})}}.dump());
    auto first = next();
    EXPECT_EQ(first.method, "near");
    EXPECT_EQ(first.params.size(), static_cast<std::size_t>(under + 1));
    first = {};
    EXPECT_EQ(next().method, "after");
    std::printf("[ measure ] line cap %zu bytes: peak RSS +%llu KiB for a %zu-byte line of empty arrays\n",
                rpc::Limits{}.max_line_bytes,
                static_cast<unsigned long long>(hwm_kib() - std::min(hwm_kib(), hwm_before)),
                static_cast<std::size_t>(under * 3));
}

// ---- the whole connection ----------------------------------------------------------------------

class HostileConnection : public ::testing::Test {
  protected:
    HostileConnection() {
        std::string tmpl = (fs::temp_directory_path() / "mrm-hostile-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~HostileConnection() override {
        rt_.shutdown();
        fs::remove_all(dir_);
    }
    RunnerConfig config(const std::string& name, Json script) {
        script["log"] = (dir_ / (name + ".log")).string();
        const auto path = dir_ / (name + ".json");
        std::ofstream(path) << script.dump();
        auto cfg = RunnerConfig::make(spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, dir_);
        cfg.env.emplace_back("MRM_FAKE_ACP_SCRIPT", path.string());
        cfg.times.tick = 10ms;
        cfg.coalesce_window = 0ms;
        cfg.warm_pool = pool_;
        return cfg;
    }
    AcpHandle connect(RunnerConfig cfg) { return acp::connect(std::move(cfg), rt_.executor(), rt_.clock()); }
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    }
    static bool is_ready(const AcpHandle& h) {
        return std::holds_alternative<status::Ready>(*h.status().borrow());
    }

    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
    fs::path dir_;
    std::shared_ptr<WarmPool> pool_ = std::make_shared<WarmPool>();
};

// One tool call after another, none ever finished, as fast as the pipe takes them.
Json tool_flood(long count) {
    return {
        {"flood",
         {{"line",
           R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
           R"({"sessionUpdate":"tool_call","toolCallId":"tc{n}","title":"Reading file {n}","kind":"read","status":"in_progress"}}})"},
          {"count", count}}}};
}

TEST_F(HostileConnection, AConsumerThatReadsNothingHoldsTheFloodBackAndNeitherRestartNorCloseWaitsForIt) {
    // A million tool calls (about 190 MB) to a consumer that holds its receiver but reads nothing.
    Json script = {
        {"handlers",
         {{"session/new", Json::array({{{"reply", {{"sessionId", "s1"}}}}, tool_flood(1'000'000)})}}},
        {"onStart", Json::array({{{"ignoreSigterm", true}}})},
        {"onEof", Json::array()}};
    const auto rss_before = rss_kib();
    auto h = connect(config("flood", script));
    auto events = h.take_events();  // held, never read
    ASSERT_TRUE(eventually([&] { return is_ready(h); }));

    // Held back means our event channel is full as well: an agent starved of the processor on a
    // loaded machine also writes nothing for a while, with room still left for what follows.
    auto held_back = [&](std::uint32_t agent) {
        std::uint64_t written = 0;
        EXPECT_TRUE(eventually([&] {
            auto before = written_by(agent);
            std::this_thread::sleep_for(300ms);
            written = written_by(agent);
            return written > 0 && written == before && events.len() == events.capacity();
        }));
        return written;
    };
    auto agent_pid = [&](std::uint32_t other) -> std::uint32_t {
        std::uint32_t p = 0;
        EXPECT_TRUE(eventually([&] {
            auto got = platform::process_snapshot();
            for (const auto& row : got)
                if (row.ppid == static_cast<std::uint32_t>(::getpid()) && row.image == "fake-acp-agent" &&
                    row.pid != other && platform::is_same_process(row))
                    p = row.pid;
            return p != 0;
        }));
        return p;
    };
    const auto first = agent_pid(0);
    const auto written = held_back(first);
    std::printf("[ measure ] stalled consumer: the agent could write %llu of ~190 MB, RSS +%llu KiB\n",
                static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(rss_kib() - std::min(rss_kib(), rss_before)));
    // Held back after what fills our queues (1024 events, 4096 messages) and the pipes.
    EXPECT_LT(written, 16 * kMiB);

    auto t0 = std::chrono::steady_clock::now();
    auto restarted = start(h.restart());
    ASSERT_EQ(restarted.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(restarted.get());
    ASSERT_TRUE(eventually([&] { return !platform::is_process_alive(first); }));
    std::printf("[ measure ] restart returned after %lld ms\n",
                static_cast<long long>((std::chrono::steady_clock::now() - t0) / 1ms));

    // The new agent's events wait again in the same unread channel (its Ready among them); a
    // hard close still ends.
    const auto second = agent_pid(first);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(is_ready(h));
    t0 = std::chrono::steady_clock::now();
    auto closed = start(h.close(true));
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    std::printf("[ measure ] hard close returned after %lld ms (exit grace %lld ms)\n",
                static_cast<long long>((std::chrono::steady_clock::now() - t0) / 1ms),
                static_cast<long long>(kExitGrace / 1ms));
    EXPECT_EQ(*h.status().borrow(), RunnerStatus{status::Closed{}});
    EXPECT_FALSE(platform::is_process_alive(second));
    for (const auto& j : read_log(dir_ / "flood.log"))
        if (!j.contains("jsonrpc")) std::printf("[ measure ] flood agent logged %s\n", j.dump().c_str());
    for (const auto& row : platform::process_snapshot())
        EXPECT_FALSE(row.ppid == static_cast<std::uint32_t>(::getpid()) && row.image == "fake-acp-agent" &&
                     platform::is_same_process(row))
            << "agent " << row.pid << " survived";
}

TEST_F(HostileConnection, UpdatesBeforeTheSessionOpensKeepTheNewest) {
    const long sent = 3000;
    Json chunks = {
        {"flood",
         {{"line", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
                   R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"{n};"}}}})"},
          {"count", sent}}}};
    Json script = {
        {"handlers", {{"session/new", Json::array({chunks, {{"reply", {{"sessionId", "s1"}}}}})}}}};
    auto h = connect(config("early", script));
    std::vector<std::string> texts;
    std::atomic<std::size_t> seen{0};
    std::jthread reader([&, events = h.take_events()]() mutable {
        while (auto e = events.blocking_recv())
            if (auto* d = std::get_if<ev::AssistantDelta>(&*e)) {
                texts.push_back(d->text);
                ++seen;
            }
    });
    ASSERT_TRUE(eventually([&] { return seen.load() >= session::kMaxEarlyUpdates; }));
    std::this_thread::sleep_for(200ms);  // room for any delta beyond the cap to show up
    auto closed = start(h.close(true));
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
    reader.join();
    ASSERT_EQ(texts.size(), session::kMaxEarlyUpdates);
    EXPECT_EQ(texts.front(), std::to_string(sent - static_cast<long>(session::kMaxEarlyUpdates)) + ";");
    EXPECT_EQ(texts.back(), std::to_string(sent - 1) + ";");
}

TEST(OpenToolCalls, TheOldestAreForgottenPastTheCap) {
    rt::ManualClock clock;
    updates::UpdateMapper m(ConnectorKind::OpenCodeAcp, "/w", clock);
    (void)m.start_turn(TurnId("t1"));
    const std::size_t sent = updates::kMaxOpenToolCalls + 500;
    for (std::size_t i = 0; i < sent; ++i) {
        auto u = *json::parse(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"tc)" +
                              std::to_string(i) + R"(","title":"Read","status":"in_progress"}})");
        ASSERT_EQ(m.on_session_update(u).size(), 1u);
    }
    EXPECT_EQ(m.tools().size(), updates::kMaxOpenToolCalls);
    EXPECT_FALSE(m.tools().contains("tc0"));
    EXPECT_FALSE(m.tools().contains("tc499"));
    EXPECT_TRUE(m.tools().contains("tc500"));
    EXPECT_TRUE(m.tools().contains("tc" + std::to_string(sent - 1)));
    // A known tool call's update is no new entry.
    auto again = *json::parse(
        R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"tc600","status":"completed"}})");
    (void)m.on_session_update(again);
    EXPECT_EQ(m.tools().size(), updates::kMaxOpenToolCalls);
    EXPECT_TRUE(m.tools().contains("tc500"));
}

// ---- one agent process: the close and the teardown ---------------------------------------------

struct Gen {
    fs::path dir;
    fs::path log;
    boost::asio::io_context io;
    rt::SystemClock clock{io.get_executor()};
    std::optional<AcpRunner> runner;
    rt::Sender<SessionCommand> commands;

    explicit Gen(Json script, std::chrono::nanoseconds grace = kExitGrace) {
        std::string tmpl = (fs::temp_directory_path() / "mrm-hostile-gen-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        log = dir / "log.jsonl";
        script["log"] = log.string();
        std::ofstream(dir / "script.json") << script.dump();
        auto cfg = RunnerConfig::make(spec::OpenCode{}, spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, dir);
        cfg.env.emplace_back("MRM_FAKE_ACP_SCRIPT", (dir / "script.json").string());
        cfg.times.tick = 10ms;
        cfg.exit_grace = grace;
        auto [tx, rx] = rt::unbounded_channel<SessionCommand>();
        auto queue = std::make_shared<CommandQueue>(CommandQueue{std::move(rx), rt::WeakSender(tx)});
        commands = std::move(tx);
        runner.emplace(std::move(cfg), clock, std::move(queue), std::nullopt,
                       RunnerShared::make(spec::OpenCode{}));
    }
    ~Gen() { fs::remove_all(dir); }
    // Runs the io context until `pred` holds (a guard only stops a hang).
    template <class P>
    bool run_until(P pred, std::chrono::seconds limit = 30s) {
        const auto guard = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > guard) return false;
            io.run_for(5ms);
        }
        return true;
    }
};

TEST(HostileClose, TheInputEndsFirstThenTheGroupIsAskedToStopThenWhatIsLeftIsKilled) {
    struct Case {
        const char* what;
        Json on_eof;
        bool exits_on_eof;
        std::chrono::milliseconds grace;  // long where it must not run out: a loaded machine is slow
    };
    const Case cases[] = {
        {"exits at the end of its input", Json::array(), true, 20s},
        {"ignores the end of its input and SIGTERM", Json::array({{{"hang", true}}}), false, 2s},
    };
    for (const auto& c : cases) {
        const auto grace = c.grace;
        Gen g(Json{{"onStart", Json::array({{{"ignoreSigterm", true}}})}, {"onEof", c.on_eof}}, grace);
        std::optional<GenerationEnd> end;
        boost::asio::co_spawn(
            g.io, [&]() -> boost::asio::awaitable<void> { end = co_await runner::run_generation(*g.runner); },
            boost::asio::detached);
        ASSERT_TRUE(g.run_until([&] {
            return std::holds_alternative<status::Ready>(*g.runner->shared->subscribe().borrow());
        })) << c.what;
        const auto agent = *g.runner->shared->pid.get();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(g.commands.try_send(session::cmd::Close{std::nullopt, true}));
        ASSERT_TRUE(g.run_until([&] { return end.has_value(); })) << c.what;
        const auto took = (std::chrono::steady_clock::now() - t0) / 1ms;
        std::printf("[ measure ] an agent that %s: the close took %lld ms (grace %lld ms)\n", c.what,
                    static_cast<long long>(took), static_cast<long long>(grace / 1ms));
        EXPECT_TRUE(std::holds_alternative<generation_end::Closed>(*end)) << c.what;
        EXPECT_TRUE(logged(g.log, Json{{"eof", true}})) << c.what;  // its input was ended first
        // Asked to stop only when it did not exit on its own.
        EXPECT_EQ(logged(g.log, Json{{"signal", "TERM"}}), !c.exits_on_eof) << c.what;
        EXPECT_FALSE(platform::is_process_alive(agent)) << c.what;
        // The record says the same: its own exit and no kill, or a stop asked for and a kill.
        const auto how = g.runner->shared->process_end.get();
        ASSERT_TRUE(how) << c.what;
        EXPECT_EQ(how->exit_code, c.exits_on_eof ? std::optional<std::int32_t>(0) : std::nullopt) << c.what;
        EXPECT_EQ(how->asked_to_stop, !c.exits_on_eof) << c.what;
        EXPECT_EQ(how->killed, !c.exits_on_eof) << c.what;
    }
}

TEST(HostileTeardown, AGrandchildThatEscapesWithSetsidIsKilledAndReaped) {
    ASSERT_TRUE(platform::become_child_subreaper());
    Gen g(Json::object());
    const auto pidfile = g.dir / "escaped.pid";
    const auto gone_file = g.dir / "gone.pid";
    // The agent's child starts two grandchildren in the background and exits; each orphaned
    // grandchild then leaves the agent's session and group. One keeps the agent's stdout and
    // stderr open; the other ends on its own at once.
    auto escapee = [](const fs::path& file, const std::string& then) {
        return "sh -c 'sleep 0.3; echo $$ > " + file.string() + ".tmp; mv " + file.string() + ".tmp " +
               file.string() + "; exec setsid " + then + "' &";
    };
    const std::string escape = escapee(pidfile, "sleep 300") + " " + escapee(gone_file, "true");
    std::ofstream(g.dir / "script.json")
        << Json{{"log", g.log.string()}, {"onStart", Json::array({{{"spawn", escape}}})}}.dump();
    auto r = runner::launch(*g.runner, g.io.get_executor());
    ASSERT_TRUE(r);
    std::uint32_t escaped = 0;
    ASSERT_TRUE(g.run_until([&] {
        std::ifstream in(pidfile);
        in >> escaped;
        if (escaped == 0) return false;
        auto self = platform::process_snapshot();
        for (const auto& p : self)  // reparented to us, and in a session of its own
            if (p.pid == escaped && p.image == "sleep") return true;
        return false;
    }));
    const auto me = static_cast<std::uint32_t>(::getpid());
    auto zombie_of_ours = [me](std::uint32_t pid) {
        for (const auto& p : platform::process_snapshot())
            if (p.pid == pid && p.ppid == me) return true;
        return false;
    };
    std::uint32_t gone = 0;
    ASSERT_TRUE(g.run_until([&] {
        std::ifstream in(gone_file);
        in >> gone;
        return gone != 0 && !platform::is_process_alive(gone) && zombie_of_ours(gone);
    }));
    auto tree = platform::tree_of(*r->agent.pid);
    EXPECT_TRUE(std::none_of(tree.begin(), tree.end(), [&](const auto& p) { return p.pid == escaped; }));
    EXPECT_EQ(::getsid(static_cast<pid_t>(escaped)), static_cast<pid_t>(escaped));

    bool done = false;
    boost::asio::co_spawn(
        g.io,
        [&]() -> boost::asio::awaitable<void> {
            co_await runner::teardown(g.clock, *r->child, r->agent.pid);
            done = true;
        },
        boost::asio::detached);
    ASSERT_TRUE(g.run_until([&] { return done; }));
    EXPECT_FALSE(platform::is_process_alive(escaped));
    // Reaped, the one that ended by itself too: no zombie of ours is left.
    EXPECT_FALSE(zombie_of_ours(escaped));
    EXPECT_FALSE(zombie_of_ours(gone));
    // Nothing holds the agent's stderr open any more: its reading task ends.
    EXPECT_TRUE(g.run_until([&] { return r->agent.stderr_tail->ended(); }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
}  // namespace mrm::agents::acp
