/*
 * Runs whole sentences through to_speakable and compares the spoken text, then holds the faster
 * hand-written passes against the regular expressions they stand for. The conversion strips
 * markup, puts web addresses out of reach of later steps, speaks paths, applies the lexicon and
 * the rules, and tidies spaces and marks at the end. A change to one step can thus show up in rows
 * that seem to be about another. The second half builds random texts from small pieces with a
 * fixed seed, so a failure can be repeated.
 */
#include "mrm/conv/speakable/speakable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/lexicon.hpp"
#include "mrm/types/unicode.hpp"
#include "speakable/markup.hpp"
#include "speakable/paths.hpp"
#include "speakable/rules.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace speakable_test {

using namespace mrm::conv::speakable;

namespace {
// With no lexicon rows, the tables below test the conversion steps alone; a row that needs spoken
// terms has to pass a lexicon of its own.
const Lexicon kEmpty{};
std::string say(std::string_view t) {
    return to_speakable(t, kEmpty);
}
}  // namespace

// These rows show the text after the last tidying step. For example "(see below)" becomes ", see
// below, " when its brackets are replaced, and the commas at both ends are then trimmed away.
TEST(ToSpeakable, MarkupLinksAndTidying) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {" \n\t ", ""},
        {"&amp;lt;", "and lt"},  // decoded once to "&lt;", then "&" is spoken
        {"<say>Done.</say>", "Done."},
        {"[voice] hello", "hello"},
        {"## Summary\n- **Fixed** the tests", "Summary Fixed the tests"},
        {"> 1. [x] Shipped it", "Shipped it"},
        {"See [the guide](docs/guide.md) here", "See the guide here"},
        {"Look ![diagram](img/d.png) here", "Look here"},
        {"Read [the guide][1] now", "Read the guide now"},
        {"Open localhost:3000 now", "Open localhost port 3000 now"},
        {"Go to http://127.0.0.1:8080/api/x.", "Go to localhost port 8080."},
        {"Try http://[::1]/x", "Try localhost"},
        {"(see https://example.com/a)", "see example.com"},
        {"Docs at https://en.wikipedia.org/wiki/Foo_(bar) today", "Docs at en.wikipedia.org today"},
        {"Visit <https://www.github.com/x>", "Visit github.com"},
        {"At https://user:pw@abcdefghijklmnopqrst.com/x", "At abcdefghijklmnopqrst.com"},
        {"At https://abcdefghijklmnopqrstu.com/x", "At a link"},
        {"Host https://a.io:abc/x", "Host a.io:abc"},
        {"A <b>bold</b> word", "A bold word"},
        {"Some __strong__ and _soft_ and ~~gone~~ and *it* text",
         "Some strong and soft and gone and it text"},
        {"Run `make test` now", "Run make test now"},
        {"Done , .", "Done."},
        {"Note: , see", "Note: see"},
        {"a , , b", "a, b"},
        {"Here is the plan:", "Here is the plan"},
        {"the the plan", "the plan"},
        {"The the plan", "The plan"},
        {"(see below)", "see below"},
        {"a -> b", "a to b"},
        {"a \u2192 b", "a to b"},
        {"x >= 3 and x \u2265 3", "x at least 3 and x at least 3"},
        {"done \u2705", "done done"},
        {"nice \U0001F680 launch", "nice launch"},
        {"50% faster", "50 percent faster"},
        {"Run ./ with .5 now ...", "Run ./ with .5 now..."},
    };
    for (const auto& c : cases) EXPECT_EQ(say(c.in), c.out) << c.in;
}

