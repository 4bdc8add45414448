// Real agents end to end: OpenCode (`opencode acp`) and Qwen Code (`qwen --acp`, a generic ACP agent),
// pinned in tools/agents, each answering through the scripted model on loopback, driven through the
// ACP connection and the conversation engine as the session actor drives them: a turn whose tool
// step is allowed by voice, one rejected by click, a stop while the reply streams, a close, and a
// `session/load` of the same session in a second connection.
//
// The agents run with HOME and the XDG folders in a scratch folder, their update checks, telemetry
// and sharing off, and every address but loopback behind a dead proxy. Missing agents fail the test
// under CI=true and skip it elsewhere. Timeouts only stop a hang; nothing asserts a duration.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mrm/json/debug.hpp>
#include <mrm/testing/paths.hpp>
#include "acp/connect.hpp"
#include "acp/runner.hpp"
#include "acp/warm.hpp"
#include "dump_text.hpp"
#include "model-server/model_server.hpp"
#include "mrm/agents/opencode/attach.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"
#include "mrm/platform/process.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::acp {
namespace {
namespace real_peer_test {

namespace fs = std::filesystem;
namespace eng = conv::engine;
namespace ev = types::agent::ev;
namespace ui = types::ui;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using agents::testing::count;
using agents::testing::ModelServer;
using agents::testing::spoken;
using types::permission::PermChoice;
using types::permission::PermOptionKind;

const fs::path kAgents = fs::path(MRM_SOURCE_DIR) / "tools" / "agents" / "node_modules";

bool executable(const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    for (std::size_t at = 0; at <= rest.size();) {
        const auto end = std::min(rest.find(':', at), rest.size());
        if (end > at && executable(fs::path(rest.substr(at, end - at)) / program)) return true;
        at = end + 1;
    }
    return false;
}

// npm installs the agents without install scripts, so `.bin/opencode` is OpenCode's placeholder
// that only says so: the program is in the platform package its install script would link.
std::optional<fs::path> find_opencode() {
    for (const char* pkg : {"opencode-linux-x64", "opencode-linux-x64-baseline", "opencode-linux-arm64"}) {
        const auto p = kAgents / pkg / "bin" / "opencode";
        if (executable(p)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> find_qwen() {
    const auto p = kAgents / ".bin" / "qwen";
    if (executable(p) && on_path("node")) return p;
    return std::nullopt;
}

// A missing agent fails under CI (it is pinned and installed by `scripts/setup --test`) and skips elsewhere.
#define REQUIRE_AGENT(found, what)                                                                       \
    do {                                                                                                 \
        if (!(found)) {                                                                                  \
            const char* ci = std::getenv("CI");                                                          \
            if (ci && std::string_view(ci) == "true")                                                    \
                FAIL() << what << " not found under " << kAgents << ": run `bash scripts/setup --test`"; \
            GTEST_SKIP() << what << " not found under " << kAgents << " (bash scripts/setup --test)";    \
        }                                                                                                \
    } while (0)

// The scratch home of one agent: HOME, the XDG folders and the project folder it works in.
struct Scratch {
    fs::path root, home, config, data, cache, state, project;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "mrm-realpeer-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        home = root / "home";
        config = home / ".config";
        data = home / ".local" / "share";
        cache = home / ".cache";
        state = home / ".local" / "state";
        project = root / "project";
        for (const auto& d : {config, data, cache, state, project}) fs::create_directories(d);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"XDG_DATA_HOME", data.string()},
                {"XDG_CACHE_HOME", cache.string()},
                {"XDG_STATE_HOME", state.string()},
                // Whatever still reaches out meets a proxy on a closed loopback port; the model is direct.
                {"HTTP_PROXY", "http://127.0.0.1:9"},
                {"HTTPS_PROXY", "http://127.0.0.1:9"},
                {"http_proxy", "http://127.0.0.1:9"},
                {"https_proxy", "http://127.0.0.1:9"},
                {"NO_PROXY", "127.0.0.1,localhost"},
                {"no_proxy", "127.0.0.1,localhost"},
                {"NO_UPDATE_NOTIFIER", "1"},
                {"DO_NOT_TRACK", "1"}};
    }
    static void write(const fs::path& file, const Json& j) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << j.dump(2);
    }
    // OpenCode's configuration: only the scripted model at `base_url`, its tools asking first.
    void write_opencode_config(const std::string& base_url, const Json& models) const {
        const Json provider{{"npm", "@ai-sdk/openai-compatible"},
                            {"name", "Local fake"},
                            {"options", {{"baseURL", base_url}, {"apiKey", "test-key"}}},
                            {"models", models}};
        write(config / "opencode" / "opencode.json",
              Json{{"$schema", "https://opencode.ai/config.json"},
                   {"autoupdate", false},
                   {"share", "disabled"},
                   {"model", "local/fake-model"},
                   {"small_model", "local/fake-model"},
                   {"enabled_providers", {"local"}},
                   {"provider", {{"local", provider}}},
                   {"permission", {{"bash", "ask"}, {"edit", "ask"}}}});
    }
};

// What the model does in each turn, keyed by a word of the prompt; `shell` is the agent's shell tool.
Json model_script(const std::string& shell) {
    auto call = [&](const char* command, const char* description) {
        return Json::array(
            {{{"name", shell}, {"arguments", {{"command", command}, {"description", description}}}}});
    };
    std::string long_text;
    for (int i = 1; i <= 120; ++i) long_text += "Counting " + std::to_string(i) + ". ";
    Json rules = Json::array();
    // Side requests without tools (a session title): plain text.
    rules.push_back({{"when", {{"has_tools", false}}}, {"reply", {{"text", "Real peer test"}}}});
    // A command whose start line says what it does ("Removing files."), not the bare tool.
    rules.push_back({{"when", {{"last_role", "user"}, {"contains", "ALLOW-TURN"}}},
                     {"reply",
                      {{"text", "Let me write the marker first."},
                       {"tool_calls", call("rm old.txt", "Remove the old file")}}},
                     {"times", 1}});
    rules.push_back({{"when", {{"last_role", "tool"}, {"last_user_contains", "ALLOW-TURN"}}},
                     {"reply", {{"text", "The marker is written."}}}});
    rules.push_back({{"when", {{"last_role", "user"}, {"contains", "REJECT-TURN"}}},
                     {"reply",
                      {{"text", "I will remove the marker."},
                       {"tool_calls", call("rm keep.txt", "Remove the kept file")}}},
                     {"times", 1}});
    rules.push_back({{"when", {{"last_role", "tool"}, {"last_user_contains", "REJECT-TURN"}}},
                     {"reply", {{"text", "Okay, I left the marker alone."}}}});
    // Long enough that only a stop ends it in time: 120 pieces, 250 ms apart.
    rules.push_back({{"when", {{"last_role", "user"}, {"contains", "STOP-TURN"}}},
                     {"reply", {{"text", long_text}, {"chunk_chars", 12}, {"chunk_delay_ms", 250}}},
                     {"times", 1}});
    // Stopped while its question is open.
    rules.push_back({{"when", {{"last_role", "user"}, {"contains", "ASK-STOP-TURN"}}},
                     {"reply",
                      {{"text", "Let me make another folder."},
                       {"tool_calls", call("mkdir stopped", "Create another folder")}}},
                     {"times", 1}});
    rules.push_back({{"when", {{"last_role", "tool"}, {"last_user_contains", "ASK-STOP-TURN"}}},
                     {"reply", {{"text", "I did not make it."}}}});
    return Json{
        {"models", {"fake-model", "fake-model-2"}}, {"rules", rules}, {"fallback", {{"text", "OK."}}}};
}

// What the agent told the model of each tool it ran, for a failure's message.
std::string tool_results(const ModelServer& model) {
    std::string out;
    for (const auto& r : model.requests()) {
        if (!r.body.is_object() || !r.body.contains("messages") || !r.body["messages"].is_array()) continue;
        const auto& last = r.body["messages"].back();
        if (!last.is_object() || last.value("role", "") != "tool") continue;
        out += "\n[model got] " + last.value("content", Json()).dump();
    }
    return out;
}

std::string text_of(const std::vector<types::agent::AgentEvent>& events, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < events.size(); ++i)
        if (const auto* d = std::get_if<ev::AssistantDelta>(&events[i])) out += d->text;
    return out;
}

