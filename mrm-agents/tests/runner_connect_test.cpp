// Connections end to end: connect, the runner's supervision and the warm pool against the fake agent.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mrm/json/debug.hpp>
#include <mrm/testing/paths.hpp>
#include "acp/connect.hpp"
#include "acp/warm.hpp"
#include "log_child.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::acp {
namespace {
namespace runner_connect_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = rpc::Json;

// Waits for `pred` (never asserts a time: the guard only stops a hang).
template <class P>
bool eventually(P pred) {
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ConnectTest : public ::testing::Test {
  protected:
    ConnectTest() {
        std::string tmpl = (fs::temp_directory_path() / "mrm-connect-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~ConnectTest() override {
        rt_.shutdown();
        fs::remove_all(dir_);
    }

    // A configuration for the fake agent with short durations; `script` gets the counter and the
    // argument log added.
    RunnerConfig config(const std::string& name, Json script, AgentSpec spec = spec::OpenCode{},
                        std::optional<fs::path> program = std::nullopt) {
        script["counter"] = (dir_ / (name + ".starts")).string();
        if (!script.contains("starts")) script["starts"] = Json::array({Json::object()});
        script["argsLog"] = (dir_ / (name + ".args")).string();
        const auto path = dir_ / (name + ".json");
        std::ofstream(path) << script.dump();
        auto cfg = RunnerConfig::make(std::move(spec),
                                      spawn::ProgramPath{program.value_or(MRM_FAKE_ACP_AGENT)}, dir_);
        cfg.env.emplace_back("MRM_FAKE_ACP_SCRIPT", path.string());
        cfg.backoff_initial = 100ms;
        cfg.backoff_max = 1s;
        cfg.exit_grace = 50ms;
        cfg.times.tick = 10ms;
        cfg.coalesce_window = 0ms;
        cfg.warm_pool = pool_;
        return cfg;
    }
    AcpHandle connect(RunnerConfig cfg) { return acp::connect(std::move(cfg), rt_.executor(), rt_.clock()); }

    // Every status the watch shows, recorded by a task of the runtime.
    std::shared_ptr<std::vector<RunnerStatus>> record(const AcpHandle& h) {
        auto seen = std::make_shared<std::vector<RunnerStatus>>();
        auto task = [rx = h.status(), seen, mu = &mu_]() mutable -> rt::Task<void> {
            for (;;) {
                {
                    std::lock_guard lock(*mu);
                    seen->push_back(*rx.borrow_and_update());
                }
                auto changed = co_await rx.changed();
                if (!changed) co_return;
            }
        };
        rt::spawn(rt_.executor(), std::move(task));
        return seen;
    }
    template <class S>
    std::vector<RunnerStatus> only(const std::shared_ptr<std::vector<RunnerStatus>>& seen) {
        std::lock_guard lock(mu_);
        std::vector<RunnerStatus> out;
        for (const auto& s : *seen)
            if (std::holds_alternative<S>(s)) out.push_back(s);
        return out;
    }
    static bool status_is(const AcpHandle& h, const RunnerStatus& s) {
        if (eventually([&] { return *h.status().borrow() == s; })) return true;
        ADD_FAILURE() << "status " << json::debug_string(*h.status().borrow());
        return false;
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
    }
    int starts(const std::string& name) {
        std::ifstream in(dir_ / (name + ".starts"));
        int n = 0;
        in >> n;
        return n;
    }
    std::vector<Json> args(const std::string& name) {
        std::vector<Json> out;
        std::ifstream in(dir_ / (name + ".args"));
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // Events up to and including the first of type E.
    template <class E>
    static std::vector<AgentEvent> until(rt::Receiver<AgentEvent>& rx) {
        std::vector<AgentEvent> got;
        while (auto e = rx.blocking_recv()) {
            got.push_back(std::move(*e));
            if (std::holds_alternative<E>(got.back())) return got;
        }
        ADD_FAILURE() << "events ended";
        return got;
    }

    // A connect that resumes `session` under `cfg`'s key and must take the agent `parked` holds;
    // its events up to the ready one.
    struct Resumed {
        AcpHandle handle;
        rt::Receiver<AgentEvent> events;
        std::vector<AgentEvent> to_ready;
    };
    Resumed resume_parked(RunnerConfig cfg, const std::string& session, const AcpHandle& parked) {
        cfg.resume_session = session;
        auto h = connect(std::move(cfg));
        EXPECT_EQ(h.shared(), parked.shared());  // the parked agent, not a new one
        auto events = h.take_events();
        auto got = until<ev::Ready>(events);
        EXPECT_EQ(std::get<ev::Ready>(got.back()).session_id, session);
        return {std::move(h), std::move(events), std::move(got)};
    }

    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
    fs::path dir_;
    std::shared_ptr<WarmPool> pool_ = std::make_shared<WarmPool>();
    std::mutex mu_;
};

// A session that opens and then dies with the agent.
Json crash_after_ready() {
    return Json::parse(R"({"handlers": {
        "session/new": [{"reply": {"sessionId": "s1"}}, {"sleep": 30}, {"crash": true}],
        "session/load": [{"reply": null}, {"sleep": 30}, {"crash": true}]}})");
}

TEST_F(ConnectTest, ThreeQuickCrashesRestartTwiceThenFailWithCrashLoop) {
    auto h = connect(config("loop", crash_after_ready()));
    auto seen = record(h);
    auto events = h.take_events();
    ASSERT_TRUE(status_is(h, status::Failed{agent_error::CrashLoop{}}));
    EXPECT_EQ(only<status::Restarting>(seen),
              (std::vector<RunnerStatus>{status::Restarting{1, 100}, status::Restarting{2, 200}}));
    EXPECT_EQ(starts("loop"), 3);

    // Given up: commands are refused until the consumer closes.
    EXPECT_EQ(run(h.send_prompt("hi", PromptKind::Voice)).error().kind, ConnectorError::Kind::NotReady);
    EXPECT_TRUE(run(h.close(false)));
    EXPECT_EQ(*h.status().borrow(), RunnerStatus{status::Closed{}});
    EXPECT_EQ(only<status::Failed>(seen).size(), 1u);

    std::vector<bool> restarts;  // one per exit: the stream ends with the runner
    while (auto e = events.blocking_recv()) {
        const auto* x = std::get_if<ev::AgentExited>(&*e);
        if (!x) continue;
        restarts.push_back(x->restarts);
        // The fake agent crashes by SIGKILL: told as the signal, with no exit code.
        EXPECT_EQ(x->signal, SIGKILL);
        EXPECT_EQ(x->code, std::nullopt);
    }
    // Each exit says whether the runner brings the agent back; the third is where it gives up.
    EXPECT_EQ(restarts, (std::vector<bool>{true, true, false}));
}

// A restart the user asks for a crashed agent: while the runner waits it starts the next agent at
// once; after it gave up it starts one again; when the runner has started one by itself (that may
// still be opening its session) that one is kept. The reopened session's history is not sent
// again to the consumer who showed it.
TEST_F(ConnectTest, ARestartAskedForAStoppedAgentNeverReplacesTheOneThatTookItsPlace) {
    auto history = Json::parse(R"([{"notify": {"method": "session/update", "params": {"sessionId": "s1",
        "update": {"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "old prompt"}}}}},
        {"notify": {"method": "session/update", "params": {"sessionId": "s1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "old reply"}}}}}])");
    auto slow_load = history;
    slow_load.push_back(Json::parse(R"({"sleep": 400})"));
    slow_load.push_back(Json::parse(R"({"reply": null})"));
    auto script = Json::object();
    script["starts"] = Json::array({Json::parse(R"({"handlers": {
        "session/new": [{"reply": {"sessionId": "s1"}}, {"sleep": 30}, {"crash": true}]}})"),
                                    Json{{"handlers", {{"session/load", slow_load}}}}});
    auto h = connect(config("kept", script));
    auto events = h.take_events();
    ASSERT_TRUE(eventually([&] { return starts("kept") == 2; }));  // restarted by itself, loading
    EXPECT_TRUE(run(h.restart(RestartOf::Stopped)));
    ASSERT_TRUE(status_is(h, status::Ready{"s1"}));
    EXPECT_EQ(starts("kept"), 2);
    auto got = until<ev::Ready>(events);  // the first session's
    got = until<ev::Ready>(events);       // the reopened one's
    for (const auto& e : got)
        EXPECT_FALSE(std::holds_alternative<ev::UserMessage>(e) ||
                     std::holds_alternative<ev::AssistantDelta>(e) ||
                     std::holds_alternative<ev::Replaying>(e))
            << json::debug_string(e);
    // A running agent is replaced when that is asked for (the watchdog's restart).
    EXPECT_TRUE(run(h.restart(RestartOf::Running)));
    ASSERT_TRUE(eventually([&] { return starts("kept") == 3; }));
    EXPECT_TRUE(run(h.close(true)));

    // The runner waits a minute before its restart; asked, it restarts now.
    auto waiting = config("waiting", crash_after_ready());
    waiting.backoff_initial = 60s;
    auto w = connect(std::move(waiting));
    ASSERT_TRUE(status_is(w, status::Restarting{1, 60000}));
    EXPECT_TRUE(run(w.restart(RestartOf::Stopped)));
    ASSERT_TRUE(eventually([&] { return starts("waiting") == 2; }));
    EXPECT_TRUE(run(w.close(true)));

    // Given up (no restarts of its own): a restart asked for starts the agent again.
    auto manual = config("manual", crash_after_ready());
    manual.auto_restart = false;
    auto m = connect(std::move(manual));
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<status::Failed>(*m.status().borrow()); }));
    EXPECT_EQ(run(m.send_prompt("hi", PromptKind::Voice)).error().kind, ConnectorError::Kind::NotReady);
    EXPECT_TRUE(run(m.restart(RestartOf::Stopped)));
    ASSERT_TRUE(eventually([&] { return starts("manual") == 2; }));
    EXPECT_TRUE(run(m.close(true)));
}

// A fake Kiro installation: the program one folder below the v3 runtime files (all but `missing`).
fs::path kiro_install(const fs::path& root, const std::string& missing = {}) {
    fs::create_directories(root / "bin");
    fs::create_symlink(MRM_FAKE_ACP_AGENT, root / "bin" / "kiro-cli");
    for (const char* f : {"tui.js", "bun", "kas"})
        if (f != missing) std::ofstream(root / f) << "";
    return root / "bin" / "kiro-cli";
}

TEST_F(ConnectTest, KiroProbeChoosesTheEngineFromTheInstalledFiles) {
    struct Case {
        std::string missing;
        ConnectorKind kind;
        std::string engine;
    };
    const Case cases[] = {{"", ConnectorKind::KiroAcpV3, "v3"},
                          {"bun", ConnectorKind::KiroAcpV2, "v2"},
                          {"tui.js", ConnectorKind::KiroAcpV2, "v2"}};
    for (const auto& c : cases) {
        const std::string name = "probe" + c.missing;
        auto program = kiro_install(dir_ / name, c.missing);
        auto h = connect(config(name, Json::object(), spec::Kiro{KiroEngine::Auto}, program));
        ASSERT_TRUE(status_is(h, status::Ready{"sess-1"})) << name;
        EXPECT_EQ(h.kind(), c.kind) << name;
        auto started = args(name);
        ASSERT_EQ(started.size(), 1u) << name;
        EXPECT_EQ(started[0][2], c.engine) << name;  // acp --agent-engine <engine>
        EXPECT_TRUE(run(h.close(true)));
    }
}

TEST_F(ConnectTest, FailedKiroV3HandshakeFallsBackToV2OnceThenGivesUp) {
    auto program = kiro_install(dir_ / "kiro");
    // v3 refuses initialize; v2 answers with a protocol we do not speak.
    auto script = Json::parse(R"({"starts": [
        {"handlers": {"initialize": [{"error": {"code": -32603, "message": "engine failed"}}]}},
        {"handlers": {"initialize": [{"reply": {"protocolVersion": 2}}]}}]})");
    auto h = connect(config("kiro", script, spec::Kiro{KiroEngine::Auto}, program));
    auto events = h.take_events();
    ASSERT_TRUE(status_is(h, status::Failed{agent_error::UnsupportedProtocol{"2"}}));
    EXPECT_EQ(h.kind(), ConnectorKind::KiroAcpV2);
    auto started = args("kiro");
    ASSERT_EQ(started.size(), 2u);  // no second fallback
    EXPECT_EQ(started[0][2], "v3");
    EXPECT_EQ(started[1][2], "v2");
    auto got = until<ev::AgentExited>(events);
    EXPECT_TRUE(
        std::get<ev::AgentExited>(got.back())
            .stderr_tail.starts_with(AgentError{agent_error::UnsupportedProtocol{"2"}}.display() + "\n"));
    EXPECT_TRUE(run(h.close(false)));
}

