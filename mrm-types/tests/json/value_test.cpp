/*
 * Checks how a loosely typed JSON value is turned into an unsigned 64-bit number, and how Unicode
 * white space is trimmed from the ends of a string.
 */
#include <mrm/json/value.hpp>

#include <gtest/gtest.h>

namespace js = mrm::json;

TEST(JsonValue, ValueAsU64) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> out;
    };
    // Floats lose their fraction and are capped at the top, so 456.9 gives 456 and 1e30 gives the
    // maximum. Strings are stricter: after trimming, one plus sign and digits are allowed, and a
    // number too large gives no result instead of the maximum.
    Case cases[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"-1", std::nullopt},
        {"456.9", 456},
        {"-0.0", 0},
        {"-0.5", std::nullopt},
        {"1e30", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},  // read as a float
        {R"("123")", 123},
        {R"("  +42 ")", 42},
        {R"(" \u00a0\u300042\u2029")", 42},
        {R"("+")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("-1")", std::nullopt},
        {R"("abc")", std::nullopt},
        {R"("4 2")", std::nullopt},
        {R"("++1")", std::nullopt},
        {R"("18446744073709551616")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (auto const& c : cases) {
        auto v = js::parse(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(js::value_as_u64(*v), c.out) << c.json;
    }
}

TEST(JsonValue, TrimWhiteSpace) {
    EXPECT_EQ(js::trim_white_space(" \t\n\r\v\f a b \xc2\x85\xe2\x80\x80"), "a b");
    EXPECT_EQ(js::trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not White_Space
    EXPECT_EQ(js::trim_white_space("   "), "");
    // A byte that is not valid UTF-8 is kept and does not prevent the space after it from being
    // trimmed.
    EXPECT_EQ(js::trim_white_space("\xff "), "\xff");
}
