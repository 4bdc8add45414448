/*
 * Checks that an agent's thought text or current work step is reduced to one short line, or to
 * nullopt when there is nothing to show.
 */
#include <gtest/gtest.h>

#include "engine/caption.hpp"

namespace mrm::conv::engine {
namespace {

TEST(Captions, ThoughtsShowTheirLastNonBlankLineWithoutSayTags) {
    // The whitespace-only last line and the \r are dropped; the tags go but their text stays.
    EXPECT_EQ(thought_caption("Looking at the code\n<say>It is the cache.</say>\r\n  \n"),
              "It is the cache.");
    EXPECT_EQ(thought_caption(" \n\r\n"), std::nullopt);
    EXPECT_EQ(thought_caption(""), std::nullopt);
    // These 92 characters are cut at the second space, leaving 61 plus an ellipsis and no broken
    // word.
    const auto long_line =
        thought_caption(std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c'));
    ASSERT_TRUE(long_line);
    EXPECT_EQ(*long_line, std::string(30, 'a') + " " + std::string(30, 'b') + "\u2026");
}

TEST(Captions, StepInProgressShowsItsLabel) {
    types::work::WorkStep a;
    a.id = "a";
    a.now = "Reading src/app.ts";
    types::work::WorkStep b;
    b.id = "b";
    const types::work::WorkStep steps[] = {a, b};
    EXPECT_EQ(step_caption(steps, std::string("a")), "Reading src/app.ts");
    EXPECT_EQ(step_caption(steps, std::string("b")), std::nullopt);  // no label
    EXPECT_EQ(step_caption(steps, std::string("c")), std::nullopt);  // no such step
    // With no current step id nothing is shown, although step a has a label.
    EXPECT_EQ(step_caption(steps, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace mrm::conv::engine