// Several steps meet in each of these sentences, so the rows guard their order. A path, glob or
// version has to be recognised while its slashes, stars and dots are still there, before the rules
// that turn such characters into spaces.
TEST(ToSpeakable, DeveloperWordsEndToEnd) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"+12 \u22123 in src/main.rs", "12 lines added, 3 removed in main dot rs"},
        {"It returned 404 after 5ms", "It returned four oh four after 5 milliseconds"},
        {"Set MAX_RETRY_COUNT in getUser", "Set max retry count in get user"},
        {"The UserId stays", "The UserId stays"},
        {"Edit docs/README.md and .env", "Edit the readme and the env file"},
        {"Saved `My Projects/gone/file.txt` and \"Old Notes/todo.md\".", "Saved file and \"todo doc\"."},
        {"Opened file:///home/u/report.pdf, then ran cd src/.", "Opened report, then ran cd src."},
        {"Matched `src/**/*.ts` in file:///home/u/My%20Notes/plan%20v2.md#top, then cd ../..",
         "Matched ts files in src in plan v2 doc, then cd up two folders"},
        {"Failed at src/a.ts:12:5 (see ~/notes/x.md).", "Failed at a line 12, see x doc."},
        {"Run `cd ..` then cd .., wait... ok.. and ../x..",
         "Run cd up one folder then cd up one folder, wait... ok.. and x.."},
        {"All `*.test.ts` files, `src/*.md` files and `*.json`; not *this* or `a*b`.",
         "All test ts files, doc files in src and JSON files; not this or a b."},
        {"Edit src/*.md files in ~/.config/ or .github, see ~/.. and src/...",
         "Edit doc files in src in the config folder or the github folder, see the folder above home and "
         "src..."},
        // Globs outside code spans keep their stars from the emphasis steps, which keep theirs.
        {"Edit src/**/*.ts files, all *.ts files in lib and test_*.py now.",
         "Edit ts files in src, all ts files in lib and test py files now."},
        {"See **src/*.md**, *docs/**/*.txt* and **.env** but *not* this*.",
         "See doc files in src, txt files in docs and the env file but not this."},
        // A regular expression is read as code is, not as the path it looks like.
        {"Run --benchmark_filter=BM_Speakable/.*/0$ again",
         "Run --benchmark filter bm speakable/. /0$ again"},
        // A prompt is read by its folder, without its user and host.
        {"Run it in ~/src$ or user@host:/srv/app$ ls", "Run it in src or app ls"},
        {"Then user@host:~/src$ make test", "Then src make test"},
        // Home, the root and a folder right under it are said too; a one-letter host is no drive.
        {"Then root@box:/etc# ls, user@host:~$ cd, ~$ pwd, root@box:/# ls",
         "Then etc ls, home cd, home pwd, the root folder ls"},
        // A copy's target is a host and its path.
        {"Copy it to u@h:/srv/a.md or user@host:/srv/a.md", "Copy it to a doc on h or a doc on host"},
        {"Then scp it to deploy@web.example.com:/var/www/index.html, and u@h:/srv$ ls",
         "Then scp it to index page on web.example.com, and srv ls"},
        // Route segments in brackets are names, alone too; a trailing ".*" is any extension.
        {"Edit app/[id]/page.tsx, pages/[...slug].tsx and app/[[...slug]]/ now.",
         "Edit page, slug and slug now."},
        {"Edit app/[user-id]/page.tsx, [id].tsx and routes/[user-id] now.",
         "Edit page, id dot tsx and user id now."},
        // A version's glob is any release of it.
        {"Use v1.* releases, lib@2.3.* or >=1.*, not logs/1.* nor 3.*x.",
         "Use version 1 releases, lib version 2.3 or at least 1, not 1 files in logs nor 3. x."},
        {"Load config.* and all config.* files, then all *.ts files.",
         "Load config files and all config files, then all ts files."},
        // A star between operands multiplies: no emphasis opens or closes there.
        {"So a*b and 2*3.5, not *this* nor *a*b* and x*y*z.",
         "So a b and 2 3.5, not this nor a b and x y z."},
        // Two raise to a power; a "**" that closes bold on its line still does.
        {"Compute x**2 and then **bold** here, or 2 ** 10 and `n**2`.",
         "Compute x to the power of 2 and then bold here, or 2 to the power of 10 and n to the power of 2."},
        {"Pass **kwargs, **bold**text, and x**y**z.\nThen **a x**2 b**.",
         "Pass kwargs, boldtext, and x to the power of y to the power of z. Then a x2 b."},
        // A caret raises as two stars do; bold inside a word of letters is bold.
        {"So x^2, 2^10 and ^start.", "So x to the power of 2, 2 to the power of 10 and start."},
        {"So 2 ^ 10 and x ^ n, not 2 ^ or so ^ 3 nor ^ 4.",
         "So 2 to the power of 10 and x to the power of n, not 2 or so 3 nor 4."},
        {"An un**believ**able, un**believable** fix", "An unbelievable, unbelievable fix"},
        {"Bumped mylib@v2.0 to v2.1.0", "Bumped mylib version 2.0 to version 2.1.0"},
        {"Commit 3f2a9c1 fixed it", "Commit fixed it"},
        {"About ~5 runs, 3x faster", "About about 5 runs, 3 times faster"},
        {"Got 100,000 rows", "Got 100,000 rows"},
    };
    for (const auto& c : cases) EXPECT_EQ(say(c.in), c.out) << c.in;
}