TEST_F(ConnectTest, ChosenV3EngineNeverFallsBack) {
    auto program = kiro_install(dir_ / "v3");
    auto cfg =
        config("v3", Json::parse(R"({"handlers": {"initialize": []}})"), spec::Kiro{KiroEngine::V3}, program);
    cfg.times.initialize = 200ms;
    auto h = connect(std::move(cfg));
    ASSERT_TRUE(status_is(h, status::Failed{agent_error::Timeout{"initialize"}}));
    EXPECT_EQ(starts("v3"), 1);
    EXPECT_EQ(h.kind(), ConnectorKind::KiroAcpV3);
    EXPECT_TRUE(run(h.close(false)));
}

// An agent that prints a token on stderr and exits before the handshake: the user gets the tail in
// the exit event, the log (written at info, the warm pool's target at debug) never holds it.
// Logging is process-wide and once per process, so the check runs in a child of its own.
TEST_F(ConnectTest, AgentStderrReachesTheExitEventButNeverTheLog) {
    const std::string token = "sk-hostile-7f3a9c";
    testing::in_log_child([&](testing::LogChild& child) {
        child.remove_at_end(dir_);
        child.log_to(dir_ / "logs", "info,mrm_agents::acp::warm=debug");
        Json script = {{"onStart", Json::array({{{"stderr", token}}, {{"sleep", 100}}, {{"exit", 3}}})}};
        auto cfg = config("leaky", script);
        cfg.auto_restart = false;
        cfg.env.emplace_back("AGENT_TOKEN", token);  // part of the warm key
        auto h = connect(std::move(cfg));
        auto events = h.take_events();
        auto got = until<ev::AgentExited>(events);
        const auto& exited = std::get<ev::AgentExited>(got.back());
        if (exited.stderr_tail.find(token) == std::string::npos)
            child.fail("exit event without the tail: " + exited.stderr_tail);
        if (exited.code != 3) child.fail("exit code");
        if (!run(h.close(true))) child.fail("close");
        const std::string text = child.logged();
        const auto ended = text.find("agent generation ended");
        if (ended == std::string::npos) child.fail("no end record:\n" + text);
        const auto line = text.substr(ended, text.find('\n', ended) - ended);
        if (line.find("end=HandshakeFailed failure=Exited code=3 stderr_bytes=" +
                      std::to_string(token.size())) == std::string::npos)
            child.fail("end record: " + line);
        if (text.find(token) != std::string::npos) child.fail("token in the log:\n" + text);
    });
}

