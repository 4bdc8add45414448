/*
 * Pins how a step title such as "Run tests" becomes "Running tests". progressive_phrase works on a
 * whole title and changes its first word, progressive_verb on a single word.
 */
#include <gtest/gtest.h>

#include "narrate/progressive.hpp"

namespace mrm::conv::templates {
namespace {

TEST(Progressive, Titles) {
    // Outer blanks are trimmed but the gap after the verb is kept, and a title that opens with no
    // verb, such as "2 files", stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"Run tests", "Running tests"},
        {"Edit main.rs", "Editing main.rs"},
        {"Plan the work", "Planning the work"},
        {"Read file", "Reading file"},
        {"Search for usages", "Searching for usages"},
        {"Quick check", "Quick check"},
        {"The build", "The build"},
        {"2 files", "2 files"},
        {"Re-run tests", "Re-runing tests"},
        {"Deploy", "Deploying"},
        {"   ", ""},
        {"  Run  twice ", "Running  twice"},
        {"Éditer fichier", "Éditering fichier"},
        {"-", "-"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(progressive_phrase(in), out) << in;
}

TEST(Progressive, Verbs) {
    // A final e goes ("make"), but "see", "toe" and "dye" keep it and "tie" turns into "tying";
    // "bring" already ends in -ing.
    const std::pair<const char*, const char*> cases[] = {
        {"stop", "stopping"},    {"grep", "grepping"}, {"get", "getting"},   {"up", "upping"},
        {"fix", "fixing"},       {"show", "showing"},  {"try", "trying"},    {"wait", "waiting"},
        {"commit", "commiting"}, {"make", "making"},   {"write", "writing"}, {"tie", "tying"},
        {"see", "seeing"},       {"toe", "toeing"},    {"dye", "dyeing"},    {"bring", "bring"},
        {"go", "going"},         {"RUN", "RUNNing"},   {"Make", "Making"},   {"e", "ing"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(progressive_verb(in), out) << in;
    EXPECT_EQ(strip_hyphens("a-b--c"), "abc");
    // Only lower case counts, so letters must be lowered before the call.
    EXPECT_TRUE(is_vowel(U'u'));
    EXPECT_FALSE(is_vowel(U'A'));
    EXPECT_FALSE(is_vowel(U'y'));
}

}  // namespace
}  // namespace mrm::conv::templates
