// The program's switches, recents.json and widget.json.
#include "app/args.hpp"
#include "app/program.hpp"
#include "app/recents.hpp"
#include "app/widget_placement.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace mrm::desktop::app {
namespace {

namespace fs = std::filesystem;

Args parse(std::vector<std::string> v) {
    v.insert(v.begin(), "/usr/bin/murmel");
    return Args::parse(v);
}

TEST(ProgramArgs, SwitchesMatchWholeAndShowWins) {
    EXPECT_EQ(parse({"--Background"}), (Args{.background = true}));
    EXPECT_EQ(parse({"--BACKGROUND", "", "--background"}), (Args{.background = true}));
    EXPECT_EQ(parse({"--background=1", "-b", "--shows"}), Args{});
    EXPECT_EQ(parse({"--show", "--background"}), (Args{.show = true}));
    EXPECT_EQ(parse({"--background", "--show"}), (Args{.show = true}));
    EXPECT_EQ(parse({"--remove-key"}), (Args{.remove_key = true}));
    EXPECT_EQ(parse({"--uninstall-cleanup", "--remove-key"}),
              (Args{.uninstall_cleanup = true, .remove_key = true}));
    EXPECT_EQ(Args::parse(std::vector<std::string>{"--show"}), Args{});  // the first is the program
    EXPECT_EQ(parse({"--background", "--Watched-Start"}), (Args{.background = true, .watched_start = true}));
}

TEST(ProgramArgs, HelpIsAskedForByEitherSpellingOnly) {
    auto asks = [](std::vector<std::string> v) {
        v.insert(v.begin(), "/usr/bin/murmel");
        return asks_for_help(v);
    };
    EXPECT_TRUE(asks({"--help"}));
    EXPECT_TRUE(asks({"--background", "-H"}));
    EXPECT_FALSE(asks({}));
    EXPECT_FALSE(asks({"--helpful", "-hh", "help", "--help=1"}));
    EXPECT_FALSE(asks_for_help(std::vector<std::string>{"--help"}));  // the program's own path
}

// A watched start's error output goes to /dev/null once the program is set up: the file (here a
// pipe) behind it gets nothing more, and writing still works.
TEST(ProgramOutput, AQuietedOutputLeavesItsFile) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_TRUE(quiet_output(p[1]));
    EXPECT_EQ(::write(p[1], "late line\n", 10), 10) << "the output still takes writes";
    char buf[16];
    EXPECT_EQ(::read(p[0], buf, sizeof buf), 0) << "nothing reached the old file, and it has no writer left";
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(quiet_output(-1));
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/murmel-app-test-XXXXXX";
        dir_ = ::mkdtemp(t);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(fs::path const& p, std::string const& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string read(fs::path const& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

std::string entry(std::string agent, std::string id, std::uint64_t ms, std::string folder = "/work/p",
                  std::string title = "null") {
    return R"({"agent":")" + agent + R"(","folder":")" + folder + R"(","sessionId":")" + id +
           R"(","title":)" + title + R"(,"lastUsedMs":)" + std::to_string(ms) + "}";
}

