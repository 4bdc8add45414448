// The window hub's two hot paths beside writing the same JSON once, in the
// same run: a subscribe (a snapshot of 1000 transcript items) and a publish
// of a streaming patch to two windows. The hub renders an event once and
// puts each window's number into the text, so a second window costs a copy,
// not a second write; a subscribe copies the state once after each change and
// writes it, and a second subscribe without a change in between reuses both.
#include <mrm/desktop/hub.hpp>
#include <mrm/json.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace mrm::types::ui;
using mrm::desktop::Hub;

class CountingSink final : public mrm::desktop::EventSink {
  public:
    bool send(UiEvent const&, std::string_view json) override {
        benchmark::DoNotOptimize(json.data());
        return true;
    }
};
class NoHot final : public mrm::desktop::HotSink {
  public:
    bool send(HotFrame const&, std::string_view) override { return true; }
};

TranscriptItem agent(int i) {
    return item::Agent{.id = "a" + std::to_string(i),
                       .say = "All 42 tests pass.",
                       .say_origin = SayOrigin::SayTag,
                       .markdown = "I ran `npm test`.\n\n- 42 passed\n- 0 failed\n",
                       .words = 9,
                       .at = 1700000000000ULL};
}

std::unique_ptr<Hub> full_hub() {
    auto hub = std::make_unique<Hub>(mrm::types::settings::Settings{});
    for (int i = 0; i < static_cast<int>(kTranscriptCap); ++i)
        hub->publish(ev::TranscriptAppend{0, agent(i)});
    return hub;
}

UiEvent patch_event() {
    return ev::TranscriptPatch{0, "a999",
                               TranscriptPatch{patch::Agent{.markdown_append = "and one more line, "}}};
}

void subscribe(Hub& hub) {
    benchmark::DoNotOptimize(
        hub.subscribe("main", std::make_unique<CountingSink>(), std::make_unique<NoHot>()));
}

void BM_WriteSnapshotOnce(benchmark::State& st) {
    auto hub = full_hub();
    auto snap = hub->resync("main");
    for (auto _ : st) benchmark::DoNotOptimize(mrm::json::to_json(snap));
}
BENCHMARK(BM_WriteSnapshotOnce)->Unit(benchmark::kMicrosecond);

void BM_SubscribeAfterAChange(benchmark::State& st) {
    auto hub = full_hub();
    for (auto _ : st) {
        hub->publish(ev::Mic{0, MicState::Live});  // no window yet: only the state changes
        subscribe(*hub);
        hub->remove("main");
    }
}
BENCHMARK(BM_SubscribeAfterAChange)->Unit(benchmark::kMicrosecond);

void BM_SubscribeUnchanged(benchmark::State& st) {
    auto hub = full_hub();
    for (auto _ : st) subscribe(*hub);
}
BENCHMARK(BM_SubscribeUnchanged)->Unit(benchmark::kMicrosecond);

void BM_WritePatchOnce(benchmark::State& st) {
    UiEvent e = patch_event();
    e.set_seq(12345);
    for (auto _ : st) benchmark::DoNotOptimize(mrm::json::to_json(e));
}
BENCHMARK(BM_WritePatchOnce);

void BM_PublishPatchToTwoWindows(benchmark::State& st) {
    auto hub = full_hub();
    subscribe(*hub);
    benchmark::DoNotOptimize(
        hub->subscribe("widget", std::make_unique<CountingSink>(), std::make_unique<NoHot>()));
    for (auto _ : st) benchmark::DoNotOptimize(hub->publish(patch_event()));
}
BENCHMARK(BM_PublishPatchToTwoWindows);

}  // namespace

BENCHMARK_MAIN();
