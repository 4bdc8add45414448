/*
 * Checks the exact words that summarize leaves of a Markdown reply, from hand-written cases
 * through generated ones. Replies go through sum with the default lexicon, so a change to that
 * lexicon can alter the expected text without any change to the summary code. Hand-written cases
 * pin single rules, while the last test builds replies from fixed seeds and compares the whole
 * result with a stored text. Two smaller groups check the word-matching helpers and the line
 * spoken while work goes on.
 */
#include <gtest/gtest.h>

#include <string>

#include <mrm/testing/paths.hpp>
#include "golden.hpp"
#include "mrm/conv/floor/summary.hpp"
#include "mrm/conv/speakable/speakable.hpp"

namespace mrm::conv::floor {
namespace {

FloorSummary sum(std::string_view md, FloorLimits limits = kTaskLimits) {
    return summarize(md, limits, speakable::default_lexicon());
}

std::string list_of(int n) {
    std::string md = "The changes:\n\n";
    for (int i = 1; i <= n; ++i) md += "- item number " + std::to_string(i) + "\n";
    return md;
}

// With "Great!" dropped as filler and the code left unspoken nothing remains, so a fixed line
// takes over. It appears in text but not in sentences, which stay empty; fallback tells it from a
// real summary.
TEST(FloorSummary, FillerAndCodeFallBackToTheScreenLine) {
    const auto s = sum("Great!\n\n```cpp\nint main() {}\n```\n");
    EXPECT_EQ(s.text, "Done. The details are on screen.");
    EXPECT_TRUE(s.fallback);
    EXPECT_TRUE(s.had_code);
    EXPECT_TRUE(s.sentences.empty());

    // An empty reply has nothing to look at, so the line leaves out the screen.
    EXPECT_EQ(sum("").text, "Done.");
    const auto table = sum("| a | b |\n|---|---|\n| 1 | 2 |\n");
    EXPECT_EQ(table.text, "Done. The details are on screen.");
    EXPECT_EQ(table.tables, 1u);
}

TEST(FloorSummary, ListsAreCountedInWordsUpToTwentyThenInDigits) {
    EXPECT_EQ(sum(list_of(25)).text, "The changes, 25 things, starting with item number 1.");
    EXPECT_EQ(sum(list_of(20)).text, "The changes, twenty things, starting with item number 1.");
    EXPECT_EQ(sum("- Alpha\n- Beta\n").text, "Two things, starting with alpha.");
}

TEST(FloorSummary, LeadInListsAndTheirFirstItem) {
    struct Case {
        const char* md;
        const char* want;
    };
    const Case cases[] = {
        {"I made these changes:\n\n- Fixed the login\n- Added tests\n- Updated docs\n",
         "I made these changes, three things, starting with fixed the login."},
        {"Changes here:\n\n- API keys rotate\n- b\n",
         "Changes here, two things, starting with API keys rotate."},
        {"Notes here:\n\n- I think so\n- b\n", "Notes here, two things, starting with I think so."},
        {"Notes here:\n\n- I'm done\n- b\n", "Notes here, two things, starting with I'm done."},
        {"Notes here:\n\n- A Big Change\n- b\n", "Notes here, two things, starting with A Big Change."},
        {"Notes here:\n\n- A small change\n- b\n", "Notes here, two things, starting with a small change."},
        // A single item stands for itself, and its lead is not spoken.
        {"The fix was this:\n\n- rename the flag (old name)\n", "Rename the flag."},
        // Nested items join their parent with a semicolon.
        {"Plan set out:\n\n- first step\n  - detail one\n- second\n",
         "Plan set out, two things, starting with first step; detail one."},
    };
    for (const auto& c : cases) EXPECT_EQ(sum(c.md).text, c.want) << c.md;
}

TEST(FloorSummary, PleasantriesFillersAndHiddenBlocksAreDropped) {
    EXPECT_EQ(sum("I fixed the bug. The tests pass now. Anything else I can do?").text,
              "I fixed the bug. The tests pass now.");
    EXPECT_EQ(sum("Sure thing!\n\nThe build works again.").text, "The build works again.");
    // Headings, tables, images and code are not spoken; inline code is.
    const auto s =
        sum("# Summary\n\nRun `make check` to verify. ![shot](x.png)\n\n| a |\n|---|\n| b |\n\n    indented "
            "code\n");
    // Only the "make check" sentence is left. The line indented by four spaces sets had_code,
    // since Markdown reads it as a code block.
    EXPECT_EQ(s.sentences.size(), 1u);
    EXPECT_EQ(s.text.find("Summary"), std::string::npos);
    EXPECT_NE(s.text.find("make check"), std::string::npos);
    EXPECT_EQ(s.text.find("shot"), std::string::npos);
    EXPECT_TRUE(s.had_code);
    EXPECT_EQ(s.tables, 1u);
    // Echoed prompt decorations vanish.
    EXPECT_EQ(sum("[voice] The server runs again. (voice: end with a say line)").text,
              "The server runs again.");
}

TEST(FloorSummary, LimitsKeepTheLeadAndARealTrailingQuestion) {
    const std::string first = "The migration finished and every table now has the new column in place.";
    // Swapping four letters for four keeps the length at 200, and the ending makes it 210, too
    // long to be kept between the 71 and 60 characters around it.
    const std::string second = std::string(200, 'x').replace(0, 4, "Then") + " happened.";
    const std::string question = "Should I also update the seed data for the staging database?";
    const std::string md = first + " " + second + " " + question;
    const auto s = sum(md, kRepeatLimits);
    ASSERT_EQ(s.sentences.size(), 2u) << s.text;
    EXPECT_EQ(s.sentences[0], first);
    EXPECT_EQ(s.sentences[1], question);
    EXPECT_LE(s.text.size(), kRepeatLimits.hard_cap);

    // A trailing question without ask words is added only when it fits.
    const auto plain = sum("It builds. Is it fast?", FloorLimits{1, 100, 10});
    // "It builds." is exactly ten characters, the last of the three limits, so there is no room
    // for the question.
    EXPECT_EQ(plain.text, "It builds.");
    // A real question beats a later one without ask words.
    const auto pick = sum("It builds. Should I deploy it? Is that fast?", FloorLimits{1, 100, 200});
    // The question comes on top of the single sentence the limits allow.
    EXPECT_EQ(pick.text, "It builds. Should I deploy it?");
}

TEST(FloorHelpers, PhraseTextAndMentions) {
    // Punctuation becomes a gap, apostrophes stay and letters are lowered. The space at each end
    // means that a phrase searched with spaces around it is found as whole words, even at the
    // start or end of the text.
    EXPECT_EQ(phrase_text("What's next? (Ready!)"), " what's next ready ");
    const std::string_view phrases[] = {"anything else", "what's next"};
    EXPECT_TRUE(mentions_any("So, anything else?", phrases));
    EXPECT_FALSE(mentions_any("anythingelse", phrases));
    EXPECT_TRUE(mostly_letters("ab12"));
    EXPECT_FALSE(mostly_letters("a123"));
    EXPECT_FALSE(mostly_letters("   "));
}

TEST(StillWorking, FirstLineFixedThenByTurnAndCount) {
    std::uint32_t n = 0;
    // The count is taken by reference and raised by the call; a count of 0 gives the opening line.
    EXPECT_EQ(still_working_line(n, "turn-1"), "Still working on it.");
    EXPECT_EQ(n, 1u);
    // CRC-32 of the empty id is 0: odd counts give the longer line.
    std::uint32_t m = 1;
    EXPECT_EQ(still_working_line(m, ""), "Still going; this one's taking a bit.");
    // The call above raised m to 2, so these two checks must stay in this order.
    EXPECT_EQ(still_working_line(m, ""), "Still at it.");
    // CRC-32 of "123456789" is 0xCBF43926 (even).
    std::uint32_t k = 2;
    EXPECT_EQ(still_working_line(k, "123456789"), "Still at it.");
    EXPECT_EQ(k, 3u);
}

}  // namespace
}  // namespace mrm::conv::floor

