// Growth in the lengths an agent controls: each case runs at n and at 2n in
// the same run and reports the ratio of the two CPU times. Linear work gives
// about 2, quadratic work about 4; every case should stay under 2.3.
// Times are this thread's CPU time over seven pairs of runs (n, then 2n);
// the ratio is the median of the pairs' ratios, so other load on the
// machine, and a spell of it, matters little. A case's input is built before
// the timing starts, so only the code under test is timed: building a long
// JSON text or command costs about as much as reading it, and its
// temporaries' memory traffic made the ratios of those cases swing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mrm/agents/kiro/tail_read.hpp"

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

template <class Input, class Run>
double time_once(const Input& input, const Run& run) {
    const double t0 = cpu_seconds();
    run(input);
    return cpu_seconds() - t0;
}

// Runs the case at n and 2n, in turns, and reports the least time of each
// size and the median of the pairs' ratios (each pair ran back to back, under
// the same load). make(n) builds the input; run(input) is what is timed.
template <class Make, class Run>
void grow(benchmark::State& state, std::size_t n, const Make& make, const Run& run) {
    const auto small_input = make(n);
    const auto large_input = make(2 * n);
    run(make(n / 8));  // warm up: compiled patterns, first allocations
    constexpr int kPairs = 7;
    double small = 1e30, large = 1e30;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int k = 0; k < kPairs; ++k) {
            const double ts = time_once(small_input, run);
            const double tl = time_once(large_input, run);
            small = std::min(small, ts);
            large = std::min(large, tl);
            ratios.push_back(tl / ts);
        }
    }
    std::nth_element(ratios.begin(), ratios.begin() + kPairs / 2, ratios.end());
    state.counters["n"] = static_cast<double>(n);
    state.counters["t_n_ms"] = small * 1e3;
    state.counters["t_2n_ms"] = large * 1e3;
    state.counters["ratio"] = ratios[kPairs / 2];
}

// The size itself, for cases whose input is built as they run.
std::size_t same(std::size_t n) {
    return n;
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

// n say blocks of different sentences, all sharing one common word.
std::vector<std::string> say_blocks(std::size_t n) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < n; ++i)
        blocks.push_back("<say>Checked " + word_for(i) + " and " + word_for(i + 7 * n) + " in " +
                         word_for(i + 13 * n) + ".</say>");
    return blocks;
}

// n say blocks of one sentence each that differ only in a number: every
// sentence after the first is a repeat of it.
std::vector<std::string> numbered_blocks(std::size_t n) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < n; ++i)
        blocks.push_back("<say>Step " + std::to_string(i) + " is done.</say>");
    return blocks;
}

// n say blocks of one to three sentences, each of three to six words drawn
// from a vocabulary of 24: many sentences share most of their words with
// earlier ones, some are repeats, most are kept.
std::vector<std::string> small_vocabulary_blocks(std::size_t n) {
    static const char* const vocab[] = {"parser",  "tests",  "build",   "fields",  "empty",   "green",
                                        "failing", "module", "checked", "fixed",   "again",   "server",
                                        "client",  "schema", "cache",   "routes",  "config",  "logger",
                                        "worker",  "queue",  "tokens",  "session", "request", "handler"};
    std::mt19937 rng(7);
    auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < n; ++i) {
        std::string text = "<say>";
        for (std::size_t s = 0, count = 1 + pick(3); s < count; ++s) {
            std::string sentence;
            for (std::size_t w = 0, m = 3 + pick(4); w < m; ++w)
                sentence += (w ? " " : "") + std::string(vocab[pick(24)]);
            sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
            text += sentence + ". ";
        }
        blocks.push_back(text + "</say>");
    }
    return blocks;
}

eng::EngineInput step_input(std::size_t i, work::StepStatus status) {
    work::WorkStep step;
    step.id = "call-" + std::to_string(i);
    step.kind = work::StepKind::Read;
    step.title = "Read src/file" + std::to_string(i) + ".cpp";
    step.status = status;
    return eng::EngineInput{ag::AgentEvent{ag::ev::Step{std::move(step)}}};
}

void feed_blocks(const std::vector<std::string>& blocks) {
    auto r = say::make_reply_state(mrm::conv::speakable::default_lexicon(), false,
                                   mrm::types::settings::SayStart::Eager);
    for (const auto& block : blocks) benchmark::DoNotOptimize(say::feed(r, r.scanner.push(block)));
}

void engine_blocks(const std::vector<std::string>& blocks) {
    eng::Engine engine{mrm::types::settings::Settings{}};
    std::uint64_t now = 0;
    for (const auto& block : blocks) benchmark::DoNotOptimize(engine.handle(assistant_delta(block), ++now));
}

// A say sentence that does not end: "word " in 20-byte deltas.
void BM_SentenceStreamUnendedSentence(benchmark::State& state) {
    grow(
        state, 16000, [](std::size_t n) { return repeat("word ", n); },
        [](const std::string& text) {
            seg::SentenceStream stream(mrm::conv::speakable::default_lexicon(), say::limits_for(false));
            in_deltas(text, 20, [&](std::string_view d) { benchmark::DoNotOptimize(stream.push(d)); });
            benchmark::DoNotOptimize(stream.finish());
        });
}