// Under a file-size limit (`ulimit -f` in the user's login shell) a write past it fails, and the
// program goes on: here the usage, printed into a file that may not grow at all.
TEST(ProgramOutput, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProgram) {
    char t[] = "/tmp/murmel-fsize-XXXXXX";
    const fs::path dir = ::mkdtemp(t);
    const auto out = dir / "usage.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);  // as a login shell leaves it
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(90);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit none{0, lim.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(91);
        ProgramOptions o;
        o.argv = {"murmel", "--help"};
        const int code = run(std::move(o));
        std::fflush(stdout);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(fs::file_size(out), 0u);
    fs::remove_all(dir);
}

// A runtime folder murmel cannot use stops the start with words that say what to remove, in the
// log as well as on standard error (a start from a menu has no terminal).
TEST(ProgramStart, AnUnusableRuntimeFolderIsToldInPlainWordsAndLogged) {
    const std::pair<std::function<void(fs::path const&)>, std::string> cases[] = {
        {[](fs::path const& run) { fs::create_directory_symlink(run.parent_path(), run); },
         "is a link, not a folder murmel made; remove it"},
        {[](fs::path const& run) { std::ofstream(run) << "x"; },
         "is a file, not a folder murmel made; remove it"},
    };
    for (auto const& [make, words] : cases) {
        char t[] = "/tmp/murmel-run-XXXXXX";
        const fs::path dir = ::mkdtemp(t);
        platform::DataRoots roots{dir / "config", dir / "data", dir / "state", dir / "run" / "murmel", dir};
        fs::create_directories(roots.runtime.parent_path());
        make(roots.runtime);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("MRM_HEADLESS", "1", 1);
            ProgramOptions o;
            o.argv = {"murmel"};
            o.roots = roots;
            ::_exit(run(std::move(o)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << words;
        std::string logged;
        for (auto const& e : fs::recursive_directory_iterator(roots.state))
            if (e.is_regular_file()) logged += (std::stringstream() << std::ifstream(e.path()).rdbuf()).str();
        EXPECT_NE(logged.find("murmel cannot start"), std::string::npos) << logged;
        EXPECT_NE(logged.find(roots.runtime.string() + " " + words), std::string::npos) << logged;
        fs::remove_all(dir);
    }
}

TEST(RecentsTitles, Sanitized) {
    EXPECT_EQ(sanitize_title("  Fix\tthe build  "), "Fix the build");
    EXPECT_EQ(sanitize_title(std::string(250, 'a'))->size(), 200u);
    EXPECT_EQ(sanitize_title("   "), std::nullopt);
    EXPECT_EQ(sanitize_title("\u00A0é\u3000"), "é");
    EXPECT_EQ(sanitize_title(std::nullopt), std::nullopt);
}

TEST(RecentsFolders, PosixChecks) {
    for (std::string ok : {"/", "/home/u/p", "/a/b c/d"}) EXPECT_TRUE(validate_folder(ok)) << ok;
    for (std::string bad :
         std::vector<std::string>{"", "rel/p", "/a/../b", "/a/./b", "/a//b", "/a/", "C:\\Users"})
        EXPECT_EQ(validate_folder(bad).error(), "folder must be an absolute path") << bad;
    // A folder too long or with a control character is told as such, whatever else it is.
    EXPECT_TRUE(validate_folder("/" + std::string(1023, 'x')));
    for (std::string longer : {"/" + std::string(1024, 'x'), std::string(1'000'000, 'x')})
        EXPECT_EQ(validate_folder(longer).error(), "folder is longer than 1024 bytes");
    // A control character stays one behind a stray lead byte that would claim it.
    for (std::string control : {std::string("/a\x01"), std::string("rel\tp"), std::string("/a\x7f"),
                                std::string("/a\xc2\x85"), std::string("/a\xc3\x01")})
        EXPECT_EQ(validate_folder(control).error(), "folder must not hold control characters") << control;
}

TEST(RecentsDocument, ReadsValidEntriesDropsTheRestAndNormalizes) {
    std::string doc = R"({"version":1,"extra":true,"entries":[)" + entry("kiro", "a", 5) + "," +
                      entry("opencode", "b", 9, "/x", R"("  T\tT ")") + "," + entry("kiro", "a", 7) + "," +
                      entry("claude", "c", 8) + "," + entry("kiro", "d", 0) + "," +
                      entry("kiro", "e", 3, "relative") + R"(,{"agent":"kiro"},7]})";
    auto p = parse_document(doc);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->entries.size(), 2u);
    EXPECT_EQ(p->entries[0].session_id, "b");
    EXPECT_EQ(p->entries[0].title, "T T");
    EXPECT_EQ(p->entries[1].last_used_ms, 7u);  // the newer of the two "a"
    EXPECT_EQ(p->other_agents, 1u);
    EXPECT_EQ(p->dropped, 4u);

    // An agent of no brand is kept with the agent that starts it again; without one it cannot be resumed.
    const std::string others =
        R"({"version":1,"entries":[{"agent":"other","folder":"/work/p","sessionId":"q1","title":null,)"
        R"("lastUsedMs":20,"agentLabel":"  Qwen\tCode ","startedAs":"opencode"},)" +
        entry("other", "q2", 10) + "]}";
    p = parse_document(others);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->entries.size(), 1u);
    EXPECT_EQ(p->entries[0].agent, AgentBrand::Other);
    EXPECT_EQ(p->entries[0].agent_label, "Qwen Code");
    EXPECT_EQ(p->entries[0].started_as, AgentBrand::Opencode);
    EXPECT_EQ(p->other_agents, 1u);

    EXPECT_EQ(parse_document(R"({"version":2,"entries":[]})").error(), "unknown version 2");
    for (std::string bad : {"", "[]", R"({"version":1})", R"({"entries":[]})",
                            R"({"version":1,"entries":{}})", R"({"version":1,"entries":[]} x)"})
        EXPECT_FALSE(parse_document(bad)) << bad;
}

TEST(RecentsDocument, OneEntryReadsByItsOwnRules) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(["kiro","/p","s1",null,1700000000000])", "ok"},
        {R"(["kiro","/p","s1","T",1])", "ok"},
        {R"(["kiro","/p","s1"])", "invalid length 4, expected struct RecentEntry with 7 elements"},
        {R"(["kiro","/p","s1",null])", "invalid length 4, expected struct RecentEntry with 7 elements"},
        {R"(["kiro","/p"])", "invalid length 2, expected struct RecentEntry with 7 elements"},
        {R"([])", "invalid length 0, expected struct RecentEntry with 7 elements"},
        {R"(["other","/p","s1",null,1,"Qwen Code","opencode"])", "ok"},
        {R"(["kiro","/p","s1",null,1,null,null,2])", "invalid length 8, expected fewer elements in array"},
        {R"({"agent":"kiro","folder":"/p","sessionId":"s","lastUsedMs":1})", "ok"},
        {R"({"agent":"kiro","folder":"/p","sessionId":"s","title":null,"lastUsedMs":1})", "ok"},
        {R"({"agent":"kiro","folder":"/p","sessionId":"s","lastUsedMs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"agent":"kiro","folder":"/p","sessionId":"s","lastUsedMs":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"folder":"/p","lastUsedMs":1})", "missing field `agent`"},
        {R"({"agent":"kiro","folder":null,"sessionId":"s","lastUsedMs":1})",
         "invalid type: null, expected a string"},
        {R"("x")", R"(invalid type: string "x", expected struct RecentEntry)"},
    };
    for (auto const& [text, want] : cases) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        auto e = json::from_value<RecentEntry>(*v);
        EXPECT_EQ(e ? std::string("ok") : e.error().message(), want) << text;
    }
}