template <class E>
const E* last_of(const std::vector<types::agent::AgentEvent>& events, std::size_t from = 0) {
    for (std::size_t i = events.size(); i > from; --i)
        if (const auto* e = std::get_if<E>(&events[i - 1])) return e;
    return nullptr;
}

// How often a dump narrates `line` as a step's start: spoken, or held back by the narration gate.
std::size_t start_lines(const std::string& dump, const std::string& line) {
    return count(dump, R"(Progress ")" + line + "\"") + count(dump, "): " + line + "\n");
}

// The states a dump gives its work cards, in order.
std::vector<std::string> card_states(const std::string& dump) {
    static const std::regex state(R"re(\{"t":"work","title":"[^"]*","state":"(\w+)")re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(dump.begin(), dump.end(), state), end; it != end; ++it)
        out.push_back((*it)[1].str());
    return out;
}

template <class T>
boost::asio::awaitable<std::string> outcome(boost::asio::awaitable<ConnResult<T>> op) {
    auto result = co_await std::move(op);
    co_return result ? std::string() : result.error().display();
}

// One connection and one engine, as the session actor runs them: agent events go into the engine
// and its connection actions go to the connection; the test plays the user through UI commands
// and recognised speech. `Holder` holds the connection (an ACP handle, or an attach connector).
template <class Holder>
class DriveWith {
  public:
    DriveWith(rt::Runtime& rt, Holder h, types::agent::ConnectorKind kind, const std::string& folder,
              std::optional<std::string> resume)
        : rt_(rt), start_(std::chrono::steady_clock::now()), h_(std::move(h)) {
        events_.emplace(h_->take_events());
        // As the session actor does: the connection's kind first, refined by the agent's Ready.
        engine_.set_connector_kind(kind, false);
        engine_.attach_connector({folder, std::move(resume)}, now());
    }
    DriveWith(const DriveWith&) = delete;
    DriveWith& operator=(const DriveWith&) = delete;
    ~DriveWith() {
        if (!closed_) close();
        // MRM_REALPEER_LOG=1: every agent event and engine action, to see what a user would get.
        if (const char* show = std::getenv("MRM_REALPEER_LOG"); show && *show == '1')
            std::fprintf(stderr, "%s", log_.c_str());
    }

    eng::TimeMs now() const {
        return static_cast<eng::TimeMs>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                .count());
    }
    const eng::EngineState& state() const { return engine_.state(); }
    const std::vector<types::agent::AgentEvent>& events() const { return events_seen_; }
    const std::string& log() const { return log_; }
    auto& handle() { return *h_; }

    void input(eng::EngineInput in) {
        auto actions = engine_.handle(std::move(in), now());
        log_ += eng::dump(actions);
        for (auto& a : actions) carry_out(a);
    }
    void type(std::string text) { input(ui::UiCommand{ui::cmd::TypedPrompt{std::move(text)}}); }
    void speak(std::string text) {
        // The microphone listens from the agent's ready event on: recognition is taken.
        input(eng::SttEvent{eng::stt::EndOfTurn{std::move(text), 0.95f, 0}});
    }

    // Feeds agent events to the engine until `pred` holds; false when the events end first or the
    // hang guard passes.
    bool until(const std::function<bool()>& pred, std::chrono::seconds guard = 45s) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            if (pred()) return true;
            auto e = events_->try_recv();
            if (e) {
                log_ += "event " + json::debug_string(*e) + "\n";
                events_seen_.push_back(*e);
                input(eng::EngineInput{std::move(*e)});
                continue;
            }
            if (e.error() == rt::RecvError::closed) return pred();
            bool due = false;
            for (const auto& [kind, at] : state().out.timers()) due = due || at <= now();
            if (due) input(eng::Tick{});
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    template <class E>
    bool until_event(std::size_t from, std::chrono::seconds guard = 45s) {
        return until([&] { return last_of<E>(events_seen_, from) != nullptr; }, guard);
    }

    // A hard close, awaited; the connection's operations must all have succeeded. Returns how long
    // the close took, to report.
    std::chrono::milliseconds close() {
        closed_ = true;
        const auto t0 = std::chrono::steady_clock::now();
        auto done = boost::asio::co_spawn(rt_.executor(), outcome(h_->close(true)), boost::asio::use_future);
        EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "close hangs";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (done.wait_for(0s) != std::future_status::ready) return took;
        EXPECT_EQ(done.get(), "");
        for (auto& [what, f] : ops_) {
            if (f.wait_for(30s) != std::future_status::ready) {
                ADD_FAILURE() << what << " hangs";
                continue;
            }
            const std::string error = f.get();
            EXPECT_TRUE(error.empty() || what == "send_prompt") << what << ": " << error;
        }
        ops_.clear();
        return took;
    }

  private:
    // Progress is spoken, as for a user who follows the work by ear.
    static types::settings::Settings chatty() {
        types::settings::Settings s;
        s.narration.verbosity = types::settings::Verbosity::Chatty;
        return s;
    }
    template <class T>
    void op(const char* what, boost::asio::awaitable<ConnResult<T>> a) {
        ops_.emplace_back(
            what, boost::asio::co_spawn(rt_.executor(), outcome(std::move(a)), boost::asio::use_future));
    }
    void carry_out(eng::EngineAction& a) {
        namespace act = eng::act;
        if (auto* p = std::get_if<act::SendPrompt>(&a)) {
            op("send_prompt", h_->send_prompt(std::move(p->text), p->kind));
        } else if (std::holds_alternative<act::CancelTurn>(a)) {
            op("cancel_turn", h_->cancel_turn());
        } else if (auto* ap = std::get_if<act::AnswerPermission>(&a)) {
            op("answer_permission", h_->answer_permission(std::move(ap->key), std::move(ap->choice)));
        } else if (auto* aq = std::get_if<act::AnswerQuestion>(&a)) {
            op("answer_question", h_->answer_question(std::move(aq->key), std::move(aq->answer)));
        } else if (auto* sc = std::get_if<act::SetConfig>(&a)) {
            if constexpr (std::is_same_v<Holder, std::optional<AcpHandle>>) {
                // Its outcome comes back as the agent's report of the setting.
                auto queued = h_->set_config(std::move(sc->change));
                EXPECT_TRUE(queued.has_value());
            } else {
                op("set_config", h_->set_config(std::move(sc->change)));
            }
        }
    }

    rt::Runtime& rt_;
    std::chrono::steady_clock::time_point start_;
    eng::Engine engine_{chatty()};
    Holder h_;
    std::optional<rt::Receiver<types::agent::AgentEvent>> events_;
    std::vector<types::agent::AgentEvent> events_seen_;
    std::vector<std::pair<std::string, std::future<std::string>>> ops_;
    std::string log_;
    bool closed_ = false;
};

