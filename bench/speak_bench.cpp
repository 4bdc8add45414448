// to_speakable on a developer sentence, a long reply and pathological texts.
// The baseline is the tidy step alone (one white-space pass) over the same
// bytes in the same run; the transform's reported complexity should stay
// linear (O(N)) for every shape, the pathological ones included.
//
// BM_SpeakableKind takes 10 KiB of each kind of reply text (prose, Markdown
// with code, text full of paths) and reports allocations per 10 KiB and,
// when run under callgrind, the instructions of one call per byte: those
// counts do not move with the load of the machine. From a scratch folder
// (callgrind writes its dumps there):
//   valgrind --tool=callgrind speak_bench --benchmark_filter=BM_SpeakableKind --benchmark_min_time=0.01
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/speakable/speakable.hpp"

// Every allocation of the program is counted, so a case can report its own.
namespace {
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_bytes{0};
}  // namespace

// These replace the global pair, so malloc and free do match here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using mrm::conv::speakable::to_speakable_default;

// Allocations and bytes allocated per call of the case, per 10 KiB of input.
struct AllocCount {
    std::uint64_t allocs = g_allocs.load(), bytes = g_bytes.load();
    void report(benchmark::State& state, std::size_t input) const {
        const double calls = static_cast<double>(state.iterations());
        const double per10k = 10240.0 / static_cast<double>(input);
        state.counters["allocs_per_10KiB"] = static_cast<double>(g_allocs.load() - allocs) / calls * per10k;
        state.counters["KB_alloc_per_10KiB"] =
            static_cast<double>(g_bytes.load() - bytes) / calls * per10k / 1e3;
    }
};

constexpr const char* kSentence =
    "Fixed `getUserById` in src/api/users.ts (+12 \u22123): it returned 404 after ~250ms because "
    "MAX_RETRY_COUNT was 0; see https://github.com/acme/app/pull/42 and run npm test.";

std::string make_text(std::size_t bytes, int shape) {
    std::string out;
    while (out.size() < bytes) {
        switch (shape) {
            case 0:
                out += kSentence;
                out += "\n\n## Next\n- **Check** the logs.\n";
                break;  // a long reply
            case 1:
                out += "aB3_x/y.z-";
                break;  // no spaces at all
            case 2:
                out += "a.";
                break;  // "a.a.a..."
            default:
                out += out.empty() ? "*" : "a";
                break;  // unclosed "*aaaa..."
        }
    }
    out.resize(bytes);
    return out;
}

// Developer prose: sentences and numbers, no markup.
constexpr const char* kProse =
    "I looked at the failing test first. The parser dropped the last field when a line ended with a "
    "comma, so every record after the first one came out one column short. That is fixed now, and the "
    "importer keeps empty fields as empty strings instead of leaving them out. I also checked the other "
    "callers of the same function; two of them relied on the old behaviour and needed a small change. "
    "All 214 tests pass again, and the whole suite takes about 40 seconds on this machine. Next I would "
    "like to look at the slow start of the server, which spends most of its time reading the settings "
    "twice. Let me know if you want me to do that now or leave it for later. ";

// A Markdown reply with headings, lists, emphasis, links and code.
constexpr const char* kMarkdown =
    "## Summary\n\nThe **importer** now keeps *empty* fields. See [the issue](https://example.com/"
    "issues/42) for the details.\n\n- Fixed `parseLine` in the reader\n- Added a test for trailing "
    "commas\n- Updated the ~~old~~ notes\n\n```ts\nexport function parseLine(line: string): string[] {\n"
    "  return line.split(\",\").map((f) => f.trim());\n}\n```\n\n1. Run `npm test`\n2. Check the "
    "output\n\n> **Note:** the `--fast` flag skips the slow cases.\n\n";

// Text full of paths and file names.
constexpr const char* kPaths =
    "I changed src/api/users.ts and src/api/auth/login.ts, moved the helpers from lib/util/strings.js "
    "to packages/core/src/text/format.ts, and updated tests/api/users.test.ts to match. The config in "
    "config/settings.json and the notes in docs/README.md now point at ~/projects/app/.env.local. "
    "Then I ran ./scripts/build.sh, which writes dist/app.min.js and dist/app.css. ";

