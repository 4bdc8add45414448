// The session actor's in-process latency on a scripted turn, beside the
// engine handling the same input alone in the same run:
// - an agent text delta arriving on the connection until its speech command
//   reaches the voice port;
// - a final transcript from the voice side until the prompt reaches the
//   connection's send_prompt.
// The goal is at most 10 ms at the 99th percentile; Google Benchmark reports
// the mean of manual times, the p99 is printed as a counter.
#include <mrm/agents/connector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/rt/runtime.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace session = mrm::desktop::session;
namespace agent = mrm::types::agent;
namespace eng = mrm::conv::engine;
using Clock = std::chrono::steady_clock;

// Wakes the benchmark when a command of interest arrives.
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t count = 0;
    Clock::time_point at;
    void fire() {
        std::lock_guard lock(mu);
        ++count;
        at = Clock::now();
        cv.notify_all();
    }
    // When the command after the `seen`th arrived; none if it did not within the bound.
    std::optional<Clock::time_point> wait_past(std::uint64_t seen) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 5s, [&] { return count > seen; })) return std::nullopt;
        return at;
    }
    std::uint64_t seen() {
        std::lock_guard lock(mu);
        return count;
    }
};

class Voice final : public session::VoicePort {
  public:
    explicit Voice(Signal& s) : s_(s) {
        auto [tx, rx] = mrm::rt::channel<session::VoiceEvent>(256);
        events = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    mrm::rt::Task<void> send(session::VoiceCmd command) override {
        if (auto const* speak = std::get_if<eng::act::Speak>(&command)) {
            s_.fire();
            // Played at once, so the speech queue moves on to the next line.
            if (speak->last) {
                session::VoiceEvent started = eng::TtsEvent{eng::tts::Started{speak->utterance}};
                (void)events.try_send(std::move(started));
                session::VoiceEvent finished = eng::TtsEvent{eng::tts::Finished{speak->utterance}};
                (void)events.try_send(std::move(finished));
            }
        }
        co_return;
    }
    mrm::rt::Receiver<session::VoiceEvent> take_events() override { return std::move(*rx_); }
    mrm::rt::Sender<session::VoiceEvent> events;

  private:
    Signal& s_;
    std::optional<mrm::rt::Receiver<session::VoiceEvent>> rx_;
};

class Agent final : public mrm::agents::Connector {
  public:
    Agent(Signal& prompts, mrm::rt::Sender<agent::AgentEvent> tx, mrm::rt::Receiver<agent::AgentEvent> rx)
        : prompts_(prompts), events(std::move(tx)), tap_(std::move(rx)) {}
    agent::ConnectorKind kind() const override { return agent::ConnectorKind::Fake; }
    mrm::rt::Task<agent::ConnResult<agent::TurnId>> send_prompt(std::string, agent::PromptKind) override {
        prompts_.fire();
        co_return agent::TurnId{"p" + std::to_string(next_++)};
    }
    mrm::rt::Task<agent::ConnResult<>> cancel_turn() override { co_return agent::ConnResult<>{}; }
    mrm::rt::Task<agent::ConnResult<>> answer_permission(mrm::types::ids::PermKey,
                                                         mrm::types::permission::PermChoice) override {
        co_return agent::ConnResult<>{};
    }
    mrm::rt::Task<agent::ConnResult<>> answer_question(agent::QuestionKey, agent::QuestionAnswer) override {
        co_return agent::ConnResult<>{};
    }
    mrm::rt::Task<agent::ConnResult<>> set_config(agent::ConfigChange) override {
        co_return agent::ConnResult<>{};
    }
    mrm::rt::Task<agent::ConnResult<>> close(bool) override { co_return agent::ConnResult<>{}; }
    mrm::rt::Receiver<agent::AgentEvent> take_events() override { return tap_.take(); }

  private:
    Signal& prompts_;
    std::uint64_t next_ = 0;

  public:
    mrm::rt::Sender<agent::AgentEvent> events;

  private:
    mrm::agents::EventTap tap_;
};

struct Rig {
    mrm::rt::Runtime rt;
    Signal speech, prompts;
    std::shared_ptr<Voice> voice = std::make_shared<Voice>(speech);
    mrm::rt::Sender<agent::AgentEvent> events;
    std::optional<mrm::rt::Receiver<mrm::types::ui::UiEvent>> ui_rx;
    session::SessionHandle handle;
    std::optional<mrm::rt::WatchSender<mrm::types::settings::Settings>> settings_tx;

