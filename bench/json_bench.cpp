// The JSON core against nlohmann::json on the same data in the same run:
// writing an event-sized record, and parsing a 1 MiB line.
#include <mrm/json.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using mrm::json::Rename;

enum class Tone : std::uint8_t { Brand, Amber, Mint, Red };
// Lowercase turns Amber into "amber", the same text that as_nlohmann writes by hand.
MRM_ENUM(Tone, (Brand, Amber, Mint, Red), .rename = Rename::Lowercase)

struct Action {
    std::string id;
    std::string label;
};
MRM_RECORD(Action, (id, label), .rename = Rename::CamelCase)

struct Event {
    std::string type;
    std::uint32_t seq = 0;
    std::string request_id;
    std::optional<std::string> tool_call_id;
    std::string title;
    std::optional<std::string> command;
    std::string cwd;
    Tone tone{};
    float level = 0;
    std::optional<std::uint32_t> ttl_ms;
    std::vector<Action> options;
    bool risky = false;
};
// CamelCase turns request_id into requestId and ttl_ms into ttlMs. The fields are listed in the
// order in which as_nlohmann adds its keys, so a new field belongs in both places.
MRM_RECORD(Event,
           (type, seq, request_id, tool_call_id, title, command, cwd, tone, level, ttl_ms, options, risky),
           .rename = Rename::CamelCase)

Event sample(std::uint32_t seq) {
    // The values are matched to the fields by position, so they must follow the declaration order
    // of Event. The missing tool_call_id exercises the null case, and the quotes in the title
    // exercise escaping.
    return Event{"permission",
                 seq,
                 "req-" + std::to_string(seq),
                 std::nullopt,
                 "Run the test suite \"fast\"",
                 "cargo test --all -- --nocapture",
                 "/home/user/projects/murmel",
                 Tone::Amber,
                 0.73125f,
                 4000,
                 {{"allow_once", "Allow once"}, {"allow_always", "Always allow"}, {"reject_once", "Reject"}},
                 true};
}

// ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them.
nlohmann::ordered_json as_nlohmann(Event const& e) {
    nlohmann::ordered_json j;
    j["type"] = e.type;
    j["seq"] = e.seq;
    j["requestId"] = e.request_id;
    // Both arms are wrapped so that they share a type. A default-constructed value is null, so an
    // absent field is written as null and not left out.
    j["toolCallId"] = e.tool_call_id ? nlohmann::ordered_json(*e.tool_call_id) : nlohmann::ordered_json();
    j["title"] = e.title;
    j["command"] = e.command ? nlohmann::ordered_json(*e.command) : nlohmann::ordered_json();
    j["cwd"] = e.cwd;
    // Fixed text, correct only because sample always sets Tone::Amber.
    j["tone"] = "amber";
    j["level"] = e.level;
    j["ttlMs"] = e.ttl_ms ? nlohmann::ordered_json(*e.ttl_ms) : nlohmann::ordered_json();
    // Starting from array() makes an event without options give [] instead of null.
    auto& opts = j["options"] = nlohmann::ordered_json::array();
    for (auto const& o : e.options) opts.push_back({{"id", o.id}, {"label", o.label}});
    j["risky"] = e.risky;
    return j;
}

std::string one_mib_line() {
    std::vector<Event> events;
    std::string text;
    for (std::uint32_t i = 0; text.size() < (1u << 20); ++i) {
        events.push_back(sample(i));
        // Writing the whole list after each event would cost quadratic time, so the size is
        // refreshed only at 1, 257, 513 events and so on. The line therefore ends somewhat above 1
        // MiB.
        if (i % 256 == 0) text = mrm::json::to_json(events);
    }
    return mrm::json::to_json(events);
}

void BM_WriteEvent_Ours(benchmark::State& st) {
    auto e = sample(42);
    for (auto _ : st) benchmark::DoNotOptimize(mrm::json::to_json(e));
}
BENCHMARK(BM_WriteEvent_Ours);

void BM_WriteEvent_NlohmannDump(benchmark::State& st) {
    // The tree is built before the loop, so this times dump alone. The next benchmark adds the
    // cost of building it from the struct.
    auto j = as_nlohmann(sample(42));
    for (auto _ : st) benchmark::DoNotOptimize(j.dump());
}
BENCHMARK(BM_WriteEvent_NlohmannDump);

void BM_WriteEvent_NlohmannBuildAndDump(benchmark::State& st) {
    auto e = sample(42);
    for (auto _ : st) benchmark::DoNotOptimize(as_nlohmann(e).dump());
}
BENCHMARK(BM_WriteEvent_NlohmannBuildAndDump);

void BM_ParseLine_Ours(benchmark::State& st) {
    auto text = one_mib_line();
    for (auto _ : st) {
        auto v = mrm::json::parse(text);
        if (!v) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseLine_Ours)->Unit(benchmark::kMillisecond);

void BM_ParseLine_Nlohmann(benchmark::State& st) {
    auto text = one_mib_line();
    // Reads the same bytes as our parser, since both lines come from one_mib_line.
    for (auto _ : st) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseLine_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_ParseLine_OursTyped(benchmark::State& st) {
    auto text = one_mib_line();
    for (auto _ : st) {
        // Reads straight into the structs, while the nlohmann baseline it is compared with stops
        // at an untyped tree.
        auto v = mrm::json::from_str<std::vector<Event>>(text);
        if (!v) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseLine_OursTyped)->Unit(benchmark::kMillisecond);

// Collects the times to print each of ours against its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(std::vector<Run> const& runs) override {
        // The adjusted time is in the benchmark's own unit, so a ratio holds only between two
        // benchmarks registered with the same unit. A later run of the same name replaces the
        // earlier one.
        for (auto const& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Ratios wait until Finalize because only then have all benchmarks reported. The names
        // must match the registered functions exactly, or the pair is silently left out.
        ratio("BM_WriteEvent_Ours", "BM_WriteEvent_NlohmannDump");
        ratio("BM_WriteEvent_Ours", "BM_WriteEvent_NlohmannBuildAndDump");
        ratio("BM_ParseLine_Ours", "BM_ParseLine_Nlohmann");
        ratio("BM_ParseLine_OursTyped", "BM_ParseLine_Nlohmann");
    }

  private:
    void ratio(std::string const& ours, std::string const& base) {
        // A filter on the command line can leave either side unrun. The count checks come first
        // because times_[] would insert a zero for a missing name, and the last test prevents
        // division by zero.
        if (!times_.count(ours) || !times_.count(base) || times_[base] <= 0) return;
        // For example, 50 ns against a baseline of 100 ns prints 0.50.
        std::printf("ratio %s / %s = %.2f (below 1 is faster)\n", ours.c_str(), base.c_str(),
                    times_[ours] / times_[base]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the custom reporter can be passed in.
int main(int argc, char** argv) {
    // Removes the library's own flags, such as a filter, from argv and applies them, so it must
    // precede the run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
