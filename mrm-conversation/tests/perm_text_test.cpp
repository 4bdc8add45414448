/*
 * Checks the text steps around spoken commands and the choice of which queued item to shed.
 * Normalising turns raw speech text into lowercase words; stripping politeness then removes wake
 * words and fillers and reports whether the assistant was addressed. The shedding test is separate
 * and works on bare keys.
 */
#include <gtest/gtest.h>

#include <vector>

#include "commands/normalize.hpp"
#include "perm/shedding.hpp"

namespace mrm::conv {
namespace {

using V = std::vector<std::string>;

TEST(NormalizeText, WordsQuotesAndHyphens) {
    EXPECT_EQ(commands::normalize_text("Hands-free!"), (V{"hands-free"}));
    // The curly apostrophe and the backticks both become a straight quote.
    EXPECT_EQ(commands::normalize_text("Don\u2019t STOP, `now`"), (V{"don't", "stop", "'now'"}));
    EXPECT_EQ(commands::normalize_text("non\u2011stop \u00c9T\u00c9 42\u00bd"),
              (V{"non-stop", "\u00e9t\u00e9", "42\u00bd"}));
    EXPECT_EQ(commands::normalize_text("  ...  "), V{});
    EXPECT_EQ(commands::normalize_text("a_b/c"), (V{"a", "b", "c"}));
}

TEST(StripPoliteness, WakeWordsFillersAndTails) {
    struct Case {
        const char* in;
        const char* text;
        bool addressed;
    };
    // Fillers go only while a real command remains: "okay" and "please" alone survive, and "not
    // now" keeps its "now". The wake word is different, since alone it leaves empty text but still
    // sets addressed.
    const Case cases[] = {
        {"hey wisp, yes please", "yes", true},
        {"Wisp stop", "stop", true},
        {"okay stop", "stop", false},
        {"stop it wisp", "stop it", true},
        {"do it hey wisp", "do it", true},
        {"um so yes", "yes", false},
        {"okay", "okay", false},
        {"please", "please", false},
        {"do it now", "do it", false},
        {"not now", "not now", false},
        {"run it right now thank you", "run it", false},
        {"wisp", "", true},
        {"", "", false},
        {"well hey wisp run the tests for me", "run the tests", true},
    };
    for (const auto& c : cases) {
        const auto r = commands::strip_politeness(c.in);
        EXPECT_EQ(r.text, c.text) << c.in;
        EXPECT_EQ(r.addressed, c.addressed) << c.in;
        EXPECT_EQ(r.words.size(), c.text[0] ? std::count(r.text.begin(), r.text.end(), ' ') + 1 : 0) << c.in;
    }
}

TEST(Shedding, WeakestPendingOrder) {
    using speak::ShedKey;
    // The result is an index. A false flag is weaker than a true one, then the lower number loses,
    // and the earliest entry wins a tie.
    auto weakest = [](std::vector<ShedKey> v) {
        return speak::weakest_pending(v, [](ShedKey k) { return k; });
    };
    EXPECT_EQ(weakest({{false, 1}, {false, 0}, {false, 0}}), 1u);
    EXPECT_EQ(weakest({{true, 0}, {false, 1}}), 1u);
    EXPECT_EQ(weakest({{false, 2}, {false, 2}}), 0u);
    EXPECT_EQ(weakest({{true, 2}}), 0u);
    EXPECT_EQ(weakest({{true, 0}, {true, 2}, {false, 2}, {false, 1}}), 3u);
    EXPECT_EQ(weakest({}), std::nullopt);
}

}  // namespace
}  // namespace mrm::conv
