#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/normalize.hpp"
#include "mrm/conv/engine/echo_filter.hpp"

namespace ef = mrm::conv::echo_filter;
using mrm::types::ids::UttId;
using Words = std::vector<std::string>;

TEST(EchoWords, CutAtHyphensWithoutApostrophes) {
    EXPECT_EQ(ef::words("Hands-free, OK? Don't!"), (Words{"hands", "free", "okay", "dont"}));
    EXPECT_EQ(ef::words(" - "), Words{});
    EXPECT_EQ(ef::words("'"), Words{});
    EXPECT_EQ(ef::words("Ok-ok"), (Words{"okay", "okay"}));
    EXPECT_EQ(ef::heard_words("Um, all tests passed, hmm"), (Words{"all", "tests", "passed"}));
}

TEST(EchoWords, PhraseSequenceCoversTheWholeList) {
    const std::string_view phrases[] = {"mm hmm", "yeah", "", "  "};
    EXPECT_TRUE(mrm::conv::commands::is_phrase_sequence(Words{"yeah", "mm", "hmm", "yeah"}, phrases));
    EXPECT_FALSE(mrm::conv::commands::is_phrase_sequence(Words{"yeah", "sure"}, phrases));
    EXPECT_FALSE(mrm::conv::commands::is_phrase_sequence(Words{"mm"}, phrases));  // half a phrase
    EXPECT_FALSE(mrm::conv::commands::is_phrase_sequence(Words{}, phrases));
}

namespace {

// One utterance, started at 1000 and still playing.
ef::EchoRing playing(std::string_view text, std::uint32_t id = 1) {
    ef::EchoRing ring;
    ring.record_text(UttId{id}, text);
    ring.mark_started(UttId{id}, 1000);
    return ring;
}

}  // namespace

TEST(EchoFilter, HeardWordsAgainstAPlayingUtteranceByClass) {
    const auto ring = playing("Good news: all tests passed.");
    struct Case {
        std::string_view heard;
        bool echo[4];
    } cases[] = {
        {"all tests passed", {true, true, true, true}},
        {"um, all tests passed", {true, true, true, true}},                    // fillers do not count
        {"yes all tests passed", {false, true, true, false}},                  // 3 of 4: 0.75
        {"did all tests pass", {false, false, true, false}},                   // 2 of 4: 0.5
        {"good news all tests passed yes yes", {false, false, false, false}},  // 7 words
        {"what now", {false, false, false, false}},
    };
    for (const auto& c : cases) {
        for (std::uint8_t cls = 0; cls < 4; ++cls) {
            const auto v = ef::is_echo(ring, c.heard, std::nullopt, 4000, cls);
            EXPECT_EQ(v.is_echo, c.echo[cls]) << c.heard << " class " << int(cls);
            EXPECT_TRUE(v.tested);
        }
    }
    const auto v = ef::is_echo(ring, "yes all tests passed", std::nullopt, 4000, 1);
    EXPECT_EQ(v.words, 4u);
    EXPECT_FLOAT_EQ(v.overlap, 0.75f);
}

TEST(EchoFilter, WordsSpokenBeforeTheWindowDoNotCount) {
    // Word i is taken as spoken at 1000 + 1000 + 650 i: "alpha" at 2000, "omega" at 8500.
    const auto ring = playing("alpha beta gamma delta epsilon zeta eta theta iota kappa omega");
    EXPECT_TRUE(ef::is_echo(ring, "omega", 9000, 9000, 1).is_echo);
    EXPECT_FALSE(ef::is_echo(ring, "alpha", 9000, 9000, 1).is_echo);  // window starts at 7000
    EXPECT_TRUE(ef::is_echo(ring, "alpha", 4000, 9000, 1).is_echo);   // window starts at 2000
    // A cut utterance: its later words count as spoken at its end.
    auto cut = ring;
    cut.mark_finished(UttId{1}, 3000);
    EXPECT_TRUE(ef::is_echo(cut, "omega", std::nullopt, 3500, 1).is_echo);
}

TEST(EchoFilter, NothingAudibleMeansNoTest) {
    auto ring = playing("all tests passed");
    ring.mark_finished(UttId{1}, 5000);
    struct Case {
        std::uint8_t cls;
        std::uint64_t now;
        bool tested;
    } cases[] = {{1, 7500, true}, {1, 7501, false}, {2, 7600, true}, {2, 7601, false}};
    for (const auto& c : cases) {
        const auto v = ef::is_echo(ring, "all tests passed", std::nullopt, c.now, c.cls);
        EXPECT_EQ(v.tested, c.tested) << int(c.cls) << " at " << c.now;
    }
    // With a speech start: audible when it began at most 500 ms after the end.
    EXPECT_TRUE(ef::is_echo(ring, "all tests passed", 5500, 9000, 1).tested);
    EXPECT_FALSE(ef::is_echo(ring, "all tests passed", 5501, 9000, 1).tested);
    EXPECT_FALSE(ef::is_echo(ring, "all tests passed", 900, 9000, 1).tested);  // before it started
    // Nothing ever played: no test, even at the very start of a session.
    EXPECT_EQ(ef::is_echo(ef::EchoRing{}, "hello", std::nullopt, 100, 1),
              (ef::EchoVerdict{1, 0, false, false}));
    // Recorded but never started: not audible either.
    ef::EchoRing queued;
    queued.record_text(UttId{4}, "hello");
    EXPECT_FALSE(ef::is_echo(queued, "hello", std::nullopt, 100, 1).tested);
}

TEST(EchoRing, KeepsTheLastEightAndMarksOnlyKnownEntries) {
    ef::EchoRing ring;
    for (std::uint32_t id = 1; id <= 9; ++id) {
        ring.record_text(UttId{id}, id == 1 ? "first words" : "later");
        ring.mark_started(UttId{id}, 1000);
    }
    ASSERT_EQ(ring.entries.size(), 8u);
    EXPECT_EQ(ring.entries.front().id, UttId{2});
    EXPECT_FALSE(ef::is_echo(ring, "first words", std::nullopt, 2000, 1).is_echo);

    // Streamed pieces accumulate; a restart keeps the first start and clears the end.
    ring.record_text(UttId{9}, "and more");
    ring.mark_finished(UttId{9}, 3000);
    ring.mark_started(UttId{9}, 4000);
    const auto& e = ring.entry(UttId{9});
    EXPECT_EQ(e.words, (Words{"later", "and", "more"}));
    EXPECT_EQ(e.started_at, 1000u);
    EXPECT_EQ(e.ended_at, std::nullopt);

    ring.mark_finished(UttId{42}, 5000);  // unknown: nothing created
    ring.record_text(UttId{10}, "queued");
    ring.mark_finished(UttId{10}, 5000);  // never started: stays open
    EXPECT_EQ(ring.entries.size(), 8u);
    EXPECT_EQ(ring.entry(UttId{10}).ended_at, std::nullopt);
}
