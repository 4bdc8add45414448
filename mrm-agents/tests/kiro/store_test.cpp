// Where the Kiro store lies, the workspace hash and the session-folder search.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "kiro_store/fake_store.hpp"
#include "mrm/agents/kiro/store.hpp"

namespace mrm::agents::kiro {
namespace {

// Checks where the store is looked for, how workspace paths become a folder name, and how a
// session folder is found and its files are read. The environment is handed in as a lookup over a
// map, so the cases do not depend on the real one. Paths are normalised first and then hashed to
// 16 hex digits, the name of the folder that holds a workspace's sessions. The search and reading
// tests use real files in a fake store, because file type and size decide the results.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the lambda, so the lookup stays valid after the caller's temporary is
    // gone.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        // A variable that is set but empty comes back as "", distinct from an unset one, and the
        // cases below rely on that difference.
        return it->second;
    };
}

TEST(KiroHome, FromTheEnvironment) {
    // KIRO_HOME goes before USERPROFILE, and that before HOME. An empty value counts as unset and
    // passes the choice on to the next.
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<fs::path> home;
    } cases[] = {
        {{{"KIRO_HOME", "/k"}, {"HOME", "/h"}}, fs::path("/k")},  // as it stands, no ".kiro"
        {{{"KIRO_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.kiro")},
        {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, fs::path("/u/.kiro")},
        {{{"USERPROFILE", ""}, {"HOME", "/h"}},
         fs::path("/h/.kiro")},  // empty never gives a relative ".kiro"
        {{{"USERPROFILE", ""}, {"HOME", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kiro_home(env_of(c.env)), c.home);
    EXPECT_EQ(turn_markers_dir(env_of({{"LOCALAPPDATA", "/l"}})), fs::path("/l/Kiro-Cli/run/turn-markers"));
    EXPECT_EQ(turn_markers_dir(env_of({{"LOCALAPPDATA", ""}})), std::nullopt);
    EXPECT_EQ(kiro_cli_dirs(env_of({{"LOCALAPPDATA", "/l"}})), std::vector<fs::path>{"/l/Kiro-Cli"});
    EXPECT_TRUE(kiro_cli_dirs(env_of({})).empty());
}

TEST(WorkspaceHash, NormalisesAndHashesAsKiroDoes) {
    const std::pair<std::string, std::string> norm[] = {
        {R"(D:\Work\Demo\)", "d:/work/demo"},
        {R"(\\?\C:\Work\)", "c:/work"},
        {R"(C:\WORK)", "c:/work"},
        {"c:/work///", "c:/work"},
        {R"(\\?\UNC\server\share\x)", "//server/share/x"},
        {R"(C:\a\\b)", "c:/a//b"},
        {"/\\/", ""},
        {"/home/ΣΟΦΟΣ", "/home/σοφος"},  // full lower case, final sigma included
        {" /Work ", " /work "},          // white space stays
    };
    for (const auto& [in, want] : norm) EXPECT_EQ(normalize_workspace_path(in), want) << in;

    EXPECT_EQ(hashes_of_paths({R"(D:\Work\Demo\)"}), "cc649eec1dea2a10");
    EXPECT_EQ(workspace_hash("d:/work/demo"), "cc649eec1dea2a10");
    // An empty list still has a hash; it is not an error.
    EXPECT_EQ(hashes_of_paths({}), "e3b0c44298fc1c14");
    EXPECT_EQ(hashes_of_paths({R"(E:\Lib\Common)", R"(D:\Work\Demo)"}), "e3522f25d6a8d822");
    // Order and duplicates do not count: the first and third paths both normalise to d:/work/demo,
    // so the same two paths are hashed as in the line above.
    EXPECT_EQ(hashes_of_strings({R"(D:\Work\Demo)", R"(E:\Lib\Common)", R"(d:\work\demo\)"}),
              "e3522f25d6a8d822");
    EXPECT_EQ(hashes_of_paths({R"(C:\Work)"}), hashes_of_paths({R"(c:\work\)"}));
}

TEST(SessionIds, OutsideIdsNeverNameAnotherFolder) {
    // A separator or ".." anywhere in the id is refused, even in "a..b", because the id becomes
    // part of a path.
    for (std::string_view bad : {"", "   ", "a/b", R"(..\x)", "..", "a..b", R"(a\b)"})
        EXPECT_FALSE(is_safe_session_id(bad)) << bad;
    // The length is given because a plain string literal would end at the zero byte and leave just
    // "a", which would test nothing.
    EXPECT_FALSE(is_safe_session_id(std::string("a\0b", 3)));
    EXPECT_FALSE(is_safe_session_id(std::string(256, 'a')));
    EXPECT_TRUE(is_safe_session_id(std::string(255, 'a')));
    EXPECT_TRUE(is_safe_session_id("sess_0a1b.c"));
}

TEST(SessionDirs, FindsTheSessionFolder) {
    testing::FakeKiroStore fake;
    auto a = fake.session({"/work/a"}, "sess_abc");
    a.record("r1", "user");
    auto plain = fake.session({"/work/b"}, "xyz");
    plain.meta("");
    fs::create_directories(fake.session({"/work/b"}, "sess_dir").dir() / "session.json");  // a folder
    // The name has the right length, 16 characters, but ends in "g".
    fs::create_directories(fake.home() / "sessions" / "0123456789abcdeg");                 // not hex
    std::ofstream(fake.home() / "sessions" / "0123456789abcdef");                          // a file

    auto dirs = workspace_dirs(fake.home());
    // Only the folders of /work/a and /work/b count; the name that is not hex and the plain file
    // are passed over.
    EXPECT_EQ(dirs.size(), 2u);
    // Blanks round the id are trimmed, the "sess_" prefix is added, and an empty workspace means a
    // search through all of them.
    EXPECT_EQ(find_session_dir(fake.home(), " abc ", ""), a.dir());
    EXPECT_EQ(find_session_dir(fake.home(), "sess_abc", "/work/a/"), a.dir());
    EXPECT_EQ(find_session_dir(fake.home(), "xyz", "/work/b"), plain.dir());  // "sess_xyz" first, then "xyz"
    // The prefix may be added but is not taken away, so the folder "xyz" does not answer to
    // "sess_xyz".
    EXPECT_EQ(find_session_dir(fake.home(), "sess_xyz", ""), std::nullopt);
    EXPECT_EQ(find_session_dir(fake.home(), "dir", ""), std::nullopt);  // session.json is a folder
    EXPECT_EQ(find_session_dir(fake.home(), "../sess_abc", ""), std::nullopt);
    EXPECT_EQ(messages_path(a.dir()), a.dir() / "messages.jsonl");
}

TEST(StoreFiles, ReadsWholeFilesAndWaitsForThemToSettle) {
    testing::FakeKiroStore fake;
    auto s = fake.session({"/w"}, "sess_1");
    s.append("one\ntwo");
    EXPECT_EQ(read_shared(s.messages()), "one\ntwo");
    // The file has 7 bytes and the limit is 3: the read fails as a whole and does not return a
    // shortened text.
    EXPECT_EQ(read_shared(s.messages(), 3).error(), std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(read_shared(s.dir() / "none").error(),
              std::make_error_code(std::errc::no_such_file_or_directory));
    // Only a regular file: a FIFO in a session file's place is refused at once, never waited on.
    ASSERT_EQ(::mkfifo((s.dir() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_shared(s.dir() / "fifo").error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(read_shared(s.dir()).error(), std::make_error_code(std::errc::invalid_argument));
    // A missing file has size 0 throughout: the wait ends after the quiet period.
    wait_until_settled(s.dir() / "none", std::chrono::milliseconds(2), std::chrono::seconds(30),
                       std::chrono::milliseconds(1));
    EXPECT_EQ(skip_boms("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
}

TEST(StoreClock, MillisecondsRoundDown) {
    using namespace std::chrono;
    // 1,999,999,900 ns is 1,999.9999 ms, which must give 1999; rounding to the nearest would give
    // 2000.
    EXPECT_EQ(ms_since_epoch(
                  system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1999999900)))),
              1999);
    // A time before the epoch gives 0, not a negative number.
    EXPECT_EQ(ms_since_epoch(system_clock::time_point(-seconds(5))), 0);
    // Also pins the unit: a count in seconds would be about a thousand times too small to pass.
    EXPECT_GT(now_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace mrm::agents::kiro
