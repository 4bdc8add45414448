// One engine step for an assistant text delta, the commonest input of a turn.
// The baseline in the same run only builds the input the step consumes, so the
// ratio is what the step itself (dispatch, after-step work, draining the
// outbox) costs; a second case adds speaking one reply line.
#include <benchmark/benchmark.h>

#include <string>

#include "mrm/conv/engine/engine.hpp"

namespace {

namespace eng = mrm::conv::engine;
namespace ag = mrm::types::agent;

// A connected agent: the first delta then begins its turn.
eng::Engine connected_engine() {
    eng::Engine engine{mrm::types::settings::Settings{}};
    (void)engine.handle(
        eng::EngineInput{ag::AgentEvent{ag::ev::Ready{"s-1", {"kiro-cli", std::nullopt, std::nullopt}, {}}}},
        0);
    return engine;
}

eng::EngineInput delta_input() {
    ag::ev::AssistantDelta d;
    d.turn = ag::TurnId{"turn-1"};
    d.message_id = "m1";
    d.text = "I updated the parser so that long inputs no longer stall, and the tests pass. ";
    return eng::EngineInput{ag::AgentEvent{std::move(d)}};
}

void BM_BuildInput(benchmark::State& state) {
    const auto in = delta_input();
    for (auto _ : state) {
        eng::EngineInput copy = in;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_HandleAssistantDelta(benchmark::State& state) {
    eng::Engine engine = connected_engine();
    const auto in = delta_input();
    std::uint64_t now = 0;
    (void)engine.handle(in, now);  // the first step publishes the status
    for (auto _ : state) benchmark::DoNotOptimize(engine.handle(in, ++now));
}

void BM_HandleWithReplyLine(benchmark::State& state) {
    eng::Engine engine = connected_engine();
    const auto in = delta_input();
    std::uint64_t now = 0;
    (void)engine.handle(in, now);
    // Shaping compiles its patterns on first use; keep that out of the timing.
    if (auto id = engine.speak(eng::UttKind::Reply, "Warm up.", {}, now))
        (void)engine.handle(eng::TtsEvent{eng::tts::Finished{*id}}, now);
    (void)engine.handle(in, now);
    for (auto _ : state) {
        ++now;
        auto id = engine.speak(eng::UttKind::Reply, "The parser no longer stalls on long inputs.", {}, now);
        benchmark::DoNotOptimize(engine.handle(in, now));
        state.PauseTiming();  // the player's report is not part of the step measured
        (void)engine.handle(eng::TtsEvent{eng::tts::Finished{*id}}, now);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_BuildInput);
BENCHMARK(BM_HandleAssistantDelta);
BENCHMARK(BM_HandleWithReplyLine);
BENCHMARK_MAIN();
