/*
 * Checks that a SharedText keeps its bytes once a Builder has handed it out, that it can be read
 * on another thread during further appends, and that it acts as a plain string in JSON, type
 * descriptions and comparisons. In the first two tests the path is to append with +=, take a text
 * with text(), append again, then read the earlier text through view() or ==. The tests share no
 * state, since each makes its own builders and texts. The last two also put texts inside agent
 * patches, so the equality of those records rests on the bytes too.
 */
#include <mrm/json/typedesc.hpp>
#include <mrm/json/writer.hpp>
#include <mrm/types/shared_text.hpp>
#include <mrm/types/ui/transcript.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using mrm::types::SharedText;

TEST(SharedText, TextsHandedOutNeverChangeWhileTheBuilderGrows) {
    SharedText::Builder b;
    std::string expected;
    std::vector<SharedText> texts;
    std::vector<std::string> wanted;
    for (int i = 0; i < 2000; ++i) {
        const std::string piece = "piece " + std::to_string(i) + "; ";
        b += piece;
        expected += piece;
        texts.push_back(b.text());
        wanted.push_back(expected);
    }
    // Compared only after the last append, because a check inside the loop would miss bytes that a
    // later growth moved or overwrote.
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i].view(), wanted[i]) << i;
    // A copied builder writes into its own buffer, never into the other's texts.
    SharedText::Builder copy = b;
    // Taken after the copy but before either append, so it shows whether one of the two appends
    // reaches a text already handed out.
    const SharedText before = b.text();
    copy += "only in the copy";
    b += "only in the original";
    EXPECT_EQ(before, expected);
    EXPECT_EQ(copy, expected + "only in the copy");
    EXPECT_EQ(b, expected + "only in the original");
    // Appending the builder's own text to itself.
    SharedText::Builder self;
    self += "ab";
    // The std::string is a separate copy of the bytes, so the source does not depend on the buffer
    // being appended to. Each round doubles the length: 2 characters doubled 10 times give 2 << 10
    // = 2048.
    for (int i = 0; i < 10; ++i) self += std::string(self.view());
    EXPECT_EQ(self.size(), 2u << 10);
    EXPECT_EQ(self.view().substr(0, 6), "ababab");
}

TEST(SharedText, TextsReadOnOtherThreadsWhileTheBuilderAppends) {
    SharedText::Builder b;
    b += "start";
    std::vector<SharedText> texts;
    for (int i = 0; i < 64; ++i) {
        b += " more text";
        texts.push_back(b.text());
    }
    // The lambda captures the vector by value, so the thread reads through its own SharedText
    // objects while this thread goes on appending to the builder.
    std::thread reader([texts] {
        for (int round = 0; round < 50; ++round)
            for (const auto& t : texts) EXPECT_TRUE(t.view().starts_with("start more text"));
    });
    for (int i = 0; i < 5000; ++i) b += " and more";
    // A std::thread must be joined before it is destroyed, or the program terminates.
    reader.join();
}

TEST(SharedText, ReadsWritesAndDescribesItselfAsAString) {
    namespace patch = mrm::types::ui::patch;
    // A patch with a shared say writes exactly as the text would.
    const mrm::types::ui::TranscriptPatch p{patch::Agent{.say = "Tests pass \"now\".", .cut = false}};
    const std::string json = mrm::json::to_json(p);
    EXPECT_EQ(
        json,
        R"({"t":"agent","say":"Tests pass \"now\".","sayOrigin":null,"markdown":null,"markdownAppend":null,)"
        R"("words":null,"files":null,"tests":null,"cut":false,"streaming":null})");
    auto back = mrm::json::from_str<mrm::types::ui::TranscriptPatch>(json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
    // Valid JSON, but a number, and a text is read from a JSON string only.
    EXPECT_FALSE(mrm::json::from_str<SharedText>("12"));
    // The bindings see a plain string.
    mrm::json::desc::TypeCollection c1, c2;
    // Two collections, so that neither registration can see what the other one added.
    EXPECT_EQ(mrm::json::desc::register_type<std::optional<SharedText>>(c1),
              mrm::json::desc::register_type<std::optional<std::string>>(c2));
    EXPECT_EQ(SharedText{}, "");
    EXPECT_TRUE(SharedText{}.empty());
}

// Texts compare by their bytes, whichever buffer holds them and whatever string stands on the
// other side, in either order; so does a record that holds one.
TEST(SharedText, ComparesByItsBytesWithTextsAndStrings) {
    const SharedText a("make passes");
    const SharedText b(std::string("make") + " passes");  // another buffer, the same bytes
    const SharedText other("make fails");
    const std::string s = "make passes";
    const std::string_view v = s;
    SharedText::Builder built;
    built += "make passes";
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == other);
    EXPECT_TRUE(a != other);
    EXPECT_TRUE(a == "make passes" && "make passes" == a);
    EXPECT_TRUE(a == s && s == a);
    EXPECT_TRUE(a == v && v == a);
    EXPECT_TRUE(a == built && built == a && built == s && built == b);
    EXPECT_FALSE(other == built);
    EXPECT_TRUE(std::optional<SharedText>(a) == std::optional<SharedText>(b));
    EXPECT_TRUE(std::optional<SharedText>(a) == "make passes");

    namespace patch = mrm::types::ui::patch;
    static_assert(std::equality_comparable<patch::Agent>);
    EXPECT_EQ((patch::Agent{.say = a, .cut = false}), (patch::Agent{.say = b, .cut = false}));
    EXPECT_NE((patch::Agent{.say = a, .cut = false}), (patch::Agent{.say = other, .cut = false}));
    // A say that is absent differs from one that holds text.
    EXPECT_NE((patch::Agent{.say = a, .cut = false}), (patch::Agent{.say = std::nullopt, .cut = false}));
}