// An agent whose last words on stderr come just after it has gone (a child of its own writes them):
// the exit event still carries them.
TEST_F(ConnectTest, TheExitEventWaitsForTheAgentsLastWordsOnStderr) {
    Json script = {{"onStart", Json::array({{{"spawn", "sleep 0.2; echo 'fatal: no model configured' >&2"}},
                                            {{"exit", 3}}})}};
    auto cfg = config("late-words", script);
    cfg.auto_restart = false;
    auto h = connect(std::move(cfg));
    auto events = h.take_events();
    auto got = until<ev::AgentExited>(events);
    const auto& exited = std::get<ev::AgentExited>(got.back());
    EXPECT_NE(exited.stderr_tail.find("fatal: no model configured"), std::string::npos) << exited.stderr_tail;
    EXPECT_EQ(exited.code, 3);
    EXPECT_TRUE(run(h.close(true)));
}

// What the start failure tells the user ("Couldn't start {agent}: …") is the cause alone; the
// failure's full text stays in the status and the tail.
TEST_F(ConnectTest, AStartFailureTellsItsCause) {
    struct Case {
        std::string name;
        std::function<void(RunnerConfig&)> tweak;
        std::string why;
    };
    const fs::path gone = dir_ / "gone";
    const std::vector<Case> cases = {
        {"missing", [](RunnerConfig& c) { c.program = spawn::ProgramName{"surely-no-such-agent"}; },
         "surely-no-such-agent was not found"},
        {"folder", [&](RunnerConfig& c) { c.cwd = gone; },
         "the folder " + gone.string() + " cannot be used: it does not exist"},
    };
    for (const auto& c : cases) {
        auto cfg = config(c.name, Json::object());
        c.tweak(cfg);
        auto h = connect(std::move(cfg));
        auto events = h.take_events();
        auto got = until<ev::AgentExited>(events);
        ASSERT_FALSE(got.empty()) << c.name;
        const auto& exited = std::get<ev::AgentExited>(got.back());
        EXPECT_EQ(exited.start_failure, std::optional<std::string>(c.why)) << c.name;
        EXPECT_TRUE(run(h.close(true)));
    }
}