// Replies put together from a pool of blocks by a fixed seed, each summarised
// under every limit set, against the summaries kept in a file. It pins what
// the summary says across lead-ins, lists, dropped sentences, questions and
// the limits, so a faster implementation must say exactly the same.
// MRM_UPDATE_GOLDEN=1 rewrites the file.
namespace mrm::conv::floor {
namespace {

// A seed must give the same text on every platform, so this runs its own xorshift on unsigned
// 32-bit values, where overflow wraps by definition. Adding, removing or reordering blocks changes
// what x % n selects, and with it the stored summaries.
std::string generated_reply(std::uint32_t seed) {
    static const char* const kBlocks[] = {
        "I fixed the parser. The empty fields are kept now.\n\n",
        "Here is what changed:\n\n- Added `verifyToken()` to the handler\n- Removed the retry shortcut\n\n",
        "The changes:\n\n- one thing\n\n",
        "Great!\n\n",
        "See https://example.com/docs for details (the old page).\n\n",
        "```ts\nexport const x = 1;\n```\n\n",
        "| file | lines |\n|---|---|\n| auth.ts | +12 -3 |\n\n",
        "## Summary\n\n",
        "Should I also update the seed data for staging?\n\n",
        "Anything else?\n\n",
        "Is it fast? Which one do you want me to pick?\n\n",
        "Updated src/app/main.ts and tests/app.test.ts; all 42 tests pass in 3.2s.\n\n",
        "Next steps:\n\n1. Run the migration\n2. Deploy to staging\n3. Check the logs\n\n",
        "`npm test`.\n\n",
        "Okay.\n\n",
        "The build takes about 2 minutes (it was 5) and uses 1.5 GB of memory.\n\n",
        "- nested\n  - deeper item\n- second\n\n",
        "I'll keep going: first the router, then the store.\n\n",
        "Done\n\n",
        "Would you like me to open a pull request?\n\n",
    };
    constexpr std::uint32_t n = std::size(kBlocks);
    std::string md;
    // Adding 12345 keeps seed 0 from starting at zero, a state the shifts below would never leave.
    std::uint32_t x = seed * 2654435761u + 12345u;
    const std::uint32_t len = 1 + seed % 14;
    for (std::uint32_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // For seed 0, x goes from 12345 to 0xC6E5747A; modulo the 20 blocks that is 10, the block
        // starting "Is it fast?".
        md += kBlocks[x % n];
    }
    return md;
}

TEST(FloorSummary, GeneratedRepliesSayWhatTheyAlwaysSaid) {
    const std::string path = std::string(MRM_TESTDATA_DIR) + "/floor/generated.summaries.txt";
    const FloorLimits limits[] = {kTaskLimits,
                                  kChatLimits,
                                  kRepeatLimits,
                                  kReadFullLimits,
                                  FloorLimits{1, 60, 120},
                                  FloorLimits{2, 100, 100}};
    std::string got;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        const std::string md = generated_reply(seed);
        for (const auto& l : limits) {
            const auto s = sum(md, l);
            // Seed and limits open the entry, so a mismatch names the reply and the limits to run
            // again. 300 seeds under 6 limit sets give 1800 entries.
            got += std::to_string(seed) + " " + std::to_string(l.max_sentences) + "/" +
                   std::to_string(l.max_chars) + "/" + std::to_string(l.hard_cap) +
                   (s.fallback ? " fallback " : " ") + s.text + "\n";
        }
    }
    // GTEST_SKIP also returns, so a file just rewritten is not compared with the text it was
    // written from.
    if (conv::testing::update_golden(path, got)) GTEST_SKIP() << "rewrote " << path;
    EXPECT_TRUE(conv::testing::same_as_golden(path, got));
}

}  // namespace
}  // namespace mrm::conv::floor
