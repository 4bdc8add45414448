// floor::summarize of a 50 KB Markdown reply (paragraphs, lists, code, a
// table). The baseline is the Markdown parse alone over the same text in the
// same run: the summary adds the sentence split and the speakable transform of
// the sentences it may choose.
#include <benchmark/benchmark.h>

#include <md4c.h>

#include <string>

#include "mrm/conv/floor/summary.hpp"
#include "mrm/conv/speakable/speakable.hpp"

namespace {

// Adds whole steps until the text holds at least bytes characters, so the result runs over by up
// to one step plus the closing question. The step number keeps headings and paths distinct. With
// bytes 0 only the question is returned.
std::string make_reply(std::size_t bytes) {
    std::string md;
    for (int i = 0; md.size() < bytes; ++i) {
        md += "## Step " + std::to_string(i) + "\n\n";
        md += "I updated `src/routes/auth_" + std::to_string(i) +
              ".ts` so the login handler checks the token before it reads the session. "
              "The old code (see the previous commit) skipped that check on retries. "
              "Tests now cover the retry path with 3 new cases.\n\n";
        md +=
            "Here is what changed:\n\n- Added `verifyToken()` to the handler\n- Removed the retry shortcut\n"
            "- Updated the docs in README.md\n\n";
        md += "```ts\nexport function verifyToken(t: string): boolean {\n  return t.length > 0;\n}\n```\n\n";
        md += "| file | lines |\n|---|---|\n| auth.ts | +12 -3 |\n\n";
    }
    md += "Should I also update the seed data for staging?\n";
    return md;
}

// md4c stops parsing when a callback returns nonzero, so each callback here returns 0 to let the
// whole text through.
int noop_block(MD_BLOCKTYPE, void*, void*) {
    return 0;
}
int noop_span(MD_SPANTYPE, void*, void*) {
    return 0;
}
// total is the user pointer given to md_parse, so that pointer must refer to a std::size_t.
int count_text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE n, void* total) {
    *static_cast<std::size_t*>(total) += n;
    return 0;
}

void BM_ParseOnly(benchmark::State& state) {
    const auto md = make_reply(static_cast<std::size_t>(state.range(0)));
    // The zeroed struct matters: md4c expects abi_version 0 and treats the optional callbacks left
    // null as absent.
    MD_PARSER parser{};
    // Tables are an extension in md4c. Without this flag the table in each step would be parsed as
    // ordinary paragraph text.
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
    parser.enter_block = noop_block;
    parser.leave_block = noop_block;
    parser.enter_span = noop_span;
    parser.leave_span = noop_span;
    parser.text = count_text;
    for (auto _ : state) {
        std::size_t total = 0;
        md_parse(md.data(), static_cast<MD_SIZE>(md.size()), &parser, &total);
        benchmark::DoNotOptimize(total);
    }
    // Both benchmarks count the requested size, 51200 bytes, so their byte rates can be compared
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Summarize(benchmark::State& state) {
    const auto md = make_reply(static_cast<std::size_t>(state.range(0)));
    const auto& lexicon = mrm::conv::speakable::default_lexicon();
    (void)mrm::conv::floor::summarize("x", mrm::conv::floor::kChatLimits,
                                      lexicon);  // patterns compiled outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(mrm::conv::floor::summarize(md, mrm::conv::floor::kChatLimits, lexicon));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_ParseOnly)->Arg(50 << 10);
BENCHMARK(BM_Summarize)->Arg(50 << 10);
BENCHMARK_MAIN();