TEST(ToSpeakable, PassesSkippedOnlyWhenTheirPatternCannotMatch) {
    // Each pass runs only when the text holds what its pattern needs; these
    // sit at the edge of those tests: upper-case schemes and hosts, a digit
    // right before "x" or after "v" and "+", a file name after its dot.
    struct Case {
        const char* in;
        const char* out;
    };
    // When a test that lets a pass be skipped is changed, add the narrowest text that still needs
    // the pass here. A test that is too strict leaves the text unspoken, and plain sentences would
    // not show it.
    const Case cases[] = {
        {"Open HTTPS://Example.COM/x now", "Open example.com now"},
        {"Visit WWW.example.org today", "Visit example.org today"},
        {"Served on LOCALHOST:8080", "Served on localhost port 8080"},
        {"Took 3x longer, not x3", "Took 3 times longer, not x3"},
        {"Version v2 is out", "Version version 2 is out"},
        {"+7 -2 here", "7 lines added, 2 removed here"},
        {"See notes.md", "See notes doc"},
        {"Plain words only.", "Plain words only."},
    };
    for (const auto& c : cases) EXPECT_EQ(say(c.in), c.out) << c.in;
}

TEST(ToSpeakable, ProtectedUrlSurvivesLaterSteps) {
    // Without protection the lexicon, the unit rule and the word rule would
    // rewrite "npm", "5ms" and "getUser" in the host.
    Lexicon lx = lexicon::build("fluxTts", {});
    // The same three letters occur inside the host and as a word of their own. Only the second may
    // change, which shows that the address is out of the text while the lexicon runs and is put
    // back afterwards.
    EXPECT_EQ(to_speakable("see https://npm.5ms.getuser.io/x and npm", lx),
              "see npm.5ms.getuser.io and N P M");
    EXPECT_EQ(to_speakable("run npm install", lx), "run N P M install");
    // Called without a lexicon, this form still knows "Node.js" and "pnpm", so it brings default
    // rows with it, unlike an empty lexicon.
    EXPECT_EQ(to_speakable_default("Use Node.js with pnpm"), "Use Node JS with P N P M");
}

TEST(ToSpeakable, ManyUrlsKeepTheirOwnNames) {
    // More URLs than the three-character placeholders can number.
    std::string in;
    for (int i = 0; i < 7000; ++i) in += "h" + std::to_string(i) + ".io/ www.h" + std::to_string(i) + ".io ";
    const std::string out = say(in);
    EXPECT_NE(out.find("h6999.io"), std::string::npos);
    // The host of one round stands right before the host of the next in the input, and the pair
    // has to survive the replacing and restoring.
    EXPECT_NE(out.find("h0.io h1.io"), std::string::npos);
    // No placeholder character may be left in the spoken text, not even for the addresses numbered
    // last.
    EXPECT_EQ(out.find("\uE000"), std::string::npos);
}

