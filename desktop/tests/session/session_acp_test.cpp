// Whole turns through the real ACP connection and the fake agent: a typed
// prompt, a permission answered from the window, and a cancel while the
// agent floods more events than its channel holds.
#include "session/conversation_log.hpp"
#include "session/session_support.hpp"

#include <mrm/agents/acp/warm.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mrm/testing/paths.hpp>
#include <set>
#include <sstream>

namespace mrm::desktop::session::testing {
namespace {
namespace session_acp_test {

using Json = nlohmann::json;

class SessionAcpTest : public SessionTest {
  protected:
    using SessionTest::SessionTest;
    void start_with(Json script, std::function<void(SessionConfig&)> tweak = {}) {
        script["log"] = (dir_ / "agent.jsonl").string();
        std::ofstream(dir_ / "script.json") << script.dump();
        settings_.agents.opencode.path = std::string(MRM_FAKE_ACP_AGENT);
        start([this, tweak = std::move(tweak)](SessionConfig& cfg) {
            cfg.connect_acp = [this](agents::acp::RunnerConfig c) {
                c.env.emplace_back("MRM_FAKE_ACP_SCRIPT", (dir_ / "script.json").string());
                c.warm_pool = pool_;
                c.coalesce_window = 0ms;
                c.times.tick = 10ms;
                c.times.cancel_grace = 300ms;
                c.exit_grace = 50ms;
                return agents::acp::connect(std::move(c), rt_.executor(), rt_.clock());
            };
            if (tweak) tweak(cfg);
        });
    }
    static Json chunk(const std::string& text) {
        return {{"notify",
                 {{"method", "session/update"},
                  {"params",
                   {{"sessionId", "sess-1"},
                    {"update",
                     {{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", text}}}}}}}}}};
    }

    static Json user_chunk(const std::string& text) {
        Json u = chunk(text);
        u["notify"]["params"]["update"]["sessionUpdate"] = "user_message_chunk";
        return u;
    }
    // Two runs of the agent: the first starts its reply with `cut_off` and never ends it; the
    // second answers with `handlers`.
    Json cut_then(const std::string& cut_off, Json handlers) const {
        Json first;
        first["handlers"]["session/prompt"] = Json::array({chunk(cut_off), {{"sleep", 30000}}});
        Json second;
        second["handlers"] = std::move(handlers);
        Json script;
        script["counter"] = (dir_ / "starts").string();
        script["starts"] = Json::array({std::move(first), std::move(second)});
        return script;
    }

    std::shared_ptr<agents::acp::WarmPool> pool_ = std::make_shared<agents::acp::WarmPool>();
};

TEST_F(SessionAcpTest, PromptPermissionAndCancelOverTheWire) {
    Json first = Json::array(
        {chunk("Sure, one moment. "),
         {{"request",
           {{"method", "session/request_permission"},
            {"params",
             {{"sessionId", "sess-1"},
              {"toolCall", {{"toolCallId", "tc1"}, {"title", "rm build"}}},
              {"options", Json::array({{{"optionId", "ok"}, {"name", "Allow"}, {"kind", "allow_once"}}})}}}}},
          {"await", true}},
         chunk("Done. The build folder is gone."),
         {{"reply", {{"stopReason", "end_turn"}}}}});
    Json flood = Json::array();
    for (int i = 0; i < 1500; ++i) flood.push_back(chunk("w" + std::to_string(i) + " "));
    Json script;
    script["handlers"]["session/prompt"] = {{"calls", Json::array({first, flood})}};
    start_with(script);

    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    // The runner's status may show the session screen before the conversation has the session.
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn.has_value(); }));

    send(ui::cmd::TypedPrompt{"clean the build folder"});
    auto asked = wait_ui<uev::Permission>([](auto const& p) { return p.request.has_value(); });
    ASSERT_TRUE(asked);
    EXPECT_NE(agent_log().find("clean the build folder"), std::string::npos);
    send(ui::cmd::AnswerPermission{types::ids::PermKey{asked->request->request_id},
                                   types::permission::PermChoice::by_id("ok"), ui::AnswerVia::Click});
    ASSERT_TRUE(eventually([&] { return agent_log().find(R"("optionId":"ok")") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return voice_->count<conv::engine::act::Speak>() > 0; }));
    ASSERT_TRUE(wait_ui<uev::Phase>([](auto const& p) { return p.phase == ui::Phase::Listening; }));

    // The second turn floods the connection and never ends on its own; the
    // cancel still reaches the agent.
    send(ui::cmd::TypedPrompt{"now count"});
    ASSERT_TRUE(eventually([&] { return agent_log().find("now count") != std::string::npos; }));
    ASSERT_TRUE(wait_ui<uev::TranscriptPatch>([](auto const&) { return true; }));
    send(ui::cmd::CancelTurn{});
    EXPECT_TRUE(eventually([&] { return agent_log().find("session/cancel") != std::string::npos; }));
    run(handle_.shutdown());
}

// A folder the agent cannot be started in: the connecting screen's reason is the cause alone,
// after its own "Couldn't connect", and the start failure's line and banner say it once.
TEST_F(SessionAcpTest, AFolderThatCannotBeUsedIsToldByItsCauseAlone) {
    settings_.agents.kiro.path = "/bin/true";
    start([this](SessionConfig& cfg) {
        cfg.connect_acp = [this](agents::acp::RunnerConfig c) {
            c.warm_pool = pool_;
            return agents::acp::connect(std::move(c), rt_.executor(), rt_.clock());
        };
    });
    const std::string cause = "the folder " + (dir_ / "gone").string() + " cannot be used: it does not exist";
    ASSERT_TRUE(
        run(handle_.connect(ConnectRequest{ui::AgentBrand::Kiro, (dir_ / "gone").string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Phase>([&](auto const& p) { return p.sub == "fail:spawn:" + cause; }));
    auto banner = wait_ui<uev::Banner>([](auto const& b) { return b.banner.has_value(); });
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->banner->text, cause + ".");
    for (auto const& e : ui_events()) {
        if (auto const* p = std::get_if<uev::Phase>(&e); p && p->sub) {
            EXPECT_EQ(p->sub->find("could not start"), std::string::npos) << *p->sub;
        }
    }
    run(handle_.shutdown());
}

// An agent program that is not there: the connect's phase ends offline with the reason, and the
// engine's own offline phase (its "couldn't start" line) keeps that reason, so the connecting screen
// can show it; a second connect starts over and fails the same way.
TEST_F(SessionAcpTest, AMissingAgentEndsTheConnectWithItsReason) {
    const std::string missing = (dir_ / "no-such-kiro-cli").string();
    settings_.agents.kiro.path = missing;
    start([this](SessionConfig& cfg) {
        cfg.connect_acp = [this](agents::acp::RunnerConfig c) {
            c.warm_pool = pool_;
            return agents::acp::connect(std::move(c), rt_.executor(), rt_.clock());
        };
    });
    const std::string reason = "fail:spawn:" + missing + " was not found";
    auto last_phase = [this] {
        std::optional<uev::Phase> last;
        for (auto const& e : ui_events())
            if (auto const* p = std::get_if<uev::Phase>(&e)) last = *p;
        return last;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t before = ui_events().size();
        ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Kiro, dir_.string(), {}, false})));
        // Both sides of the failure have come: the runner's state and the engine's exit line.
        ASSERT_TRUE(eventually([&] {
            auto all = ui_events();
            bool failed = false, exited = false;
            for (std::size_t i = before; i < all.size(); ++i) {
                if (auto const* p = std::get_if<uev::Phase>(&all[i]); p && p->sub == reason) failed = true;
                if (auto const* t = std::get_if<uev::TranscriptAppend>(&all[i]))
                    if (auto const* sys = std::get_if<ui::item::Sys>(&t->item);
                        sys && sys->text.find("couldn't start") != std::string::npos)
                        exited = true;
            }
            return failed && exited;
        })) << "attempt "
            << attempt;
        // Whatever the order they came in, the last phase says why.
        ASSERT_TRUE(eventually([&] {
            auto p = last_phase();
            return p && p->phase == ui::Phase::Offline && p->sub == reason;
        })) << "attempt "
            << attempt << ": last phase sub "
            << (last_phase() && last_phase()->sub ? *last_phase()->sub : "none");
        // No screen but the connecting one was asked for.
        auto const all = ui_events();
        for (std::size_t i = before; i < all.size(); ++i)
            if (auto const* n = std::get_if<uev::Navigate>(&all[i])) {
                EXPECT_EQ(n->screen, ui::Screen::Connecting);
            }
    }
    // Cancel: a session that never opened ended nothing, so the windows go back Home.
    send(ui::cmd::Disconnect{});
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Home; }));
    ASSERT_TRUE(eventually([&] {
        auto p = last_phase();
        return p && p->phase == ui::Phase::Home;
    }));
    for (auto const& e : ui_events()) {
        if (auto const* n = std::get_if<uev::Navigate>(&e)) {
            EXPECT_NE(n->screen, ui::Screen::Ended);
        }
        if (auto const* p = std::get_if<uev::Phase>(&e)) {
            EXPECT_NE(p->phase, ui::Phase::Ended);
        }
    }
    run(handle_.shutdown());
}

// Whoever asks for a connection (the tray, the palette, a companion or a test client reach the
// actor as this handle does, not through the page's form), the windows are told what it connects
// before the connecting screen shows: that screen names this agent and its Retry sends this request.
TEST_F(SessionAcpTest, AConnectFromAnyCallerTellsTheWindowsWhatItConnects) {
    start_with(Json::object());
    const std::size_t before = ui_events().size();
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Connecting; }));
    auto const all = ui_events();
    std::optional<std::size_t> told, shown;
    for (std::size_t i = before; i < all.size(); ++i) {
        if (std::holds_alternative<uev::Connecting>(all[i]) && !told) told = i;
        if (auto const* n = std::get_if<uev::Navigate>(&all[i]);
            n && n->screen == ui::Screen::Connecting && !shown)
            shown = i;
    }
    ASSERT_TRUE(told) << "the windows are told what is connected";
    ASSERT_TRUE(shown);
    EXPECT_LT(*told, *shown) << "before the screen that names it";
    auto const& target = std::get<uev::Connecting>(all[*told]).target;
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, (ui::ConnectTarget{.agent = ui::AgentBrand::Opencode,
                                          .agent_label = "OpenCode",
                                          .way = ui::ConnectWay::Start,
                                          .folder = dir_.string()}));
    run(handle_.shutdown());
}