    Rig() {
        auto [ui, rx] = mrm::desktop::projector::channel();
        ui_rx.emplace(std::move(rx));
        auto [wtx, wrx] = mrm::rt::watch<mrm::types::settings::Settings>(mrm::types::settings::Settings{});
        settings_tx.emplace(std::move(wtx));
        session::SessionConfig cfg;
        cfg.runtime = &rt;
        cfg.settings = std::move(wrx);
        cfg.ui = std::move(ui);
        cfg.conversations_dir = "/nonexistent/murmel-bench";
        cfg.voice = voice;
        handle = session::start(std::move(cfg));
        auto [tx, erx] = mrm::rt::channel<agent::AgentEvent>(1024);
        events = tx;
        auto connector = std::make_unique<Agent>(prompts, std::move(tx), std::move(erx));
        run(handle.hand_over(mrm::agents::Connection(std::move(connector)),
                             session::ConnectorInfo{"/work/p", {}}));
        emit(agent::ev::Ready{"s1", agent::AgentInfo{"fake", "Fake agent", "1.0"}, agent::AgentCaps{}});
    }
    ~Rig() {
        run(handle.shutdown());
        rt.shutdown();
    }
    template <class T>
    T run(mrm::rt::Task<T> t) {
        return boost::asio::co_spawn(rt.executor(), std::move(t), boost::asio::use_future).get();
    }
    void emit(agent::AgentEvent e) { (void)events.blocking_send(std::move(e)); }
    void drain_ui() {
        while (ui_rx->try_recv()) {
        }
    }
};

void report(benchmark::State& st, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    st.counters["p50_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Baseline: the engine alone handling a delta with a say line.
void BM_EngineDeltaAlone(benchmark::State& st) {
    eng::Engine engine(mrm::types::settings::Settings{});
    eng::TimeMs now = 1000;
    engine.attach_connector({"/work/p", {}}, now);
    (void)engine.handle(
        eng::EngineInput{agent::AgentEvent{agent::ev::Ready{"s1", {"fake", "Fake", "1"}, {}}}}, now);
    std::uint64_t n = 0;
    for (auto _ : st) {
        const std::string turn = "t" + std::to_string(n);
        (void)engine.handle(eng::EngineInput{agent::AgentEvent{agent::ev::TurnStarted{agent::TurnId{turn}}}},
                            ++now);
        auto out = engine.handle(
            eng::EngineInput{agent::AgentEvent{agent::ev::AssistantDelta{
                agent::TurnId{turn}, std::nullopt, "<say>Build " + std::to_string(n) + " passed.</say>"}}},
            ++now);
        benchmark::DoNotOptimize(out);
        (void)engine.handle(eng::EngineInput{agent::AgentEvent{
                                agent::ev::TurnEnded{agent::TurnId{turn}, agent::stop::EndTurn{}}}},
                            ++now);
        ++n;
    }
}

void BM_DeltaToVoicePort(benchmark::State& st) {
    Rig rig;
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : st) {
        const std::string turn = "t" + std::to_string(n);
        rig.emit(agent::ev::TurnStarted{agent::TurnId{turn}});
        const auto seen = rig.speech.seen();
        const auto t0 = Clock::now();
        rig.emit(agent::ev::AssistantDelta{agent::TurnId{turn}, std::nullopt,
                                           "<say>Build " + std::to_string(n) + " passed.</say>"});
        const auto t1 = rig.speech.wait_past(seen);
        if (!t1) {
            st.SkipWithError("no speech command within 5 s");
            break;
        }
        const double d = std::chrono::duration<double>(*t1 - t0).count();
        st.SetIterationTime(d);
        us.push_back(d * 1e6);
        rig.emit(agent::ev::TurnEnded{agent::TurnId{turn}, agent::stop::EndTurn{}});
        rig.drain_ui();
        ++n;
    }
    report(st, us);
}

// One spoken turn: its final transcript, and when the prompt reached the connection (none if it
// did not); the agent's turn for the prompt is then played to its end.
std::optional<double> spoken_turn(Rig& rig, std::uint64_t n) {
    const auto seen = rig.prompts.seen();
    session::VoiceEvent start = eng::SttEvent{eng::stt::StartOfTurn{0}};
    (void)rig.voice->events.blocking_send(std::move(start));
    const auto t0 = Clock::now();
    session::VoiceEvent final_ = eng::SttEvent{
        eng::stt::EndOfTurn{"please run the unit tests for module " + std::to_string(n), 0.95f, 0}};
    (void)rig.voice->events.blocking_send(std::move(final_));
    const auto t1 = rig.prompts.wait_past(seen);
    if (!t1) return std::nullopt;
    const agent::TurnId turn{"p" + std::to_string(seen)};  // the connection numbers its prompts
    rig.emit(agent::ev::TurnStarted{turn});
    rig.emit(agent::ev::TurnEnded{turn, agent::stop::EndTurn{}});
    rig.drain_ui();
    return std::chrono::duration<double>(*t1 - t0).count();
}

void BM_FinalTranscriptToPrompt(benchmark::State& st) {
    Rig rig;
    // The session takes the agent's Ready and the voice's events from separate sources, in either
    // order: a transcript that comes first is not a prompt yet. One turn that made it to the agent
    // shows the session ready.
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) ready = spoken_turn(rig, 0).has_value();
    if (!ready) {
        st.SkipWithError("the session never turned a transcript into a prompt");
        return;
    }
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : st) {
        const auto d = spoken_turn(rig, ++n);
        if (!d) {
            st.SkipWithError("no prompt within 5 s");
            break;
        }
        st.SetIterationTime(*d);
        us.push_back(*d * 1e6);
    }
    report(st, us);
}

BENCHMARK(BM_EngineDeltaAlone);
BENCHMARK(BM_DeltaToVoicePort)->UseManualTime()->Iterations(300);
BENCHMARK(BM_FinalTranscriptToPrompt)->UseManualTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
