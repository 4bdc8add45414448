/*
 * Pins down the edge cases of three text helpers: clipping a message to one short line,
 * capitalizing, and stripping surrounding punctuation.
 */
#include "text/short_text.hpp"

#include <gtest/gtest.h>

namespace conv = mrm::conv;

TEST(ShortText, ClipMessage) {
    EXPECT_EQ(conv::agent::clip_message("  "), std::nullopt);
    EXPECT_EQ(conv::agent::clip_message("error:\ndisk full"), "error: disk full");
    EXPECT_EQ(conv::agent::clip_message(std::string(250, 'x')), std::string(200, 'x'));
    // Characters, not bytes: 250 two-byte letters keep 200 letters.
    std::string e;
    for (int i = 0; i < 250; ++i) e += "\u00E9";
    EXPECT_EQ(conv::agent::clip_message(e)->size(), 400u);
    // U+0085 and DEL are control characters: the inner one becomes a space, the final one leaves
    // no trailing space.
    EXPECT_EQ(conv::agent::clip_message("a\u0085b\x7f"), "a b");
}

TEST(ShortText, CapitalizeFirst) {
    EXPECT_EQ(conv::perm_grammar::capitalize_first(""), "");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("ok"), "Ok");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("\u00E9te"), "\u00C9te");
    // Uppercasing can turn one character into two, so a one-for-one character swap would fail
    // here.
    EXPECT_EQ(conv::perm_grammar::capitalize_first("\u00DF-prefix"), "SS-prefix");
    EXPECT_EQ(conv::perm_grammar::capitalize_first("1st"), "1st");
}

TEST(ShortText, TrimWrappingPunctuation) {
    EXPECT_EQ(conv::text::trim_wrapping_punctuation("(src/main.rs),"), "src/main.rs");
    EXPECT_EQ(conv::text::trim_wrapping_punctuation("'a:b'"), "a:b");
    // Input made up only of wrapping characters gives an empty string.
    EXPECT_EQ(conv::text::trim_wrapping_punctuation("`(;)`"), "");
}