// An agent started through OpenCode's program path that names itself otherwise is shown as itself,
// with a neutral mark, and its recent session keeps its name and the way it is started again.
// The runner's "ready" finishes the connecting screen; the session screen then shows what the
// conversation is in, not "listening" for a session in push-to-talk that listens only with the key.
TEST_F(SessionAcpTest, TheSessionScreenShowsTheConversationsPhaseOnceReady) {
    settings_.input.mode = types::settings::InputMode::Ptt;
    start_with(Json::object());
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; }));
    const auto last_phase = [&] {
        std::optional<uev::Phase> last;
        for (auto const& e : ui_events())
            if (auto const* p = std::get_if<uev::Phase>(&e)) last = *p;
        return last;
    };
    EXPECT_TRUE(eventually([&] {
        const auto p = last_phase();
        return p && p->phase == ui::Phase::Idle;
    })) << (last_phase() ? static_cast<int>(last_phase()->phase) : -1);
    run(handle_.shutdown());
}

TEST_F(SessionAcpTest, AGenericAgentIsShownAndRememberedAsItself) {
    Json script;
    script["handlers"]["initialize"] = Json::array(
        {{{"reply",
           {{"protocolVersion", 1},
            {"agentCapabilities", {{"loadSession", true}}},
            {"authMethods", Json::array()},
            {"agentInfo", {{"name", "qwen-code"}, {"title", "Qwen Code"}, {"version", "0.24.4"}}}}}}});
    start_with(script);
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    auto conn = wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; });
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->conn->agent, ui::AgentBrand::Other);
    EXPECT_EQ(conn->conn->agent_label, "Qwen Code");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu_);
        return !recents_.empty();
    }));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(recents_.front().agent, ui::AgentBrand::Other);
        EXPECT_EQ(recents_.front().session_id, "sess-1");
        EXPECT_EQ(recents_.front().agent_label, "Qwen Code");
        EXPECT_EQ(recents_.front().started_as, ui::AgentBrand::Opencode);
    }
    run(handle_.shutdown());
}

