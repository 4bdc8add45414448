// Writing what the hub sends to a window: a snapshot holding the transcript
// cap (1000 items of every kind) and a typical phase event. Each is measured
// beside nlohmann::ordered_json dumping the same document (built once outside
// the loop) in the same run; "bytes" is the text length per write. The hub
// writes each event into a fresh buffer (128 bytes to start); the
// reused-buffer row shows the writer's own share of that time.
#include <mrm/json.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/event.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace {

using namespace mrm::types::ui;
namespace work = mrm::types::work;

// Builds an item from i alone, so every run writes the same text. i % 5 picks the kind: with 1000
// items each kind appears 200 times, evenly interleaved.
TranscriptItem sample_item(int i) {
    std::string id = "i" + std::to_string(i);
    // Rises by 1000 per item, so item 3 gets 1700000003000; the number of digits stays the same
    // across the transcript.
    std::uint64_t at = 1700000000000ULL + static_cast<std::uint64_t>(i) * 1000;
    switch (i % 5) {
        case 0:
            return item::Sys{.id = id, .icon = SysIcon::Refresh, .text = "Session resumed", .at = at};
        case 1:
            return item::You{
                .id = id, .text = "run the tests and fix what fails", .via = YouVia::Voice, .at = at};
        case 2:
            // The line breaks in the Markdown have to be escaped in JSON, so this kind also
            // exercises the writer's string escaping.
            return item::Agent{.id = id,
                               .say = "All 42 tests pass.",
                               .say_origin = SayOrigin::SayTag,
                               .markdown = "I ran `npm test`.\n\n- 42 passed\n- 0 failed\n",
                               .words = 9,
                               .files = 1,
                               .tests = "42 passed",
                               .cut = false,
                               .streaming = false,
                               .at = at};
        case 3:
            // The deeply nested kind: one step with a command and its output, one with a diff and
            // a location, and a plan. Item 3 yields the ids i3, turn-3, call-3 and call-e3, so the
            // steps stay distinct.
            return item::Work{
                .id = id,
                .turn_id = "turn-" + std::to_string(i),
                .title = "Ran the tests",
                .state = WorkState::Done,
                .steps = {work::WorkStep{.id = "call-" + std::to_string(i),
                                         .kind = work::StepKind::Execute,
                                         .title = "Run npm test",
                                         .status = work::StepStatus::Completed,
                                         .command = "npm test",
                                         .output = "Tests: 42 passed\nTime: 3.2 s",
                                         .duration_ms = 3200},
                          work::WorkStep{.id = "call-e" + std::to_string(i),
                                         .kind = work::StepKind::Edit,
                                         .title = "Edit src/auth.ts",
                                         .status = work::StepStatus::Completed,
                                         .diffs = {{.path = "src/auth.ts",
                                                    .old_text = "let a = 1;",
                                                    .new_text = "const a = 1;"}},
                                         .added = 1,
                                         .removed = 1,
                                         .locations = {{.path = "src/auth.ts", .line = 12}}}},
                .plan = std::vector<work::PlanEntry>{{"Run the tests", work::PlanStatus::Completed}},
                .started_at = at,
                .ended_at = at + 4000};
        default:
            // Reached when i % 5 is 4. Being the default, it also gives every path through the
            // switch a return value.
            return item::Perm{.id = id,
                              .request_id = std::to_string(i),
                              .command = "npm test",
                              .state = PermState::Approved,
                              .via = PermVia::Voice,
                              .heard = "yes",
                              .at = at};
    }
}

// Fills the transcript up to kTranscriptCap and sets the fields around it, so the document has the
// shape of a whole session and not just a list of items.
std::shared_ptr<SessionSnapshot const> full_snapshot() {
    SessionSnapshot s;
    s.phase = Phase::Listening;
    s.mic = MicState::Live;
    s.engine = EngineInfo{
        .kind = EngineKind::Deepgram, .stt = "Deepgram Flux", .tts = "Flux TTS", .latency_ms = 180};
    s.conn = ConnInfo{.agent = AgentBrand::Kiro,
                      .agent_label = "Kiro CLI",
                      .folder = "/home/user/projects/murmel",
                      .how = ConnHow::NativeAcp,
                      .dot = ConnDot::Ok,
                      .session_id = "ses_01"};
    for (int i = 0; i < static_cast<int>(kTranscriptCap); ++i) s.transcript.push_back(sample_item(i));
    s.settings = std::make_shared<mrm::types::settings::Settings const>();
    s.screen = Screen::Session;
    s.agent_config = {AgentConfigOption{
        .id = "model",
        .kind = AgentConfigKind::Model,
        .name = "Model",
        .current = "claude-sonnet",
        .values = {make_config_value("claude-sonnet", "Sonnet"), make_config_value("openrouter/x", "X")}}};
    // Moved into the shared object, so the long transcript is not copied once more; from here on
    // it is const.
    return std::make_shared<SessionSnapshot const>(std::move(s));
}