TEST_F(ConnectTest, MissingProgramGivesUpAndTheHandleEndsCleanly) {
    auto cfg = config("missing", Json::object());
    cfg.program = spawn::ProgramName{"surely-no-such-agent"};
    auto h = connect(std::move(cfg));
    auto events = h.take_events();
    ASSERT_TRUE(status_is(h, status::Failed{agent_error::NotFound{"surely-no-such-agent"}}));
    auto got = until<ev::AgentExited>(events);
    EXPECT_EQ(std::get<ev::AgentExited>(got.back()).stderr_tail, "surely-no-such-agent was not found\n");
    EXPECT_EQ(run(h.cancel_turn()).error().kind, ConnectorError::Kind::NotReady);

    EXPECT_TRUE(run(h.close(false)));
    EXPECT_EQ(*h.status().borrow(), RunnerStatus{status::Closed{}});
    // A closed handle sends nothing more.
    EXPECT_EQ(run(h.send_prompt("x", PromptKind::Typed)).error().display(), "connector closed");
    EXPECT_EQ(run(h.answer_question(QuestionKey{"q"}, answer::Cancelled{})).error().kind,
              ConnectorError::Kind::Closed);
    EXPECT_EQ(h.set_config(change::Mode{"plan"}).error().kind, ConnectorError::Kind::Closed);
    EXPECT_TRUE(run(h.close(true)));
}