TEST(ToSpeakable, InputPlaceholderCharactersAndBadBytesAreHarmless) {
    // U+E000 and U+E001 are removed from the input, while U+E100 between them is kept as ordinary
    // text. Left together, the three could be taken for a placeholder when the addresses are put
    // back.
    EXPECT_EQ(say("a \uE000\uE100\uE001 b www.x.io"), "a \uE100 b x.io");
    // 0xFF can occur nowhere in UTF-8, and 0xC3 opens a two-byte character that the space cuts
    // short. Each bad byte becomes one replacement character, so the later steps work on valid
    // text.
    const std::string out = say("bad \xFF\xC3 bytes");
    EXPECT_TRUE(mrm::types::unicode::is_valid_utf8(out));
    EXPECT_EQ(out, "bad \uFFFD\uFFFD bytes");
}

TEST(ToSpeakable, SafeOnManyThreads) {
    std::vector<std::thread> threads;
    // The vector gets its full size before a thread starts and is not resized afterwards, so the
    // references the threads use stay valid.
    std::vector<std::string> out(6);
    for (std::size_t i = 0; i < out.size(); ++i)
        threads.emplace_back([&, i] {
            // A thread writes only its own element, which is why no lock is needed. The index is
            // captured by value because the loop goes on changing its variable while the threads
            // run.
            out[i] =
                to_speakable_default("Open localhost:3000, src/UserCard.tsx and https://xn--mnchen-3ya.de");
        });
    // Joining comes before the results are read, so the writes are complete and visible. It is
    // also required because destroying a std::thread that is still joinable ends the program.
    for (auto& t : threads) t.join();
    for (const auto& o : out) EXPECT_EQ(o, "Open localhost port 3000, user card and m\u00fcnchen.de");
}

// speak_url is called directly here, so the rows show the name it gives an address without the
// search for addresses in a sentence or the tidying after it.
TEST(SpeakUrl, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://WWW.Example.com/a?b#c", "example.com"},
        {"http://localhost:5173/", "localhost port 5173"},
        {"http://0.0.0.0", "localhost"},
        {"https://", "a link"},
        {"https://www.", "a link"},
        {"www.abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
        {"http://abcdefghijklmnopqrstuvwxy", "a link"},
        {"http://wwwx.io", "wwwx.io"},
        {"https://a@b@host.io:443/x", "host.io"},
        {"https://%65xample.com/x", "example.com"},
        {"http://b%C4%A3.io", "b\u0123.io"},
        // Escapes that leave no host's name: undecoded, lone, or decoded to what no host holds.
        {"http://%0Aa.io", "a link"},
        {"http://a%20%20b.io", "a link"},
        {"http://a%2Fb.io", "a link"},
        {"https://%zz.com/x", "a link"},
        {"https://50%.com", "a link"},
        // Labels in their ASCII form are said in their letters when those are of one script and
        // pass for no ASCII name.
        {"https://xn--mnchen-3ya.de/x", "m\u00fcnchen.de"},
        {"https://www.XN--Caf-dma.fr", "caf\u00e9.fr"},
        {"https://xn--5ck2eqb538s34z.jp", "\u6771\u4eac\u30bf\u30ef\u30fc.jp"},
        {"https://xn--80ak6aa92e.com", "xn--80ak6aa92e.com"},  // Cyrillic letters that look like "apple"
        {"https://xn--pple-43d.com", "xn--pple-43d.com"},      // a Cyrillic "a" among Latin letters
        {"https://xn--ls8h.la", "xn--ls8h.la"},                // no letters
        {"https://xn--zz.io", "xn--zz.io"},                    // not an encoding
    };
    for (const auto& c : cases) EXPECT_EQ(speak_url(c.in), c.out) << c.in;
}

