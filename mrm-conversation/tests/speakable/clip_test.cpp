/*
 * Checks the helpers that shorten or finish text before it is spoken. clip_to_length counts bytes
 * and closes the cut text with a full stop, truncate_chars counts characters and marks the cut
 * with an ellipsis, ensure_full_stop repairs an ending, and is_silence_marker spots replies that
 * mean say nothing. The limits are chosen to sit right on or beside a boundary.
 */
#include <gtest/gtest.h>

#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

using namespace mrm::conv::speakable;

TEST(Clip, ToLength) {
    EXPECT_EQ(clip_to_length("  fits here  ", 9), "fits here");
    EXPECT_EQ(clip_to_length("abc", 3), "abc");
    // A limit of 0 still yields one byte, so a caller must not count on the result fitting a limit
    // below 1.
    EXPECT_EQ(clip_to_length("abcd", 0), ".");
    EXPECT_EQ(clip_to_length("abcd", 1), ".");
    // Last comma at byte 30 (>= 60 / 3): cut there.
    const std::string a = std::string(30, 'a') + ", " + std::string(20, 'b') + " " + std::string(20, 'c');
    EXPECT_EQ(clip_to_length(a, 60), std::string(30, 'a') + ".");
    // Last comma at byte 10 (< 20): cut at the last space instead.
    const std::string b = std::string(10, 'a') + ", " + std::string(30, 'b') + " " + std::string(30, 'c');
    EXPECT_EQ(clip_to_length(b, 60), std::string(10, 'a') + ", " + std::string(30, 'b') + ".");
    // The first 14 bytes are "Stop here! and", yet the cut goes back to the sentence end at byte
    // 10 rather than to the last whole word.
    EXPECT_EQ(clip_to_length("Stop here! and more text", 14), "Stop here!");
    // The 10 bytes "word -- an" are cut back to a space, and the dashes left hanging are dropped
    // before the full stop goes on.
    EXPECT_EQ(clip_to_length("word -- and more", 10), "word.");
}

TEST(Clip, NeverExceedsOrSplitsACharacter) {
    // Characters of two, three and four bytes make many of the limits below fall inside a
    // character; the loop also runs past the text's own size, where nothing needs cutting.
    const std::string text = "\u00E9\u00E9\u00E9 \u20AC\u20AC\u20AC\u20AC\U0001F600\U0001F600 \u00E9\u00E9";
    for (std::size_t max = 1; max < text.size() + 2; ++max) {
        const std::string out = clip_to_length(text, max);
        EXPECT_LE(out.size(), std::max<std::size_t>(max, 1)) << max;
        EXPECT_TRUE(mrm::types::unicode::is_valid_utf8(out)) << max;
    }
}

TEST(Clip, EnsureFullStop) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Done", "Done."},
        {"Done.", "Done."},
        {"Really?", "Really?"},
        {"He said \"go.\"", "He said \"go.\""},
        {"He said \"go\"", "He said \"go\"."},
        {"Note:", "Note."},
        {"a, b, -", "a, b."},
        {"...", "..."},
        {" , - ", ""},
        {"", ""},
        {"\"')", "\"')."},
        {"Wait\u2026  ", "Wait\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(ensure_full_stop(c.in), c.out) << c.in;
}

TEST(Clip, TruncateChars) {
    EXPECT_EQ(truncate_chars("abcde", 5), "abcde");
    EXPECT_EQ(truncate_chars("abcdefgh", 5), "abcde\u2026");
    // The first five characters are "ab cd", so the cut moves back to the space. The row above has
    // no space to go back to and is cut in mid-word.
    EXPECT_EQ(truncate_chars("ab cdefgh", 5), "ab\u2026");
    EXPECT_EQ(truncate_chars("abc", 0), "\u2026");
    EXPECT_EQ(truncate_chars("\u00E9\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9\u2026");
}

TEST(Clip, SilenceMarker) {
    for (const char* yes : {"None.", "(skip)", "SILENCE!", "`nothing`", " pass ", "Silent"})
        EXPECT_TRUE(is_silence_marker(yes)) << yes;
    // "( none )" is no marker because of the spaces inside its brackets, while spaces outside the
    // word, as in " pass ", are ignored.
    for (const char* no : {"nothing to say", "( none )", "", "...", "nones"})
        EXPECT_FALSE(is_silence_marker(no)) << no;
}