TEST(RecentsDocument, WrittenPretty) {
    std::vector<RecentEntry> list = {{AgentBrand::Kiro, "/p", "s1", std::nullopt, 12}};
    EXPECT_EQ(
        render_document(list),
        "{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"agent\": \"kiro\",\n"
        "      \"folder\": \"/p\",\n      \"sessionId\": \"s1\",\n      \"title\": null,\n"
        "      \"lastUsedMs\": 12,\n      \"agentLabel\": null,\n      \"startedAs\": null\n    }\n  ]\n}");
    EXPECT_EQ(render_document({}), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

TEST(RecentsList, KeepsTwentyNewestAndRecordsMoveToTheFront) {
    std::vector<RecentEntry> list;
    for (int i = 1; i <= 25; ++i)
        list.push_back({AgentBrand::Kiro, "/p", "s" + std::to_string(i), std::nullopt,
                        static_cast<std::uint64_t>(i * 10)});
    normalize(list);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().session_id, "s25");
    EXPECT_EQ(list.back().session_id, "s6");

    auto r = Recents::empty("/nonexistent/recents.json");
    r.upsert("a", AgentBrand::Kiro, "/one", "First", 100);
    r.upsert("b", AgentBrand::Opencode, "/two", std::nullopt, 200);
    r.upsert("a", AgentBrand::Kiro, "/three", std::nullopt, 300);
    auto e = r.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].session_id, "a");
    EXPECT_EQ(e[0].folder, "/three");
    EXPECT_EQ(e[0].title, "First");
    r.upsert("a", AgentBrand::Opencode, "/x", std::nullopt, 50);  // another agent: its own entry
    EXPECT_EQ(r.entries().size(), 3u);
    // An agent of no brand keeps its name and the agent that starts it again, also on a later use.
    r.upsert("q", AgentBrand::Other, "/q", std::nullopt, 400, {"Qwen Code", AgentBrand::Opencode});
    r.upsert("q", AgentBrand::Other, "/q", "Later", 500);
    e = r.entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0],
              (RecentEntry{AgentBrand::Other, "/q", "q", "Later", 500, "Qwen Code", AgentBrand::Opencode}));
}

