/*
 * Pins down how a spoken request becomes prompt text, mostly by exact string comparison. Raw words
 * are cleaned of markup, control characters and excess length, a phrase check picks a short
 * summary or a full explanation, and the chosen mode wraps the words in a matching instruction.
 * The queue cases need their calls in order, because one queue is filled, overfilled and emptied
 * in turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "mrm/conv/engine/prompt.hpp"

namespace eng = mrm::conv::engine;
using eng::DecorationMode;
using namespace std::string_literals;

// A detail phrase outranks a plain work word: "fix" alone gives true in the login row, yet "in
// detail and fix it" gives false. Text with no known phrase, such as "how are you today", also
// gives false.
TEST(PromptDecoration, WhatTheUserAskedForPicksTheInstruction) {
    struct Case {
        const char* text;
        bool summary;
    };
    const Case cases[] = {
        {"Why does the test fail", true},              // "test"
        {"explain this in detail and fix it", false},  // the detail phrases come first
        {"give me a quick summary, in detail", true},  // summary phrases come before detail
        {"what's the latest news", true},              // substring: "latest" holds "test"
        {"  FIX THE LOGIN PAGE ", true},               // lower-cased and trimmed
        {"ÜBER DIE ÄNDERUNG: CHANGE IT", true},        // full Unicode lower-casing
        {"how are you today", false},
        {"tell me everything about the parser", false},
    };
    for (const auto& c : cases) EXPECT_EQ(eng::wants_summary(c.text), c.summary) << c.text;
}

TEST(PromptDecoration, EachModeHasItsExactText) {
    struct Case {
        DecorationMode mode;
        bool summary;
        const char* expected;
    };
    const Case cases[] = {
        {DecorationMode::Instruction, true,
         "[voice] fix it\n\n(voice: end with one <say>3\u20136 sentence spoken summary of the outcome</say>, "
         "plain words "
         "only.)"},
        {DecorationMode::Instruction, false,
         "[voice] fix it\n\n(voice: conversational reply inside <say>\u2026</say>, full verbal explanation "
         "in plain "
         "words.)"},
        {DecorationMode::Compact, true,
         "[voice] fix it (voice: end with <say>3-6 sentence summary of outcome</say>)"},
        {DecorationMode::Compact, false,
         "[voice] fix it (voice: conversational reply inside <say>...</say>, plain words)"},
        {DecorationMode::Preamble, true,
         "[voice] fix it\n\n(murmel voice mode: the user spoke this and will only hear your final "
         "<say>\u2026</say> "
         "block. Work as usual, then end your reply with exactly one <say> of 1\u20133 short spoken "
         "sentences in plain "
         "English: no code, paths, URLs, lists, markdown or parentheses. If you need a decision, end it with "
         "one short "
         "question.)"},
    };
    // The same untidy input goes into each row, so the expected "[voice] fix it" also proves that
    // voice_prompt trims the ends and drops backticks before wrapping.
    for (const auto& c : cases)
        EXPECT_EQ(eng::voice_prompt(c.mode, "  fix `it`  ", c.summary), c.expected)
            << static_cast<int>(c.mode);
}

// The substr(0, 14) below counts bytes: "[voice] " is 8, "it" 2, the curly apostrophe 3 in UTF-8
// and "s" 1.
TEST(PromptDecoration, CompactModeFoldsTypographyToAscii) {
    EXPECT_EQ(
        eng::voice_prompt(DecorationMode::Compact, "can you fix the \u201clogin\u201d page\u2026 now", true),
        "[voice] can you fix the \"login\" page... now (voice: end with <say>3-6 sentence summary of "
        "outcome</say>)");
    // Folding maps special spaces, dashes and quotes one to one, but an accented letter stays as
    // it is, so the result need not be pure ASCII.
    EXPECT_EQ(eng::ascii_fold("a\u00a0b\u2009c\u202fd \u2012\u2013\u2014\u2212 \u2018\u2019\u201a\u2032 "
                              "\u201c\u201d\u201e\u2033 \u00e9"),
              "a b c d ---- '''' \"\"\"\" \u00e9");
    // The long modes keep the typography.
    EXPECT_EQ(eng::voice_prompt(DecorationMode::Instruction, "it\u2019s", false).substr(0, 14),
              "[voice] it\u2019s");
}

TEST(PromptCleaning, MarkupWhiteSpaceAndControlCharacters) {
    // Angle brackets and backticks go but the slash stays, which is why a closing tag leaves
    // "/say" behind.
    EXPECT_EQ(eng::strip_markup_chars("<say>`x`</say>"), "sayx/say");
    EXPECT_EQ(eng::clean_prompt_text("  run\t the <b>tests</b>\n\n now  "), "run the btests/b now");
    // Control characters from the recogniser never reach the agent.
    EXPECT_EQ(eng::clean_prompt_text("rm\x1b[2J -rf\x07 now\x7f\xc2\x85 ok\x00x"s), "rm [2J -rf now ok x");
    // The s suffix keeps the embedded NUL; a plain literal would end at "a". The NUL acts as a
    // separator, so the two letters don't run together.
    EXPECT_EQ(eng::clean_prompt_text("a\0b"s), "a b");
    EXPECT_EQ(eng::clean_prompt_text(" \x01\x02 "), "");
}

TEST(PromptCleaning, LongTextsAreCutToTwoThousandCharacters) {
    std::string ascii(2500, 'x');
    EXPECT_EQ(eng::clean_prompt_text(ascii), std::string(2000, 'x'));
    // Characters, not bytes: 2000 two-byte letters survive whole.
    std::string accented;
    // 2100 letters of two bytes are 4200 bytes; keeping 2000 of them gives the 4000 checked below.
    for (int i = 0; i < 2100; ++i) accented += "\u00e9";
    const std::string cut = eng::clean_prompt_text(accented);
    EXPECT_EQ(cut.size(), 4000u);
    // A cut that lands on a space leaves no trailing space.
    const std::string spaced = std::string(1999, 'a') + " bcd";
    // Character 2000 is the space, so the cut drops "bcd" and the trim then leaves 1999.
    EXPECT_EQ(eng::clean_prompt_text(spaced), std::string(1999, 'a'));
}

TEST(PromptQueueTest, HoldsThreeAndJoinsThem) {
    eng::PromptQueue q;
    // An empty queue answers nullopt, not an empty string.
    EXPECT_EQ(q.take_joined(), std::nullopt);
    EXPECT_TRUE(q.push_str("run the tests"));
    EXPECT_TRUE(q.push_str("   "));  // room, but nothing stored
    EXPECT_TRUE(q.push("then lint"));
    // This third text fits because the blank one took no slot.
    EXPECT_TRUE(q.push_str("commit"));
    // A full queue refuses the newcomer and keeps what it holds, so "push" is absent from the
    // joined text.
    EXPECT_FALSE(q.push_str("push"));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.take_joined(), "run the tests Also: then lint Also: commit");
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.take_joined(), std::nullopt);
}
