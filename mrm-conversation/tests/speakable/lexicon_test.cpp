/*
 * Checks how the pronunciation table is built and applied, and how identifiers are turned into
 * words. lexicon::build joins default rows, rows for on-device engines and the user's entries for
 * one engine name, and lexicon::apply then runs the rows over a text in their order. That order
 * and the boundary rules decide the result, so both are pinned here. The ident functions work
 * without a table: they split a name at its case changes and separators and choose which parts
 * keep their capitals.
 */
#include "mrm/conv/speakable/lexicon.hpp"

#include <gtest/gtest.h>

#include <list>

using namespace mrm::conv::speakable;

namespace {
std::vector<std::string> terms(const Lexicon& lx) {
    std::vector<std::string> out;
    for (const auto& r : lx.rows) out.push_back(r.term);
    return out;
}
// Compares the term exactly, case included, which lets a test tell "npm" from "NPM". The
// "<absent>" result keeps a missing row apart from a row whose spoken form is empty.
std::string spoken_of(const Lexicon& lx, std::string_view term) {
    for (const auto& r : lx.rows)
        if (r.term == term) return r.spoken;
    return "<absent>";
}
}  // namespace

// Rows run from the longest term to the shortest, and in byte order within one length. "ASP.NET"
// therefore has its turn before ".NET", which would otherwise find its own letters inside the
// longer name.
TEST(Lexicon, DefaultsInSortedOrder) {
    const Lexicon lx = lexicon::build("fluxTts", {});
    EXPECT_EQ(terms(lx), (std::vector<std::string>{"Express.js", "Three.js", "ASP.NET", "Next.js", "Node.js",
                                                   "SQLite",     "Vue.js",   "stderr",  "stdout",  "OAuth",
                                                   "stdin",      ".NET",     "TODO",    "pnpm",    "ACP",
                                                   "CLI",        "JWT",      "WIP",     "npm",     "npx"}));
}

TEST(Lexicon, OnDeviceRowsOnlyForOnDeviceEngines) {
    EXPECT_EQ(spoken_of(lexicon::build("auraRest", {}), "SQLite"), "S Q Lite");
    const Lexicon lx = lexicon::build("kokoro", {});
    EXPECT_EQ(spoken_of(lx, "SQLite"), "sequel lite");
    EXPECT_EQ(spoken_of(lx, "JSON"), "jason");
    // Against the 20 rows listed for fluxTts above, kokoro has 25. JSON is one it adds, and SQLite
    // has another spoken form there.
    EXPECT_EQ(lx.rows.size(), 25u);
}

// Terms and spoken forms are trimmed, and a later entry replaces an earlier one whose term differs
// only in case: " npm " goes in first, then "NPM" takes its place. The engine name is compared
// without case, so "FLUXTTS" counts for fluxTts, while the kokoro entry is left out.
TEST(Lexicon, UserEntries) {
    const std::vector<UserEntry> entries = {
        {" npm ", "node package manager", std::nullopt},
        {"NPM", "en pee em", std::nullopt},
        {"   ", "ignored", std::nullopt},
        {"gRPC", " gee arr pee cee ", "FLUXTTS"},
        {"kube", "cube", "kokoro"},
        {"WIP", "", std::nullopt},
    };
    const Lexicon lx = lexicon::build("fluxTts", entries);
    EXPECT_EQ(spoken_of(lx, "NPM"), "en pee em");
    EXPECT_EQ(spoken_of(lx, "npm"), "<absent>");
    EXPECT_EQ(spoken_of(lx, "gRPC"), "gee arr pee cee");
    EXPECT_EQ(spoken_of(lx, "kube"), "<absent>");
    // An empty spoken form does not restore the default "work in progress"; it makes the term
    // silent, and the colon after it stays.
    EXPECT_EQ(lexicon::apply(lx, "WIP: ship it"), ": ship it");

    // Any record list with written/spoken/optional engine converts.
    struct Entry {
        std::string written, spoken;
        std::optional<std::string> engine;
    };
    const std::list<Entry> settings = {{"kube", "cube", std::nullopt}};
    const auto converted = lexicon::user_entries(settings);
    EXPECT_EQ(spoken_of(lexicon::build("fluxTts", converted), "kube"), "cube");
}

TEST(Lexicon, ApplyBoundaries) {
    const Lexicon lx = lexicon::build("fluxTts", {});
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"run npm install", "run N P M install"},
        {"use npm.", "use N P M."},
        {"npm-run npm.cmd x.npm", "npm-run npm.cmd x.npm"},
        {"pnpm", "P N P M"},
        {"NPM and Npm", "N P M and N P M"},
        {"the .NET runtime on ASP.NET", "the dot net runtime on A S P dot net"},
        {"WIP:", "work in progress:"},
        {"TODO.md", "TODO.md"},
        {"(stdout)", "(standard out)"},
        {"npm_x", "npm_x"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexicon::apply(lx, c.in), c.out) << c.in;
    // Non-ASCII letters of a term match only in the same case.
    Lexicon custom;
    // Only "rger" is compared without case, so "ÄRGER" matches this term and "ärger" does not.
    // remove_term below follows the same rule, or a row could be matched by a spelling that cannot
    // remove it.
    lexicon::insert(custom, "Ärger", "trouble");
    EXPECT_EQ(lexicon::apply(custom, "ärger ÄRGER Ärger"), "ärger trouble trouble");
    lexicon::remove_term(custom, "äRGER");  // "Ä" and "ä" differ beyond ASCII folding
    EXPECT_EQ(custom.rows.size(), 1u);
    lexicon::remove_term(custom, "ÄRGER");
    EXPECT_EQ(custom.rows.size(), 0u);
}