TEST(RecentsList, MergedWithDiscoveredRows) {
    std::vector<RecentEntry> e = {{AgentBrand::Kiro, "/k", "sess_1", std::nullopt, 100},
                                  {AgentBrand::Opencode, "/o", "ses_2", "Mine", 90},
                                  {AgentBrand::Kiro, "/k2", "3", std::nullopt, 80}};
    std::vector<DiscoveredRow> rows = {{AgentBrand::Kiro, "1", "Kiro title", 50},
                                       {AgentBrand::Opencode, "2", "no match", 500},
                                       {AgentBrand::Opencode, "ses_2", "Theirs", 500},
                                       {AgentBrand::Kiro, "sess_3", std::nullopt, 1000},
                                       {AgentBrand::Kiro, "unknown", "ignored", 9999}};
    auto out = merge_rows(e, rows);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].session_id, "3");
    EXPECT_EQ(out[0].last_used_ms, 1000u);
    EXPECT_EQ(out[1].session_id, "ses_2");
    EXPECT_EQ(out[1].title, "Mine");
    EXPECT_EQ(out[2].title, "Kiro title");
    EXPECT_EQ(out[2].last_used_ms, 100u);
}

TEST_F(TempDir, RecentsFileRoundTripAndAFailedWriteKeepsTheOldFile) {
    auto file = dir_ / "data" / "recents.json";
    auto r = Recents::load(file);  // missing: empty, no file yet
    EXPECT_TRUE(r.entries().empty());
    r.upsert("s1", AgentBrand::Kiro, "/p", "T", 10);
    ASSERT_TRUE(r.save_now());
    EXPECT_EQ(Recents::load(file).entries(), r.entries());

    // The temporary file cannot be made (a folder stands in its place): the old file stays whole,
    // and the user is told once per run of failures, not at every save.
    std::vector<std::string> told;
    r.on_save_trouble([&](std::string const& e) { told.push_back(e); });
    std::string before = read(file);
    r.upsert("s2", AgentBrand::Kiro, "/p", std::nullopt, 20);
    fs::create_directory(file.string() + ".tmp");
    EXPECT_FALSE(r.save_now());
    EXPECT_FALSE(r.save_now());
    EXPECT_EQ(read(file), before);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("recents.json.tmp"), std::string::npos) << told[0];
    fs::remove(file.string() + ".tmp");
    EXPECT_TRUE(r.save_now());
    EXPECT_EQ(Recents::load(file).entries().size(), 2u);
    fs::create_directory(file.string() + ".tmp");
    EXPECT_FALSE(r.save_now());
    EXPECT_EQ(told.size(), 2u);
    fs::remove(file.string() + ".tmp");

    write(file, "{ not json");
    EXPECT_TRUE(Recents::load(file).entries().empty());
    EXPECT_FALSE(fs::exists(file));  // a damaged file is moved aside at load, never rewritten (below)
}

// A file the load cannot use is never lost to the next save (the exit path saves every time):
// a damaged one is moved aside first; another version's, or one that cannot be read, is left alone.
TEST_F(TempDir, RecentsFileThatCannotBeUsedSurvivesTheNextSave) {
    auto file = dir_ / "data" / "recents.json";
    auto copies = [&] {
        std::vector<fs::path> out;
        for (auto const& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("recents.json.broken-")) out.push_back(e.path());
        return out;
    };
    const std::string damaged = "{\"version\":1,\"entries\":[{\"agent\"";
    // A list followed by more than the limit of blanks is not a file murmel wrote either.
    const std::string too_large = R"({"version":1,"entries":[]})" + std::string(settings::kMaxFileBytes, ' ');
    for (auto const& bad : {damaged, too_large}) {
        SCOPED_TRACE(bad.size() > 100 ? "too large" : "damaged");
        fs::remove_all(file.parent_path());
        write(file, bad);
        auto r = Recents::load(file);
        EXPECT_TRUE(r.entries().empty());
        auto kept = copies();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(r.load_trouble().kept_copy, kept[0]);
        EXPECT_FALSE(r.load_trouble().held);
        r.upsert("s1", AgentBrand::Kiro, "/p", "T", 10);
        ASSERT_TRUE(r.save_now());
        EXPECT_EQ(read(kept[0]), bad);
        EXPECT_EQ(Recents::load(file).entries().size(), 1u);
    }
    // An empty file held nothing: no copy, no trouble to tell.
    for (std::string empty : {"", " \n"}) {
        fs::remove_all(file.parent_path());
        write(file, empty);
        auto r = Recents::load(file);
        EXPECT_FALSE(r.load_trouble().held || r.load_trouble().kept_copy);
        EXPECT_TRUE(copies().empty());
    }

    // Left in place: another version's list (where that murmel reads it) and an unreadable file
    // (a folder where the file should be); no save of this run goes over either.
    const std::string newer = R"({"version":2,"entries":[],"pinned":["s9"]})";
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "unreadable" : "another version");
        fs::remove_all(file.parent_path());
        if (folder)
            fs::create_directories(file / "inside");
        else
            write(file, newer);
        auto held = Recents::load(file);
        ASSERT_TRUE(held.load_trouble().held);
        if (!folder) {
            EXPECT_NE(held.load_trouble().held->find("version 2"), std::string::npos);
        }
        EXPECT_FALSE(held.load_trouble().kept_copy);
        held.upsert("s1", AgentBrand::Kiro, "/p", "T", 10);
        EXPECT_FALSE(held.save_now());
        if (folder)
            EXPECT_TRUE(fs::is_directory(file / "inside"));
        else
            EXPECT_EQ(read(file), newer);
        EXPECT_TRUE(copies().empty());
    }
}

