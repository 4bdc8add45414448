/*
 * Checks the number wording and then the single rewriting rules, one call at a time. A rule takes
 * a text and returns a new one with only its own kind of match replaced, such as units, versions
 * or status codes. Since the rules run here without the tidying that follows them in the full
 * conversion, stray spaces and commas in the expected texts are right.
 */
#include "speakable/rules.hpp"

#include <gtest/gtest.h>

using namespace mrm::conv::speakable;

TEST(NumberWords, OnesTensAndStatus) {
    EXPECT_EQ(number_words(7), "seven");
    EXPECT_EQ(number_words(40), "forty");
    EXPECT_EQ(number_words(99), "ninety-nine");
    // Only the last two digits are worded, 123 giving 23, so a caller must deal with the hundreds
    // itself. status_words does that by saying the first digit and then the rest, with "oh" before
    // a rest below ten.
    EXPECT_EQ(number_words(123), "twenty-three");
    EXPECT_EQ(number_words(0), "zero");
    EXPECT_EQ(status_words(200), "two hundred");
    EXPECT_EQ(status_words(404), "four oh four");
    EXPECT_EQ(status_words(418), "four eighteen");
    EXPECT_EQ(status_words(422), "four twenty-two");
    EXPECT_EQ(status_words(503), "five oh three");
}

TEST(Rules, EachRuleOnItsOwn) {
    using Fn = std::string (*)(std::string_view);
    struct Case {
        // A plain function pointer lets one table hold a different rule in each row, so a row can
        // be added without a new test.
        Fn rule;
        const char* in;
        const char* out;
    };
    // The near misses matter as much as the matches. A hex id needs both digits and lower-case
    // letters, so "1234567" and "deadbeef" stay. A status code must not be part of a longer number
    // or carry a unit: "100,000", "404.5" and "404 ms" stay, but "100, then" is spoken. A unit is
    // singular only after a plain "1", which makes "1.0 sec" plural.
    const Case cases[] = {
        {rules::diff_stat, "+12 \u22123", "12 lines added, 3 removed"},
        {rules::diff_stat, "+1 -1", "1 line added, 1 removed"},
        {rules::diff_stat, "x +2 \u20135", "x 2 lines added, 5 removed"},
        {rules::diff_stat, "a+2-5", "a+2-5"},
        {rules::pkg_version, "mylib@v2.0", "mylib version 2.0"},
        {rules::pkg_version, "mylib@2.0", "mylib version 2.0"},
        {rules::v_version, "v2.1.0", "version 2.1.0"},
        {rules::v_version, "V2", "V2"},
        {rules::hex_ids, "at 3f2a9c1d now", "at  now"},
        {rules::hex_ids, "1234567 deadbeef 3F2A9C1D", "1234567 deadbeef 3F2A9C1D"},
        {rules::literals, "a->b => c >= d <= e - f\u2026", "a to b  to  c  at least  d  at most  e, f..."},
        {rules::symbol_words, "50%", "50 percent"},
        {rules::symbol_words, "a & b", "a  and  b"},
        {rules::symbol_words, "done \u2705", "done  done "},
        {rules::symbol_words, "a\u2014b \u274C \u26A0\uFE0F \U0001F44D\u200D", "a, b  failed   warning   "},
        {rules::symbol_words, "\u00B1 \u00D7 |", " plus or minus   times  , "},
        {rules::tilde_num, "~5 and ~ 42", "about 5 and about 42"},
        {rules::times, "3x 2.5x", "3 times 2.5 times"},
        {rules::times, "0x1f", "0x1f"},
        {rules::http_status, "returned 404", "returned four oh four"},
        {rules::http_status, "Status 200", "Status two hundred"},
        {rules::http_status, "got 100,000 and code 404.5", "got 100,000 and code 404.5"},
        {rules::http_status, "got 100, then", "got one hundred, then"},
        {rules::http_status, "took 404 ms", "took 404 ms"},
        {rules::units, "5ms and 5 ms", "5 milliseconds and 5 milliseconds"},
        {rules::units, "1 sec, 1.0 sec", "1 second, 1.0 seconds"},
        {rules::units, "2.5GB 3k 60 fps 10 kHz",
         "2.5 gigabytes 3 thousand 60 frames per second 10 kilohertz"},
        {rules::units, "5 s 3 MHz 2h", "5 s 3 MHz 2 hours"},
        {rules::snake, "MAX_RETRY_COUNT", "max retry count"},
        {rules::snake, "_private and a_b", "_private and a b"},
        {rules::camel_words, "getUser UserId useStateHook ServerSentEvents GitHub iPhone",
         "get user UserId use state hook server sent events GitHub iPhone"},
        {rules::markup_chars, "(see below)", ", see below, "},
        {rules::markup_chars, "#a*b<c=d>e\\f^g_h[i]{j} ^k", " a b c d e f to the power of g h, i, , j,   k"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule(c.in), c.out) << c.in;
}
