// Growth in the lengths an agent controls: each case runs at n and at 2n in
// the same run and reports the ratio of the two CPU times. Linear work gives
// about 2, quadratic work about 4; every case should stay under 2.3.
// Times are this thread's CPU time, the least of three runs of each size, so
// other load on the machine matters little.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/narrate/shell_class.hpp"
#include "mrm/conv/risk/risk.hpp"
#include "mrm/conv/say/say.hpp"
#include "mrm/conv/segment/stream.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/json/reader.hpp"

namespace {

namespace eng = mrm::conv::engine;
namespace ag = mrm::types::agent;
namespace work = mrm::types::work;
namespace say = mrm::conv::say;
namespace seg = mrm::conv::segment;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double least_time(const std::function<void(std::size_t)>& run, std::size_t n) {
    double best = 1e30;
    for (int k = 0; k < 3; ++k) {
        const double t0 = cpu_seconds();
        run(n);
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

// Runs the case at n and 2n and reports both times and their ratio.
void grow(benchmark::State& state, std::size_t n, const std::function<void(std::size_t)>& run) {
    run(n / 8);  // warm up: compiled patterns, first allocations
    double small = 0, large = 0;
    for (auto _ : state) {
        small = least_time(run, n);
        large = least_time(run, 2 * n);
    }
    state.counters["n"] = static_cast<double>(n);
    state.counters["t_n_ms"] = small * 1e3;
    state.counters["t_2n_ms"] = large * 1e3;
    state.counters["ratio"] = large / small;
}

// Feeds text to fn in pieces of `size` bytes.
template <class F>
void in_deltas(std::string_view text, std::size_t size, F&& fn) {
    for (std::size_t i = 0; i < text.size(); i += size) fn(text.substr(i, size));
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A distinct word of letters for each i.
std::string word_for(std::size_t i) {
    std::string w = "w";
    do {
        w += static_cast<char>('a' + i % 26);
        i /= 26;
    } while (i);
    return w + "ing";
}

eng::EngineInput assistant_delta(std::string_view text) {
    ag::ev::AssistantDelta d;
    d.turn = ag::TurnId{"turn-1"};
    d.message_id = "m1";
    d.text = std::string(text);
    return eng::EngineInput{ag::AgentEvent{std::move(d)}};
}

eng::EngineInput step_input(std::size_t i, work::StepStatus status) {
    work::WorkStep step;
    step.id = "call-" + std::to_string(i);
    step.kind = work::StepKind::Read;
    step.title = "Read src/file" + std::to_string(i) + ".cpp";
    step.status = status;
    return eng::EngineInput{ag::AgentEvent{ag::ev::Step{std::move(step)}}};
}

// A say sentence that does not end: "word " in 20-byte deltas.
void BM_SentenceStreamUnendedSentence(benchmark::State& state) {
    grow(state, 16000, [](std::size_t n) {
        seg::SentenceStream stream(mrm::conv::speakable::default_lexicon(), say::limits_for(false));
        const std::string text = repeat("word ", n);
        in_deltas(text, 20, [&](std::string_view d) { benchmark::DoNotOptimize(stream.push(d)); });
        benchmark::DoNotOptimize(stream.finish());
    });
}

// Say blocks of different sentences in one turn, all sharing one common word:
// every sentence goes through the repeat checks against the turn so far.
void BM_SayFeedManyBlocks(benchmark::State& state) {
    grow(state, 2000, [](std::size_t n) {
        auto r = say::make_reply_state(mrm::conv::speakable::default_lexicon(), false,
                                       mrm::types::settings::SayStart::Eager);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string block = "<say>Checked " + word_for(i) + " and " + word_for(i + 7 * n) + " in " +
                                      word_for(i + 13 * n) + ".</say>";
            benchmark::DoNotOptimize(say::feed(r, r.scanner.push(block)));
        }
    });
}

// One JSON object of many members.
void BM_JsonObjectOfManyMembers(benchmark::State& state) {
    grow(state, 8000, [](std::size_t n) {
        std::string text = "{";
        for (std::size_t i = 0; i < n; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        text += "}";
        benchmark::DoNotOptimize(mrm::json::parse(text));
    });
}

// "Hello" then a long run of spaces, in 20-byte deltas, through the engine.
void BM_EngineBlankReplyTail(benchmark::State& state) {
    grow(state, 100000, [](std::size_t n) {
        eng::Engine engine{mrm::types::settings::Settings{}};
        std::uint64_t now = 0;
        (void)engine.handle(assistant_delta("Hello"), now);
        const std::string spaces(n, ' ');
        in_deltas(spaces, 20, [&](std::string_view d) {
            benchmark::DoNotOptimize(engine.handle(assistant_delta(d), ++now));
        });
    });
}

// A run of backticks, one byte per delta.
void BM_SayScannerHeldBacktickRun(benchmark::State& state) {
    grow(state, 25000, [](std::size_t n) {
        say::SayScanner scanner;
        for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(scanner.push("`"));
        benchmark::DoNotOptimize(scanner.finish_message());
    });
}

// Leading words in front of the program: assignments, sudo, pwsh -c.
void BM_ShellLeadingWords(benchmark::State& state) {
    grow(state, 8000, [](std::size_t n) {
        for (std::string_view lead : {"A=1 ", "sudo ", "pwsh -c "})
            benchmark::DoNotOptimize(
                mrm::conv::templates::classify_shell_command(repeat(lead, n) + "npm test"));
    });
}

// Tool calls started and completed in one turn.
void BM_EngineManyToolCalls(benchmark::State& state) {
    grow(state, 10000, [](std::size_t n) {
        eng::Engine engine{mrm::types::settings::Settings{}};
        std::uint64_t now = 0;
        (void)engine.handle(assistant_delta("Working on it."), now);
        for (std::size_t i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(engine.handle(step_input(i, work::StepStatus::InProgress), ++now));
            benchmark::DoNotOptimize(engine.handle(step_input(i, work::StepStatus::Completed), ++now));
        }
    });
}

// Folder changes and deletions with no known workspace.
void BM_RiskDeletesWithoutWorkspace(benchmark::State& state) {
    grow(state, 10000, [](std::size_t n) {
        const std::string command = repeat("cd a && rm -f b && ", n) + "true";
        benchmark::DoNotOptimize(mrm::conv::risk::deletes_outside_workspace(command, ""));
    });
}

}  // namespace

BENCHMARK(BM_SentenceStreamUnendedSentence)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayFeedManyBlocks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectOfManyMembers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBlankReplyTail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayScannerHeldBacktickRun)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellLeadingWords)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineManyToolCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RiskDeletesWithoutWorkspace)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