// Home dates a recent session by its last use: a session used for an hour after it opened is not
// "an hour ago" once murmel quits.
TEST_F(SessionAcpTest, APromptSentRefreshesItsRecentSession) {
    start_with(Json::object());
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; }));
    std::size_t opened = 0;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu_);
        opened = recents_.size();
        return opened > 0;
    }));
    send(ui::cmd::TypedPrompt{"run the tests"});
    ASSERT_TRUE(eventually([&] { return agent_log().find("run the tests") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu_);
        return recents_.size() > opened;
    }));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(recents_.back().session_id, "sess-1");
        EXPECT_EQ(recents_.back().folder, dir_.string());
        EXPECT_GE(recents_.back().last_used_ms, recents_.front().last_used_ms);
    }
    run(handle_.shutdown());
}

// murmel quits while the agent writes its reply: the session stays listed as having a turn under
// way, so when the next run resumes it, the reply its history gives back only as far as it got is
// marked interrupted, not shown as a whole reply. A turn of that session that ends takes it off.
TEST_F(SessionAcpTest, AReplyCutByAQuitIsMarkedInterruptedWhenResumed) {
    const std::string cut_off = "It will take me a litt";
    const Json script = cut_then(
        cut_off,
        {{"session/load",
          Json::array({user_chunk("explain it"), chunk(cut_off), {{"reply", Json::object()}}})},
         {"session/prompt", Json::array({chunk("Done."), {{"reply", {{"stopReason", "end_turn"}}}}})}});
    const auto conversations = dir_ / "conversations";
    auto listed = [&] { return read_open_turns(conversations).open == std::vector<std::string>{"sess-1"}; };

    start_with(script);
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; }));
    EXPECT_TRUE(read_open_turns(conversations).open.empty());
    send(ui::cmd::TypedPrompt{"explain it"});
    ASSERT_TRUE(wait_ui<uev::TranscriptPatch>([&](auto const& p) {
        auto const* a = std::get_if<ui::patch::Agent>(&p.patch);
        return a && a->markdown_append && a->markdown_append->find("litt") != std::string::npos;
    }));
    EXPECT_TRUE(eventually(listed));
    run(handle_.shutdown());
    EXPECT_TRUE(listed()) << "the quit cut the turn short; it did not end";

    const std::size_t before = ui_events().size();
    // The first event of this run that `pred` accepts.
    auto since = [&]<class E>(std::type_identity<E>, auto pred) {
        std::optional<E> found;
        EXPECT_TRUE(eventually([&] {
            auto all = ui_events();
            for (std::size_t i = before; i < all.size() && !found; ++i)
                if (auto const* x = std::get_if<E>(&all[i]); x && pred(*x)) found = *x;
            return found.has_value();
        }));
        return found;
    };
    start_with(script);
    ASSERT_TRUE(
        run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), "sess-1", false})));
    auto reply = since(std::type_identity<uev::TranscriptAppend>{},
                       [](auto const& a) { return std::holds_alternative<ui::item::Agent>(a.item); });
    ASSERT_TRUE(reply);
    const std::string id = std::get<ui::item::Agent>(reply->item).id;
    EXPECT_TRUE(since(std::type_identity<uev::TranscriptPatch>{}, [&](auto const& p) {
        auto const* a = std::get_if<ui::patch::Agent>(&p.patch);
        return p.id == id && a && a->cut == std::optional(true);
    })) << id;
    ASSERT_TRUE(
        since(std::type_identity<uev::Conn>{}, [](auto const& c) { return c.conn && c.conn->session_id; }));
    send(ui::cmd::TypedPrompt{"go on"});
    EXPECT_TRUE(eventually([&] { return read_open_turns(conversations).open.empty(); }));
    run(handle_.shutdown());
}

