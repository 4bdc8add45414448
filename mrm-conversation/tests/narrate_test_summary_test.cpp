/*
 * Reads the output of several test runners into a passed and a failed count and checks the
 * sentence spoken about them. Output without usable counts gives no summary, which is different
 * from a summary of 0 and 0. The lines that announce a plan and its steps are checked at the end.
 */
#include <gtest/gtest.h>

#include "mrm/conv/narrate/test_summary.hpp"

namespace mrm::conv::templates {
namespace {
namespace narrate_test_summary_test {

struct Case {
    const char* output;
    std::optional<TestSummary> summary;
    const char* line;  // nullptr when there is no summary
};

TEST(TestSummaries, RunnerOutputs) {
    // Repeated "test result:" lines are added up: 12 + 3 passed and 0 + 2 failed give 15 and 2. Of
    // several "Tests:" lines the last one with counts wins, so 9 replaces 5 and "Tests: none"
    // changes nothing. passed leaves out the failures: 41 passed and 1 failed is 41, not 42.
    const Case cases[] = {
        {"running 12 tests\ntest result: ok. 12 passed; 0 failed; 0 ignored\n"
         "test result: FAILED. 3 passed; 2 failed; 0 ignored\n",
         TestSummary{15, 2}, "Tests finished with 2 failing."},
        {"Failed!  - Failed:     1, Passed:    41, Skipped: 0", TestSummary{41, 1},
         "Tests finished with 1 failing."},
        {"Tests Passed: 7, Failed: 0", TestSummary{7, 0}, "Tests pass, all 7."},
        {"Test Suites: 1 failed, 2 total\nTests:       1 failed, 5 passed, 6 total\n", TestSummary{5, 1},
         nullptr},
        {"Tests:  1 failed, 5 passed, 6 total\nTests:  9 passed, 9 total\n", TestSummary{9, 0},
         "Tests pass, all 9."},
        {"Tests:  9 passed, 9 total\nTests: none\n", TestSummary{9, 0}, nullptr},
        {"===== 3 passed, 1 skipped in 0.12s =====", TestSummary{3, 0}, "Tests pass, all 3."},
        {"1 passed in 2.00s", TestSummary{1, 0}, "Tests pass."},
        {"0 passed in 1s", TestSummary{0, 0}, "No tests ran."},
        {"no tests ran in 0.01s", std::nullopt, nullptr},
        {"Compiling foo\nFinished dev profile", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        // Counts past 32 bits read as 0 in the summary forms, as absent in a chosen line.
        {"test result: ok. 99999999999 passed; 1 failed", TestSummary{0, 1}, nullptr},
        {"99999999999 passed, 2 failed in 1.0s", TestSummary{0, 2}, nullptr},
        {"99999999999 passed in 1.0s", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto s = summarize_test_output(c.output);
        EXPECT_EQ(s, c.summary);
        if (s && c.line) {
            EXPECT_EQ(test_result_line(*s), c.line);
        }
    }
}

TEST(TestSummaries, SumsSaturateInsteadOfWrapping) {
    const auto s = summarize_test_output(
        "test result: ok. 4294967295 passed; 0 failed\ntest result: ok. 5 passed; 0 failed\n");
    ASSERT_TRUE(s);
    // 4294967295 is the largest 32-bit count; adding 5 would wrap round to 4 and report almost no
    // tests.
    EXPECT_EQ(s->passed, 4294967295u);
}

TEST(PlanLines, CreatedAndStep) {
    EXPECT_EQ(plan_created_line(1), "I've got a plan with one step.");
    EXPECT_EQ(plan_created_line(4), "I've got a plan with 4 steps.");
    EXPECT_EQ(plan_created_line(0), "I've got a plan with 0 steps.");
    EXPECT_EQ(plan_step_line("Write the tests!"), "Now: Write the tests.");
    // Closing marks are stripped and blanks collapsed, so the line ends in one period.
    EXPECT_EQ(plan_step_line("  Write   the\ttests?!  "), "Now: Write the tests.");
}

}  // namespace narrate_test_summary_test
}  // namespace
}  // namespace mrm::conv::templates