TEST_F(ConnectTest, ParkedAgentIsReusedAndOtherHoldersOfTheResumedSessionAreClosed) {
    auto a = connect(config("a", Json::object()));
    ASSERT_TRUE(status_is(a, status::Ready{"sess-1"}));
    EXPECT_TRUE(run(a.close(false)));
    EXPECT_EQ(*a.status().borrow(), RunnerStatus{status::Warm{}});
    // Another folder, another key, but the same session.
    auto other = config("other", Json::object());
    other.cwd = dir_ / "elsewhere";
    fs::create_directories(other.cwd);
    auto c = connect(other);
    ASSERT_TRUE(status_is(c, status::Ready{"sess-1"}));
    EXPECT_TRUE(run(c.close(false)));
    ASSERT_EQ(pool_->size(), 2u);

    auto [b, events, got] = resume_parked(config("a", Json::object()), "sess-1", a);
    ASSERT_TRUE(status_is(c, status::Closed{}));  // closed hard: one agent per session
    EXPECT_EQ(pool_->size(), 0u);
    EXPECT_EQ(starts("a"), 1);

    auto turn = run(b.send_prompt("hello", PromptKind::Typed));
    ASSERT_TRUE(turn) << turn.error().display();
    until<ev::TurnEnded>(events);
    EXPECT_TRUE(run(b.close(true)));
    ASSERT_TRUE(status_is(b, status::Closed{}));
}

