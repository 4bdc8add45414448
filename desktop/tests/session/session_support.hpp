#pragma once
// A session actor under test: a real runtime, the real engine, a recording
// voice port, the projector channel read directly, and a connector whose
// answers the test decides.
#include <mrm/agents/connector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/rt/runtime.hpp>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

namespace mrm::desktop::session::testing {

namespace fs = std::filesystem;
namespace ui = types::ui;
namespace uev = types::ui::ev;
using namespace std::chrono_literals;
using types::agent::ConnectorError;
using types::agent::ConnResult;

template <class P>
bool eventually(P pred, std::chrono::seconds guard = 20s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Records every voice command; the test feeds events through `events`.
class FakeVoice final : public VoicePort {
  public:
    FakeVoice() {
        auto [tx, rx] = rt::channel<VoiceEvent>(256);
        events = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    rt::Task<void> send(VoiceCmd command) override {
        {
            std::lock_guard lock(mu);
            commands.push_back(std::move(command));
        }
        co_return;
    }
    rt::Receiver<VoiceEvent> take_events() override {
        if (!rx_) return rt::channel<VoiceEvent>(1).second;
        auto rx = std::move(*rx_);
        rx_.reset();
        return rx;
    }
    template <class C>
    std::size_t count() const {
        std::lock_guard lock(mu);
        std::size_t n = 0;
        for (auto const& c : commands) n += std::holds_alternative<C>(c) ? 1 : 0;
        return n;
    }

    mutable std::mutex mu;
    std::vector<VoiceCmd> commands;
    rt::Sender<VoiceEvent> events;

  private:
    std::optional<rt::Receiver<VoiceEvent>> rx_;
};

// A connector whose every answer the test scripts; events go out on `events`.
class ScriptedConnector final : public agents::Connector {
  public:
    struct Script {
        std::mutex mu;
        std::deque<ConnResult<types::agent::TurnId>> prompts;  // empty: succeed
        std::optional<ConnResult<>> follow_ups;                // none: not supported, as by default
        std::optional<ConnResult<>> config;                    // none: never answer
        std::optional<ConnResult<>> answers;                   // none: succeed
        std::uint32_t answered = 0;
        std::vector<std::string> prompted;
        std::optional<bool> closed;
        std::uint32_t cancels = 0;
    };

    ScriptedConnector(std::shared_ptr<Script> script, rt::Sender<types::agent::AgentEvent> events_tx,
                      rt::Receiver<types::agent::AgentEvent> events_rx)
        : script_(std::move(script)), events(std::move(events_tx)), tap_(std::move(events_rx)) {}

    static std::unique_ptr<ScriptedConnector> make(std::shared_ptr<Script> script) {
        auto [tx, rx] = rt::channel<types::agent::AgentEvent>(1024);
        return std::make_unique<ScriptedConnector>(std::move(script), std::move(tx), std::move(rx));
    }

    types::agent::ConnectorKind kind() const override { return types::agent::ConnectorKind::Fake; }
    rt::Task<ConnResult<types::agent::TurnId>> send_prompt(std::string text,
                                                           types::agent::PromptKind) override {
        std::lock_guard lock(script_->mu);
        script_->prompted.push_back(std::move(text));
        if (script_->prompts.empty()) co_return types::agent::TurnId{"t1"};
        auto r = std::move(script_->prompts.front());
        script_->prompts.pop_front();
        co_return r;
    }
    rt::Task<ConnResult<>> send_follow_up(std::string text,
                                          types::agent::FollowUpDelivery delivery) override {
        std::optional<ConnResult<>> answer;
        {
            std::lock_guard lock(script_->mu);
            script_->prompted.push_back(text);
            answer = script_->follow_ups;
        }
        if (!answer) co_return co_await agents::Connector::send_follow_up(std::move(text), delivery);
        co_return *answer;
    }
    rt::Task<ConnResult<>> cancel_turn() override {
        std::lock_guard lock(script_->mu);
        ++script_->cancels;
        co_return ConnResult<>{};
    }
    rt::Task<ConnResult<>> answer_permission(types::ids::PermKey, types::permission::PermChoice) override {
        co_return answered();
    }
    rt::Task<ConnResult<>> answer_question(types::agent::QuestionKey, types::agent::QuestionAnswer) override {
        co_return answered();
    }
    ConnResult<> answered() {
        std::lock_guard lock(script_->mu);
        ++script_->answered;
        return script_->answers.value_or(ConnResult<>{});
    }
    rt::Task<ConnResult<>> set_config(types::agent::ConfigChange) override {
        std::optional<ConnResult<>> answer;
        {
            std::lock_guard lock(script_->mu);
            answer = script_->config;
        }
        if (answer) co_return *answer;
        // Never answers: waits on a one-shot nobody sends.
        auto [tx, rx] = rt::oneshot<int>();
        hold_.push_back(std::move(tx));
        auto got = co_await rx.async_recv();
        (void)got;
        co_return ConnResult<>{};
    }
    rt::Task<ConnResult<>> close(bool hard) override {
        std::lock_guard lock(script_->mu);
        script_->closed = hard;
        co_return ConnResult<>{};
    }
    rt::Receiver<types::agent::AgentEvent> take_events() override { return tap_.take(); }

  private:
    std::shared_ptr<Script> script_;

  public:
    rt::Sender<types::agent::AgentEvent> events;

  private:
    agents::EventTap tap_;
    std::vector<rt::OneshotSender<int>> hold_;
};

class SessionTest : public ::testing::Test {
  protected:
    SessionTest() : SessionTest(rt::RuntimeOptions{}) {}
    explicit SessionTest(rt::RuntimeOptions runtime) : rt_(std::move(runtime)) {
        std::string tmpl = (fs::temp_directory_path() / "mrm-session-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~SessionTest() override {
        stop_reading_ui();
        rt_.shutdown();
        fs::remove_all(dir_);
    }

    // Starts the actor; `tweak` may change the configuration first.
    void start(std::function<void(SessionConfig&)> tweak = {}) {
        stop_reading_ui();
        auto [ui, ui_rx] = projector::channel();
        ui_rx_.emplace(std::move(ui_rx));
        // The projector reads its channel all the time, and so does the test: a full channel would
        // hold the actor (and a shutdown queued behind it) while the test waits for something else.
        reader_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (read_ui() == 0) std::this_thread::sleep_for(1ms);
            }
        });
        auto [wtx, wrx] = rt::watch<types::settings::Settings>(settings_);
        settings_tx_.emplace(std::move(wtx));
        SessionConfig cfg;
        cfg.runtime = &rt_;
        cfg.settings = std::move(wrx);
        cfg.ui = std::move(ui);
        cfg.conversations_dir = dir_ / "conversations";
        // No OpenCode server running on this machine (another test's) is found by the session's.
        cfg.proc_root = dir_ / "no-proc";
        cfg.voice = voice_;
        cfg.timings.config_reply_limit = 300ms;
        cfg.record_recent = [this](RecentSession s) {
            std::lock_guard lock(mu_);
            recents_.push_back(std::move(s));
        };
        if (tweak) tweak(cfg);
        handle_ = session::start(std::move(cfg));
    }

    template <class T>
    T run(rt::Task<T> task) {
        return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
    }

    // Hands a scripted connector to the actor and waits until it is in.
    std::shared_ptr<ScriptedConnector::Script> install_scripted(rt::Sender<types::agent::AgentEvent>* events,
                                                                std::string folder = "/work/project") {
        auto script = std::make_shared<ScriptedConnector::Script>();
        auto connector = ScriptedConnector::make(script);
        *events = connector->events;
        EXPECT_TRUE(run(handle_.hand_over(agents::Connection(std::move(connector)),
                                          ConnectorInfo{std::move(folder), {}})));
        return script;
    }

    // Every display event so far, in order (kept across calls).
    // Every event sent so far, in order: what is still in the channel is read first.
    std::vector<ui::UiEvent> ui_events() {
        read_ui();
        std::lock_guard lock(seen_mu_);
        return seen_;
    }
    // Waits until an event of kind E that `pred` accepts has come.
    template <class E, class P>
    std::optional<E> wait_ui(P pred) {
        std::optional<E> found;
        eventually([&] {
            for (auto const& e : ui_events())
                if (auto const* x = std::get_if<E>(&e); x && pred(*x)) {
                    found = *x;
                    return true;
                }
            return false;
        });
        return found;
    }
    template <class E>
    std::size_t count_ui() {
        std::size_t n = 0;
        for (auto const& e : ui_events()) n += std::holds_alternative<E>(e) ? 1 : 0;
        return n;
    }
    void send(ui::UiCommand command) { ASSERT_TRUE(run(handle_.send_command(std::move(command)))); }
    // What the fake ACP agent logged of what it received (its script's "log" in the test folder).
    std::string agent_log() const {
        std::ifstream in(dir_ / "agent.jsonl");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void emit(rt::Sender<types::agent::AgentEvent>& events, types::agent::AgentEvent e) {
        ASSERT_TRUE(events.try_send(std::move(e)));
    }
    static types::agent::AgentEvent ready(std::string session = "s1") {
        return types::agent::ev::Ready{std::move(session),
                                       types::agent::AgentInfo{"fake", "Fake agent", "1.0"},
                                       types::agent::AgentCaps{}};
    }

    std::size_t read_ui() {
        std::lock_guard lock(seen_mu_);
        std::size_t n = 0;
        for (; auto e = ui_rx_->try_recv(); ++n) seen_.push_back(std::move(*e));
        return n;
    }
    void stop_reading_ui() {
        if (reader_.joinable()) {
            reader_.request_stop();
            reader_.join();
        }
    }

    // The clock of a test that moves time itself (`start` with it as the configuration's clock): it
    // outlives the actor, which the runtime's shutdown ends.
    rt::ManualClock manual_clock_;
    rt::Runtime rt_;
    fs::path dir_;
    types::settings::Settings settings_{};
    std::shared_ptr<FakeVoice> voice_ = std::make_shared<FakeVoice>();
    std::optional<rt::Receiver<ui::UiEvent>> ui_rx_;
    std::optional<rt::WatchSender<types::settings::Settings>> settings_tx_;
    std::mutex seen_mu_;
    std::vector<ui::UiEvent> seen_;
    SessionHandle handle_;
    std::mutex mu_;
    std::vector<RecentSession> recents_;
    std::jthread reader_;
};

// A session with Kiro IDE voice on and "chat-a" picked, fed stop hooks by the test.
class KiroHookSession : public SessionTest {
  protected:
    // Starts the actor with `home` as Kiro's folder; `tweak` may change the configuration further.
    void start_with_hooks(const fs::path& home, std::function<void(SessionConfig&)> tweak = {}) {
        ::setenv("KIRO_HOME", home.c_str(), 1);
        settings_.agents.kiro.ide_voice = true;
        settings_.agents.kiro.ide_chat = "chat-a";
        auto [tx, rx] = rt::channel<agents::kiro::HookTurn>(16);
        hooks_ = std::move(tx);
        start(
            [this, tweak = std::move(tweak),
             rx = std::make_shared<rt::Receiver<agents::kiro::HookTurn>>(std::move(rx))](SessionConfig& cfg) {
                cfg.hook_turns.emplace(std::move(*rx));
                cfg.show_widget = [this] { ++widgets_; };
                if (tweak) tweak(cfg);
            });
    }
    void TearDown() override { ::unsetenv("KIRO_HOME"); }

    // Sends a hook and returns its answer slot.
    rt::OneshotReceiver<agents::kiro::HookReply> hook(std::string session) {
        auto [reply, answer] = rt::oneshot<agents::kiro::HookReply>();
        EXPECT_TRUE(hooks_.try_send(agents::kiro::HookTurn{std::move(session), "/work/p", std::move(reply)}));
        return std::move(answer);
    }

    rt::Sender<agents::kiro::HookTurn> hooks_;
    std::atomic<int> widgets_{0};
};

}  // namespace mrm::desktop::session::testing