struct AcpStart {
    std::string folder;
    types::agent::ConnectorKind kind{};
    std::optional<AcpHandle> h;
};

AcpStart start_acp(rt::Runtime& rt, RunnerConfig cfg) {
    AcpStart s;
    s.folder = cfg.cwd.string();
    s.h.emplace(acp::connect(std::move(cfg), rt.executor(), rt.clock()));
    s.kind = s.h->shared()->kind.get();
    return s;
}

class Drive : public DriveWith<std::optional<AcpHandle>> {
  public:
    Drive(rt::Runtime& rt, RunnerConfig cfg, std::optional<std::string> resume)
        : Drive(rt, start_acp(rt, std::move(cfg)), std::move(resume)) {}

  private:
    Drive(rt::Runtime& rt, AcpStart s, std::optional<std::string> resume)
        : DriveWith(rt, std::move(s.h), s.kind, s.folder, std::move(resume)) {}
};

// Whether a file under `root` holds `text` yet: the agents keep their sessions in files of their own,
// some written after the turn has ended, so a close right after a turn may come before they are.
bool some_file_holds(const fs::path& root, std::string_view text) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->file_size(fec) > (8u << 20)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (body.find(text) != std::string::npos) return true;
    }
    return false;
}

bool process_gone(std::uint32_t pid) {
    for (int i = 0; i < 3000; ++i) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct Agent {
    std::string name;
    AgentSpec spec;
    fs::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool exits_at_end_of_input = true;
    bool named_by_kind = true;
};

class RealPeer : public ::testing::Test {
  protected:
    ~RealPeer() override { rt_.shutdown(); }

    RunnerConfig config(const Agent& a, std::optional<std::string> resume = std::nullopt) {
        auto cfg = RunnerConfig::make(a.spec, spawn::ProgramPath{a.program}, scratch_.project);
        cfg.args = a.args;
        cfg.env = scratch_.env();
        cfg.env.insert(cfg.env.end(), a.env.begin(), a.env.end());
        cfg.resume_session = std::move(resume);
        cfg.auto_restart = false;  // a crash shows as one
        // An agent that exits at the end of its input may take more than half the grace to do so on
        // a loaded machine; it is asked to stop only after that half.
        if (a.exits_at_end_of_input) cfg.exit_grace = 10s;
        // A loaded machine (a whole CTest run beside it) may start the agent slowly.
        cfg.times.initialize = 90s;
        cfg.times.new_session = 90s;
        cfg.times.load_session = 90s;
        cfg.warm_pool = std::make_shared<WarmPool>();
        return cfg;
    }

    // The whole scenario against one agent.
    void run(const Agent& agent) {
        const fs::path old_file = scratch_.project / "old.txt", kept = scratch_.project / "keep.txt";
        std::ofstream(old_file) << "old\n";
        std::ofstream(kept) << "kept\n";
        std::string session;
        std::vector<std::string> prompts;
        {
            Drive d(rt_, config(agent), std::nullopt);
            ASSERT_TRUE(d.until(
                [&] {
                    return last_of<ev::Ready>(d.events()) && d.state().out.phase() == eng::EnginePhase::Idle;
                },
                100s))
                << "no session: " << d.log();
            session = last_of<ev::Ready>(d.events())->session_id;
            // The agent goes by the name its initialize gives, generic or not.
            EXPECT_NE(d.log().find(R"("agentLabel":")" + agent.name + "\""), std::string::npos) << d.log();
            const auto pid = d.handle().shared()->pid.get();
            ASSERT_TRUE(pid);

            // A tool step allowed by voice: the question comes, "yes" answers it, the command runs.
            std::size_t from = d.events().size();
            std::size_t mark = d.log().size();
            prompts.push_back("ALLOW-TURN: write the marker file");
            d.type(prompts.back());
            ASSERT_TRUE(d.until_event<ev::PermissionAsked>(from)) << d.log();
            EXPECT_FALSE(d.state().desk.empty()) << "the engine did not take up the question";
            {
                const std::string asked = d.log().substr(mark);
                // The start line says what the command does, once it is known (spoken, or held back
                // by the pace of progress lines); never from the bare tool's first report.
                EXPECT_EQ(start_lines(asked, "Removing files."), 1u) << asked;
                EXPECT_EQ(start_lines(asked, "Running a script."), 0u) << asked;
                // The question's hint offers what the options allow.
                const auto& req = last_of<ev::PermissionAsked>(d.events(), from)->req;
                bool always = false;
                for (const auto& o : req.options) always = always || o.kind == PermOptionKind::AllowAlways;
                std::string question;
                for (const auto& line : spoken(asked))
                    if (line.find("Is that okay?") != std::string::npos) question = line;
                ASSERT_FALSE(question.empty()) << asked;
                EXPECT_TRUE(question.starts_with(agent.name + " wants to")) << question;
                EXPECT_EQ(question.find("always") != std::string::npos, always) << question;
            }
            d.speak("yes");
            if (!d.state().desk.empty())
                d.speak("yes");  // a step the desk finds risky is confirmed once more
            EXPECT_TRUE(d.state().desk.empty()) << "the spoken yes did not answer: " << d.log();
            if (!d.state().desk.empty()) {
                const auto asked = last_of<ev::PermissionAsked>(d.events(), from)->key;
                d.input(ui::UiCommand{ui::cmd::AnswerPermission{
                    asked, PermChoice::by_kind(PermOptionKind::AllowOnce), ui::AnswerVia::Click}});
            }
            ASSERT_TRUE(d.until_event<ev::TurnEnded>(from)) << d.log();
            EXPECT_NE(d.log().find("AnswerPermission"), std::string::npos);
            EXPECT_FALSE(fs::exists(old_file)) << "the allowed command did not run";
            EXPECT_TRUE(std::holds_alternative<types::agent::stop::EndTurn>(
                last_of<ev::TurnEnded>(d.events(), from)->stop));
            EXPECT_GE(model_->answered(1), 1u) << "the prompt never reached the model";
            // The reply reads as it streamed: the model's two messages stay apart.
            EXPECT_EQ(d.state().track.saved_reply_text(),
                      "Let me write the marker first.\n\nThe marker is written.")
                << d.log().substr(mark);
            EXPECT_EQ(card_states(d.log().substr(mark)).back(), "done")
                << d.log().substr(mark) << tool_results(*model_);

            // A tool step rejected by click: the command does not run, the turn ends saying so,
            // without a happy face or a card marked done.
            ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
            from = d.events().size();
            mark = d.log().size();
            prompts.push_back("REJECT-TURN: remove the marker file");
            d.type(prompts.back());
            ASSERT_TRUE(d.until_event<ev::PermissionAsked>(from)) << d.log();
            EXPECT_FALSE(d.state().desk.empty()) << "the engine did not take up the question";
            const auto key = last_of<ev::PermissionAsked>(d.events(), from)->key;
            d.input(ui::UiCommand{ui::cmd::AnswerPermission{
                key, PermChoice::by_kind(PermOptionKind::RejectOnce), ui::AnswerVia::Click}});
            ASSERT_TRUE(d.until_event<ev::TurnEnded>(from)) << d.log();
            EXPECT_TRUE(fs::exists(kept)) << "the rejected command ran";
            EXPECT_TRUE(d.state().desk.empty());
            {
                const std::string rejected = d.log().substr(mark);
                EXPECT_EQ(count(rejected, "Reaction happy"), 0u) << rejected;
                EXPECT_EQ(count(rejected, R"("Done.")"), 0u) << rejected;
                const auto states = card_states(rejected);
                ASSERT_FALSE(states.empty()) << rejected;
                EXPECT_NE(states.back(), "done") << rejected;
                // Nothing from the agent after the refusal: the rejection is said.
                if (text_of(d.events(), from).find("alone") == std::string::npos) {
                    const auto said = spoken(rejected);
                    EXPECT_FALSE(said.empty()) << rejected;
                    if (!said.empty()) {
                        EXPECT_EQ(said.back(), "Okay, " + agent.name + " didn't run it.") << rejected;
                    }
                }
            }

            // A stop while the reply streams ends the turn as cancelled.
            ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
            from = d.events().size();
            prompts.push_back("STOP-TURN: count slowly");
            d.type(prompts.back());
            ASSERT_TRUE(d.until([&] {
                return text_of(d.events(), from).find("Counting") != std::string::npos;
            })) << d.log();
            d.input(ui::UiCommand{ui::cmd::CancelTurn{}});
            ASSERT_TRUE(d.until_event<ev::TurnEnded>(from)) << d.log();
            EXPECT_TRUE(std::holds_alternative<types::agent::stop::Cancelled>(
                last_of<ev::TurnEnded>(d.events(), from)->stop))
                << d.log();
            EXPECT_EQ(text_of(d.events(), from).find("Counting 120."), std::string::npos)
                << "the stream was not stopped";

            // A stop while the question is open withdraws it: not left waiting, not shown as answered.
            ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
            from = d.events().size();
            mark = d.log().size();
            prompts.push_back("ASK-STOP-TURN: make another folder");
            d.type(prompts.back());
            ASSERT_TRUE(d.until_event<ev::PermissionAsked>(from)) << d.log();
            d.input(ui::UiCommand{ui::cmd::CancelTurn{}});
            ASSERT_TRUE(d.until_event<ev::TurnEnded>(from)) << d.log();
            {
                const std::string stopped = d.log().substr(mark);
                EXPECT_NE(stopped.find(R"({"t":"perm","state":"withdrawn")"), std::string::npos) << stopped;
                EXPECT_EQ(count(stopped, R"({"t":"perm","state":"approved")"), 0u) << stopped;
                EXPECT_EQ(count(stopped, R"({"t":"perm","state":"denied")"), 0u) << stopped;
            }
            EXPECT_TRUE(d.state().desk.empty());
            EXPECT_FALSE(fs::exists(scratch_.project / "stopped")) << "the stopped command ran";

            // A close ends the agent process; one that exits at the end of its input is not killed.
            ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
            // Not before the agent has kept the last prompt, which the replay below reads back.
            for (int i = 0; i < 150 && !some_file_holds(scratch_.home, prompts.back()); ++i)
                std::this_thread::sleep_for(100ms);
            const auto took = d.close();
            EXPECT_TRUE(process_gone(*pid)) << "pid " << *pid << " still runs after the close";
            const auto how = d.handle().shared()->process_end.get();
            ASSERT_TRUE(how);
            std::printf(
                "[ measure ] %s: the hard close took %lld ms (grace %lld ms); exit code %s, %s, %s\n",
                agent.name.c_str(), static_cast<long long>(took.count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(config(agent).exit_grace).count()),
                how->exit_code ? std::to_string(*how->exit_code).c_str() : "none",
                how->asked_to_stop ? "SIGTERM sent" : "no SIGTERM",
                how->killed ? "SIGKILL sent" : "no SIGKILL sent");
            EXPECT_FALSE(how->killed) << "SIGKILL sent";
            if (agent.exits_at_end_of_input) {
                EXPECT_TRUE(how->exit_code.has_value()) << "it did not exit by itself";
                EXPECT_FALSE(how->asked_to_stop) << "SIGTERM sent";
            }
        }

        // The same session loaded in a second connection replays it: each turn's "you" line, its own
        // reply, and a card under the agent's name that ends as its steps did.
        Drive d(rt_, config(agent, session), session);
        ASSERT_TRUE(d.until_event<ev::Ready>(0, 100s)) << d.log();
        EXPECT_EQ(last_of<ev::Ready>(d.events())->session_id, session);
        EXPECT_TRUE(d.until(
            [&] { return text_of(d.events()).find("The marker is written.") != std::string::npos; }, 20s))
            << "the first turn's reply was not replayed: " << d.log();
        ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
        const std::string replayed = d.log();
        EXPECT_EQ(count(replayed, R"("t":"you","id")"), prompts.size()) << replayed;
        for (const auto& p : prompts)
            EXPECT_EQ(count(replayed, R"("text":)" + Json(p).dump()), 1u) << p << replayed;
        EXPECT_GE(count(replayed, R"("t":"agent","id")"), 2u) << replayed;
        // The replay comes before Ready: until then a generic agent's cards take the connection
        // kind's name ("OpenCode"), so only an agent of that kind is checked by name here.
        if (agent.named_by_kind) {
            EXPECT_EQ(count(replayed, R"("title":")" + agent.name + R"( is working")"),
                      count(replayed, R"("t":"work","id")"))
                << replayed;
        }
        EXPECT_GE(count(replayed, R"("t":"work","id")"), 2u) << replayed;
        // Each replayed card ends as its steps did: the allowed step's as done, the refused and the
        // stopped step's not.
        const auto ended = card_states(replayed);
        ASSERT_GE(ended.size(), 2u) << replayed;
        EXPECT_EQ(ended.front(), "done") << replayed;
        for (std::size_t i = 1; i < ended.size(); ++i) EXPECT_NE(ended[i], "done") << i << replayed;
        EXPECT_EQ(count(replayed, "Ui Phase ended"), 0u) << replayed;
        EXPECT_TRUE(spoken(replayed).empty()) << replayed;  // history is shown, never spoken
        d.close();

        crash_and_restart(agent);
    }

    // The agent killed after a turn and restarted by its runner: the reopened session's history is
    // not sent again and the mode the user chose is the agent's again.
    void crash_and_restart(const Agent& agent) {
        auto cfg = config(agent);
        cfg.auto_restart = true;
        cfg.backoff_initial = 100ms;
        Drive d(rt_, std::move(cfg), std::nullopt);
        const auto mode = [&]() -> std::optional<std::string> {
            for (const auto& o : d.state().link.config_options())
                if (o.id == "mode" || o.category == "mode") return o.current;
            if (const auto& m = d.state().link.mode_info()) return m->current;
            return std::nullopt;
        };
        ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle && mode(); }, 100s))
            << "no session with modes: " << d.log();
        d.input(ui::UiCommand{ui::cmd::SetAgentConfig{"mode", "plan"}});
        ASSERT_TRUE(d.until([&] { return mode() == "plan"; })) << d.log();
        d.type("a short question");
        ASSERT_TRUE(d.until_event<ev::TurnEnded>(0)) << d.log();
        const auto pid = d.handle().shared()->pid.get();
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        const std::size_t crashed = d.events().size();
        ASSERT_TRUE(d.until_event<ev::Ready>(crashed, 100s)) << d.log();
        // What the restarted agent reports of its mode, last.
        const auto reported = [&]() -> std::optional<std::string> {
            std::optional<std::string> last;
            for (std::size_t i = crashed; i < d.events().size(); ++i) {
                const auto* m = std::get_if<ev::Meta>(&d.events()[i]);
                if (!m) continue;
                if (const auto* mm = std::get_if<types::agent::meta::Mode>(&m->value)) last = mm->current;
                if (const auto* o = std::get_if<types::agent::meta::ConfigOptions>(&m->value))
                    for (const auto& opt : o->value)
                        if (opt.id == "mode" || opt.category == "mode") last = opt.current;
            }
            return last;
        };
        EXPECT_TRUE(d.until([&] { return reported() == "plan"; }, 30s))
            << "the chosen mode is gone: " << d.log();
        EXPECT_EQ(mode(), "plan");
        for (std::size_t i = crashed; i < d.events().size(); ++i) {
            const auto& e = d.events()[i];
            EXPECT_FALSE(std::holds_alternative<ev::UserMessage>(e) ||
                         std::holds_alternative<ev::AssistantDelta>(e))
                << "history sent again: " << json::debug_string(e);
        }
        EXPECT_EQ(count(d.log(), R"("t":"you","id")"), 1u) << d.log();
        EXPECT_NE(d.log().find("Reconnected"), std::string::npos) << d.log();
        d.close();
    }

    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
    Scratch scratch_;
    std::optional<ModelServer> model_;
};