// Rows run in order over what the rows before them made: a term that only an
// earlier row's spoken form put in the text is still found, and terms of
// punctuation, digits and spaces are found in any case of their letters.
TEST(Lexicon, ApplyRunsRowsOverEarlierRowsWork) {
    Lexicon lx;
    // "cd" has to run after this row for the chain to work: "cd QQQQQ cd" first becomes "cd ab cd
    // cd" and then "X ab X X".
    lexicon::insert(lx, "QQQQQ", "ab cd");
    lexicon::insert(lx, "cd", "X");
    lexicon::insert(lx, "v2.0-rc", "version two");
    // The spoken form matches its own term when case is ignored. The row must go over the text
    // once and not look again at what it has just written, or it would find itself without end.
    lexicon::insert(lx, "Big Query", "big query");
    lexicon::insert(lx, "k8s", "kubernetes");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"QQQQQ", "ab X"},
        {"see qqqqq now", "see ab X now"},
        {"cd QQQQQ cd", "X ab X X"},
        {"ship V2.0-RC today", "ship version two today"},
        {"BIG QUERY and big query", "big query and big query"},
        {"K8S and k8s.", "kubernetes and kubernetes."},
        {"ak8s k8sx", "ak8s k8sx"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexicon::apply(lx, c.in), c.out) << c.in;
}

TEST(Ident, SplitAndSpeak) {
    using ident::split_camel_case;
    EXPECT_EQ(split_camel_case("getUserID"), (std::vector<std::string_view>{"get", "User", "ID"}));
    // The last capital of a run belongs to the word that follows it, which gives "XML" and
    // "Parser" instead of "XMLP" and "arser". Digits stay with the letters before them, as in
    // "JSON2".
    EXPECT_EQ(split_camel_case("XMLParser"), (std::vector<std::string_view>{"XML", "Parser"}));
    EXPECT_EQ(split_camel_case("parseJSON2Yaml"), (std::vector<std::string_view>{"parse", "JSON2", "Yaml"}));
    EXPECT_EQ(split_camel_case("utf8Decoder"), (std::vector<std::string_view>{"utf8", "Decoder"}));
    EXPECT_EQ(split_camel_case("utf8"), (std::vector<std::string_view>{"utf8"}));
    EXPECT_EQ(ident::word_form("ID"), "ID");
    EXPECT_EQ(ident::word_form("JSON2"), "JSON2");
    // A single capital is lowered while a run of two or more is kept. This is why "getA" ends in
    // "a" below, although "A" alone, having no other part, is returned as it stands.
    EXPECT_EQ(ident::word_form("X"), "x");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"max_retry_count", "max retry count"},
        {"getUserID", "get user ID"},
        {"eslintrc.json", "eslintrc json"},
        {"iPhone", "iPhone"},
        {"README", "README"},
        {"A", "A"},
        {"getA", "get a"},
        {"--", ""},
        {"Parse", "Parse"},
        {"\u00C9t\u00E9Fini", "\u00E9t\u00E9 fini"},
    };
    for (const auto& c : cases) EXPECT_EQ(ident::speak_identifier(c.in), c.out) << c.in;
    EXPECT_EQ(ident::speak_camel_case("getUser"), "get user");
    EXPECT_EQ(ident::speak_camel_case("useStateHook"), "use state hook");
    EXPECT_EQ(ident::speak_camel_case("ServerSentEvents"), "server sent events");
    // A capitalised word of two parts is kept, since it may be a name, whereas three parts as in
    // "ServerSentEvents" are spoken. "phpMyAdmin" is kept too, though it has the same shape as
    // "useStateHook".
    EXPECT_EQ(ident::speak_camel_case("UserId"), std::nullopt);
    EXPECT_EQ(ident::speak_camel_case("DataFrame"), std::nullopt);
    EXPECT_EQ(ident::speak_camel_case("GitHub"), std::nullopt);
    EXPECT_EQ(ident::speak_camel_case("phpMyAdmin"), std::nullopt);
    EXPECT_EQ(ident::speak_camel_case("HTTP"), std::nullopt);
    // The ASCII form appends what speak_camel_case returns, and nothing when it
    // keeps the word.
    std::uint32_t seed = 7;
    // The letters mix both cases and digits so that random words hit many kinds of split. The seed
    // is fixed, so a failing word comes back on the next run.
    const std::string letters = "aAbBzZ09iOSxX";
    for (int n = 0; n < 3000; ++n) {
        std::string word(1, "aZq"[n % 3]);
        // The top four bits of the generator give 0 to 15 further characters. The letters are
        // picked from bits 8 and up, because the lowest bits of such a generator repeat after very
        // few steps.
        for (std::size_t k = 0, len = (seed = seed * 1664525u + 1013904223u) >> 28; k < len; ++k)
            word += letters[((seed = seed * 1664525u + 1013904223u) >> 8) % letters.size()];
        // The "<" stands for text already in the buffer: the function must append after it, and
        // leave it untouched when it returns false.
        std::string out = "<";
        const bool spoken = ident::append_camel_ascii(word, out);
        const auto want = ident::speak_camel_case(word);
        EXPECT_EQ(spoken, want.has_value()) << word;
        EXPECT_EQ(out, "<" + want.value_or("")) << word;
    }
}