const std::string& kind_text(int kind) {
    static const std::array<std::string, 3> texts = [] {
        std::array<std::string, 3> out;
        const char* pieces[3] = {kProse, kMarkdown, kPaths};
        for (std::size_t k = 0; k < 3; ++k) {
            while (out[k].size() < 10240) out[k] += pieces[k];
            out[k].resize(10240);
        }
        return out;
    }();
    return texts[static_cast<std::size_t>(kind)];
}

// Under callgrind, the instructions that fn takes, read from the dump this
// asks for (callgrind.out.PID.N in the current folder, then removed unless
// MRM_KEEP_DUMPS is set, to look into with callgrind_annotate).
std::optional<double> instructions_of(const std::function<void()>& fn) {
    if (!RUNNING_ON_VALGRIND) return std::nullopt;
    static int dumps = 0;
    CALLGRIND_ZERO_STATS;
    fn();
    CALLGRIND_DUMP_STATS_AT("BM_SpeakableKind");
    const std::string path = "callgrind.out." + std::to_string(::getpid()) + "." + std::to_string(++dumps);
    std::ifstream in(path);
    std::optional<double> found;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("summary: ")) found = std::stod(line.substr(9));
    if (!std::getenv("MRM_KEEP_DUMPS")) std::filesystem::remove(path);
    return found;
}

void BM_Baseline(benchmark::State& state) {
    const auto text = make_text(static_cast<std::size_t>(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(mrm::conv::speakable::tidy(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sentence(benchmark::State& state) {
    const std::string text = std::string(kSentence).substr(0, 200);
    (void)to_speakable_default(text);  // patterns compiled outside the timing
    const AllocCount count;
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    count.report(state, text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The sentence k times in one call: what a call costs beyond its bytes
// (t(1) - (t(2) - t(1))), the passes' automata and tables brought back
// into the caches once per pass.
void BM_SentenceRepeated(benchmark::State& state) {
    const std::string one = std::string(kSentence).substr(0, 200);
    std::string text;
    for (int i = 0; i < state.range(0); ++i) text += one + " ";
    (void)to_speakable_default(text);
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Speakable(benchmark::State& state) {
    const auto text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    (void)to_speakable_default("warm up");
    const AllocCount count;
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    count.report(state, text.size());
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SpeakableKind(benchmark::State& state) {
    const std::string& text = kind_text(static_cast<int>(state.range(0)));
    (void)to_speakable_default(text);  // patterns compiled outside the counts
    if (RUNNING_ON_VALGRIND) {
        const auto ir = instructions_of([&] { benchmark::DoNotOptimize(to_speakable_default(text)); });
        if (!ir) {
            state.SkipWithError("no callgrind dump: run under callgrind, without --callgrind-out-file");
            return;
        }
        state.counters["instructions_per_byte"] = *ir / static_cast<double>(text.size());
    }
    const AllocCount count;
    for (auto _ : state) benchmark::DoNotOptimize(to_speakable_default(text));
    count.report(state, text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Sentences(benchmark::State& state) {
    const auto text = make_text(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(mrm::conv::floor::sentences(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Baseline)->RangeMultiplier(2)->Range(8 << 10, 64 << 10)->Complexity(benchmark::oN);
BENCHMARK(BM_Sentence);
BENCHMARK(BM_SentenceRepeated)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64);
// Shape 0 at 50 KB is the long reply; shapes 1-3 are the pathological texts at up to 64 KB.
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 50 << 10}, {0}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {1}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {2}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Speakable)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {3}})
    ->Complexity(benchmark::oAuto);
// 0: prose, 1: Markdown with code, 2: paths.
BENCHMARK(BM_SpeakableKind)->ArgName("kind")->DenseRange(0, 2);
BENCHMARK(BM_Sentences)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {0}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Sentences)
    ->ArgsProduct({{8 << 10, 16 << 10, 32 << 10, 64 << 10}, {2}})
    ->Complexity(benchmark::oAuto);
BENCHMARK_MAIN();
