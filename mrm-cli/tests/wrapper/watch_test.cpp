// The readiness and turn-marker watch on real files, and the terminal-interface lookup on a
// process table of our own making.
#include "wrapper/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <thread>

#include "mrm/cli/session.hpp"
#include "temp_dir.hpp"

namespace mrm::cli::wrapper {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::mrm::types::pipe::TurnState;

// Checks the ready-file, marker-name, marker-folder and process lookups by direct calls, then runs
// watch_loop on its own thread and checks the events it pushes. Tests that need files build them
// in a TempDir; FakeProc lays out a process table in one, and Watch queues the loop's events for
// the test to take in order. In the loop tests a file change is followed by a timed wait, which
// expects either one exact event or silence.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out on
    // return; an existing file is truncated first.
    std::ofstream(p) << text;
}

TEST(ReadyFile, MatchesTheTokenOnlyExactly) {
    test::TempDir dir;
    const fs::path f = dir.path() / "ready";
    EXPECT_FALSE(ready_file_matches(f, "abc123"));  // not there yet
    // Whitespace around the token is ignored, but letter case counts, and neither an empty file
    // nor a byte that is not valid UTF-8 matches.
    const std::pair<std::string_view, bool> cases[] = {
        {"abc123\r\n", true}, {"  abc123 ", true}, {"ABC123", false},
        {"abc124", false},    {"\xff", false},     {"", false},
    };
    for (const auto& [text, want] : cases) {
        write_file(f, text);
        EXPECT_EQ(ready_file_matches(f, "abc123"), want) << text;
    }
}

TEST(TurnMarkers, AnyDotJsonNameIsAMarkerWithANumberWhenItGivesOne) {
    // The outer optional says whether the name is a marker, the inner one whether it gives a
    // number. A bare nullopt empties the outer one, so markers without a number spell out the
    // inner type. The number ends at the first dash after it, so "12--5.json" gives 12, and
    // 4294967296 is one more than 32 bits hold.
    const std::pair<std::string_view, std::optional<std::optional<std::uint32_t>>> names[] = {
        {"4242-turn.json", 4242},
        {"4242-1700000000000.json", 4242},
        {"+7-x.json", 7},
        {"0-x.json", 0},
        {"4294967295-x.json", 4294967295u},
        {"12--5.json", 12},
        {"abc.json", std::optional<std::uint32_t>()},
        {"-5.json", std::optional<std::uint32_t>()},
        {"4294967296-x.json", std::optional<std::uint32_t>()},
        {".json", std::optional<std::uint32_t>()},
        {"++7-x.json", std::optional<std::uint32_t>()},
        {"+-x.json", std::optional<std::uint32_t>()},
        {" 7-x.json", std::optional<std::uint32_t>()},
        {"7x-1.json", std::optional<std::uint32_t>()},
        {"12-x.JSON", std::nullopt},
        {"12-x.json.tmp", std::nullopt},
        {"12-x.jso", std::nullopt},
    };
    for (const auto& [name, want] : names) EXPECT_EQ(marker_number(name), want) << name;
}

TEST(TurnMarkers, TheFirstListedEntryDecidesFoldersIncluded) {
    for (std::string_view name : {"abc.json", "-5.json", "4294967296-x.json", ".json"}) {
        test::TempDir dir;
        write_file(dir.path() / name, "{}");
        auto scan = scan_markers(dir.path());
        // Stops the test here on failure, because the lines below dereference the result.
        ASSERT_TRUE(scan) << name;
        EXPECT_TRUE(scan->present) << name;
        EXPECT_EQ(scan->pid, std::nullopt) << name;
    }
    for (std::string_view name : {"12-x.JSON", "12-x.json.tmp"}) {
        test::TempDir dir;
        write_file(dir.path() / name, "{}");
        EXPECT_FALSE(scan_markers(dir.path())->present) << name;
    }
    test::TempDir dir;
    fs::create_directories(dir.path() / "12-x.json");  // a folder of that name is one
    auto scan = scan_markers(dir.path());
    EXPECT_TRUE(scan->present);
    EXPECT_EQ(scan->pid, 12u);
    // A missing folder gives no scan at all, unlike a folder without markers, which gives a scan
    // with present false.
    EXPECT_FALSE(scan_markers(dir.path() / "gone"));
}

