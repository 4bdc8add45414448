/*
 * Checks when a line of spoken narration may be said. The gate tests pass narration_gate keyed
 * lines with explicit millisecond times and expect either the text to speak or the reason for
 * refusal. A NarrationGate carries the history from call to call, so the order and times of the
 * calls are part of each case. The text helpers are also tested alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "mrm/conv/engine/dedup.hpp"

namespace dd = mrm::conv::dedup;
using dd::NarrationSuppress;
using dd::Verbosity;

namespace {

dd::NarrationLine line(std::string key, std::string text, bool once = false, bool burst = false) {
    dd::NarrationLine l;
    l.key = std::move(key);
    l.text = std::move(text);
    l.once = once;
    l.burst = burst;
    return l;
}

// Lines far enough apart in time that only the check under test can refuse them.
constexpr std::uint64_t kApart = 5000;

}  // namespace

// The calls are 30 s apart, longer than the 25 s duplicate window, so it is the count kept for the
// key that changes the outcome.
TEST(NarrationGate, SecondOccurrenceOfAKeySaysAgainAndTheThirdIsARepeat) {
    dd::NarrationGate g;
    EXPECT_EQ(dd::narration_gate(g, line("test_result", "Tests pass."), Verbosity::Chatty, 0), "Tests pass.");
    EXPECT_EQ(dd::narration_gate(g, line("test_result", "Tests pass."), Verbosity::Chatty, 30000),
              "Tests pass again.");
    EXPECT_EQ(dd::narration_gate(g, line("test_result", "Tests pass."), Verbosity::Chatty, 60000),
              std::unexpected(NarrationSuppress::Repeat));

    // A line marked once is refused at its second occurrence already, with no "again" form.
    // reset_turn forgets the count, so the key is new at 60000.
    dd::NarrationGate once;
    EXPECT_TRUE(dd::narration_gate(once, line("plan_created", "Plan made.", true), Verbosity::Chatty, 0));
    EXPECT_EQ(dd::narration_gate(once, line("plan_created", "Plan made.", true), Verbosity::Chatty, 30000),
              std::unexpected(NarrationSuppress::Repeat));
    dd::reset_turn(once);
    EXPECT_EQ(dd::narration_gate(once, line("plan_created", "Plan ready.", true), Verbosity::Chatty, 60000),
              "Plan ready.");
}

TEST(NarrationGate, AgainForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Trailing full stops and exclamation marks go before " again." is added, but a question mark
    // stays. A text already ending in "again", whatever its case, just gets a single full stop.
    for (const Case& c : {Case{"Tests pass.", "Tests pass again."}, Case{"Failing again.", "Failing again."},
                          Case{"Build broke!!", "Build broke again."}, Case{"Ready?", "Ready? again."},
                          Case{"Tried AGAIN...", "Tried AGAIN."}})
        EXPECT_EQ(dd::again_form(c.in), c.out) << c.in;
}

TEST(NarrationGate, FourBurstLinesCollapseAndTheHoldSilencesOnlyBurstLines) {
    dd::NarrationGate g;
    const char* files[] = {"Editing alpha.", "Editing bravo.", "Editing charlie."};
    std::uint64_t t = 0;
    for (const char* f : files) {
        // Inside the burst window; the gap check refuses all but the first, and
        // refused lines still count for the burst.
        (void)dd::narration_gate(g, line(f, f, false, true), Verbosity::Chatty, t);
        t += 2000;
    }
    // Without a last spoken time the gap check has nothing to measure from, so the fourth line
    // reaches the burst check.
    g.last_spoken_ms.reset();
    EXPECT_EQ(dd::narration_gate(g, line("delta", "Editing delta.", false, true), Verbosity::Chatty, 6000),
              std::string(dd::kBurstLine));
    // At 11000 the burst line is still held back. It does not count as spoken, or the ordinary
    // line at the same moment would come too soon.
    EXPECT_EQ(
        dd::narration_gate(g, line("echo", "Editing echo.", false, true), Verbosity::Chatty, 6000 + kApart),
        std::unexpected(NarrationSuppress::Burst));
    EXPECT_EQ(dd::narration_gate(g, line("run", "Running the linter.", false, false), Verbosity::Chatty,
                                 6000 + kApart),
              "Running the linter.");
}

TEST(NarrationGate, SameWordingInsideTheWindowIsADuplicate) {
    dd::NarrationGate g;
    EXPECT_TRUE(dd::narration_gate(g, line("a", "Reading the config."), Verbosity::Chatty, 0));
    // Case and runs of spaces do not matter, and the differing keys keep the repeat count out of
    // it. The end of the window is excluded: 24999 is refused, 25000 passes.
    EXPECT_EQ(dd::narration_gate(g, line("b", "reading  THE config."), Verbosity::Chatty, 24999),
              std::unexpected(NarrationSuppress::DuplicateLine));
    EXPECT_EQ(dd::narration_gate(g, line("c", "reading  THE config."), Verbosity::Chatty, 25000),
              "reading  THE config.");
}

TEST(NarrationGate, NearDuplicatesNeedFourContentWords) {
    dd::NarrationGate g;
    dd::note_spoken(g, "Updated parser module tokens grammar", 0);
    EXPECT_EQ(
        dd::narration_gate(g, line("a", "Updating parser module tokens grammar."), Verbosity::Chatty, kApart),
        std::unexpected(NarrationSuppress::NearDuplicate));
    // Both words match here, but two are too few for the near-duplicate check.
    dd::note_spoken(g, "parser module", 2 * kApart);
    EXPECT_TRUE(dd::narration_gate(g, line("b", "Parser module."), Verbosity::Chatty, 3 * kApart));
}

TEST(NarrationGate, ContentWords) {
    EXPECT_EQ(dd::content_words("Now on step two. Checking the Parser's tokens, still going"),
              (dd::WordSet{"parser's", "tokens"}));
    EXPECT_EQ(dd::content_words("now on a roll without a stop"), (dd::WordSet{"roll", "without", "stop"}));
    EXPECT_EQ(dd::content_words("'quoted' words"), (dd::WordSet{"quoted", "words"}));
    EXPECT_FLOAT_EQ(dd::similarity({}, {}), 0.0f);
}

TEST(NarrationGate, TooSoonAfterAnySpokenLine) {
    dd::NarrationGate g;
    dd::note_spoken(g, "Here is the answer.", 1000);
    // The gap is 4000 ms from the last spoken line: 3999 is too soon, exactly 4000 is enough.
    EXPECT_EQ(dd::narration_gate(g, line("a", "Reading files."), Verbosity::Chatty, 4999),
              std::unexpected(NarrationSuppress::TooSoon));
    EXPECT_TRUE(dd::narration_gate(g, line("b", "Running tests."), Verbosity::Chatty, 5000));
}

TEST(NarrationGate, RateCapFollowsTheVerbosity) {
    dd::NarrationGate g;
    const char* texts[] = {"Alpha one.", "Bravo two.", "Charlie three.", "Delta four.", "Echo five."};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(dd::narration_gate(g, line(texts[i], texts[i]), Verbosity::Milestones, i * kApart)) << i;
    // Four lines were spoken from 0 to 15000, which fills the cap for Milestones. At 60001 the
    // line from 0 has left the window. The second try needs the new key e2, because this refusal
    // counts e and would bring the "again" form.
    EXPECT_EQ(dd::narration_gate(g, line("e", texts[4]), Verbosity::Milestones, 4 * kApart),
              std::unexpected(NarrationSuppress::RateCap));
    EXPECT_TRUE(dd::narration_gate(g, line("e2", texts[4]), Verbosity::Milestones, 60000 + 1))
        << "window moved on";
    for (auto v : {Verbosity::Quiet, Verbosity::Silent}) {
        dd::NarrationGate quiet;
        EXPECT_EQ(dd::narration_gate(quiet, line("x", "Anything."), v, 0),
                  std::unexpected(NarrationSuppress::RateCap));
    }
}

TEST(NarrationGate, RefusedLinesStillCountForKeyAndBurst) {
    dd::NarrationGate g;
    EXPECT_EQ(dd::narration_gate(g, line("k", "First."), Verbosity::Quiet, 0),
              std::unexpected(NarrationSuppress::RateCap));
    // The refusal at 0 counted the key, so this is its second occurrence although nothing has been
    // spoken yet.
    EXPECT_EQ(dd::narration_gate(g, line("k", "First."), Verbosity::Chatty, kApart), "First again.");
    for (int i = 0; i < 3; ++i)
        dd::narration_gate(g, line("b" + std::to_string(i), "x", false, true), Verbosity::Quiet, 100);
    EXPECT_EQ(g.burst_times.size(), 3u);
}