// The regular expressions tidy and camel_words once ran, as the reference the
// hand-written passes must match byte for byte.
namespace {
namespace rx = mrm::conv::regex;
// constinit makes the compiler reject these objects if they would need set-up at run time, so
// their use does not depend on the order in which files are initialised.
constinit const rx::LazyRegex kWs{R"(\s+)"};
// Joins a mark to the word before it: "Done , ." becomes "Done,." and leaves the comma for a later
// step.
constinit const rx::LazyRegex kSpaceBeforePunct{R"(\s+([,.;:!?]))"};
// A dot that begins a word ("./x", "../x", ".5") is no mark: its space is set aside meanwhile.
constinit const rx::LazyRegex kSpaceBeforeWordDot{R"( (\.[A-Za-z0-9_/\\]|\.\.[/\\]))"};
// Folds a run of commas into one, so "a,, b" becomes "a, b".
constinit const rx::LazyRegex kMultiComma{R"(,(?:\s*,)+)"};
// The stronger mark wins over a comma before it: "Done,." ends as "Done."
constinit const rx::LazyRegex kCommaBeforeStop{R"(,\s*([.!?;:]))"};
// The same for the other order, where a comma follows a colon or semicolon: "Note:, see" becomes
// "Note: see".
constinit const rx::LazyRegex kStopBeforeComma{R"(([;:])\s*,)"};
// Keeps the first of the two words as it was written, so "The the plan" becomes "The plan". The
// word boundaries stop "the then" from matching.
constinit const rx::LazyRegex kTheThe{R"((?i)\b(the)\s+the\b)"};
// An underscore counts as a word character, so there is no boundary inside "snake_case" and
// neither half of it is taken for a word.
constinit const rx::LazyRegex kWord{R"(\b[A-Za-z][A-Za-z0-9]*\b)"};

// The order of the steps is part of the reference: collapsing comes first, and the marks are then
// joined and merged from left to right as listed. Swapping two steps changes the result, so a
// change to tidy has to be made here at the same step.
std::string tidy_by_regex(std::string_view in) {
    std::string t = kWs->replace_all(in, " ");
    // The byte \x01 takes the place of the space before a dot that begins a word. It is neither
    // white space nor a mark, so the next steps cannot pull "./x" up to the word before it, nor
    // drop the comma in "z, .5". The texts tested here hold no such byte of their own.
    t = kSpaceBeforeWordDot->replace_all(t, "\x01$1");
    t = kSpaceBeforePunct->replace_all(t, "$1");
    t = kMultiComma->replace_all(t, ",");
    t = kCommaBeforeStop->replace_all(t, "$1");
    t = kStopBeforeComma->replace_all(t, "$1");
    t = kTheThe->replace_all(t, "$1");
    t = kWs->replace_all(t, " ");
    // The spaces come back only after the steps that would have removed them.
    std::replace(t.begin(), t.end(), '\x01', ' ');
    std::size_t b = 0, e = t.size();
    // Full stops, question marks and exclamation marks are not edge characters, so a sentence
    // keeps its end while "Here is the plan:" loses its colon. If the text holds nothing but edge
    // characters, b meets e and the result is empty.
    auto edge = [](char c) { return c == ' ' || c == ',' || c == ';' || c == ':'; };
    while (b < e && edge(t[b])) ++b;
    while (e > b && edge(t[e - 1])) --e;
    return t.substr(b, e - b);
}

// Asks speak_camel_case about each word found. When it returns nothing the word is copied
// unchanged, since a callback that appended nothing would delete the word from the text.
std::string camel_by_regex(std::string_view t) {
    return kWord->replace_all_with(t, [](const rx::Match& m, std::string& out) {
        if (auto spoken = ident::speak_camel_case(m.whole()))
            out += *spoken;
        else
            out.append(m.whole());
    });
}
}  // namespace

