/*
 * Tests the logging chain from the file upwards: DailyFile with made-up times, LineWriter with a
 * sink that is held up, Logger with a filter, and last the process-wide set-up that joins them.
 * DailyFile is given the time with each call, so rotation and pruning are tested without waiting
 * for a real midnight. Tests that write files do so in a folder made by fresh_dir() and remove it
 * at the end. LoggerTest and LoggingTest act on state that outlasts a single test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "log/daily_file.hpp"
#include "log/registry.hpp"
#include "log/writer.hpp"
#include "mrm/log/log.hpp"
#include "mrm/log/logging.hpp"

using namespace mrm::log;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The process id keeps test runs side by side apart, and the removal clears what an aborted run
// with the same id may have left.
fs::path fresh_dir(const std::string& name) {
    auto d = fs::temp_directory_path() / ("mrm-log-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A file that is missing reads as an empty string, so a check that some text is absent passes
// without the file; pair it with one that finds something.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sorted because directory_iterator promises no order, and callers compare with a fixed list.
std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DailyFileTest, RotatesAtUtcMidnightAndKeepsSevenFiles) {
    const auto dir = fresh_dir("rotate");
    std::ofstream(dir / "notes.txt") << "not ours";
    // This name shares the log's prefix and extension but has no date, so pruning has to leave it
    // alone.
    std::ofstream(dir / "murmel.log") << "not ours either";
    const auto day1 = sys_days(year(2026) / 3 / 1);
    auto f = DailyFile::open(dir, "murmel", "log", 7, day1 + 23h + 59min).value();
    f.write(day1 + 23h + 59min + 59s, "last of day one\n");
    // 24 h and 1 s after the start of 1 March is 00:00:01 on 2 March, so this write has to open a
    // new file.
    f.write(day1 + 24h + 1s, "first of day two\n");  // the faked midnight
    EXPECT_EQ(slurp(dir / "murmel.2026-03-01.log"), "last of day one\n");
    EXPECT_EQ(slurp(dir / "murmel.2026-03-02.log"), "first of day two\n");
    EXPECT_EQ(f.current_path(), dir / "murmel.2026-03-02.log");

    // d runs from 2 to 7, which is 3 to 8 March. With the two files above that makes eight days
    // against a limit of seven, so 1 March has to go.
    for (int d = 2; d < 8; ++d) f.write(day1 + days(d) + 12h, "day\n");  // up to 2026-03-08
    const std::vector<std::string> expected = {"murmel.2026-03-02.log",
                                               "murmel.2026-03-03.log",
                                               "murmel.2026-03-04.log",
                                               "murmel.2026-03-05.log",
                                               "murmel.2026-03-06.log",
                                               "murmel.2026-03-07.log",
                                               "murmel.2026-03-08.log",
                                               "murmel.log",
                                               "notes.txt"};
    EXPECT_EQ(names_in(dir), expected);  // the eighth day removed the oldest
    fs::remove_all(dir);
}

TEST(DailyFileTest, AppendsToTodaysFileAndPrunesOnOpen) {
    const auto dir = fresh_dir("reopen");
    // Nine files, 1 to 9 January, are there before the log opens on the 9th. Today's own file is
    // one of the seven kept, so the 3rd to the 9th remain and the 1st and 2nd are pruned.
    for (int d = 1; d <= 9; ++d) std::ofstream(dir / fmt::format("murmel.2026-01-0{}.log", d)) << "old\n";
    auto f = DailyFile::open(dir, "murmel", "log", 7, sys_days(year(2026) / 1 / 9) + 1h).value();
    f.write(sys_days(year(2026) / 1 / 9) + 2h, "new\n");
    EXPECT_EQ(slurp(dir / "murmel.2026-01-09.log"), "old\nnew\n");
    EXPECT_EQ(names_in(dir).size(), 7u);
    EXPECT_FALSE(fs::exists(dir / "murmel.2026-01-02.log"));
    EXPECT_TRUE(fs::exists(dir / "murmel.2026-01-03.log"));
    fs::remove_all(dir);
}

// A day's file stops at its limit with a note (one a run), also after a restart that day; the next day
// writes again.
TEST(DailyFileTest, ADaysFileStopsAtItsLimitWithANote) {
    const auto dir = fresh_dir("full");
    const auto day = sys_days(year(2026) / 5 / 1);
    const auto today = dir / "murmel.2026-05-01.log";
    {
        // The last argument limits the day's file to 30 bytes. A line here has 11, so two make 22
        // and a third would make 33; the note takes its place.
        auto f = DailyFile::open(dir, "murmel", "log", 7, day + 1h, 30).value();
        for (int i = 0; i < 5; ++i) f.write(day + 2h, "0123456789\n");
        f.write(day + 24h + 1h, "next day\n");
        EXPECT_EQ(slurp(dir / "murmel.2026-05-02.log"), "next day\n");
    }
    const auto text = slurp(today);
    EXPECT_TRUE(text.starts_with("0123456789\n0123456789\n")) << text;
    // Two full lines and one note: the last two writes of the loop add nothing more.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find("log file full for today"), std::string::npos) << text;
    // Opening again has to count what is already in the file; a count starting from 0 would let
    // this line in.
    auto again = DailyFile::open(dir, "murmel", "log", 7, day + 3h, 30).value();
    again.write(day + 3h, "after a restart\n");
    EXPECT_EQ(slurp(today).find("after a restart"), std::string::npos);
    fs::remove_all(dir);
}

TEST(DailyFileTest, UnwritableFolderIsAnError) {
    // Not even root can create folders under /proc, so this fails whoever runs the test.
    auto r = DailyFile::open("/proc/definitely/not/here", "murmel", "log", 7, system_clock::now());
    ASSERT_FALSE(r);
    // Only the start of the file name is compared, because the rest depends on today's date.
    EXPECT_NE(r.error().find("/proc/definitely/not/here/murmel."), std::string::npos);
}

// What is planted where the log goes is refused, never written through or waited on.
TEST(DailyFileTest, PlantedLinksAndOtherFilesAreRefused) {
    const auto base = fresh_dir("planted");
    const auto now = sys_days(year(2026) / 4 / 2) + 9h;
    const auto today = std::string("murmel.2026-04-02.log");
    const auto victim = base / "someone-elses.txt";
    std::ofstream(victim) << "theirs\n";

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;  // into the folder to log into
    } const cases[] = {
        {"today's name is a link to another file",
         [&](const fs::path& d) { fs::create_symlink(victim, d / today); }},
        {"today's name is a dangling link",
         [&](const fs::path& d) { fs::create_symlink(base / "made-through-the-link", d / today); }},
        {"today's name is a hard link to another file",
         [&](const fs::path& d) { fs::create_hard_link(victim, d / today); }},
        {"today's name is a fifo", [&](const fs::path& d) { ::mkfifo((d / today).c_str(), 0600); }},
        {"the log folder is a link",
         [&](const fs::path& d) {
             // The folder itself is swapped for a link, so the name passed to open() leads into
             // elsewhere.
             fs::remove(d);
             fs::create_directory(base / "elsewhere");
             fs::create_directory_symlink(base / "elsewhere", d);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto dir = base / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        c.plant(dir);
        // For the fifo the return itself is part of the test: a plain open for writing waits until
        // somebody reads.
        auto f = DailyFile::open(dir, "murmel", "log", 7, now);
        EXPECT_FALSE(f) << c.what;
        // Should an open succeed against expectation, this write lets the checks after the loop
        // show where the text ended up.
        if (f) f->write(now, "written\n");
    }
    EXPECT_EQ(slurp(victim), "theirs\n");
    // Creating a file through a dangling link makes the link's target, so its absence shows that
    // the link was not followed.
    EXPECT_FALSE(fs::exists(base / "made-through-the-link"));
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));

    // A folder of ours that is too open is narrowed; its own files are written as before.
    const auto open_dir = base / "wide";
    fs::create_directory(open_dir);
    // Set explicitly because the umask may take bits away from what create_directory() asks for.
    fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
    auto f = DailyFile::open(open_dir, "murmel", "log", 7, now);
    ASSERT_TRUE(f) << f.error();
    f->write(now, "ours\n");
    EXPECT_EQ(slurp(open_dir / today), "ours\n");
    EXPECT_EQ(fs::status(open_dir).permissions(), fs::perms::owner_all);
    fs::remove_all(base);
}

// A file that stops taking lines (here a file-size limit; a full disk refuses the same way) loses
// them, never the program: one complaint on standard error, and once it takes lines again the
// count of the lost ones, on a line of its own after the one a failed write cut short.
TEST(DailyFileTest, RefusedWritesAreCountedAndTheLogResumes) {
    const auto dir = fresh_dir("refused");
    const auto now = sys_days(year(2026) / 5 / 6) + 8h;
    const auto log = dir / "murmel.2026-05-06.log";
    // Standard error is a pipe: the size limit holds for every file the child writes.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    // The size limit applies to a whole process, so a child takes it on and the test program keeps
    // its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each step that can fail has an exit code of its own, from 2 to 7, which the parent's check
    // of the status prints. _exit() leaves without running the test program's exit handlers in the
    // child.
    if (child == 0) {
        // Only plain calls here: the child of a threaded test program.
        if (::dup2(err[1], STDERR_FILENO) < 0) ::_exit(2);
        ::signal(SIGXFSZ, SIG_IGN);
        auto f = DailyFile::open(dir, "murmel", "log", 7, now);
        if (!f) ::_exit(3);
        f->write(now, "kept\n");
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        // "kept" and its newline fill 5 of these 8 bytes, so the next write gets 3 in, "cut",
        // before it is refused. With SIGXFSZ ignored the refusal arrives as EFBIG instead of
        // ending the process.
        const rlimit small{8, lim.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(4);
        f->write(now, "cut short\nnever written\n");
        f->write(now, "refused\n");
        // The count is of lines, not writes: two from the text that was cut short and one from the
        // next.
        if (f->lost_lines() != 3) ::_exit(5);
        // Only the soft limit was lowered, so the old value can be set again without privileges.
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(6);
        f->write(now, "back\n");
        ::_exit(f->lost_lines() == 0 ? 0 : 7);
    }
    ::close(err[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string complaint;
    char buf[4096];
    // read() gives 0 once no write end is open: the parent closed its copy above, and the child's
    // went with its exit.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
        complaint.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> lines;
    std::istringstream in(slurp(log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The four lines are the kept one, the cut one, the report of the loss, and the first line
    // after the limit was lifted.
    ASSERT_EQ(lines.size(), 4u) << slurp(log);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_EQ(lines[1], "cut");
    EXPECT_NE(lines[2].find(" WARN mrm-log mrm_runtime::log: log lines lost count=3 error=\"" +
                            std::string(std::strerror(EFBIG)) + "\""),
              std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[3], "back");

    // Two writes were refused, yet there is one complaint.
    EXPECT_EQ(std::count(complaint.begin(), complaint.end(), '\n'), 1) << complaint;
    EXPECT_NE(complaint.find(log.string() + " cannot be written"), std::string::npos) << complaint;
    fs::remove_all(dir);
}

// The sink is held up; the queue fills; further lines are dropped at once and the drop is
// reported once the writer catches up.
TEST(LineWriterTest, FullQueueDropsWithoutWaitingAndReportsTheCount) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::vector<std::string> written;
    // The first batch blocks in here until release is set. The writer calls the sink without
    // holding its own lock, so push() keeps working meanwhile.
    LineWriter w(4, [&](std::vector<Line>& batch) {
        std::unique_lock lock(mu);
        if (!entered) {
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        for (auto& l : batch) written.push_back(l.text);
    });
    const auto now = system_clock::now();
    ASSERT_TRUE(w.push({now, "held"}));
    {
        std::unique_lock lock(mu);
        // Waits until the writer has taken "held" out of the queue; otherwise it could still fill
        // one of the 4 slots, and the fourth push below would be dropped.
        cv.wait(lock, [&] { return entered; });
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.push({now, "queued " + std::to_string(i)}));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.push({now, "dropped"}));
    EXPECT_EQ(w.dropped(), 3u);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // A true result means the writer thread has been joined, so written can be read below without
    // the mutex.
    EXPECT_TRUE(w.stop(milliseconds(5000)));
    // "held", the report of the drops and the four queued lines make 6. The report stands before
    // the queued lines because run() puts it at the head of the batch.
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(written[0], "held");
    EXPECT_NE(written[1].find(" WARN mrm-log mrm_runtime::log: log lines dropped count=3"),
              std::string::npos);
    EXPECT_EQ(written[2], "queued 0");
    EXPECT_EQ(written[5], "queued 3");
    EXPECT_FALSE(w.push({now, "after stop"}));
}

// Counts how often a value is turned into text, which shows whether a filtered event did any
// formatting.
struct Counted {
    static inline std::atomic<int> formatted{0};
};

}  // namespace

// A specialisation of a fmt template cannot stand inside the unnamed namespace, which is therefore
// closed before it and opened again after it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted&, format_context& ctx) const {
        ++Counted::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

TEST(LoggerTest, FilteredOutEventFormatsNothing) {
    ASSERT_TRUE(set_directive("info"));
    const Logger lg("mrm_runtime::test_format");
    Counted c;
    Counted::formatted = 0;
    EXPECT_FALSE(lg.enabled(Level::debug));
    // Both forms are tried, key and value as well as a format string; the counter has to stay at 0
    // after both.
    lg.debug("not kept", kv("value", c));
    lg.debugf("not kept {}", c);
    EXPECT_EQ(Counted::formatted.load(), 0);
    lg.info("kept", kv("value", c));
    EXPECT_EQ(Counted::formatted.load(), 1);
    // A filter change reaches loggers that exist already.
    ASSERT_TRUE(set_directive("info,mrm_runtime::test_format=debug"));
    EXPECT_TRUE(lg.enabled(Level::debug));
    EXPECT_FALSE(set_directive("nonsense=level"));
    EXPECT_TRUE(lg.enabled(Level::debug));  // a bad directive changes nothing
}

// Process-wide set-up, end to end: the file, the default filter, set_level, flush.
TEST(LoggingTest, InitFilterLevelAndFlush) {
    // Guards against a repeated run of the tests in one process, where init() would keep the first
    // run's folder and change nothing.
    static bool ran = false;
    if (std::exchange(ran, true)) GTEST_SKIP() << "process-wide logging: once per process";
    ::unsetenv("MRM_LOG");
    EXPECT_FALSE(env_filter_present());
    set_level(Level::debug);  // before init: nothing to reload, no effect
    // Neither nested nor logs exists yet, so init() has to create both.
    const auto dir = fresh_dir("init") / "nested" / "logs";
    ASSERT_TRUE(init(dir));
    ASSERT_TRUE(init("/proc/not/used"));  // a second call succeeds and changes nothing

    const Logger app("murmel_lib::settings"), lib("mrm_agents::acp"), http("mrm_net::http_client");
    app.info("settings saved", kv("took_ms", 3), kv("path", std::string("a b")));
    app.debug("hidden before");
    // Reaches the app and lib targets but leaves mrm_net::http_client at a stricter level: its
    // debug line stays hidden while its warning is written.
    set_level(Level::debug);
    app.debug("app debug shown");
    lib.debug("lib debug shown");
    http.debug("http debug hidden");
    http.warn("http warn shown");
    // Outside text cannot start a line of its own nor reach a terminal raw.
    const Logger page("mrm_shell::page");
    page.info("page says",
              kv("text", std::string("hi\n2026-01-01T00:00:00.000000Z ERROR main murmel: forged")));
    // Here the outside text is part of the message, not a quoted value, so it is the sink's
    // escaping that is tested.
    app.warnf("outside {}", std::string("one\rtwo\x1b[31m"));
    // The length is given because the text contains a zero byte: 3 + 1 + 4 characters make 8,
    // while a plain literal would end at "bad".
    app.info("call refused", kv("cmd", std::string("bad\0name", 8)));
    set_level(Level::info);
    lib.debug("hidden after");
    flush();
    // A second flush has to return as well, although the first has already finished the log.
    flush();
    lib.error("after flush: lost");  // must not wait either

    const auto text = slurp(dir / ("murmel." + utc_date(system_clock::now()) + ".log"));
    EXPECT_NE(text.find(" INFO main murmel_lib::settings: settings saved took_ms=3 path=\"a b\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DEBUG main murmel_lib::settings: app debug shown\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG main mrm_agents::acp: lib debug shown\n"), std::string::npos);
    EXPECT_NE(text.find(" WARN main mrm_net::http_client: http warn shown\n"), std::string::npos);
    // Each of these was sent under a filter that hides it or, for the last, after the flush.
    for (const char* absent : {"hidden before", "http debug hidden", "hidden after", "after flush"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    EXPECT_NE(
        text.find(" INFO main mrm_shell::page: page says text=\"hi\\n2026-01-01T00:00:00.000000Z ERROR main "
                  "murmel: forged\"\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" WARN main murmel_lib::settings: outside one\\rtwo\\x1B[31m\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" INFO main murmel_lib::settings: call refused cmd=\"bad\\x00name\"\n"),
              std::string::npos)
        << text;
    // The forged date may appear inside the quoted value, but not at the start of a line.
    EXPECT_EQ(text.find("\n2026-01-01T"), std::string::npos) << "a forged line";
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // dir is two levels below the folder made by fresh_dir(), so going up twice removes the whole
    // tree.
    fs::remove_all(dir.parent_path().parent_path());
}

}  // namespace