// widget.json holds only where the widget stands, but what the user or another murmel left there is
// never lost to the exit's save: a damaged file is moved aside, another version's file, one that
// cannot be read or one that cannot be moved is left alone; the placement is the default in each case.
TEST_F(TempDir, WidgetFileThatCannotBeUsedSurvivesTheNextSave) {
    auto file = dir_ / "config" / "widget.json";
    const auto now = rt::WallTime(std::chrono::milliseconds(1765000000123));
    const auto copy = dir_ / "config" / "widget.json.broken-1765000000123";
    WidgetPlacement moved;
    moved.fx = 0.25;
    moved.mode = types::ui::WidgetMode::Card;
    struct Case {
        char const* what;
        std::string text;   // empty: a folder stands in the file's place
        bool copy_blocked;  // something that cannot be replaced holds the copy's name
        bool kept;          // moved aside to `copy`
        char const* held;   // what `held` holds, when the file was left in place
    } const cases[] = {
        {"damaged", R"({"fx": "left")", false, true, nullptr},
        {"wrong types", R"({"fx": "left"})", false, true, nullptr},
        {"another version", R"({"version": 2, "fx": 0.5, "dock": "top"})", false, false,
         "another version of murmel wrote it (version 2)"},
        {"cannot be moved", R"({"fx": "left")", true, false, "it could not be moved aside: "},
        {"unreadable", "", false, false, "a folder is in its place"},
        {"larger than the limit", R"({"fx": 0.5})" + std::string(settings::kMaxFileBytes, ' '), false, true,
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        if (c.text.empty())
            fs::create_directories(file / "inside");
        else
            write(file, c.text);
        if (c.copy_blocked) write(copy / "inside", "x");
        auto loaded = load_placement(file, now);
        EXPECT_EQ(loaded.placement, WidgetPlacement{});
        EXPECT_EQ(loaded.trouble.kept_copy, c.kept ? std::optional(copy) : std::nullopt);
        ASSERT_EQ(loaded.trouble.held.has_value(), c.held != nullptr);
        if (c.held) {
            EXPECT_TRUE(loaded.trouble.held->starts_with(c.held)) << *loaded.trouble.held;
        }

        auto saved = save_placement(file, moved, loaded.trouble);
        if (c.kept) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(read(copy), c.text);
            EXPECT_EQ(load_placement(file, now).placement, moved);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_TRUE(saved.error().starts_with("widget.json is left as it is (")) << saved.error();
            if (c.text.empty())
                EXPECT_TRUE(fs::is_directory(file / "inside"));
            else
                EXPECT_EQ(read(file), c.text);
        }
    }
    // A missing or empty file is no trouble, and one that reads is used.
    for (std::string empty : {"", " \n"}) {
        fs::remove_all(file.parent_path());
        write(file, empty);
        auto blank = load_placement(file, now);
        EXPECT_FALSE(blank.trouble.held || blank.trouble.kept_copy);
        EXPECT_FALSE(fs::exists(copy));
    }
    fs::remove_all(file.parent_path());
    auto none = load_placement(file, now);
    EXPECT_EQ(none.placement, WidgetPlacement{});
    EXPECT_FALSE(none.trouble.held || none.trouble.kept_copy);
    ASSERT_TRUE(save_placement(file, moved));
    auto back = load_placement(file, now);
    EXPECT_EQ(back.placement, moved);
    EXPECT_FALSE(back.trouble.held || back.trouble.kept_copy);
}