// Say blocks of different sentences in one turn, all sharing one common word:
// every sentence goes through the repeat checks against the turn so far.
void BM_SayFeedManyBlocks(benchmark::State& state) {
    grow(state, 2000, say_blocks, feed_blocks);
}

// "<say>Step i is done.</say>" n times: each sentence is a repeat of the first.
void BM_SayFeedNumberedRepeats(benchmark::State& state) {
    grow(state, 16000, numbered_blocks, feed_blocks);
}

// Say blocks of sentences from a small vocabulary.
void BM_SayFeedSmallVocabulary(benchmark::State& state) {
    grow(state, 2000, small_vocabulary_blocks, feed_blocks);
}

// The same blocks through the engine.
void BM_EngineSmallVocabulary(benchmark::State& state) {
    grow(state, 2000, small_vocabulary_blocks, engine_blocks);
}

// The same say blocks through the engine: each sentence also updates the
// reply item's spoken text with the turn's whole say text so far.
void BM_EngineManySayBlocks(benchmark::State& state) {
    grow(state, 2000, say_blocks, engine_blocks);
}

// One JSON object of many members.
void BM_JsonObjectOfManyMembers(benchmark::State& state) {
    grow(
        state, 8000,
        [](std::size_t n) {
            std::string text = "{";
            for (std::size_t i = 0; i < n; ++i)
                text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
            text += "}";
            return text;
        },
        [](const std::string& text) { benchmark::DoNotOptimize(mrm::json::parse(text)); });
}

// "Hello" then a long run of spaces, in 20-byte deltas, through the engine.
void BM_EngineBlankReplyTail(benchmark::State& state) {
    grow(
        state, 100000, [](std::size_t n) { return std::string(n, ' '); },
        [](const std::string& spaces) {
            eng::Engine engine{mrm::types::settings::Settings{}};
            std::uint64_t now = 0;
            (void)engine.handle(assistant_delta("Hello"), now);
            in_deltas(spaces, 20, [&](std::string_view d) {
                benchmark::DoNotOptimize(engine.handle(assistant_delta(d), ++now));
            });
        });
}

// A run of backticks, one byte per delta.
void BM_SayScannerHeldBacktickRun(benchmark::State& state) {
    grow(state, 25000, same, [](std::size_t n) {
        say::SayScanner scanner;
        for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(scanner.push("`"));
        benchmark::DoNotOptimize(scanner.finish_message());
    });
}

// Leading words in front of the program: assignments, sudo, pwsh -c.
void BM_ShellLeadingWords(benchmark::State& state) {
    grow(
        state, 8000,
        [](std::size_t n) {
            std::vector<std::string> commands;
            for (std::string_view lead : {"A=1 ", "sudo ", "pwsh -c "})
                commands.push_back(repeat(lead, n) + "npm test");
            return commands;
        },
        [](const std::vector<std::string>& commands) {
            for (const auto& command : commands)
                benchmark::DoNotOptimize(mrm::conv::templates::classify_shell_command(command));
        });
}

// Tool calls started and completed in one turn.
void BM_EngineManyToolCalls(benchmark::State& state) {
    grow(state, 10000, same, [](std::size_t n) {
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
    grow(
        state, 10000, [](std::size_t n) { return repeat("cd a && rm -f b && ", n) + "true"; },
        [](const std::string& command) {
            benchmark::DoNotOptimize(mrm::conv::risk::deletes_outside_workspace(command, ""));
        });
}

// One Kiro record of n bytes (a tool result of many small objects) written in
// 4 KiB pieces, the file read after each piece as the tailer does.
void BM_KiroTailLongRecord(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("growth-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    grow(
        state, 1u << 20,
        [](std::size_t n) {
            std::string line =
                R"({"id":"m9","payload":{"type":"tool_result","toolCallId":"read-1","content":[)";
            for (std::size_t i = 0; line.size() < n; ++i)
                line += (i ? "," : "") + std::string(R"({"line":)") + std::to_string(i) +
                        R"(,"text":"  const value = compute(input, options);"})";
            return line + R"(],"success":true}})" + "\n";
        },
        [&dir](const std::string& line) {
            const auto path = dir / "messages.jsonl";
            std::filesystem::remove(path);
            mrm::agents::kiro::TailState st{.path = path};
            std::ofstream out(path, std::ios::binary);
            std::size_t records = 0;
            in_deltas(line, 4096, [&](std::string_view piece) {
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                out.flush();
                records += mrm::agents::kiro::read_new_lines(st).records.size();
            });
            if (records != 1) std::fprintf(stderr, "the long record was read %zu times\n", records);
        });
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SentenceStreamUnendedSentence)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayFeedManyBlocks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineManySayBlocks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayFeedNumberedRepeats)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayFeedSmallVocabulary)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineSmallVocabulary)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectOfManyMembers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBlankReplyTail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayScannerHeldBacktickRun)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellLeadingWords)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineManyToolCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RiskDeletesWithoutWorkspace)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KiroTailLongRecord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
