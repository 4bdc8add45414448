/*
 * Checks the exact text that the number formatters produce, with tables of values and expected
 * strings. Small helpers give the formatter a stack buffer and turn the written part into a
 * string. The layouts differ in where they switch to an exponent and in how they show values that
 * are not finite.
 */
#include <mrm/json/number.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace js = mrm::json;

namespace {
// The formatter's result marks how much of b was filled, so the text needs no terminating zero.
std::string f32(float v) {
    char b[js::kNumberBuf];
    return {b, js::format_json_f32(v, b)};
}
std::string f64(double v) {
    char b[js::kNumberBuf];
    return {b, js::format_json_f64(v, b)};
}
std::string dbg32(float v) {
    char b[js::kNumberBuf];
    return {b, js::format_debug_f32(v, b)};
}
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

// Plain digits run from 0.000001 up to 1e12; 1e-7 and 1e13 already take an exponent, with a plus
// sign when it is positive. JSON has no infinity or NaN, so both become null.
TEST(JsonNumber, F32Layouts) {
    struct Case {
        float v;
        const char* text;
    };
    Case cases[] = {
        {0.5f, "0.5"},
        {1.0f, "1.0"},
        {0.000125f, "0.000125"},
        {1234567.0f, "1234567.0"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {1e13f, "1e+13"},
        {3.4028235e38f, "3.4028235e+38"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.000001f, "0.000001"},
        {1e12f, "1000000000000.0"},
        {-2.5f, "-2.5"},
        {0.1f, "0.1"},
        {16777216.0f, "16777216.0"},
        {1e-45f, "1e-45"},
        {-1e20f, "-1e+20"},
        {kInf, "null"},
        {-kInf, "null"},
        {std::nanf(""), "null"},
    };
    for (auto const& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.text;
}

TEST(JsonNumber, F64Layouts) {
    struct Case {
        double v;
        const char* text;
    };
    Case cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {std::nan(""), "null"},
    };
    for (auto const& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

// This layout writes 1e16 without the plus sign and names inf, -inf and NaN instead of using null.
TEST(JsonNumber, DebugLayouts) {
    struct Case {
        float v;
        const char* text;
    };
    Case cases[] = {
        {0.0f, "0.0"},   {0.0001f, "0.0001"}, {0.00001f, "1e-5"}, {1e16f, "1e16"},
        {12.5f, "12.5"}, {2.0f, "2.0"},       {0.5f, "0.5"},      {1.5e-5f, "1.5e-5"},
        {-0.0f, "-0.0"}, {kInf, "inf"},       {-kInf, "-inf"},    {std::nanf(""), "NaN"},
    };
    for (auto const& c : cases) EXPECT_EQ(dbg32(c.v), c.text) << c.text;
}

// No exponent appears at either end of the range. The largest double has 309 integer digits, and
// ".0" brings the length to 311.
TEST(JsonNumber, PlainLayoutForErrorTexts) {
    EXPECT_EQ(js::format_plain_f64(2.0), "2.0");
    EXPECT_EQ(js::format_plain_f64(1e30), "1000000000000000000000000000000.0");
    EXPECT_EQ(js::format_plain_f64(-1.5e-7), "-0.00000015");
    EXPECT_EQ(js::format_plain_f64(1.7976931348623157e308).size(), 311u);
}
