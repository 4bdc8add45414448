/*
 * Checks how text is cut into sentences at three levels: finding the first end, draining a buffer
 * that grows as text arrives, and splitting a whole text. The final flag says no more text will
 * come, which settles an end that otherwise waits for the next word. The last test holds a search
 * that carries its state between calls to the results of one that starts afresh each time.
 */
#include "mrm/conv/segment/segment.hpp"

#include <gtest/gtest.h>

using mrm::conv::segment::next_sentence_end;
using mrm::conv::segment::split_sentences;

namespace {
// The first sentence, or "<none>".
std::string first(std::string_view text, bool final) {
    // The end is an offset just past the sentence, so closing marks and quotes are included. At a
    // paragraph break it also takes in the first newline.
    const auto end = next_sentence_end(text, final);
    return end ? std::string(text.substr(0, *end)) : "<none>";
}
}  // namespace

TEST(NextSentenceEnd, Table) {
    struct Case {
        const char* text;
        // With false, "Finished." gives no end even with spaces after it, since a lowercase word
        // could follow and carry the sentence on, as in "Done. then more".
        bool final;
        const char* first;
    };
    // A stop after an abbreviation or a lone initial is passed over, so "Mr. Smith." runs to the
    // second stop, while a digit ends one, as in "Step 1." Text with no end gives none even when
    // final; handing out that rest is left to split_sentences.
    const Case cases[] = {
        {"It costs 3.50 today. Really", false, "It costs 3.50 today."},
        {"Ask Mr. Smith. Then go", false, "Ask Mr. Smith."},
        {"See J. Doe. Next", false, "See J. Doe."},
        {"Use e.g. this one. Done", false, "Use e.g. this one."},
        {"Done. then more", false, "<none>"},
        {"Done. Then more", false, "Done."},
        {"Open main.rs now. Ok", false, "Open main.rs now."},
        {"Wait?! Yes", false, "Wait?!"},
        {"He said \u201Cstop.\u201D Then", false, "He said \u201Cstop.\u201D"},
        {"Step 1. Then", false, "Step 1."},
        {"Finished.", true, "Finished."},
        {"Finished.", false, "<none>"},
        {"Finished.  ", false, "<none>"},
        {"Finished.  ", true, "Finished."},
        {"First part\n\nSecond", false, "First part\n"},
        {"First part\n\r\nSecond", true, "<none>"},
        {"Hello", true, "<none>"},
        {"Wait\u2026 Now", false, "Wait\u2026"},
        {"(Mr. Smith. Go", false, "(Mr. Smith."},  // the word excludes the bracket
        {"See fig. 3. Next", false, "See fig. 3."},
        {"Approx. Ten. More", false, "Approx. Ten."},  // abbreviations ignore case
        {"An \u00C9. Next", false, "<none>"},          // a non-ASCII initial
        {"x.y.z done. Yes", false, "x.y.z done."},
        {"Really?\u00A0Yes", false, "Really?"},  // no-break space is white space
        {"A.B", true, "<none>"},
        {"end...", false, "<none>"},
        {"end... Then", false, "end..."},
    };
    for (const auto& c : cases) EXPECT_EQ(first(c.text, c.final), c.first) << c.text;
}

TEST(NextSentenceEnd, LongDottedRunsAreLinear) {
    // Every full stop here looks back at one long word and one long closer
    // run; both are tracked while scanning.
    std::string dots = "x" + std::string(200000, '.') + " a";
    // No time is asserted: looking back over the run at each stop would take about 200000 * 200000
    // / 2 = 20 billion steps, and the test would seem to hang.
    EXPECT_EQ(next_sentence_end(dots, false), std::nullopt);
    std::string chain;
    for (int i = 0; i < 50000; ++i) chain += "a.";
    chain += " b";
    EXPECT_EQ(next_sentence_end(chain, true), std::nullopt);
}

TEST(SplitSentences, BufferKeepsTheUnfinishedRest) {
    std::string buf = "One. Two! Thr";
    EXPECT_EQ(split_sentences(buf, false), (std::vector<std::string>{"One.", "Two!"}));
    // The cut falls right after "Two!", so the space stays in the buffer and is trimmed only when
    // "Three" is handed out.
    EXPECT_EQ(buf, " Thr");
    buf += "ee";
    EXPECT_EQ(split_sentences(buf, true), (std::vector<std::string>{"Three"}));
    EXPECT_EQ(buf, "");

    std::string none = "no end here";
    EXPECT_TRUE(split_sentences(none, false).empty());
    EXPECT_EQ(none, "no end here");

    std::string blank = " \n\t ";
    EXPECT_TRUE(split_sentences(blank, false).empty());
    // White space alone never becomes an empty sentence, yet the final call still clears it from
    // the buffer.
    EXPECT_TRUE(split_sentences(blank, true).empty());
    EXPECT_EQ(blank, "");
}

TEST(FloorSentences, WholeText) {
    EXPECT_EQ(mrm::conv::floor::sentences("One. Two! Three"),
              (std::vector<std::string>{"One.", "Two!", "Three"}));
    EXPECT_EQ(mrm::conv::floor::sentences("Para one\n\nPara two."),
              (std::vector<std::string>{"Para one", "Para two."}));
    EXPECT_TRUE(mrm::conv::floor::sentences("  ").empty());
}

TEST(SplitSentences, ResumedSearchMatchesAFreshOneAtEveryByte) {
    // Growing a buffer one byte at a time, resuming the search where it stopped
    // must cut the same sentences as searching the whole buffer each time, also
    // where a byte ends inside a character, a closer run or the white space after it.
    const char* texts[] = {
        "It costs 3.50 today. Really. Ask Mr. Smith. See J. Doe. Next",
        "Done. then more. Wait?! Yes \u201Cstop.\u201D\u2019 Then",
        "First part\n\nSecond\n\r\nThird.\n\nFourth",
        "Wait\u2026 Now. An \u00C9. Next. Really?\u00A0Yes. end... Then",
        "Dr. \u00E9lan went. A. \u00C9mile. Open main.rs now.   \t  Ok.\u2026\u201D  \u00E9t\u00E9. Z",
        "x.y.z done. Yes. (Mr. Smith. Go. See fig. 3. Next. Approx. Ten. More",
    };
    for (const std::string_view text : texts) {
        std::string resumed_buf, fresh_buf;
        // One scan belongs to one buffer, so each text starts with a new pair.
        mrm::conv::segment::SentenceScan scan;
        std::vector<std::string> resumed, fresh;
        for (const char c : text) {
            resumed_buf += c;
            fresh_buf += c;
            for (auto& s : split_sentences(resumed_buf, false, &scan)) resumed.push_back(std::move(s));
            for (auto& s : split_sentences(fresh_buf, false)) fresh.push_back(std::move(s));
            // The rest is compared after every byte as well, so a wrong cut stops the test where
            // it happens.
            ASSERT_EQ(resumed, fresh) << text;
            ASSERT_EQ(resumed_buf, fresh_buf) << text;
        }
        for (auto& s : split_sentences(resumed_buf, true, &scan)) resumed.push_back(std::move(s));
        for (auto& s : split_sentences(fresh_buf, true)) fresh.push_back(std::move(s));
        EXPECT_EQ(resumed, fresh) << text;
    }
}
