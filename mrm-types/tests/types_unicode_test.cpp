#include "mrm/types/unicode.hpp"

#include <gtest/gtest.h>

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace types_unicode_test {

TEST(Unicode, Utf8Walking) {
    using namespace mrm::types::unicode;
    const std::string s = "a\u00E9\u20AC\U0001F600";
    EXPECT_EQ(count_chars(s), 4u);
    EXPECT_EQ(floor_boundary(s, 2), 1u);
    EXPECT_EQ(floor_boundary(s, 3), 3u);
    EXPECT_EQ(floor_boundary(s, 9), 6u);
    EXPECT_EQ(prev_boundary(s, s.size()), 6u);
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(repair_utf8("a\xFF"
                          "b\xE2\x82"),
              "a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(trim("\u00A0 x \u3000"), "x");
    EXPECT_EQ(to_lower("\u0130X"), "i\u0307x");
    EXPECT_EQ(to_upper("stra\u00DFe"), "STRASSE");
}

TEST(Unicode, DecodedWalksAndPrefixes) {
    using namespace mrm::types::unicode;
    // A malformed byte is one U+FFFD of one byte, so the spans cover the input without a gap.
    const std::string s = "a\xFF\u00E9\xE2\x82";
    const auto cps = decode(s);
    ASSERT_EQ(cps.size(), 5u);
    const std::vector<std::pair<char32_t, std::size_t>> want = {
        {U'a', 1}, {0xFFFD, 2}, {0xE9, 4}, {0xFFFD, 5}, {0xFFFD, 6}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(cps[i].cp, want[i].first) << i;
        EXPECT_EQ(cps[i].end, want[i].second) << i;
        EXPECT_EQ(cps[i].begin, i == 0 ? 0 : cps[i - 1].end) << i;
    }
    EXPECT_EQ(prefix_chars("\u00E9t\u00E9", 2), "\u00E9t");
    EXPECT_EQ(prefix_chars("ab", 5), "ab");
    EXPECT_EQ(prefix_chars("ab", 0), "");
    EXPECT_TRUE(starts_with_ci_ascii("HTTPS://x", "https://"));
    EXPECT_FALSE(starts_with_ci_ascii("htt", "https://"));
    EXPECT_FALSE(starts_with_ci_ascii("\u00C9a", "\u00E9a"));  // ASCII only
}

}  // namespace types_unicode_test
}  // namespace