// Costly to build. The callers make it as an argument, before the timed loop is reached, so none
// of that work is in the figure.
UiEvent snapshot_event() {
    return ev::Snapshot{.seq = 7, .state = full_snapshot()};
}
// A small document with a fixed sequence number and text, so its length is the same on every
// write.
UiEvent phase_event() {
    return ev::Phase{.seq = 17, .phase = Phase::Thinking, .sub = "reading files"};
}

// A few untimed writes first, so that neither side pays the heap's first
// growth to snapshot size (which otherwise favours whichever runs second).
constexpr int kWarmUp = 3;

// Times serialize() with a new string per iteration, so allocating and freeing the text are part
// of the cost, as they are in dump_nlohmann.
void write_ours(benchmark::State& st, UiEvent const& e) {
    for (int i = 0; i < kWarmUp; ++i) benchmark::DoNotOptimize(serialize(e).data());
    // Kept outside the loop because each text dies with its iteration. The event does not change,
    // so the last size holds for all of them.
    std::size_t bytes = 0;
    for (auto _ : st) {
        std::string text = serialize(e);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// The writer alone: one buffer kept across writes, so the heap's growth and
// page faults of a fresh 260 kB text stay out of the figure.
void write_ours_reused(benchmark::State& st, UiEvent const& e) {
    // clear() keeps the capacity, so after the warm-up writes the buffer is already large enough
    // and the timed loop need not grow it.
    std::string text;
    for (int i = 0; i < kWarmUp; ++i) {
        text.clear();
        mrm::json::write_json(text, e);
    }
    for (auto _ : st) {
        // Needed before every write, or the new document would be added to the one already in the
        // buffer.
        text.clear();
        mrm::json::write_json(text, e);
        benchmark::DoNotOptimize(text.data());
    }
    // The buffer still holds the last document, so its size can be read here without a separate
    // variable.
    st.counters["bytes"] = static_cast<double>(text.size());
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void dump_nlohmann(benchmark::State& st, UiEvent const& e) {
    // Parsing our own output gives both sides the same document, and ordered_json keeps the keys
    // in the order we wrote them, where plain json would sort them. parse() throws on malformed
    // text, so this also needs serialize() to give valid JSON.
    auto tree = nlohmann::ordered_json::parse(serialize(e));
    for (int i = 0; i < kWarmUp; ++i) benchmark::DoNotOptimize(tree.dump().data());
    std::size_t bytes = 0;
    for (auto _ : st) {
        // dump() returns a fresh string each time, which matches the fresh string in write_ours.
        std::string text = tree.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// The temporary event lives until write_ours returns, so the reference passed on stays valid for
// the whole run.
void BM_Snapshot1000_Ours(benchmark::State& st) {
    write_ours(st, snapshot_event());
}
void BM_Snapshot1000_OursReusedBuffer(benchmark::State& st) {
    write_ours_reused(st, snapshot_event());
}
void BM_Snapshot1000_NlohmannDump(benchmark::State& st) {
    dump_nlohmann(st, snapshot_event());
}
void BM_PhaseEvent_Ours(benchmark::State& st) {
    write_ours(st, phase_event());
}
void BM_PhaseEvent_NlohmannDump(benchmark::State& st) {
    dump_nlohmann(st, phase_event());
}

// Microseconds suit the snapshot rows; the phase rows below keep the default nanoseconds.
BENCHMARK(BM_Snapshot1000_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot1000_OursReusedBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot1000_NlohmannDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhaseEvent_Ours);
BENCHMARK(BM_PhaseEvent_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
