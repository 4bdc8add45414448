/*
 * Exercises the diagnostics export end to end on a real temporary folder, then the redaction and
 * build-info helpers on plain strings. The export tests share one fixture: a test writes logs into
 * it, adjusts the input, calls export_to, and compares the returned file list and the bytes on
 * disk. Secrets reach redaction by two routes, as literal strings in the input or as prints from a
 * saved book, and the tests cover each route alone. The filesystem tests build links, a FIFO and
 * damaged files for real, so they need a POSIX system.
 */
#include "diagnostics.hpp"

#include <mrm/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace mrm::desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Members initialise in declaration order, and that order matters: logs is built from root, and
// the export input from both.
struct Export : ::testing::Test {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    fs::path root =
        fs::path(::testing::TempDir()) / ("diag-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path logs = root / "logs";
    ExportInput in{
        .logs_dir = logs,
        .diagnostics_dir = root / "diagnostics",
        .settings = {},
        .about = {.app_version = "0.1.0", .identifier = "dev.murmel", .os = "linux", .arch = "x86_64"},
        .secrets = {},
        .now = rt::WallTime(std::chrono::milliseconds(1'765'000'000'000))};

    void SetUp() override {
        // Clears what an aborted run with the same process id may have left, since stray logs
        // would change the exact file lists expected below.
        fs::remove_all(root);
        fs::create_directories(logs);
    }
    void TearDown() override { fs::remove_all(root); }
    void log(std::string const& name, std::string_view text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // an export reads it. Binary mode keeps the bytes exact.
        std::ofstream(logs / name, std::ios::binary) << text;
    }
    static std::string read(fs::path const& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
};

TEST_F(Export, KeepsTheSevenNewestLogsRedactedThenTheSettingsAboutAndReadme) {
    const std::string key = "dg_0123456789abcdef0123456789abcdef01234567";
    // Ten logs are written and seven may be kept, so days 10 down to 4 are listed and days 3 to 1
    // dropped. Zero-padding makes name order agree with date order.
    for (int day = 1; day <= 10; ++day)
        log(fmt::format("murmel.2026-12-{:02}.log", day), fmt::format("day {} key={}\n", day, key));
    in.secrets = {key};
    in.about.deepgram_key_present = true;
    auto got = export_to(in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_THAT(
        got->files,
        ElementsAre("logs/murmel.2026-12-10.log", "logs/murmel.2026-12-09.log", "logs/murmel.2026-12-08.log",
                    "logs/murmel.2026-12-07.log", "logs/murmel.2026-12-06.log", "logs/murmel.2026-12-05.log",
                    "logs/murmel.2026-12-04.log", "settings.json", "about.json", "README.txt"));
    fs::path dir = got->path;
    // The number is the fixture's fixed clock in milliseconds, which is why the folder name can be
    // compared exactly.
    EXPECT_EQ(dir.filename(), "murmel-diagnostics-1765000000000");
    EXPECT_EQ(read(dir / "logs/murmel.2026-12-10.log"), "day 10 key=***\n");
    EXPECT_THAT(read(logs / "murmel.2026-12-10.log"), HasSubstr(key)) << "the log itself is left as it is";
    // The settings input is empty, so only the schema version is written.
    EXPECT_EQ(read(dir / "settings.json"), "{\n  \"schemaVersion\": 1\n}");
    // Details that were not set appear as null rather than being left out, so the set of keys
    // stays the same.
    EXPECT_EQ(read(dir / "about.json"),
              "{\n  \"appVersion\": \"0.1.0\",\n  \"identifier\": \"dev.murmel\",\n  \"os\": \"linux\",\n"
              "  \"arch\": \"x86_64\",\n  \"webview2\": null,\n  \"exe\": null,\n  \"deepgramKeyPresent\": "
              "true,\n  \"deepgramKeyUnreadable\": null\n}");
    EXPECT_EQ(read(dir / "README.txt"),
              "murmel diagnostics. Contains log files, your non-default settings and version info.\r\n"
              "It does not contain your Deepgram key, audio or credentials. Conversation text appears in\r\n"
              "logs only if you enabled it. Review before sharing.\r\n");

    // The clock in the input has not moved, so the time alone would give this export the first
    // one's folder name.
    auto second = export_to(in);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path, got->path) << "a second export in the same millisecond gets its own folder";
}

TEST_F(Export, RedactsBeforeCuttingAndWhateverTheSecretsLength) {
    const std::string key = "k3y";
    // The key's occurrence straddles the 2 MiB cut: cut first, then redact, would leak "3y".
    std::string text = "A" + key + std::string(kLogTailBytes - 2, 'x');
    log("murmel.2026-12-01.log", text);
    log("murmel.2026-12-02.log", "ok\xff\xfe done\n");
    in.secrets = {key};
    auto got = export_to(in);
    ASSERT_TRUE(got);
    std::string copy = read(fs::path(got->path) / "logs/murmel.2026-12-01.log");
    EXPECT_EQ(copy.size(), kLogTailBytes);
    EXPECT_THAT(copy, Not(HasSubstr("3y")));
    EXPECT_THAT(copy, HasSubstr("**"));
    // Each byte that is not valid UTF-8 becomes one replacement character, EF BF BD, so two bad
    // bytes give two of them.
    EXPECT_EQ(read(fs::path(got->path) / "logs/murmel.2026-12-02.log"), "ok\xEF\xBF\xBD\xEF\xBF\xBD done\n");
}

// Only plain log files murmel wrote are copied: nothing planted in the log folder is followed,
// and a diagnostics or log folder that is a link is never written or read through.
TEST_F(Export, PlantedLinksAndOtherFilesAreNotCopied) {
    auto victim = root / "someone-elses.txt";
    std::ofstream(victim) << "their secret\n";
    log("murmel.2026-12-04.log", "ours\n");
    fs::create_symlink(victim, logs / "murmel.2026-12-05.log");
    // A hard link has the type of a regular file, so checking the file type alone would let this
    // one through.
    fs::create_hard_link(victim, logs / "murmel.2026-12-06.log");
    // An ordinary blocking open of a FIFO for reading waits for a writer; an export that tried it
    // here would hang instead of failing.
    ASSERT_EQ(::mkfifo((logs / "murmel.2026-12-07.log").c_str(), 0600), 0);
    log("notes.txt", "not a log\n");
    log("murmel.log", "not a name murmel writes\n");
    auto got = export_to(in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_THAT(got->files,
                ElementsAre("logs/murmel.2026-12-04.log", "settings.json", "about.json", "README.txt"));

    // The log folder itself a link: no copies. The diagnostics folder a link: refused.
    fs::rename(logs, root / "real-logs");
    fs::create_directory_symlink(root / "real-logs", logs);
    got = export_to(in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_THAT(got->files, ElementsAre("settings.json", "about.json", "README.txt"));
    // The earlier exports created this folder, and it must go before a link can take its name.
    fs::remove_all(in.diagnostics_dir);
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", in.diagnostics_dir);
    auto refused = export_to(in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ExportError::Kind::Io);
    EXPECT_THAT(refused.error().message, HasSubstr("is not a private folder of ours"));
    // The refusal has to come before anything is written through the link.
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_EQ(read(victim), "their secret\n");
}

// A key the keyring no longer holds is still redacted: its print was kept, never the key.
TEST_F(Export, KeysGoneFromTheKeyringAreStillRedactedByTheirPrints) {
    // The two keys have the same length and differ only in "old" and "new", so leaving the second
    // one readable shows that a match needs the whole key, not a shared tail.
    const std::string old_key = "dg_old_0123456789abcdef0123456789abcdef",
                      other = "dg_new_0123456789abcdef0123456789abcdef";
    auto book_file = root / "key-prints.json";
    {
        redaction::KeyPrints prints(book_file);
        ASSERT_TRUE(prints.remember(old_key));
        ASSERT_TRUE(prints.remember(old_key));  // once is enough
        EXPECT_EQ(prints.book().keys.size(), 1u);
    }
    EXPECT_THAT(read(book_file), Not(HasSubstr(old_key)));
    EXPECT_THAT(read(book_file), Not(HasSubstr("0123456789abcdef")));
    // The old key stands twice in a row here, and the two adjoining matches collapse into a single
    // "***".
    log("murmel.2026-12-01.log", "typed: " + old_key + "\nkey=" + old_key + old_key + " and " + other + "\n");
    // With no literal secrets given, the prints are all that can redact the old key.
    in.secrets = {};
    in.prints = redaction::KeyPrints(book_file).book();  // read back from disk, as after a restart
    auto got = export_to(in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(read(fs::path(got->path) / "logs/murmel.2026-12-01.log"),
              "typed: ***\nkey=*** and " + other + "\n");
}

// A book that does not read is never replaced by a new one: a damaged one is kept aside, one that
// cannot be read stays as it is, and the key still gets its print for this run.
TEST_F(Export, AKeyPrintBookThatDoesNotReadIsNeverSavedOver) {
    const std::string key = "dg_key_0123456789abcdef0123456789abcdef";
    auto book_file = root / "key-prints.json";
    // Returns the contents of the files set aside, so a check covers both how many there are and
    // that their bytes are unchanged.
    auto asides = [&] {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(root))
            if (e.path().filename().string().starts_with("key-prints.json.broken-"))
                out.push_back(read(e.path()));
        return out;
    };
    // Three kinds of damage: JSON cut short, bytes that are not text, and 65 KiB of blanks.
    for (std::string damaged :
         {std::string("{\"salt\":"), std::string("\xff\xfe binary"), std::string(65u << 10, ' ')}) {
        // Each round starts from an empty folder; otherwise the previous round's set-aside file
        // would be counted too.
        fs::remove_all(root);
        fs::create_directories(root);
        std::ofstream(book_file, std::ios::binary) << damaged;
        redaction::KeyPrints prints(book_file);
        EXPECT_TRUE(prints.remember(key));
        EXPECT_THAT(asides(), ElementsAre(damaged));
        // Opening the file afresh shows that the new book reached the disk and not just memory.
        EXPECT_EQ(redaction::KeyPrints(book_file).book().keys.size(), 1u);
    }
    // A folder in its place: left there, nothing saved, the print kept for this run.
    fs::remove_all(root);
    // Creating the inner folder also creates root and a directory under the book's own name, which
    // therefore cannot be read as a file.
    fs::create_directories(book_file / "theirs");
    redaction::KeyPrints prints(book_file);
    auto refused = prints.remember(key);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("key-prints.json is left as it is"));
    EXPECT_TRUE(fs::is_directory(book_file / "theirs"));
    // remember reports failure yet still adds the print in memory, so an error from it does not
    // mean the key goes unredacted in this run.
    EXPECT_EQ(prints.book().keys.size(), 1u);
    EXPECT_TRUE(asides().empty());
}

TEST(Redact, PrintsFindEveryPlaceTheKeyStands) {
    auto book = redaction::fresh_book();
    // The keys are 8 and 10 characters long, so the search has to handle more than one length in
    // the same text. In "0123456789abcdefgh" the two matches touch and become one "*".
    redaction::note(book, "abcdefgh");
    redaction::note(book, "0123456789");
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"abcdefgh", "*"},
        {"xabcdefghx", "x*x"},
        {"abcdefghabcdefgh", "*"},  // two in a row are one stretch
        {"abcdefg", "abcdefg"},
        {"bcdefghi abcdefgi", "bcdefghi abcdefgi"},
        {"0123456789abcdefgh", "*"},
        {"key 012345678 9", "key 012345678 9"},
        {"", ""},
    };
    for (auto const& c : cases) {
        // redact changes its argument in place, so each case works on a copy.
        std::string text = c.in;
        redaction::redact(text, book, "*");
        EXPECT_EQ(text, c.out) << c.in;
    }
    // The same key noted under two fresh books gives different prints, so a print can only be
    // matched using the book it came from.
    auto other = redaction::fresh_book();
    EXPECT_NE(redaction::print_of(other, "abcdefgh"), redaction::print_of(book, "abcdefgh"))
        << "prints differ between installations";
}

TEST(Redact, SecretsAndAuthorizationValues) {
    struct Case {
        std::string in, out;
    };
    // The shorter secret is listed first and is half of the longer one. Replacing it piece by
    // piece would turn "hunter2hunter2" into "******" instead of the expected "***".
    std::vector<std::string> secrets = {"hunter2", "hunter2hunter2"};
    // The Authorization values are not in the secrets list, so they are found by the name before
    // them. An unquoted value is hidden to the end of its line, a quoted one up to its closing
    // quote, and the word followed by plain prose is left alone.
    for (auto const& c : {
             Case{"password=hunter2 ok", "password=*** ok"},
             Case{"x hunter2hunter2 y", "x *** y"},
             Case{"Authorization: Basic dXNlcjpodW50ZXI=\nnext", "Authorization: ***\nnext"},
             Case{"headers authorization=\"Bearer abc.def\" status=200",
                  "headers authorization=\"***\" status=200"},
             Case{R"({"Authorization":"Basic abc","x":1})", R"({"Authorization":"***","x":1})"},
             Case{"authorization failed for user", "authorization failed for user"},
         }) {
        EXPECT_EQ(redact(c.in, secrets), c.out) << c.in;
    }
}

TEST(BuildInfo, OneLineForm) {
    BuildInfo b{"0.1.0", "abc1234", "2026-12-17 09:00", "release", std::nullopt};
    // A release profile is left out of the line, while debug is spelled out.
    EXPECT_EQ(one_line(b), "0.1.0 (abc1234, 2026-12-17 09:00 UTC)");
    b.profile = "debug";
    EXPECT_EQ(one_line(b), "0.1.0 (abc1234, 2026-12-17 09:00 UTC, debug)");
    auto live = collect_build_info("0.1.0");
    EXPECT_EQ(live.version, "0.1.0");
    // Whatever the tree's build type, the profile is one of the two the one-line form knows.
    EXPECT_TRUE(live.profile == "debug" || live.profile == "release") << live.profile;
    EXPECT_FALSE(live.commit.empty());
    // Sixteen is the length of a time written like "2026-12-17 09:00".
    EXPECT_EQ(live.built_at.size(), 16u);
    // Tied to the name of the test executable, so renaming that target means changing this too.
    EXPECT_TRUE(live.exe && live.exe->ends_with("murmel_lib_tests"));
    // The first 40 characters end just inside the third key, which pins the field order and the
    // compact spacing without depending on the rest.
    EXPECT_EQ(json::to_json(b).substr(0, 40), R"({"version":"0.1.0","commit":"abc1234","b)");
}

}  // namespace
}  // namespace mrm::desktop::diagnostics
