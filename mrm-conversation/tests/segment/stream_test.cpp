/*
 * Checks the stream that turns text deltas into spoken sentences under length limits. Pushes
 * return the sentences that are already certain, and finish returns what is left, with an End as
 * its last item. In End the first flag is set when text was clipped or dropped, the second when
 * the block held just a silence marker, the third when something was said.
 */
#include "mrm/conv/segment/stream.hpp"

#include <gtest/gtest.h>

using namespace mrm::conv::segment;

namespace {
std::vector<std::string> sentences(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        if (auto* s = std::get_if<Sentence>(&i)) out.push_back(s->text);
    return out;
}
// Needs a list that finish has closed: back() is undefined on an empty list, and std::get throws
// if the last item is a sentence.
End end_of(const std::vector<StreamItem>& items) {
    return std::get<End>(items.back());
}

// Pushes the whole block at once and finishes it.
std::vector<StreamItem> run(SayLimits limits, const std::vector<std::string>& deltas) {
    SentenceStream s({}, limits);
    std::vector<StreamItem> all;
    for (const auto& d : deltas)
        for (auto& i : s.push(d)) all.push_back(std::move(i));
    for (auto& i : s.finish()) all.push_back(std::move(i));
    return all;
}
// In order: sentences per block, total length, longest closing question kept past the limits,
// longest single sentence.
const SayLimits kRoomy{6, 900, 200, 400};
}  // namespace

TEST(SentenceStream, ClipsAnOverlongFirstSentence) {
    std::string first;
    while (first.size() < 1000) first += "word ";
    // 200 times "word " is 1000 bytes; dropping the last space and adding the stop makes 1000
    // again. That is over the total of 900 too, so "Then more." fits only if the clipped length is
    // what counts.
    first.resize(999);
    first += ".";
    const auto items = run(kRoomy, {first + " Then more."});
    const auto said = sentences(items);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_LE(said[0].size(), 400u);
    EXPECT_GE(said[0].size(), 390u);
    EXPECT_EQ(said[1], "Then more.");
    EXPECT_EQ(end_of(items), (End{true, false, true}));
}

TEST(SentenceStream, KeepsATrailingQuestion) {
    const SayLimits two{2, 900, 200, 400};
    auto items = run(two, {"One. Two. Three. Four. Shall I go on?"});
    EXPECT_EQ(sentences(items), (std::vector<std::string>{"One.", "Two.", "Shall I go on?"}));
    EXPECT_EQ(end_of(items), (End{true, false, true}));

    // Just the block's last sentence can be kept this way; "Three?" has another after it.
    items = run(two, {"One. Two. Three? Four."});
    EXPECT_EQ(sentences(items), (std::vector<std::string>{"One.", "Two."}));

    // The question has 24 characters against a limit of 10, so it is dropped whole, not clipped.
    const SayLimits short_q{2, 900, 10, 400};
    items = run(short_q, {"One. Two. Three. Is that a long question?"});
    EXPECT_EQ(sentences(items), (std::vector<std::string>{"One.", "Two."}));
}

TEST(SentenceStream, SilenceMarkers) {
    for (const char* block : {"none.", " skip ", "Nothing!"}) {
        const auto items = run(kRoomy, {block});
        ASSERT_EQ(items.size(), 1u) << block;
        EXPECT_EQ(end_of(items), (End{false, true, false}));
    }
    // Among other sentences a marker is left out and the rest is still said.
    const auto items = run(kRoomy, {"First point. Pass. Last point."});
    EXPECT_EQ(sentences(items), (std::vector<std::string>{"First point.", "Last point."}));
    EXPECT_EQ(end_of(run(kRoomy, {})), (End{false, false, false}));
}

TEST(SentenceStream, SentencesAcrossDeltas) {
    SentenceStream s({}, kRoomy);
    EXPECT_TRUE(s.push("The **build** pas").empty());
    EXPECT_TRUE(s.push("sed.").empty());  // could still be "passed.txt"
    EXPECT_EQ(sentences(s.push(" Now the")), (std::vector<std::string>{"The build passed."}));
    const auto rest = s.finish();
    // The unfinished rest gets a full stop when the stream ends.
    EXPECT_EQ(sentences(rest), (std::vector<std::string>{"Now the."}));
    EXPECT_EQ(end_of(rest), (End{false, false, true}));
}

TEST(SentenceStream, BudgetCountsLengthPlusOne) {
    const SayLimits tight{6, 10, 200, 400};  // "Aa." + 1 + "Bb." + 1 = 8; "Cc." would need 11
    const auto items = run(tight, {"Aa. Bb. Cc. Dd"});
    EXPECT_EQ(sentences(items), (std::vector<std::string>{"Aa.", "Bb."}));
    EXPECT_TRUE(end_of(items).truncated);
}