// The regular expressions define the right answer, and the hand-written scans have to agree on odd
// input as well, such as a no-break space between two words or an accented letter next to an ASCII
// one.
TEST(ToSpeakable, TidyAndWordScanMatchTheirRegularExpressions) {
    // Random texts over the characters these steps look at, Unicode white
    // space and word neighbours included, against the regular expressions.
    const std::vector<std::string> atoms = {" ",
                                            "  ",
                                            "\t",
                                            "\n",
                                            "\v",
                                            "\f",
                                            "\r",
                                            "\xC2\xA0",
                                            "\xE2\x80\x83",
                                            "\xE3\x80\x80",
                                            "\xC2\x85",
                                            ",",
                                            ".",
                                            ";",
                                            ":",
                                            "!",
                                            "?",
                                            "the",
                                            "The",
                                            "THE",
                                            "thE",
                                            "then",
                                            "a",
                                            "_",
                                            "x1",
                                            "9",
                                            "getUserById",
                                            "HTTPServer",
                                            "snake_case",
                                            "\xC3\xA9",
                                            "\xE2\x80\xA6",
                                            "-",
                                            "(",
                                            "aB",
                                            "iOS",
                                            "v2Beta",
                                            "JSONData",
                                            "/",
                                            "\\"};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The lowest bits of this kind of generator have very short periods. Dropping eight of
        // them keeps the remainders taken below from running in a small cycle.
        return seed >> 8;
    };
    for (int n = 0; n < 4000; ++n) {
        std::string in;
        // Gives 0 to 13 pieces, so the empty text is among those tried.
        const std::size_t len = next() % 14;
        for (std::size_t k = 0; k < len; ++k) in += atoms[next() % atoms.size()];
        // ASSERT ends the test at the first difference, which avoids thousands of repeated
        // failures. The quotes in the message show spaces at the ends of the text.
        ASSERT_EQ(tidy(in), tidy_by_regex(in)) << '"' << in << '"';
        ASSERT_EQ(rules::camel_words(in), camel_by_regex(in)) << '"' << in << '"';
    }
    // Long runs that random drawing seldom makes. Pairs are folded once from left to right without
    // looking again, so "the the the the" comes out as "the the", and tidy has to stop at the same
    // point.
    for (const char* in :
         {"the the the the", "a , , ; , . b", "x ,;, y", "The  the", "the\xC2\xA0the.", ",,,:,.", ""}) {
        EXPECT_EQ(tidy(in), tidy_by_regex(in)) << in;
    }
    // A dot that begins a path or a number keeps the space before it, also after a comma.
    EXPECT_EQ(tidy("run ./x , ../y or .\\z , .5 then ... ."), "run ./x, ../y or .\\z, .5 then....");
}

