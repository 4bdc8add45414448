#pragma once
// Pass and fail counts read from test-runner output, and the plan lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::conv::templates {

struct TestSummary {
    std::uint32_t passed = 0;
    std::uint32_t failed = 0;
    friend bool operator==(const TestSummary&, const TestSummary&) = default;
};

std::optional<TestSummary> summarize_test_output(std::string_view output);
std::string test_result_line(const TestSummary& summary);
std::string plan_created_line(std::size_t entries);
std::string plan_step_line(std::string_view content);

}  // namespace mrm::conv::templates
