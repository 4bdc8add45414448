#include "mrm/conv/text/short_text.hpp"

#include <gtest/gtest.h>

#include "mrm/conv/text/unicode.hpp"

namespace conv = mrm::conv;

TEST(ShortText, ClipMessage) {
    EXPECT_EQ(conv::agent::clip_message("  "), std::nullopt);
    EXPECT_EQ(conv::agent::clip_message("error:\ndisk full"), "error: disk full");
    EXPECT_EQ(conv::agent::clip_message(std::string(250, 'x')), std::string(200, 'x'));
    // Characters, not bytes: 250 two-byte letters keep 200 letters.
    std::string e;
    for (int i = 0; i < 250; ++i) e += "\u00E9";
    EXPECT_EQ(conv::agent::clip_message(e)->size(), 400u);
    EXPECT_EQ(conv::agent::clip_message("a\u0085b\x7f"), "a b");
}

TEST(ShortText, CapitalizeFirst) {
    EXPECT_EQ(conv::perm_grammar::capitalize_first(""), "");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("ok"), "Ok");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("\u00E9te"), "\u00C9te");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("\u00DF-prefix"), "SS-prefix");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("1st"), "1st");
}

TEST(ShortText, TrimWrappingPunctuation) {
    EXPECT_EQ(conv::text::trim_wrapping_punctuation("(src/main.rs),"), "src/main.rs");
    EXPECT_EQ(conv::text::trim_wrapping_punctuation("'a:b'"), "a:b");
    EXPECT_EQ(conv::text::trim_wrapping_punctuation("`(;)`"), "");
}

TEST(Unicode, Utf8Walking) {
    using namespace conv::text;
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