TEST_F(RealPeer, OpenCode) {
    const auto program = find_opencode();
    REQUIRE_AGENT(program, "OpenCode (opencode-linux-x64/bin/opencode)");
    model_.emplace(model_script("bash"));
    scratch_.write_opencode_config(model_->base_url(), {{"fake-model", {{"name", "Fake model"}}},
                                                        {"fake-model-2", {{"name", "Fake model 2"}}}});
    run(Agent{"OpenCode",
              spec::OpenCode{},
              *program,
              {},
              {{"OPENCODE_DISABLE_AUTOUPDATE", "1"},
               {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
               {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
               {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
               {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
               {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"},
               {"OPENCODE_AUTO_SHARE", "false"}}});
}

TEST_F(RealPeer, QwenCode) {
    const auto program = find_qwen();
    REQUIRE_AGENT(program, "Qwen Code (.bin/qwen and node)");
    model_.emplace(model_script("run_shell_command"));
    Scratch::write(
        scratch_.home / ".qwen" / "settings.json",
        Json{{"security", {{"auth", {{"selectedType", "openai"}}}}},
             {"modelProviders",
              {{"openai", Json::array({{{"id", "fake-model"},
                                        {"name", "Fake model"},
                                        {"baseUrl", model_->base_url()},
                                        {"envKey", "MRM_FAKE_MODEL_KEY"}}})}}},
             {"model", {{"name", "fake-model"}}},
             // Its terminal-backed shell, on a loaded machine, can report a command that
             // ran and exited 0 as killed by SIGHUP ("Exit Code: 0 Signal: 1"), which
             // fails the step; the pipe-backed shell reports the exit as it was.
             {"tools", {{"approvalMode", "default"}, {"shell", {{"enableInteractiveShell", false}}}}},
             {"permissions", {{"ask", {"ShellTool"}}}},
             {"memory", {{"enableManagedAutoMemory", false}, {"enableManagedAutoDream", false}}},
             {"privacy", {{"usageStatisticsEnabled", false}}},
             {"telemetry", {{"enabled", false}}},
             {"general", {{"enableAutoUpdate", false}}}});
    // Qwen Code does not exit at the end of its input: the close's SIGTERM ends it.
    run(Agent{"Qwen Code",
              spec::Generic{"qwen"},
              *program,
              {"--acp"},
              {{"MRM_FAKE_MODEL_KEY", "test-key"}},
              false,
              false});
}

// `opencode serve` as it is installed (1.19.5): it writes no service.json and offers the next
// interface (its /api/info is its web page, its /doc describes it). A service.json written for it
// finds it, the attachment speaks its dialect, and a session is played through the connector and
// the engine: a tool step allowed by voice, one rejected by click, a stop while the reply streams
// and a question answered by click.
class RealOpenCodeServer : public ::testing::Test {
  protected:
    ~RealOpenCodeServer() override {
        child_.reset();  // its output ends: the drain returns
        if (drain_.joinable()) drain_.join();
        rt_.shutdown();
    }

    static Json script() {
        Json s = model_script("bash");
        Json question = {
            {"questions",
             Json::array({{{"question", "Which colour?"},
                           {"header", "Colour"},
                           {"options", Json::array({{{"label", "Red"}, {"description", "warm"}},
                                                    {{"label", "Blue"}, {"description", "cool"}}})}}})}};
        const Json ask = {{"when", {{"last_role", "user"}, {"contains", "QUESTION-TURN"}}},
                          {"reply",
                           {{"text", "Let me ask."},
                            {"tool_calls", Json::array({{{"name", "question"}, {"arguments", question}}})}}},
                          {"times", 1}};
        const Json answered = {{"when", {{"last_role", "tool"}, {"last_user_contains", "QUESTION-TURN"}}},
                               {"reply", {{"text", "Red it is."}}}};
        s["rules"].insert(s["rules"].begin() + 1, ask);
        s["rules"].insert(s["rules"].begin() + 2, answered);
        return s;
    }

    // Starts the server on a free loopback port of the kernel's choosing (its own default is fixed,
    // and may be taken), with the scripted model and `password`; true once it listens.
    // With `again`, the server is killed first and started once more on the port it had.
    bool serve(const std::string& password, bool again = false) {
        std::string port;
        if (again) {
            port = base_.substr(base_.rfind(':') + 1);
            child_.reset();
            if (drain_.joinable()) drain_.join();
        } else {
            model_.emplace(script());
            scratch_.write_opencode_config(model_->base_url(), {{"fake-model", {{"name", "Fake model"}}}});
            int sock = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                return false;
            port = std::to_string(ntohs(addr.sin_port));
            ::close(sock);
        }
        auto env = scratch_.env();
        for (const char* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH",
                                 "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS",
                                 "OPENCODE_DISABLE_CLAUDE_CODE", "OPENCODE_DISABLE_EXTERNAL_SKILLS"})
            env.emplace_back(name, "1");
        env.emplace_back("OPENCODE_SERVER_PASSWORD", password);
        auto child = platform::spawn(platform::SpawnSpec{
            *find_opencode(), {"serve", "--port", port, "--hostname", "127.0.0.1"}, env, scratch_.project});
        if (!child) {
            ADD_FAILURE() << child.error().text();
            return false;
        }
        child_.emplace(std::move(*child));
        base_ = "http://127.0.0.1:" + port;
        // It says where it listens once it does; its output is read on, so it never fills the pipe.
        auto out = std::make_shared<platform::UniqueFd>(child_->take_stdout());
        auto said = std::make_shared<std::pair<std::mutex, std::string>>();
        drain_ = std::thread([out, said] {
            char buf[4096];
            for (;;) {
                const auto n = ::read(out->get(), buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
                if (n < 0) {  // the pipe does not block
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                std::lock_guard lock(said->first);
                said->second.append(buf, static_cast<std::size_t>(n));
            }
        });
        for (int i = 0; i < 1200; ++i) {
            {
                std::lock_guard lock(said->first);
                if (said->second.find("listening on " + base_) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::lock_guard lock(said->first);
        ADD_FAILURE() << "the server did not listen: " << said->second;
        return false;
    }

    template <class T>
    T run(rt::Task<T> t) {
        return boost::asio::co_spawn(rt_.make_strand(), std::move(t), boost::asio::use_future).get();
    }

    // A new session of the user's, on the scripted model: the server gives a new session a model
    // of its own choosing, not the configured one.
    std::optional<std::string> session_on_model(const opencode::OcClient& client, std::string title) {
        auto made = run(client.create_session(std::move(title)));
        if (!made) {
            ADD_FAILURE() << made.error().display();
            return std::nullopt;
        }
        auto set = run(client.set_model(made->id, "local", "fake-model", std::nullopt));
        if (!set) {
            ADD_FAILURE() << set.error().display();
            return std::nullopt;
        }
        return made->id;
    }

    // The server started, a new session of the user's on it, and the options of an attach to that
    // session at the server's address.
    struct Served {
        opencode::OcClient client;
        std::string session;
        opencode::AttachOptions opts;
    };
    std::optional<Served> serve_session(std::string title) {
        if (!serve("pw-real")) return std::nullopt;
        const opencode::ServerEndpoint endpoint{base_, net::SecretString("pw-real")};
        opencode::OcClient client(opencode::default_http(), endpoint, scratch_.project.string());
        client.set_dialect(opencode::Dialect::Next);
        auto made = session_on_model(client, std::move(title));
        if (!made) return std::nullopt;
        opencode::AttachOptions opts(scratch_.project.string());
        opts.endpoint = endpoint;
        opts.session = *made;
        opts.probe_timeout = 30s;
        return Served{client, *made, opts};
    }

    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
    Scratch scratch_;
    std::optional<ModelServer> model_;
    std::optional<platform::Child> child_;
    std::thread drain_;
    std::string base_;
};

// Killed and started again on its port, the server takes a prompt given while it was away once it
// is back, and once: the prompt carries its own id, which the server admits a single time.
TEST_F(RealOpenCodeServer, APromptGivenWhileItRestartsGoesOutOnceItIsBack) {
    REQUIRE_AGENT(find_opencode(), "OpenCode (opencode-linux-x64/bin/opencode)");
    auto served = serve_session("Restarted server");
    ASSERT_TRUE(served);
    auto& [client, made, opts] = *served;
    opts.restart_wait = 2min;  // its start, on a loaded machine, may be slow
    auto conn = run(opencode::attach(rt_.executor(), rt_.clock(), opts));
    ASSERT_TRUE(conn) << "attach failed";

    child_.reset();  // killed: its port refuses
    if (drain_.joinable()) drain_.join();
    auto sending = boost::asio::co_spawn(rt_.make_strand(),
                                         (*conn)->send_prompt("Say hello.", types::agent::PromptKind::Typed),
                                         boost::asio::use_future);
    ASSERT_TRUE(serve("pw-real", /*again=*/true));
    ASSERT_EQ(sending.wait_for(3min), std::future_status::ready);
    auto turn = sending.get();
    ASSERT_TRUE(turn) << turn.error().display();
    EXPECT_TRUE(turn->text.starts_with("msg_")) << turn->text;

    auto history = run(client.exchange(client.request("GET", "/api/session/" + made + "/history")));
    ASSERT_TRUE(history) << history.error().display();
    const auto body = Json::parse(history->body);
    std::size_t admitted = 0;
    for (const auto& e : body.at("data"))
        if (e.value("type", "") == "session.next.prompt.admitted") {
            ++admitted;
            EXPECT_EQ(e["data"].value("messageID", ""), turn->text);
        }
    EXPECT_EQ(admitted, 1u) << body.dump();
    (void)run((*conn)->close(true));
}

// Killed while it waits on a permission and started again on its port: the turn ends cut, and the
// permission's line no longer says waiting, nor is its card left up.
TEST_F(RealOpenCodeServer, APermissionOpenWhenItRestartsIsNoLongerAskedOnceTheTurnEnds) {
    REQUIRE_AGENT(find_opencode(), "OpenCode (opencode-linux-x64/bin/opencode)");
    auto served = serve_session("Restarted while asking");
    ASSERT_TRUE(served);
    std::ofstream(scratch_.project / "old.txt") << "old\n";
    auto conn = run(opencode::attach(rt_.executor(), rt_.clock(), served->opts));
    ASSERT_TRUE(conn) << "attach failed";
    DriveWith<std::unique_ptr<opencode::OpenCodeAttach>> d(rt_, std::move(*conn),
                                                           types::agent::ConnectorKind::OpenCodeAttach,
                                                           scratch_.project.string(), std::nullopt);
    ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; })) << d.log();
    const std::size_t from = d.events().size();
    const std::size_t mark = d.log().size();
    d.type("ALLOW-TURN: write the marker file");
    ASSERT_TRUE(d.until_event<ev::PermissionAsked>(from, 90s)) << d.log();
    ASSERT_TRUE(serve("pw-real", /*again=*/true));
    ASSERT_TRUE(d.until_event<ev::TurnEnded>(from, 120s)) << d.log();
    ASSERT_TRUE(d.until([&] { return d.state().desk.empty(); }, 10s)) << d.log().substr(mark);
    const std::string after = d.log().substr(mark);
    // It comes back idle with the tool still running and no end: the turn was lost, not finished.
    EXPECT_FALSE(
        std::holds_alternative<types::agent::stop::EndTurn>(last_of<ev::TurnEnded>(d.events(), from)->stop))
        << after;
    EXPECT_NE(after.find(R"({"t":"perm","state":"withdrawn")"), std::string::npos) << after;
    EXPECT_TRUE(fs::exists(scratch_.project / "old.txt")) << "the unanswered command ran";
    d.close();
}

TEST_F(RealOpenCodeServer, IsFoundThroughAServiceFileAndPlaysTurnsInItsDialect) {
    REQUIRE_AGENT(find_opencode(), "OpenCode (opencode-linux-x64/bin/opencode)");
    ASSERT_TRUE(serve("pw-real"));
    const fs::path old_file = scratch_.project / "old.txt", kept = scratch_.project / "keep.txt";
    std::ofstream(old_file) << "old\n";
    std::ofstream(kept) << "kept\n";

    // It writes no service.json: one written for it is how discovery finds it.
    const auto dirs = opencode::discovery::dirs_under(scratch_.root / "oc");
    fs::create_directories(dirs.state);
    std::ofstream(opencode::discovery::service_json_path(dirs))
        << Json{{"url", base_ + "/"}, {"password", "pw-real"}}.dump();
    opencode::discovery::DiscoveryContext dctx{.dirs = dirs};
    dctx.timeout = 30s;  // its first answers, on a loaded machine, may be slow
    auto found = run(opencode::discovery::discover(dctx));
    const auto* ready = std::get_if<opencode::discovery::state::Ready>(&found.state);
    ASSERT_TRUE(ready) << opencode::discovery::describe(found.state);
    EXPECT_EQ(ready->dialect, opencode::Dialect::Next);
    EXPECT_EQ(ready->info.version, "1.19.5");
    ASSERT_TRUE(found.registration);

    opencode::OcClient client(opencode::default_http(), opencode::discovery::endpoint_of(*found.registration),
                              scratch_.project.string());
    client.set_dialect(opencode::Dialect::Next);
    const auto made = session_on_model(client, "Real server");
    ASSERT_TRUE(made);

    opencode::AttachOptions opts(scratch_.project.string());
    opts.dirs = dirs;
    opts.session = *made;
    opts.probe_timeout = 30s;
    // Only the server's own events end a stopped turn within the test.
    opts.settle_delay = 10min;
    auto conn = run(opencode::attach(rt_.executor(), rt_.clock(), opts));
    ASSERT_TRUE(conn) << "attach failed";
    DriveWith<std::unique_ptr<opencode::OpenCodeAttach>> d(rt_, std::move(*conn),
                                                           types::agent::ConnectorKind::OpenCodeAttach,
                                                           scratch_.project.string(), std::nullopt);
    ASSERT_TRUE(d.until([&] {
        return last_of<ev::Ready>(d.events()) && d.state().out.phase() == eng::EnginePhase::Idle;
    })) << d.log();
    EXPECT_EQ(last_of<ev::Ready>(d.events())->session_id, *made);
    EXPECT_EQ(last_of<ev::Ready>(d.events())->agent.version, "1.19.5");

    // A tool step allowed by voice: its card goes from called to done, the reply streams and is spoken.
    std::size_t from = d.events().size();
    std::size_t mark = d.log().size();
    d.type("ALLOW-TURN: write the marker file");
    ASSERT_TRUE(d.until_event<ev::PermissionAsked>(from, 90s)) << d.log();
    {
        const auto& req = last_of<ev::PermissionAsked>(d.events(), from)->req;
        EXPECT_EQ(req.title, "Run rm old.txt");
        EXPECT_EQ(req.tool_call_id, std::optional<std::string>("call_1"));
        // The server can send the permission before the tool's first event, and that event before
        // the one with the tool's input: the step waits either way, and takes its title from the input.
        ASSERT_TRUE(d.until([&] {
            const auto* s = last_of<ev::Step>(d.events(), from);
            return s && s->value.status == types::work::StepStatus::WaitingPermission &&
                   s->value.title == "Run rm old.txt";
        })) << d.log();
    }
    d.speak("yes");
    ASSERT_TRUE(d.until_event<ev::TurnEnded>(from, 60s)) << d.log();
    EXPECT_FALSE(fs::exists(old_file)) << "the allowed command did not run" << tool_results(*model_);
    EXPECT_TRUE(
        std::holds_alternative<types::agent::stop::EndTurn>(last_of<ev::TurnEnded>(d.events(), from)->stop))
        << d.log();
    EXPECT_EQ(last_of<ev::TurnEnded>(d.events(), from)->turn,
              last_of<ev::TurnStarted>(d.events(), from)->turn);
    EXPECT_EQ(d.state().track.saved_reply_text(), "Let me write the marker first.\n\nThe marker is written.")
        << d.log().substr(mark);
    EXPECT_EQ(last_of<ev::Step>(d.events(), from)->value.status, types::work::StepStatus::Completed);
    EXPECT_EQ(card_states(d.log().substr(mark)).back(), "done") << d.log().substr(mark);
    {
        bool said = false;
        for (const auto& line : spoken(d.log().substr(mark)))
            said = said || line.find("The marker is written.") != std::string::npos;
        EXPECT_TRUE(said) << d.log().substr(mark);
    }

    // A tool step rejected by click: the command does not run and the turn still ends.
    ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
    from = d.events().size();
    mark = d.log().size();
    d.type("REJECT-TURN: remove the marker file");
    ASSERT_TRUE(d.until_event<ev::PermissionAsked>(from, 60s)) << d.log();
    d.input(ui::UiCommand{ui::cmd::AnswerPermission{last_of<ev::PermissionAsked>(d.events(), from)->key,
                                                    PermChoice::by_kind(PermOptionKind::RejectOnce),
                                                    ui::AnswerVia::Click}});
    ASSERT_TRUE(d.until_event<ev::TurnEnded>(from, 60s)) << d.log();
    EXPECT_TRUE(fs::exists(kept)) << "the rejected command ran";
    // The server ends that turn with no event: it ends once the server is idle, repeating nothing.
    EXPECT_EQ(text_of(d.events(), from), "I will remove the marker.") << d.log();
    {
        const auto said = spoken(d.log().substr(mark));
        ASSERT_FALSE(said.empty()) << d.log().substr(mark);
        EXPECT_EQ(said.back(), "Okay, OpenCode didn't run it.") << d.log().substr(mark);
    }
    EXPECT_NE(last_of<ev::Step>(d.events(), from)->value.status, types::work::StepStatus::Completed);

    // A stop while the reply streams: the server's interrupt ends the turn as cancelled by us.
    ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
    from = d.events().size();
    d.type("STOP-TURN: count slowly");
    ASSERT_TRUE(d.until([&] { return text_of(d.events(), from).find("Counting") != std::string::npos; }, 60s))
        << d.log();
    d.input(ui::UiCommand{ui::cmd::CancelTurn{}});
    ASSERT_TRUE(d.until_event<ev::TurnEnded>(from, 60s)) << d.log();
    EXPECT_EQ(last_of<ev::TurnEnded>(d.events(), from)->stop, StopReason(types::agent::stop::Cancelled{true}))
        << d.log();
    EXPECT_EQ(text_of(d.events(), from).find("Counting 120."), std::string::npos)
        << "the stream was not stopped";

    // A question answered: the model hears the choice and the turn ends.
    ASSERT_TRUE(d.until([&] { return d.state().out.phase() == eng::EnginePhase::Idle; }));
    from = d.events().size();
    d.type("QUESTION-TURN: pick a colour");
    ASSERT_TRUE(d.until_event<ev::QuestionAsked>(from, 60s)) << d.log();
    {
        const auto& asked = *last_of<ev::QuestionAsked>(d.events(), from);
        EXPECT_EQ(asked.q.prompt, "Which colour?");
        ASSERT_EQ(asked.q.options.size(), 2u);
        EXPECT_EQ(asked.q.options[0].label, "Red");
    }
    {
        // Answered through the connector, as a click on the card answers it.
        const auto& asked = *last_of<ev::QuestionAsked>(d.events(), from);
        auto answered =
            boost::asio::co_spawn(rt_.executor(),
                                  outcome(d.handle().answer_question(
                                      asked.key, types::agent::answer::Choices{{asked.q.options[0].id}})),
                                  boost::asio::use_future);
        EXPECT_EQ(answered.get(), "");
    }
    ASSERT_TRUE(d.until_event<ev::TurnEnded>(from, 60s)) << d.log();
    EXPECT_TRUE(
        std::holds_alternative<types::agent::stop::EndTurn>(last_of<ev::TurnEnded>(d.events(), from)->stop))
        << d.log();
    EXPECT_NE(tool_results(*model_).find("Red"), std::string::npos) << tool_results(*model_);
    EXPECT_NE(text_of(d.events(), from).find("Red it is."), std::string::npos) << d.log();
    d.close();
}

}  // namespace real_peer_test
}  // namespace
}  // namespace mrm::agents::acp
