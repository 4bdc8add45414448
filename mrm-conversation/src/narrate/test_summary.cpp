// Summary lines of cargo, dotnet, Pester, Jest/Vitest and pytest runs.
#include <fmt/format.h>
#include <charconv>
#include <limits>

#include "mrm/conv/narrate/test_summary.hpp"
#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::templates {
namespace {

using regex::LazyRegex;
using regex::Match;

// Group 1 is the passed count and group 2 the failed count.
constinit const LazyRegex kCargo{R"(test result: (?:ok|FAILED)\. (\d+) passed; (\d+) failed)"};
// Here the failed count comes first, so the groups are the reverse of those in kCargo.
constinit const LazyRegex kDotnet{R"((?:Passed|Failed)!\s+-\s+Failed:\s+(\d+),\s+Passed:\s+(\d+))"};
constinit const LazyRegex kPester{R"(Tests Passed: (\d+), Failed: (\d+))"};
constinit const LazyRegex kJs{R"((?m)^\s*Tests:?\s+(.*)$)"};
// Captures the list of counts in front of the duration: "=== 1 failed, 3 passed in 0.12s ==="
// gives "1 failed, 3 passed".
constinit const LazyRegex kPytest{R"((?m)^[=\s]*((?:\d+ \w+(?:, )?)+) in [\d.]+s\b)"};
constinit const LazyRegex kPassed{R"((\d+) passed)"};
constinit const LazyRegex kFailed{R"((\d+) failed)"};

// \d also takes non-ASCII decimal digits; those, like numbers past 32 bits, do not read.
std::optional<std::uint32_t> read_count(std::string_view digits) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The end check rejects digits read only in part, where from_chars stops early without an
    // error.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// Adds but stays at the maximum instead of wrapping. Comparing b with max - a cannot itself
// overflow: for a = 4294967290 the room left is 5, so b = 10 gives 4294967295.
std::uint32_t add(std::uint32_t a, std::uint32_t b) {
    return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max()
                                                             : a + b;
}

// An empty match would be found again at the same place forever, so it moves on by one byte. That
// can go past the end of the text, hence the pos check in the loops.
std::size_t next_pos(const Match& m) {
    return m.end() > m.start() ? m.end() : m.end() + 1;
}

}  // namespace

// Tries the formats in a fixed order and stops at the first that fits: cargo and dotnet added up
// over all their matches, the first Pester line, the last usable "Tests:" line, then the last
// pytest line.
std::optional<TestSummary> summarize_test_output(std::string_view output) {
    TestSummary sum;
    bool found = false;
    Match m;
    // Adds up every result line: 3 passed; 1 failed and then 5 passed; 0 failed give 8 and 1.
    for (std::size_t pos = 0; pos <= output.size() && kCargo->find(output, pos, m); pos = next_pos(m)) {
        found = true;
        sum.passed = add(sum.passed, read_count(m.group(1)).value_or(0));
        sum.failed = add(sum.failed, read_count(m.group(2)).value_or(0));
    }
    for (std::size_t pos = 0; pos <= output.size() && kDotnet->find(output, pos, m); pos = next_pos(m)) {
        found = true;
        sum.failed = add(sum.failed, read_count(m.group(1)).value_or(0));
        sum.passed = add(sum.passed, read_count(m.group(2)).value_or(0));
    }
    // Tests found rather than the counts, so a run of zero tests still gives a summary instead of
    // nullopt.
    if (found) return sum;
    if (kPester->find(output, 0, m))
        return TestSummary{read_count(m.group(1)).value_or(0), read_count(m.group(2)).value_or(0)};

    std::optional<std::string_view> line;
    Match probe;
    for (std::size_t pos = 0; pos <= output.size() && kJs->find(output, pos, m); pos = next_pos(m)) {
        const auto rest = m.group(1);
        // A "Tests:" line with neither count must not replace an earlier one that has them.
        if (kPassed->find(rest, 0, probe, 0) || kFailed->find(rest, 0, probe, 0)) line = rest;
    }
    if (!line) {
        for (std::size_t pos = 0; pos <= output.size() && kPytest->find(output, pos, m); pos = next_pos(m))
            line = m.group(1);
    }
    if (!line) return std::nullopt;
    std::optional<std::uint32_t> passed;
    std::optional<std::uint32_t> failed;
    // Each count is searched for by itself, so their order does not matter and one may be absent.
    if (kPassed->find(*line, 0, m)) passed = read_count(m.group(1));
    if (kFailed->find(*line, 0, m)) failed = read_count(m.group(1));
    // One readable count is enough and the other becomes 0; a line such as "2 skipped" gives no
    // summary.
    if (!passed && !failed) return std::nullopt;
    return TestSummary{passed.value_or(0), failed.value_or(0)};
}

std::string test_result_line(const TestSummary& s) {
    if (s.failed != 0) return fmt::format("Tests finished with {} failing.", s.failed);
    if (s.passed == 0) return "No tests ran.";
    if (s.passed == 1) return "Tests pass.";
    return fmt::format("Tests pass, all {}.", s.passed);
}

std::string plan_created_line(std::size_t entries) {
    if (entries == 1) return "I've got a plan with one step.";
    return fmt::format("I've got a plan with {} steps.", entries);
}

std::string plan_step_line(std::string_view content) {
    const auto spoken = speakable::to_speakable_default(content);
    std::string joined;
    for (std::size_t i = 0; i < spoken.size();) {
        // Goes by code point, so white space outside ASCII also folds into one space and longer
        // characters are copied whole.
        const auto d = types::unicode::decode_at(spoken, i);
        if (types::unicode::is_white_space(d.cp)) {
            if (!joined.empty() && joined.back() != ' ') joined += ' ';
        } else {
            joined.append(spoken, i, d.len);
        }
        i += d.len;
    }
    if (!joined.empty() && joined.back() == ' ') joined.pop_back();
    while (!joined.empty() && std::string_view(",.!:;?").find(joined.back()) != std::string_view::npos)
        joined.pop_back();
    return fmt::format("Now: {}.", joined);
}

}  // namespace mrm::conv::templates