// A proc file system of our own making: one stat line per process.
struct FakeProc {
    test::TempDir dir;
    FakeProc() { write_file(dir.path() / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"); }
    void put(std::uint32_t pid, std::string comm, std::uint32_t ppid) {
        std::string line = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
        // Fields 5 to 21 are filler, which puts the 100 in field 22, the start time in a proc stat
        // line.
        for (int field = 5; field <= 21; ++field) line += " 0";
        line += " 100 0 0\n";
        write_file(dir.path() / std::to_string(pid) / "stat", line);
    }
    ::mrm::platform::ProcFs fs() const { return ::mrm::platform::ProcFs(dir.path()); }
};

TEST(TuiLookup, PrefersBunThenNodeAmongDirectChildrenOnly) {
    FakeProc proc;
    proc.put(100, "kiro-cli", 1);
    proc.put(101, "node", 100);
    proc.put(102, "BUN", 100);
    proc.put(103, "bash", 100);
    proc.put(104, "bun", 101);  // a grandchild
    // Bun wins over node despite its higher pid, and its name matches in any case.
    EXPECT_EQ(find_tui_pid(100, proc.fs()), 102u);
    EXPECT_EQ(find_tui_pid(101, proc.fs()), 104u);
    FakeProc only_node;
    only_node.put(100, "kiro-cli", 1);
    only_node.put(101, "node", 100);
    // Only the whole name counts: "bunx" is passed over and node is found.
    only_node.put(105, "bunx", 100);
    EXPECT_EQ(find_tui_pid(100, only_node.fs()), 101u);
    EXPECT_FALSE(find_tui_pid(101, only_node.fs()));
}

// The thread uses this object's queue and stop flag through `this`, so both are declared before it
// and must outlive it.
struct Watch {
    Queue<WrapperEvent> events;
    std::atomic<bool> stop{false};
    std::thread thread;
    Watch(WatchConfig config, ::mrm::platform::ProcFs proc) {
        thread = std::thread([this, config = std::move(config), proc = std::move(proc)] {
            watch_loop([this](WrapperEvent e) { return events.push(std::move(e)); }, config, stop, proc);
        });
    }
    ~Watch() {
        // Must come before the join, which would otherwise wait on a loop nobody has told to stop.
        stop = true;
        thread.join();
    }
    // Returns nothing if no event arrives in time, which is also how the tests check for silence.
    std::optional<WrapperEvent> next(std::chrono::milliseconds within = 2000ms) {
        return events.pop_for(within);
    }
};

TEST(WatchLoop, ReportsReadinessTurnsAndTheTerminalInterface) {
    test::TempDir dir;
    FakeProc proc;
    proc.put(100, "kiro-cli", 1);
    proc.put(101, "bun", 100);
    const fs::path turns = dir.path() / "turns";
    fs::create_directories(turns);
    write_file(dir.path() / "ready", "tok\n");
    std::atomic<int> made_again{0};
    // The 10 s fallback lies far beyond the 2 s that next() waits, so readiness here has to come
    // from the file. The callback captures locals by reference; they are declared before `w`, so
    // they outlive its thread.
    Watch w(WatchConfig{dir.path() / "ready", "tok", turns, 10'000ms, 100,
                        [&] {
                            fs::create_directories(turns);
                            ++made_again;
                        }},
            proc.fs());
    std::vector<WrapperEvent> first;
    // The two events may come in either order, so both are collected before searching.
    for (int i = 0; i < 2; ++i) first.push_back(w.next().value());
    EXPECT_NE(std::find(first.begin(), first.end(), WrapperEvent(ev::ReadySeen{false})), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), WrapperEvent(ev::TuiFound{101})), first.end());

    write_file(turns / "4242-turn.json", "{}");
    EXPECT_EQ(w.next(), WrapperEvent(ev::TurnChange{TurnState::Started, 4242}));
    // Another marker in place of the first changes nothing.
    write_file(turns / "7-1.json", "{}");
    // Removed only after the second marker exists, so no scan can find the folder empty and report
    // the turn as ended.
    fs::remove(turns / "4242-turn.json");
    EXPECT_FALSE(w.next(600ms));
    fs::remove(turns / "7-1.json");
    EXPECT_EQ(w.next(), WrapperEvent(ev::TurnChange{TurnState::Ended, std::nullopt}));
    write_file(turns / "abc.json", "{}");  // a marker without a number still starts a turn
    EXPECT_EQ(w.next(), WrapperEvent(ev::TurnChange{TurnState::Started, std::nullopt}));
    fs::remove_all(turns);  // the folder going away ends the running turn, and it is made again
    EXPECT_EQ(w.next(), WrapperEvent(ev::TurnChange{TurnState::Ended, std::nullopt}));
    EXPECT_FALSE(w.next(300ms));
    EXPECT_GE(made_again.load(), 1);
    write_file(turns / "9-2.json", "{}");  // the agent's next turn is seen in the new folder
    EXPECT_EQ(w.next(), WrapperEvent(ev::TurnChange{TurnState::Started, 9}));
}

TEST(WatchLoop, FallsBackWhenTheReadyFileNeverMatches) {
    test::TempDir dir;
    FakeProc proc;
    write_file(dir.path() / "ready", "TOK");
    // Taken before the watch starts, so the measured time cannot come out shorter than the loop's
    // own wait.
    const auto t0 = std::chrono::steady_clock::now();
    // The process table has no pid 100, so no TuiFound event can come ahead of the readiness one.
    Watch w(WatchConfig{dir.path() / "ready", "tok", dir.path() / "turns", 300ms, 100}, proc.fs());
    EXPECT_EQ(w.next(), WrapperEvent(ev::ReadySeen{true}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    write_file(dir.path() / "ready", "tok");  // too late: ready is reported once
    EXPECT_FALSE(w.next(300ms));
}

}  // namespace
}  // namespace mrm::cli::wrapper