// The blocking pool's only thread held (as a slow disk would hold the open turns' writer) while
// a prompt is typed.
class SessionAcpOneBlockingThread : public SessionAcpTest {
  protected:
    SessionAcpOneBlockingThread() : SessionAcpTest(rt::RuntimeOptions{.max_blocking_threads = 1}) {}
    ~SessionAcpOneBlockingThread() override { release(); }  // a failed test never holds the pool

    void connect_and_hold(std::chrono::milliseconds listing_limit) {
        Json script;
        script["handlers"]["session/prompt"] = Json::array({chunk("Working."), {{"sleep", 30000}}});
        start_with(script, [&](SessionConfig& cfg) { cfg.timings.open_turn_listing_limit = listing_limit; });
        ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
        ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; }));
        std::atomic<bool> holding = false;
        rt_.post_blocking([held = held_, &holding] {
            holding = true;
            held.wait();
        });
        ASSERT_TRUE(eventually([&] { return holding.load(); }));
        send(ui::cmd::TypedPrompt{"run the tests"});
    }
    bool sent() const { return agent_log().find("run the tests") != std::string::npos; }
    void release() {
        if (!std::exchange(released_, true)) release_.set_value();
    }

    bool released_ = false;
    std::promise<void> release_;
    std::shared_future<void> held_ = release_.get_future().share();
};

