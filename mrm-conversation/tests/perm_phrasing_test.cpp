/*
 * Checks how permission requests are put into words, from small helpers for file names,
 * identifiers, reasons and hosts up to the complete question and reminder. A request, with its
 * work step if there is one, first becomes a phrase made of an action text, an outside-the-project
 * flag and a step kind. The question builder then adds the agent's name, the reason, any warning
 * and the closing prompt from a context. Exact strings are compared because the results are spoken
 * aloud, where a stray symbol or repeated reason would be heard.
 */
#include <gtest/gtest.h>

#include "mrm/conv/perm/phrasing.hpp"
#include "perm_fixtures.hpp"

namespace mrm::conv::perm_phrasing {
namespace {

using conv::testing::request;
// This is a function pointer, and pointers do not carry default arguments. Were step_on ever given
// any, calls through this name would still have to pass them all; request comes in by a using
// declaration and keeps its defaults.
constexpr auto step = conv::testing::step_on;

TEST(PermPhrasing, DescribeFile) {
    struct Case {
        const char* path;
        const char* spoken;
    };
    // Both slash styles separate folders, and surrounding quotes are dropped. Some source
    // extensions disappear, as in "parser", but "main" keeps its extension in words. If nothing
    // speakable is left, as with "..." or an empty path, the result is "a file".
    const Case cases[] = {
        {"src/Main.rs", "main dot rs"},
        {"docs/api_reference.md", "api reference doc"},
        {"C:\\proj\\.env", "env"},
        {"build/", "build"},
        {"...", "a file"},
        {"data.old.JSON", "data old JSON"},
        {"Makefile", "makefile"},
        {"README.md", "the readme"},
        {"'package.json'", "package JSON"},
        {"src/parser.ts", "parser"},
        {"notes.txt", "notes txt"},
        {"XMLParser.cpp", "xml parser"},
        {"settings.json", "settings JSON"},
        {"", "a file"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_file(c.path), c.spoken) << c.path;
}

TEST(PermPhrasing, IdentifierAndWordHelpers) {
    // A run of capitals is one word up to the capital that begins the next, so "XMLParser" splits
    // before the P. Digits stay with the word before them.
    EXPECT_EQ(identifier_words("XMLParser"), "xml parser");
    EXPECT_EQ(identifier_words("fooBar2"), "foo bar2");
    EXPECT_EQ(identifier_words("page2Title"), "page2 title");
    EXPECT_EQ(identifier_words("__a--b__"), "a b");
    EXPECT_EQ(truncate_words("short", 12), "short");
    // "one two three" has 13 characters, one more than the limit, so the cut falls back to the end
    // of "two". When even the first word is too long, as in the next check, nothing is left.
    EXPECT_EQ(truncate_words("one two three four", 12), "one two");
    EXPECT_EQ(truncate_words("unbreakablelongword x", 12), "");
    EXPECT_EQ(tool_words("mcp__github__create_issue"), "mcp github create issue");
    EXPECT_EQ(tool_words(""), "a tool");
    EXPECT_EQ(tool_words("a b c d e f g"), "a tool");
    // Each markup character becomes one space, so the length stays the same; collapsing the spaces
    // is left to the caller.
    EXPECT_EQ(blank_markup_chars("**bold** `x` <y>"), "  bold    x   y ");
}

TEST(PermPhrasing, CleanWhy) {
    EXPECT_EQ(clean_why("Update config;"), "Update config");
    EXPECT_EQ(clean_why("  **Fix**   the\n`build`!!  "), "Fix the build");
    EXPECT_EQ(clean_why(" ?!. "), std::nullopt);
    const std::string long_word(200, 'x');
    // A single word longer than the limit has no boundary to cut at, so it is cut hard at 80
    // characters.
    EXPECT_EQ(clean_why(long_word), std::string(80, 'x'));
    std::string words;
    // word0 to word9 take 60 characters with their spaces; word10 then ends at 66, word11 at 73
    // and word12 at exactly 80. The limit is therefore inclusive, and the last word is kept whole.
    for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
    const auto cut = clean_why(words);
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->size(), 80u);
    EXPECT_TRUE(cut->ends_with("word12")) << *cut;
}

TEST(PermPhrasing, ExtractHost) {
    EXPECT_EQ(extract_host("Fetch https://www.Example.COM/path?q=1"), "example.com");
    // The user part and the port are removed along with the scheme and the path. The next check
    // shows that a bare host name is found without any scheme.
    EXPECT_EQ(extract_host("open http://user@api.github.com:443/x"), "api.github.com");
    EXPECT_EQ(extract_host("read docs.rs for serde"), "docs.rs");
    EXPECT_EQ(extract_host("Fetch the page"), std::nullopt);
}

TEST(PermPhrasing, PhraseRequestByKind) {
    auto edit = step(StepKind::Edit, {"README.md"});
    EXPECT_EQ(phrase_request(request("Edit"), &edit).text, "edit the readme");
    WorkStep create = step(StepKind::Edit, {});
    // The diff has no old text, which marks the file as newly created and turns "edit" into
    // "create". The word "new" in the result is the file's own name without its extension.
    create.diffs = {{"src/new.ts", std::nullopt, "x"}};
    EXPECT_EQ(phrase_request(request("Write"), &create).text, "create new");
    auto three = step(StepKind::Delete, {"a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(phrase_request(request("Delete"), &three).text, "delete 3 files");
    // The fixture's working directory is /repo, so an absolute path elsewhere sets the outside
    // flag while the spoken text stays short.
    auto outside = step(StepKind::Read, {"/etc/hosts"});
    const auto p = phrase_request(request("Read"), &outside);
    EXPECT_EQ(p.text, "read hosts");
    EXPECT_TRUE(p.outside);
    EXPECT_EQ(phrase_request(request("Think about it"), nullptr).text, "use Think about it");
    auto search = step(StepKind::Search, {});
    EXPECT_EQ(phrase_request(request("grep"), &search).text, "run a search");
    EXPECT_EQ(phrase_request(request("Run", "npm test"), nullptr).text, "run the tests");
    // Here there is no step: the kind comes from the presence of a command, and the ".." leading
    // out of /repo is enough to set the flag.
    const auto del_out = phrase_request(request("Run", "rm ../x"), nullptr);
    EXPECT_EQ(del_out.kind, StepKind::Execute);
    EXPECT_TRUE(del_out.outside);
    EXPECT_EQ(phrase_request(request("Fetch https://docs.rs/x"), nullptr).text, "access docs.rs");
    EXPECT_EQ(phrase_request(request("Fetch the page"), nullptr).text, "access the web");
    EXPECT_EQ(phrase_request(request(""), nullptr).text, "use a tool");
    // With no step and no command, the title's first word still gives the action, and the file is
    // named in general terms.
    EXPECT_EQ(phrase_request(request("Edit"), nullptr).text, "edit a file");
}

TEST(PermPhrasing, Questions) {
    auto edit = step(StepKind::Edit, {"README.md"});
    const auto phrase = phrase_request(request("Edit"), &edit);
    // The values are positional: the risk finding, the reason, the agent's name, whether a click
    // is needed and whether to add the hint come first. The voice setting is not given here and
    // keeps its default.
    QuestionContext ctx{std::nullopt, std::nullopt, "Kiro", false, true, std::nullopt, {}};
    EXPECT_EQ(ask_question(phrase, ctx),
              "Kiro wants to edit the readme. Is that okay? You can say yes, no, or always.");
    ctx.hint = false;
    ctx.why = "it is stale";
    EXPECT_EQ(ask_question(phrase, ctx),
              "Kiro wants to edit the readme. It says: it is stale. Is that okay?");
    // A reason that repeats the title or the action is not read again.
    for (const char* why : {"Edit the README.", "EDIT THE README!"}) {
        ctx.why = why;
        ctx.title = "Edit the README";
        EXPECT_EQ(ask_question(phrase, ctx), "Kiro wants to edit the readme. Is that okay?") << why;
    }
    ctx.why = "List files";
    // The reason need not equal the title: being contained in it is enough to count as a repeat.
    ctx.title = "ls (List files)";
    EXPECT_EQ(ask_question(phrase, ctx), "Kiro wants to edit the readme. Is that okay?");
    // Case, articles and inflection make no new reason: "List the files" repeats "list files".
    const PermPhrase listing{"list files", false, StepKind::Execute};
    ctx.title = "ls";
    for (const char* why : {"List the files", "Listing files.", "lists all the files", "List this file"}) {
        ctx.why = why;
        EXPECT_EQ(ask_question(listing, ctx), "Kiro wants to list files. Is that okay?") << why;
    }
    const PermPhrase tests{"run the tests", false, StepKind::Execute};
    ctx.why = "Running the test";
    EXPECT_EQ(ask_question(tests, ctx), "Kiro wants to run the tests. Is that okay?");
    // A reason that says more is read.
    for (const char* why : {"List the files in the build folder", "Run the test suite"}) {
        ctx.why = why;
        // The first letter selects the action each reason is compared with: the one starting with
        // L goes with the listing, the other with the tests.
        EXPECT_NE(ask_question(why[0] == 'L' ? listing : tests, ctx).find(" It says: "), std::string::npos)
            << why;
    }
    // The hint names what the options allow.
    ctx.why.reset();
    ctx.hint = true;
    ctx.hint_text = "You can say yes or no.";
    EXPECT_EQ(ask_question(phrase, ctx),
              "Kiro wants to edit the readme. Is that okay? You can say yes or no.");
    using K = types::permission::PermOptionKind;
    // The hint depends on the kinds alone, so the id and name can be the same for all options.
    auto options = [](std::initializer_list<K> kinds) {
        std::vector<types::permission::PermOption> out;
        for (K k : kinds) out.push_back({"id", "name", k});
        return out;
    };
    EXPECT_EQ(hint_for(options({K::AllowOnce, K::AllowAlways, K::RejectOnce})), std::string(kHint));
    EXPECT_EQ(hint_for(options({K::AllowOnce, K::RejectOnce})), "You can say yes or no.");
    EXPECT_EQ(hint_for(options({K::AllowOnce, K::AllowAlways})), "You can say yes or always.");
    // Reject-always is enough to offer a "no". With no options there is nothing to say, so no hint
    // is returned rather than an empty one.
    EXPECT_EQ(hint_for(options({K::RejectAlways})), "You can say no.");
    EXPECT_EQ(hint_for({}), std::nullopt);
    // Nothing can hear a spoken answer: the question asks for a click.
    ctx.voice = false;
    EXPECT_EQ(ask_question(phrase, ctx),
              "Kiro wants to edit the readme. Click Allow on the card if that's okay.");
    ctx.voice = true;

    PermPhrase out{"delete notes", true, StepKind::Delete};
    // The warning itself says that the target is outside the project, so the action does not
    // repeat it. With the other finding below, the action has to mention it.
    QuestionContext risky{risk::kDeleteOutsideWorkspace, std::nullopt, "Kiro", true, false, std::nullopt, {}};
    EXPECT_EQ(ask_question(out, risky),
              "Kiro wants to delete notes. Heads up, it deletes something outside this project. Click Allow "
              "on the card "
              "if that's okay.");
    QuestionContext other{risk::RiskFinding{"rm_recursive", "deletes a whole folder"},
                          std::nullopt,
                          "Kiro",
                          false,
                          false,
                          std::nullopt,
                          {}};
    EXPECT_EQ(ask_question(out, other),
              "Kiro wants to delete notes, outside this project. Heads up, it deletes a whole folder. Should "
              "I allow it?");

    // A long action is cut at a word boundary so the question stays near 200 characters.
    std::string long_text;
    // The action alone is 300 characters. The lower bound of 180 makes sure that it is shortened
    // just as far as needed, and not dropped.
    for (int i = 0; i < 60; ++i) long_text += "word ";
    const auto q = ask_question({long_text, false, StepKind::Other},
                                {std::nullopt, std::nullopt, "Kiro", false, false, std::nullopt, {}});
    EXPECT_LE(q.size(), 200u);
    EXPECT_GT(q.size(), 180u);
    // With a huge name and reason the action keeps at least 12 characters' worth of words.
    const std::string name(150, 'n');
    // The name and reason together already exceed 200 characters, so no room remains and the
    // minimum of 12 applies: "edit the file" would be 13, which leaves "edit the".
    const auto q2 = ask_question({"edit the file now", false, StepKind::Edit},
                                 {std::nullopt, std::string(80, 'r'), name, false, false, std::nullopt, {}});
    EXPECT_NE(q2.find("wants to edit the. It says"), std::string::npos) << q2;

    EXPECT_EQ(reminder_text(phrase, false), "Still need your OK to edit the readme. Yes or no?");
    EXPECT_EQ(reminder_text(phrase, true),
              "Still need your OK to edit the readme. It needs a click on the card.");
}

}  // namespace
}  // namespace mrm::conv::perm_phrasing
