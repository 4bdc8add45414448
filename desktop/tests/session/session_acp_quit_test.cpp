// The session actor's ends with the fake ACP agent: a session ended by the user parks its agent,
// and the shutdown ends that agent too (behind a launcher that forks, which the death signal of a
// direct child does not reach); a refused setting shows the agent's own reason.
#include "session/session_support.hpp"

#include <mrm/agents/acp/warm.hpp>
#include <mrm/platform/process.hpp>
#include <mrm/testing/paths.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

namespace mrm::desktop::session::testing {
namespace {

using Json = nlohmann::json;

class SessionAcpQuitTest : public SessionTest {
  protected:
    // The agent is started through `program` (the settings' path override for OpenCode).
    void start_with(Json script, fs::path program = MRM_FAKE_ACP_AGENT,
                    std::function<void(agents::acp::RunnerConfig&)> tune = {}) {
        script["log"] = (dir_ / "agent.jsonl").string();
        std::ofstream(dir_ / "script.json") << script.dump();
        settings_.agents.opencode.path = program.string();
        start([this, tune](SessionConfig& cfg) {
            cfg.warm_pool = pool_;
            // A real process answers: on a loaded machine it may take longer than the scripted one's.
            cfg.timings.config_reply_limit = 10s;
            cfg.connect_acp = [this, tune](agents::acp::RunnerConfig c) {
                c.env.emplace_back("MRM_FAKE_ACP_SCRIPT", (dir_ / "script.json").string());
                c.coalesce_window = 0ms;
                c.times.tick = 10ms;
                // Time enough to read the end of its input on a loaded machine, at quit too.
                c.exit_grace = 2s;
                c.times.quit_grace = 4s;
                if (tune) tune(c);
                return agents::acp::connect(std::move(c), rt_.executor(), rt_.clock());
            };
        });
        ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
        ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    }
    std::vector<Json> agent_log() {
        std::vector<Json> out;
        std::ifstream in(dir_ / "agent.jsonl");
        for (std::string line; std::getline(in, line);)
            if (auto j = Json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(std::move(j));
        return out;
    }
    // A shell script that starts the fake agent as its child and waits for it, as launchers do.
    fs::path forking_launcher() {
        const fs::path path = dir_ / "launch-agent";
        std::ofstream(path) << "#!/bin/sh\necho $$ > '" << (dir_ / "launcher.pid").string() << "'\n'"
                            << MRM_FAKE_ACP_AGENT << "' \"$@\"\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::shared_ptr<agents::acp::WarmPool> pool_ = std::make_shared<agents::acp::WarmPool>();
};

// No process is left of a process group once none of its members can be signalled.
bool group_gone(pid_t group) {
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

TEST_F(SessionAcpQuitTest, ShutdownEndsAParkedAgentBehindAForkingLauncher) {
    Json script;
    script["onStart"] = Json::array({{{"spawn", "sleep 600"}}});
    script["onEof"] = Json::array();  // logs the end of its input, then exits
    start_with(script, forking_launcher());
    std::optional<std::uint32_t> grandchild;
    ASSERT_TRUE(eventually([&] {
        for (auto const& l : agent_log())
            if (l.contains("grandchild")) grandchild = l["grandchild"].get<std::uint32_t>();
        return grandchild.has_value();
    }));
    pid_t launcher = 0;
    std::ifstream(dir_ / "launcher.pid") >> launcher;
    ASSERT_GT(launcher, 0);

    send(ui::cmd::Disconnect{});
    ASSERT_TRUE(eventually([&] { return pool_->size() == 1; }));  // parked, still running
    EXPECT_FALSE(group_gone(launcher));

    run(handle_.shutdown());
    EXPECT_EQ(pool_->size(), 0u);
    // The agent had its chance to end by itself: its input was closed.
    EXPECT_TRUE(eventually([&] {
        for (auto const& l : agent_log())
            if (l.value("eof", false)) return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return group_gone(launcher); }));
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(*grandchild); }));
}

// Quit while the live agent is stuck in its turn, deaf to the end of its input and to SIGTERM, its
// own graces longer than the test: the shutdown ends all the same, within the quit's grace, the
// agent asked to stop and then killed.
TEST_F(SessionAcpQuitTest, ShutdownEndsALiveAgentStuckInItsTurn) {
    Json script;
    script["onStart"] = Json::array({{{"ignoreSigterm", true}}});
    script["onEof"] = Json::array({{{"hang", true}}});
    script["handlers"]["session/prompt"] = Json::array({{{"hang", true}}});
    start_with(script, MRM_FAKE_ACP_AGENT, [](agents::acp::RunnerConfig& c) {
        c.exit_grace = 1h;
        c.times.close_wait = 1h;
        c.times.cancel_grace = 1h;
        c.times.quit_grace = agents::acp::kQuitGrace;
    });
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn.has_value(); }));
    send(ui::cmd::TypedPrompt{"never ends"});
    ASSERT_TRUE(eventually([&] {
        for (auto const& l : agent_log())
            if (l.dump().find("never ends") != std::string::npos) return true;
        return false;
    }));

    auto quit = boost::asio::co_spawn(rt_.executor(), handle_.shutdown(), boost::asio::use_future);
    const bool ended = quit.wait_for(20s) == std::future_status::ready;  // a hang guard
    ASSERT_TRUE(ended) << "the quit waited for the agent's own graces";
    quit.get();
    EXPECT_TRUE(eventually([&] {
        for (auto const& l : agent_log())
            if (l.value("signal", "") == "TERM") return true;
        return false;
    })) << "asked to stop first";
}

// The agent refuses a mode with -32603 "Internal error" and its reason in data.details: the toast
// shows that reason, not the bare error code.
TEST_F(SessionAcpQuitTest, ARefusedSettingShowsTheAgentsReason) {
    Json script;
    script["handlers"]["session/new"] =
        Json::array({{{"reply",
                       {{"sessionId", "sess-1"},
                        {"modes",
                         {{"currentModeId", "default"},
                          {"availableModes", Json::array({{{"id", "default"}, {"name", "Default"}},
                                                          {{"id", "plan"}, {"name", "Plan"}}})}}}}}}});
    script["handlers"]["session/set_mode"] =
        Json::array({{{"error",
                       {{"code", -32603},
                        {"message", "Internal error"},
                        {"data", {{"details", "Plan mode is not available for this session"}}}}}}});
    start_with(script);
    // The session's modes can be shown before the conversation has the session, and the pickers
    // are told of no options at first; a change is taken once both are there.
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; }));
    ASSERT_TRUE(wait_ui<uev::AgentConfig>([](auto const& c) {
        return std::any_of(c.options.begin(), c.options.end(), [](auto const& o) { return o.id == "mode"; });
    }));
    send(ui::cmd::SetAgentConfig{"mode", "plan"});
    auto toast = wait_ui<uev::Toast>([](auto const& t) { return t.toast.id == "config-failed"; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->toast.title, "Couldn't change that setting");
    EXPECT_EQ(toast->toast.text, "Plan mode is not available for this session");
    run(handle_.shutdown());
}

}  // namespace
}  // namespace mrm::desktop::session::testing