// A new turn is in open-turns.json before its prompt reaches the agent, so a kill right after the
// send still finds it open.
TEST_F(SessionAcpOneBlockingThread, APromptGoesOutOnceItsTurnIsListed) {
    connect_and_hold(60'000ms);
    EXPECT_FALSE(eventually([&] { return sent(); }, 1s)) << "sent before its turn was listed";
    release();
    EXPECT_TRUE(eventually([&] { return sent(); }));
    EXPECT_EQ(read_open_turns(dir_ / "conversations").open, std::vector<std::string>{"sess-1"});
    run(handle_.shutdown());
}

// A listing that does not come in time never holds the prompt back for long.
TEST_F(SessionAcpOneBlockingThread, APromptIsNotHeldBackByASlowListing) {
    connect_and_hold(50ms);
    EXPECT_TRUE(eventually([&] { return sent(); })) << "held back with its listing";
    release();
    run(handle_.shutdown());
}

// The user disconnects while the agent writes its reply: the reply is kept as cut, and when a later
// run resumes the session it reads cut even though a whole turn came after it.
TEST_F(SessionAcpTest, AReplyCutByADisconnectStaysCutBehindLaterTurns) {
    const std::string cut_off = "Let me look at the parser first and then";
    const Json script = cut_then(cut_off, {{"session/load", Json::array({user_chunk("explain it"),
                                                                         chunk(cut_off + " the lexer."),
                                                                         user_chunk("thanks"),
                                                                         chunk("You are welcome."),
                                                                         {{"reply", Json::object()}}})}});
    const auto conversations = dir_ / "conversations";

    start_with(script);
    ASSERT_TRUE(run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), {}, false})));
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id; }));
    send(ui::cmd::TypedPrompt{"explain it"});
    ASSERT_TRUE(wait_ui<uev::TranscriptPatch>([&](auto const& p) {
        auto const* a = std::get_if<ui::patch::Agent>(&p.patch);
        return a && a->markdown_append && a->markdown_append->find("then") != std::string::npos;
    }));
    send(ui::cmd::Disconnect{});
    EXPECT_TRUE(eventually([&] {
        const auto turns = read_open_turns(conversations);
        return turns.open.empty() && turns.cut_of("sess-1") &&
               turns.cut_of("sess-1")->replies == std::vector<std::string>{cut_off};
    }));
    run(handle_.shutdown());

    const std::size_t before = ui_events().size();
    start_with(script);
    ASSERT_TRUE(
        run(handle_.connect(ConnectRequest{ui::AgentBrand::Opencode, dir_.string(), "sess-1", false})));
    std::vector<std::string> replies;  // in order
    std::set<std::string> cut;
    EXPECT_TRUE(eventually([&] {
        auto all = ui_events();
        replies.clear();
        cut.clear();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (auto const* a = std::get_if<uev::TranscriptAppend>(&all[i]))
                if (auto const* r = std::get_if<ui::item::Agent>(&a->item)) replies.push_back(r->id);
            if (auto const* p = std::get_if<uev::TranscriptPatch>(&all[i]))
                if (auto const* r = std::get_if<ui::patch::Agent>(&p->patch);
                    r && r->cut == std::optional(true))
                    cut.insert(p->id);
        }
        return replies.size() == 2 && !cut.empty();
    }));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(cut, std::set<std::string>{replies[0]});
    run(handle_.shutdown());
}

}  // namespace session_acp_test
}  // namespace
}  // namespace mrm::desktop::session::testing