// Resuming the session a parked agent holds: the new consumer has seen none of it, so the agent
// loads it again and its history replays (a window showed an empty conversation). Where that load
// fails, the parked session goes on as it was.
TEST_F(ConnectTest, AResumedParkedSessionReplaysItsHistory) {
    struct Case {
        const char* name;
        const char* load;  // the second session/load's answer
        bool history;
    };
    const Case cases[] = {
        {"loaded again", R"({"reply": null})", true},
        {"the load refused", R"({"error": {"code": -32603, "message": "already loaded"}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("resume-") + (c.history ? "a" : "b");
        const Json told = Json::parse(R"({"notify": {"method": "session/update", "params": {"sessionId": "s1",
            "update": {"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "old prompt"}}}}})");
        auto script = Json::parse(R"({"handlers": {"session/new": [{"reply": {"sessionId": "s1"}}]}})");
        Json second =
            c.history ? Json::array({told, Json::parse(c.load)}) : Json::array({Json::parse(c.load)});
        script["handlers"]["session/load"] = {{"calls", Json::array({second})}};
        auto first = config(name, script);
        auto a = connect(first);
        ASSERT_TRUE(status_is(a, status::Ready{"s1"}));
        EXPECT_TRUE(run(a.close(false)));

        auto [b, events, got] = resume_parked(config(name, script), "s1", a);
        const bool replayed = std::ranges::any_of(got, [](const AgentEvent& e) {
            const auto* m = std::get_if<ev::UserMessage>(&e);
            return m && m->text == "old prompt";
        });
        EXPECT_EQ(replayed, c.history);
        EXPECT_EQ(starts(name), 1);
        auto turn = run(b.send_prompt("hello", PromptKind::Typed));
        ASSERT_TRUE(turn) << turn.error().display();
        until<ev::TurnEnded>(events);
        EXPECT_TRUE(run(b.close(true)));
    }
}

// A connection closed softly while its agent is stuck in the turn (it reads nothing more, so the
// cancel never reaches it) parks it, but the next connection gets an agent of its own, not one
// that answers nothing; once the cancel's grace is over the stuck one is closed. One that ends its
// cancelled turn is reused as ever.
TEST_F(ConnectTest, AnAgentParkedMidTurnIsReusedOnlyOnceItsTurnHasEnded) {
    struct Case {
        const char* name;
        Json prompt;  // what the agent does with the prompt
        bool reused;
    };
    const Case cases[] = {
        {"stuck", Json::array({{{"hang", true}}}), false},
        {"slow", Json::array({{{"sleep", 300}}, {{"reply", {{"stopReason", "cancelled"}}}}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json script = {{"handlers", {{"session/prompt", c.prompt}}}};
        auto cfg = config(c.name, script);
        cfg.times.cancel_grace = 1s;
        auto a = connect(cfg);
        ASSERT_TRUE(status_is(a, status::Ready{"sess-1"}));
        auto events = a.take_events();
        auto turn = run(a.send_prompt("x", PromptKind::Typed));
        ASSERT_TRUE(turn) << turn.error().display();
        until<ev::TurnStarted>(events);
        EXPECT_TRUE(run(a.close(false)));
        ASSERT_EQ(pool_->size(), 1u);
        if (c.reused) {
            ASSERT_TRUE(eventually([&] { return !a.shared()->parked_mid_turn.get(); }));
        }
        auto b = connect(config(c.name, script));
        EXPECT_EQ(b.shared() == a.shared(), c.reused);
        ASSERT_TRUE(status_is(b, status::Ready{"sess-1"}));
        if (!c.reused) {
            ASSERT_TRUE(status_is(a, status::Closed{}));  // at the cancel's grace
            EXPECT_EQ(starts(c.name), 2);
        }
        EXPECT_TRUE(run(b.close(true)));
        if (!c.reused) {
            EXPECT_TRUE(run(a.close(true)));
        }
        pool_ = std::make_shared<WarmPool>();
    }
}

TEST_F(ConnectTest, ConnectWithoutResumeTakesTheNewestParkedAgentOfItsKey) {
    auto first = connect(config("same", Json::object()));
    ASSERT_TRUE(status_is(first, status::Ready{"sess-1"}));
    auto second = connect(config("same", Json::object()));
    ASSERT_TRUE(status_is(second, status::Ready{"sess-1"}));
    EXPECT_TRUE(run(first.close(false)));
    EXPECT_TRUE(run(second.close(false)));

    auto reused = connect(config("same", Json::object()));
    EXPECT_EQ(reused.shared(), second.shared());
    EXPECT_EQ(pool_->size(), 1u);
    // A dropped handle (not parked) never joins the pool.
    auto dropped = std::make_optional(connect(config("drop", Json::object())));
    ASSERT_TRUE(status_is(*dropped, status::Ready{"sess-1"}));
    auto shared = dropped->shared();
    dropped.reset();
    ASSERT_TRUE(eventually([&] { return *shared->subscribe().borrow() == RunnerStatus{status::Closed{}}; }));
    auto fresh = connect(config("drop", Json::object()));
    EXPECT_NE(fresh.shared(), shared);
    for (auto* h : {&reused, &fresh}) EXPECT_TRUE(run(h->close(true)));
}

// Quitting closes every parked agent as a hard close ends a live one: its input is ended first, an
// agent that stays gets its group's SIGTERM and then the teardown's SIGKILL; it completes once both
// runners have ended, the pool empty.
TEST_F(ConnectTest, ClosingTheParkedAgentsEndsEachAsAHardCloseDoes) {
    run(close_parked(pool_));  // nothing parked: nothing to wait for
    // The polite one's grace is long: a loaded machine may take longer than the fixture's 50 ms to
    // let it see its end of input, and it must still end by itself.
    auto polite_config = config("polite", Json{{"onEof", Json::array()}});
    polite_config.exit_grace = 20s;
    polite_config.times.quit_grace = 20s;
    auto polite = connect(std::move(polite_config));
    auto stubborn = connect(config("stubborn", Json{{"onStart", Json::array({{{"ignoreSigterm", true}}})},
                                                    {"onEof", Json::array({{{"hang", true}}})}}));
    for (auto* h : {&polite, &stubborn}) {
        ASSERT_TRUE(status_is(*h, status::Ready{"sess-1"}));
        EXPECT_TRUE(run(h->close(false)));
    }
    ASSERT_EQ(pool_->size(), 2u);
    run(close_parked(pool_));
    EXPECT_EQ(pool_->size(), 0u);
    for (auto* h : {&polite, &stubborn}) EXPECT_EQ(*h->status().borrow(), RunnerStatus{status::Closed{}});
    const auto exited = polite.shared()->process_end.get();
    ASSERT_TRUE(exited);
    EXPECT_EQ(*exited, (ProcessEnd{0, false, false}));
    const auto killed = stubborn.shared()->process_end.get();
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, (ProcessEnd{std::nullopt, true, true}));
}

// Quitting with an agent parked in a turn it does not end (stopped with SIGSTOP): it is killed at
// once, neither its session's close nor the closing grace waited for, so the quit is not held up.
// Its graces here outlast the test, the cancel's too.
TEST_F(ConnectTest, QuittingKillsAParkedAgentStuckInItsTurnAtOnce) {
    auto cfg = config("stopped", Json{{"handlers", {{"session/prompt", Json::array({{{"hang", true}}})}}}});
    cfg.exit_grace = 1h;
    cfg.times.cancel_grace = 1h;
    cfg.times.close_wait = 1h;
    auto h = connect(std::move(cfg));
    ASSERT_TRUE(status_is(h, status::Ready{"sess-1"}));
    auto events = h.take_events();
    auto turn = run(h.send_prompt("x", PromptKind::Typed));
    ASSERT_TRUE(turn) << turn.error().display();
    until<ev::TurnStarted>(events);
    EXPECT_TRUE(run(h.close(false)));
    ASSERT_TRUE(h.shared()->parked_mid_turn.get());
    const auto pid = h.shared()->pid.get();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);

    auto closing = boost::asio::co_spawn(rt_.executor(), close_parked(pool_), boost::asio::use_future);
    const bool ended = closing.wait_for(20s) == std::future_status::ready;  // a hang guard
    if (!ended) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    closing.get();
    EXPECT_TRUE(ended) << "the quit waited for the stopped agent";
    EXPECT_EQ(pool_->size(), 0u);
    EXPECT_EQ(*h.status().borrow(), RunnerStatus{status::Closed{}});
    const auto end = h.shared()->process_end.get();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (ProcessEnd{std::nullopt, false, true})) << "killed, not asked to stop first";
}

// Quitting with a parked agent that is not stuck and a live one stuck in its turn, both deaf to the
// end of their input and to SIGTERM and neither answering session/close, their own graces longer
// than the test: each close ends within the quit's grace, its group asked to stop and then killed,
// and says so in the log. The closes run side by side: the quit waits for the longest only.
TEST_F(ConnectTest, QuittingEndsEveryAgentWithinTheQuitsGrace) {
    testing::in_log_child([&](testing::LogChild& child) {
        child.remove_at_end(dir_);
        child.log_to(dir_ / "logs", "info");
        auto deaf = [&](const std::string& name, Json handlers) {
            handlers["initialize"] = Json::array(
                {{{"reply",
                   {{"protocolVersion", 1},
                    {"agentCapabilities",
                     {{"loadSession", true}, {"sessionCapabilities", {{"close", Json::object()}}}}},
                    {"authMethods", Json::array()}}}}});
            handlers["session/close"] = Json::array({{{"hang", true}}});
            auto cfg = config(name, Json{{"onStart", Json::array({{{"ignoreSigterm", true}}})},
                                         {"onEof", Json::array({{{"hang", true}}})},
                                         {"log", (dir_ / (name + ".jsonl")).string()},
                                         {"handlers", handlers}});
            cfg.exit_grace = 1h;
            cfg.times.close_wait = 1h;
            cfg.times.cancel_grace = 1h;
            return connect(std::move(cfg));
        };
        auto parked = deaf("parked", Json::object());
        auto live = deaf("live", {{"session/prompt", Json::array({{{"hang", true}}})}});
        if (!status_is(parked, status::Ready{"sess-1"}) || !status_is(live, status::Ready{"sess-1"}))
            child.fail("not ready");
        if (!run(parked.close(false)) || pool_->size() != 1) child.fail("not parked");
        auto events = live.take_events();
        if (!run(live.send_prompt("x", PromptKind::Typed))) child.fail("prompt");
        if (!std::holds_alternative<ev::TurnStarted>(until<ev::TurnStarted>(events).back()))
            child.fail("no turn");
        const auto pids = {parked.shared()->pid.get(), live.shared()->pid.get()};

        auto parked_closing =
            boost::asio::co_spawn(rt_.executor(), close_parked(pool_), boost::asio::use_future);
        auto live_closing =
            boost::asio::co_spawn(rt_.executor(), live.close_for_quit(), boost::asio::use_future);
        // A hang guard: the agents' own graces are an hour.
        const bool ended = parked_closing.wait_for(20s) == std::future_status::ready &&
                           live_closing.wait_for(20s) == std::future_status::ready;
        if (!ended) {
            for (const auto& pid : pids)
                if (pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
            child.fail("the quit waited for the agents' own graces");
        }
        parked_closing.get();
        if (!live_closing.get()) child.fail("live close failed");
        for (auto* h : {&parked, &live}) {
            const auto end = h->shared()->process_end.get();
            if (!end || *end != ProcessEnd{std::nullopt, true, true})
                child.fail(end ? "ended: code " + std::to_string(end->exit_code.value_or(-1)) + " asked " +
                                     std::to_string(end->asked_to_stop) + " killed " +
                                     std::to_string(end->killed)
                               : std::string("no end"));
        }
        for (const std::string name : {"parked", "live"}) {
            std::ifstream in(dir_ / (name + ".jsonl"));
            const std::string log((std::istreambuf_iterator<char>(in)), {});
            if (log.find(R"("signal":"TERM")") == std::string::npos)
                child.fail(name + " got no SIGTERM:\n" + log);
        }
        const std::string text = child.logged();
        std::size_t told = 0;
        for (auto at = text.find("quitting: the agent did not end within the quit's grace; killing it");
             at != std::string::npos; at = text.find("quitting: the agent did not end", at + 1))
            ++told;
        if (told != 2) child.fail("the quit's kill told " + std::to_string(told) + " times:\n" + text);
    });
}

TEST_F(ConnectTest, FullEventChannelHoldsTheDriverBackButLosesNothing) {
    constexpr int kChunks = 1500;  // more than the channel holds
    Json prompt = Json::array();
    std::string expected;
    for (int i = 0; i < kChunks; ++i) {
        std::string text = "w" + std::to_string(i) + " ";
        expected += text;
        prompt.push_back({{"notify",
                           {{"method", "session/update"},
                            {"params",
                             {{"sessionId", "sess-1"},
                              {"update",
                               {{"sessionUpdate", "agent_message_chunk"},
                                {"content", {{"type", "text"}, {"text", text}}}}}}}}}});
    }
    prompt.push_back({{"reply", {{"stopReason", "end_turn"}}}});
    Json script = Json::object();
    script["handlers"]["session/prompt"] = prompt;
    auto h = connect(config("flood", script));
    auto events = h.take_events();
    ASSERT_TRUE(status_is(h, status::Ready{"sess-1"}));
    ASSERT_TRUE(run(h.send_prompt("go", PromptKind::Typed)));

    // Full, and the driver parked on its next event (on a loaded machine the agent's next line can
    // come after the command below, which the driver would then answer first).
    ASSERT_TRUE(eventually([&] { return events.len() == kEventCapacity && events.waiting_senders() == 1; }));
    // The driver waits for room: a command behind the flood is not answered yet.
    auto pending = boost::asio::co_spawn(
        rt_.executor(), h.answer_question(QuestionKey{"none"}, answer::Cancelled{}), boost::asio::use_future);
    EXPECT_NE(pending.wait_for(100ms), std::future_status::ready);
    EXPECT_EQ(events.len(), kEventCapacity);

    std::string text;
    for (auto& e : until<ev::TurnEnded>(events))
        if (auto* d = std::get_if<ev::AssistantDelta>(&e)) text += d->text;
    EXPECT_EQ(text, expected);
    EXPECT_EQ(pending.get().error().kind, ConnectorError::Kind::UnknownQuestion);
    EXPECT_TRUE(run(h.close(true)));
}

}  // namespace runner_connect_test
}  // namespace
}  // namespace mrm::agents::acp