// A data folder that cannot be made ready is called unsafe only when it is: a read-only or full disk
// is not fixed by removing the folder, and the toast must not say so.
TEST(OwnFolderToast, UnsafeOnlyWhenItIs) {
    struct Case {
        std::errc error;
        const char* id;
    } cases[] = {{std::errc::not_a_directory, "folder-not-ours"},
                 {std::errc::operation_not_permitted, "folder-not-ours"},
                 {std::errc::read_only_file_system, "folder-not-made"},
                 {std::errc::no_space_on_device, "folder-not-made"},
                 {std::errc::permission_denied, "folder-not-made"}};
    for (auto const& c : cases) {
        auto ec = std::make_error_code(c.error);
        SCOPED_TRACE(ec.message());
        auto t = own_folder_toast("/home/u/.local/share/io.murmel.Murmel", ec);
        EXPECT_EQ(t.id, c.id);
        EXPECT_NE(t.text.find("/home/u/.local/share/io.murmel.Murmel"), std::string::npos);
        if (std::string_view(c.id) == "folder-not-made") {
            EXPECT_NE(t.text.find(ec.message()), std::string::npos);
            EXPECT_EQ(t.text.find("link"), std::string::npos);
        }
    }
}

// A socket murmel took back is only logged; one held by something else tells who is cut off.
TEST(SocketPathToast, OnlyForAPathNotOurs) {
    using Kind = platform::ipc::PathNotice::Kind;
    EXPECT_FALSE(socket_path_toast("mrm", {Kind::Renewed, "the folder was removed"}));
    auto t = socket_path_toast("mrm", {Kind::Blocked,
                                       "/run/user/1000/murmel/companion-v1.sock is now a file "
                                       "that murmel did not make"});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->title, "mrm cannot reach murmel");
    EXPECT_EQ(t->text,
              "/run/user/1000/murmel/companion-v1.sock is now a file that murmel did not make, so mrm cannot "
              "reach murmel. Quit murmel and start it again to take it back.");
}

TEST(SettingsResetToast, SaysWhatWasReset) {
    auto whole = settings_reset_toast({});
    EXPECT_EQ(whole.text,
              "Your settings file was damaged, so murmel started with defaults. A copy was kept next to it.");
    auto some = settings_reset_toast({"speak", "tts.speed"});
    EXPECT_EQ(some.id, whole.id);
    EXPECT_EQ(some.title, "Settings were reset");
    EXPECT_EQ(
        some.text,
        "Some of your settings could not be used (speak, tts.speed), so those went back to their defaults; "
        "the rest were kept. A copy of the file was kept next to it.");
}

TEST(WidgetFile, DefaultsNullEdgesAndThePrettyForm) {
    EXPECT_EQ(placement_from_text("{}").value(), WidgetPlacement{});
    auto p =
        placement_from_text(R"({"edgeX":null,"edgeY":"top","mode":"card","visible":true,"fx":0.25,"x":1})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->edge_x, std::nullopt);
    EXPECT_EQ(p->edge_y, Edge::Top);
    EXPECT_EQ(p->mode, types::ui::WidgetMode::Card);
    EXPECT_TRUE(p->visible);
    EXPECT_EQ(p->fx, 0.25);
    EXPECT_EQ(placement_text(WidgetPlacement{}),
              "{\n  \"version\": 1,\n  \"monitor\": null,\n  \"fx\": 1.0,\n  \"fy\": 1.0,\n  \"edgeX\": "
              "\"right\",\n"
              "  \"edgeY\": \"bottom\",\n  \"mode\": \"pill\",\n  \"visible\": false\n}");
    EXPECT_FALSE(placement_from_text(R"({"mode":"big"})"));
    EXPECT_FALSE(placement_from_text(R"({"visible":true,"visible":false})"));
    EXPECT_FALSE(placement_from_text("7"));
}

}  // namespace
}  // namespace mrm::desktop::app