// The passes that look for their matches by hand, or only where a match can
// lie, against a plain replace-all of the pattern they follow, on random
// texts over the bytes those patterns and the shortcuts turn on: marks,
// brackets, white space in and outside ASCII, folded letters, digits of
// other scripts, line starts.
TEST(ToSpeakable, FastPassesMatchTheirPatterns) {
    namespace mk = mrm::conv::speakable::markup;
    namespace pa = mrm::conv::speakable::paths;
    using Pass = std::function<void(std::string&)>;
    using Reference = std::function<std::string(std::string_view)>;
    // One pass with everything needed to try it: the pieces its texts are made of, the fast form,
    // which edits its string in place, and the slow form, which returns a new string and counts as
    // correct.
    struct Case {
        std::string name;
        std::vector<std::string> atoms;
        Pass pass;
        Reference reference;
    };
    // Builds the reference for a pass that puts a fixed template in place of each match. The
    // template is captured by value because the returned function outlives the call.
    auto by_template = [](std::string_view pattern, std::string tmpl) -> Reference {
        // std::function needs a callable that can be copied. Holding the expression by shared
        // pointer makes the copies cheap and lets them share one compiled pattern, which is built
        // once and not for each random text.
        auto re = std::make_shared<rx::Regex>(rx::Regex::builtin(pattern));
        return [re, tmpl](std::string_view t) { return re->replace_all(t, tmpl); };
    };
    // Builds the reference for a pass that computes its replacement. The wording comes from the
    // pass's own replace function, so the comparison is about which matches are found and where
    // they end; the words themselves are checked by the tables of examples.
    auto by_pass = [](const pa::Pass& p) -> Reference {
        auto re = std::make_shared<rx::Regex>(rx::Regex::builtin(p.pattern));
        return [re, fn = p.replace](std::string_view t) {
            // The replace function gets the whole text as well as the match, so it can take
            // account of what stands around it.
            return re->replace_all_with(t, [&](const rx::Match& m, std::string& out) { fn(t, m, out); });
        };
    };
    // Pieces and whole matches, so that texts hold matches, near misses and
    // matches that overlap or nest.
    const std::vector<std::string> markdown = {"[",
                                               "]",
                                               "(",
                                               ")",
                                               "!",
                                               "*",
                                               "**",
                                               "~",
                                               "~~",
                                               "_",
                                               "__",
                                               "<",
                                               ">",
                                               "https://",
                                               "http://",
                                               "www.",
                                               " ",
                                               "\t",
                                               "\n",
                                               "a",
                                               "bc",
                                               "\xC2\xA0",
                                               "\xE3\x80\x80",
                                               "\xC3\xA9",
                                               "x.y",
                                               "1",
                                               "![x](y)",
                                               "[x](y)",
                                               "[x][y]",
                                               "[](z)",
                                               "<https://a.b/c>",
                                               "<www.x>",
                                               "<http:// x>",
                                               "**b**",
                                               "~~s~~",
                                               "*i*",
                                               "* i*",
                                               "*i *",
                                               "__u__",
                                               "_u_",
                                               " _u_ ",
                                               "a__b__c"};
    // Runs of "#" and of digits come in several lengths to try both sides of a limit on their
    // number. Pieces that begin with a line break put a prefix at the start of a later line, and a
    // digit of another script shows whether both forms agree on what a digit is.
    const std::vector<std::string> lines = {
        "#",   "##",   "#######", "-",     "*",    "+",           ">",        "1",
        "12",  "123",  "1234",    ".",     ")",    " ",           "\t",       "[x]",
        "[ ]", "[X]",  "[y]",     "\n",    "a",    "\xD9\xA3",    "\xC2\xA0", "- ",
        "1. ", "\n- ", "\n1. ",   "\n## ", "\n> ", "\n   * [x] ", "\n1234. ", "\n\xD9\xA3. "};
    // "\xC5\xBF" is the long s, which equals "s" when Unicode case is ignored, so a fast form that
    // folds ASCII alone would miss it. The literal is split before "ay" because "a" is a hex digit
    // and would be read as part of the escape.
    const std::vector<std::string> tags = {"<",
                                           ">",
                                           "/",
                                           "say",
                                           "SAY",
                                           "s",
                                           "ay",
                                           "\xC5\xBF"
                                           "ay",
                                           " ",
                                           "\t",
                                           "\xC2\xA0",
                                           "[",
                                           "]",
                                           "voice",
                                           "VOICE",
                                           "x",
                                           "<say>",
                                           "</say>",
                                           "< / SAY >",
                                           "[voice]",
                                           "[ VOICE ]",
                                           "<\xC5\xBF"
                                           "ay>",
                                           "<\xC2\xA0say>"};
    // Single marks stand beside complete paths, so one text can hold a path, a near miss and two
    // paths run together. Endings such as ":12", "(12,5)" and "#L5" can fall behind something that
    // is a file or something that is not.
    const std::vector<std::string> files = {"src",
                                            "/",
                                            "\\",
                                            ".",
                                            "..",
                                            "~",
                                            "C:",
                                            "@",
                                            "$",
                                            "-",
                                            "_",
                                            "a",
                                            "ts",
                                            "json",
                                            "README",
                                            ".env",
                                            " ",
                                            "(",
                                            "\"",
                                            "'",
                                            "[",
                                            "\xE3\x80\x80",
                                            "\xC3\xA9",
                                            "\n",
                                            "md",
                                            "x1",
                                            "Main",
                                            ".gitignore",
                                            "src/a.ts",
                                            " .env",
                                            "(.gitignore",
                                            "~/x/y.md",
                                            "C:\\x\\y.json",
                                            "a.json",
                                            "README.md",
                                            "docs/README.md",
                                            "\xE3\x80\x80.env",
                                            "file://",
                                            "FILE:///",
                                            "pro",
                                            "/.",
                                            "My Projects/",
                                            "`",
                                            "'My Projects/x.txt'",
                                            "\"a b/c d/\"",
                                            "%20",
                                            "%",
                                            "*",
                                            "**",
                                            ":12",
                                            ":3-4",
                                            "(12,5)",
                                            "(3,",
                                            "#L5",
                                            "#",
                                            "?x=1&y",
                                            "+",
                                            "file:///a%20b/",
                                            "src/**/*.ts",
                                            "../..",
                                            " files",
                                            "...",
                                            "~/..",
                                            "~/...",
                                            "\\\\srv\\x\\..",
                                            ".*",
                                            "^",
                                            "[a-z]+",
                                            "\\d+",
                                            "]",
                                            "[id]",
                                            "[...x]",
                                            "app/[[...y]]/",
                                            "[user-id]",
                                            "u@h:",
                                            "x$",
                                            "# "};
    std::vector<Case> cases;
    // Each markup step becomes a case of its own and carries its pattern as its name, so a failure
    // tells which step differs. A step added to kSteps is tested without a change here.
    for (const mk::Step s : mk::kSteps) {
        const auto p = mk::pattern_of(s);
        // The step is captured by value because the function runs long after this loop variable is
        // gone.
        cases.push_back({std::string(p.pattern), markdown, [s](std::string& t) { mk::apply(s, t); },
                         by_template(p.pattern, std::string(p.tmpl))});
    }
    cases.push_back(
        {"line prefixes", lines, mk::strip_line_prefixes, by_template(mk::line_prefix_pattern(), "")});
    // The reference puts a space where a tag stood, unlike the line prefixes above, which vanish.
    // The words on either side of a tag therefore do not run together.
    cases.push_back({"say tags", tags, mk::remove_our_tags, by_template(mk::our_tags_pattern(), " ")});
    // The in-place forms are used for the four path passes, and each is held against the pattern
    // and replace function that the pass itself gives out.
    cases.push_back({"paths", files, pa::in_place::speak_paths, by_pass(pa::path_pass())});
    cases.push_back(
        {"quoted paths", files, pa::in_place::speak_quoted_paths, by_pass(pa::quoted_path_pass())});
    cases.push_back({"bare files", files, pa::in_place::speak_bare_files, by_pass(pa::bare_file_pass())});
    cases.push_back({"dot files", files, pa::in_place::speak_dotfiles, by_pass(pa::dotfile_pass())});

    // The generator is not reset between cases, so the texts of a case depend on how many numbers
    // the cases before it drew. Adding a case at the end leaves the texts of the others as they
    // were.
    std::uint32_t seed = 4242;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const auto& c : cases) {
        std::size_t changed = 0;
        for (int n = 0; n < 3000; ++n) {
            std::string in;
            const std::size_t len = next() % 16;
            for (std::size_t k = 0; k < len; ++k) in += c.atoms[next() % c.atoms.size()];
            // The fast form changes its argument, so it works on a copy; the untouched text is
            // still needed for the reference, the message and the count.
            std::string fast = in;
            c.pass(fast);
            const std::string want = c.reference(in);
            ASSERT_EQ(fast, want) << c.name << " on \"" << in << '"';
            // Adds one when the pass altered the text.
            changed += fast != in;
        }
        // Two forms that both do nothing would agree on every text. More than 100 changed texts
        // out of 3000 show that the pieces really make matches; if this fails after a pattern is
        // changed, add pieces that fit the new pattern and leave the bound alone.
        EXPECT_GT(changed, 100u) << c.name;  // the texts hit the pattern often
    }
}

}  // namespace speakable_test
}  // namespace
