/*
 * Pins the behaviour the rest of the program may rely on from its RE2-based regex wrapper. Classes
 * such as \w and \d follow Unicode, while \b stays ASCII. Replacement works through templates or a
 * callback, bad patterns come back as empty results with an error text, and lazy patterns can be
 * shared between threads.
 */
#include "mrm/conv/regex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using mrm::conv::regex::LazyRegex;
using mrm::conv::regex::Match;
using mrm::conv::regex::Regex;

TEST(Regex, ClassesHaveTheirUnicodeMeaning) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {R"(^\d+$)", "١٢٣", true},  // Arabic-Indic digits
        {R"(^\d$)", "²", false},    // a superscript is not a decimal digit
        {R"(^\w+$)", "Straße_é1", true},
        {R"(^\w$)", "\u0301", true},  // a combining mark
        {R"(^\w$)", "\u200D", true},  // a join control
        {R"(^\w$)", "-", false},
        {R"(^\s$)", "\u00A0", true},
        {R"(^\s$)", "\u3000", true},
        {R"(^\s$)", "\u200B", false},  // zero width space is not White_Space
        {R"(^[^\w]$)", "é", false},
        {R"(^[\w.-]+$)", "ñ.a-b", true},
        {R"(^\W$)", "é", false},
        {R"(^\S+$)", "ab\u00A0", false},
        {R"(^\u{2014}$)", "\u2014", true},
        {R"((?i)^straße$)", "STRASSE", false},  // simple folding only
        {R"((?i)^σ$)", "Σ", true},
        {R"(^[−\-–]$)", "–", true},
        {R"(^[]a]+$)", "]a", true},
        {R"(^[\w-.]+$)", "a-.b", true},  // the hyphen after \w is literal
        {R"(^[\w-]+$)", "a-b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex::builtin(c.pattern).is_match(c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, WordBoundaryIsAsciiOnly) {
    // RE2 judges \b by ASCII word characters: a boundary is seen between "é"
    // and "x" although both are word characters in Unicode.
    const Regex re = Regex::builtin(R"(\bx\b)");
    EXPECT_TRUE(re.is_match("éx"));
    EXPECT_FALSE(re.is_match("ax"));
    EXPECT_TRUE(re.is_match("a x."));
}

TEST(Regex, MultiLineAnchorsNeedTheFlag) {
    // Without (?m) the anchor holds only at the start of the whole text, so the second list marker
    // stays.
    EXPECT_EQ(Regex::builtin("^- ").replace_all("- a\n- b", ""), "a\n- b");
    EXPECT_EQ(Regex::builtin("(?m)^- ").replace_all("- a\n- b", ""), "a\nb");
    EXPECT_EQ(Regex::builtin("a$").replace_all("a\na", "X"), "a\nX");
}

TEST(Regex, TemplatesAndUnmatchedGroups) {
    const Regex re = Regex::builtin(R"((^|[^\w])__([^_]+)__($|[^\w]))");
    EXPECT_EQ(re.replace_all("x __bold__ y", "$1$2$3"), "x bold y");
    // Group 1 matched the empty string at the text start and group 3 at its end, so both expand to
    // nothing.
    EXPECT_EQ(re.replace_all("__bold__", "[$1|$2|$3]"), "[|bold|]");
    // The first match is a alone, so the unmatched $2 is empty and $$ gives one dollar sign: <a$>.
    // The second match is ab, which gives <ba$>.
    EXPECT_EQ(Regex::builtin("(a)(b)?").replace_all("a ab", "<$2$1$$>"), "<a$> <ba$>");
    // A group number the pattern does not have expands to nothing.
    EXPECT_EQ(Regex::builtin("x").replace_all("xx", "$9"), "");
}

TEST(Regex, LeftmostFirstAndNonOverlapping) {
    // The first alternative that fits wins, not the longest, so ab loses only its a.
    EXPECT_EQ(Regex::builtin("a|ab").replace_all("ab", "X"), "Xb");
    EXPECT_EQ(Regex::builtin("aa").replace_all("aaaaa", "X"), "XXa");
    // Empty matches advance by a whole character, never inside one.
    EXPECT_EQ(Regex::builtin("x*").replace_all("é", "-"), "-é-");
}

TEST(Regex, ReplaceWithFunctionSeesMatchPositions) {
    const Regex re = Regex::builtin(R"(\d+)");
    const std::string text = "a 12 b 345";
    std::vector<std::size_t> starts;
    // The callback appends to the output itself; start() is a byte offset into the input, not into
    // the growing output.
    const auto out = re.replace_all_with(text, [&](const Match& m, std::string& o) {
        starts.push_back(m.start());
        o += std::to_string(m.whole().size());
    });
    EXPECT_EQ(out, "a 2 b 3");
    EXPECT_EQ(starts, (std::vector<std::size_t>{2, 7}));
}

TEST(Regex, BadPatternsAreValues) {
    std::string error;
    EXPECT_FALSE(Regex::try_compile("(", &error));
    EXPECT_FALSE(error.empty());
    // A negated class inside brackets is refused, while a plain \w inside brackets is accepted
    // above.
    EXPECT_FALSE(Regex::try_compile(R"([\W])", &error));
    EXPECT_FALSE(Regex::try_compile(R"(\u{zz})", &error));
    EXPECT_FALSE(Regex::try_compile("a\\", &error));
    EXPECT_TRUE(Regex::try_compile(R"([[:alpha:]]+)"));
}

TEST(Regex, LazyPatternIsSharedAcrossThreads) {
    // constinit demands constant initialisation, so the pattern cannot be compiled at startup and
    // the first use falls to the racing threads.
    static constinit const LazyRegex kNumber{R"(\d+)"};
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes its own element and nothing reallocates. The
    // index is captured by value because the loop changes it.
    std::vector<std::string> out(8);
    for (std::size_t t = 0; t < out.size(); ++t)
        threads.emplace_back([&, t] { out[t] = kNumber->replace_all("n " + std::to_string(t), "#"); });
    for (auto& th : threads) th.join();
    for (const auto& o : out) EXPECT_EQ(o, "n #");
    EXPECT_EQ(&kNumber.get(), &*kNumber);
}

TEST(Regex, LongInputsStayLinear) {
    // A backtracking engine would take exponential time here.
    const std::string text(100000, 'a');
    EXPECT_FALSE(Regex::builtin("(a|aa)*b").is_match(text));
    // The opening star has no partner, so nothing matches and the text returns whole, one byte
    // longer than the run.
    EXPECT_EQ(Regex::builtin(R"(\*([^*\s](?:[^*]*[^*\s])?)\*)").replace_all("*" + text, "$1").size(),
              text.size() + 1);
}
