#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "mrm/platform/files.hpp"
#include "mrm/platform/process.hpp"

namespace fs = std::filesystem;
using mrm::platform::files::Temp;
using mrm::platform::files::write_atomic;
using mrm::platform::test_support::read_file;
using mrm::platform::test_support::TempDir;
using mrm::platform::test_support::write_file;

namespace {

std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The write runs in a child whose files may not grow past a few bytes, as on a full disk: the
// child's exit code is 0 when the write failed at its write or flush step.
int write_under_size_limit(const fs::path& file, const std::string& text, Temp temp) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit small{4, lim.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
        auto w = write_atomic(file, text, {.temp = temp});
        ::_exit(w ? 1 : (w.error().step == "write" || w.error().step == "sync") ? 0 : 2);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(WriteAtomic, ReplacesTheFileWholeWithItsModeAndNothingBeside) {
    for (Temp temp : {Temp::Beside, Temp::Hidden}) {
        TempDir d;
        const auto file = d.path / "settings.json";
        write_file(file, "old", fs::perms::all);
        const mode_t before = ::umask(077);
        auto w = write_atomic(file, "new text", {.mode = 0644, .temp = temp});
        ::umask(before);
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_EQ(read_file(file), "new text");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(names_in(d.path), std::vector<std::string>{"settings.json"});
    }
}

// Threads of one program saving the same file (the widget's place from the window and from a
// command) each get the whole of their text in place, never another's half, and no failure.
TEST(WriteAtomic, WritersOfOneFileTakeTurns) {
    for (Temp temp : {Temp::Beside, Temp::Hidden}) {
        TempDir d;
        const auto file = d.path / "widget.json";
        const std::string texts[] = {std::string(64 << 10, 'a'), std::string(48 << 10, 'b')};
        std::vector<std::string> failures[2];
        std::vector<std::jthread> writers;
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 150; ++i)
                    if (auto r = write_atomic(file, texts[w], {.temp = temp}); !r)
                        failures[w].push_back(r.error().text());
            });
        writers.clear();
        for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.size() << " failed, first: " << f.front();
        const std::string last = read_file(file);
        EXPECT_TRUE(last == texts[0] || last == texts[1]) << last.size() << " bytes";
        EXPECT_EQ(names_in(d.path), std::vector<std::string>{"widget.json"});
    }
}

// Whatever refuses the write, the old file stays whole and no temporary file is left to fill
// the disk further.
TEST(WriteAtomic, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string old_text = "{\"kept\": true}";
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> plant;
        std::function<bool(const fs::path& file, Temp temp)> write;  // true when it failed as it should
        std::vector<std::string> left;
    } const cases[] = {
        {"the disk refuses the blocks",
         [](const fs::path&) {},
         [&](const fs::path& f, Temp t) { return write_under_size_limit(f, old_text + old_text, t) == 0; },
         {"recents.json"}},
        {"a folder stands at the file's name",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
             write_file(f / "inside", "theirs");
         },
         [](const fs::path& f, Temp t) {
             auto w = write_atomic(f, "new", {.temp = t});
             return !w && w.error().step == "rename" && w.error().path == f;
         },
         {"recents.json"}},
    };
    for (const auto& c : cases) {
        for (Temp temp : {Temp::Beside, Temp::Hidden}) {
            TempDir d;
            const auto file = d.path / "recents.json";
            write_file(file, old_text);
            c.plant(file);
            EXPECT_TRUE(c.write(file, temp)) << c.what;
            EXPECT_EQ(names_in(d.path), c.left) << c.what;
            if (fs::is_regular_file(file)) {
                EXPECT_EQ(read_file(file), old_text) << c.what;
            } else {
                EXPECT_EQ(read_file(file / "inside"), "theirs") << c.what;
            }
        }
    }
}

// A link planted at the temporary name is replaced, never written through.
TEST(WriteAtomic, ALinkAtTheTemporaryNameIsNotFollowed) {
    TempDir d;
    const auto victim = d.path / "someone-elses.txt";
    write_file(victim, "theirs");
    const auto file = d.path / "widget.json";
    fs::create_symlink(victim, d.path / "widget.json.tmp");
    auto w = write_atomic(file, "ours");
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(read_file(victim), "theirs");
    EXPECT_EQ(read_file(file), "ours");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.path / "widget.json.tmp")));
}

// One reader for every small file a user or another program can put where we look: what stands
// there is named, a missing file is told apart from a failure, nothing waits on a FIFO or an
// endless device, and no more than the limit is ever taken.
TEST(ReadWhole, ReadsRegularFilesWithinTheLimitAndNamesWhatElseStandsThere) {
    using Kind = mrm::platform::files::ReadError::Kind;
    using mrm::platform::files::read_if_present;
    using mrm::platform::files::read_whole;
    using mrm::platform::files::ReadOptions;
    TempDir d;
    const auto file = d.path / "settings.json";
    write_file(file, "0123456789");
    fs::create_directory(d.path / "folder");
    ASSERT_EQ(::mkfifo((d.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink(file, d.path / "link");
    fs::create_symlink("/dev/zero", d.path / "endless");
    fs::create_symlink(d.path / "gone", d.path / "dangling");
    struct Case {
        const char* what;
        fs::path path;
        ReadOptions options;
        std::optional<std::string> text;  // read whole
        Kind kind = Kind::Failed;         // otherwise
        std::string_view stands = {};     // NotRegular: what the error names
    } const cases[] = {
        {"a file within the limit", file, {.limit = 64}, "0123456789"},
        {"a file of exactly the limit", file, {.limit = 10}, "0123456789"},
        {"a file above the limit", file, {.limit = 9}, std::nullopt, Kind::TooLarge},
        {"a link, followed", d.path / "link", {.limit = 64}, "0123456789"},
        {"a link, not followed",
         d.path / "link",
         {.limit = 64, .follow_link = false},
         std::nullopt,
         Kind::NotRegular,
         "a symbolic link"},
        {"nothing there", d.path / "none", {.limit = 64}, std::nullopt, Kind::Missing},
        {"a dangling link", d.path / "dangling", {.limit = 64}, std::nullopt, Kind::Missing},
        {"a folder", d.path / "folder", {.limit = 64}, std::nullopt, Kind::NotRegular, "a folder"},
        {"a FIFO nobody writes",
         d.path / "fifo",
         {.limit = 64},
         std::nullopt,
         Kind::NotRegular,
         "a named pipe (FIFO)"},
        {"a link to an endless device",
         d.path / "endless",
         {.limit = 64},
         std::nullopt,
         Kind::NotRegular,
         "a device"},
        // A regular file whose size says 0 and that holds more: the read itself keeps the bound.
        {"a file larger than its size says", "/proc/self/maps", {.limit = 16}, std::nullopt, Kind::TooLarge},
        {"a path through a file", file / "inside", {.limit = 64}, std::nullopt, Kind::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_whole(c.path, c.options);
        auto present = read_if_present(c.path, c.options);
        if (c.text) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.text);
            ASSERT_TRUE(present && *present);
            EXPECT_EQ(**present, *c.text);
            continue;
        }
        ASSERT_FALSE(got);
        const auto& e = got.error();
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.path, c.path);
        EXPECT_EQ(e.missing(), c.kind == Kind::Missing);
        if (c.kind == Kind::Missing) {
            ASSERT_TRUE(present);
            EXPECT_FALSE(*present);
            continue;
        }
        ASSERT_FALSE(present);
        EXPECT_EQ(present.error().kind, c.kind);
        const std::string why = c.kind == Kind::NotRegular ? "it is not a regular file"
                                : c.kind == Kind::TooLarge
                                    ? "larger than " + std::to_string(c.options.limit) + " bytes"
                                    : std::string(std::strerror(ENOTDIR));
        EXPECT_EQ(e.text(), "cannot read " + c.path.string() + ": " + why);
        if (c.kind == Kind::NotRegular) {
            EXPECT_EQ(e.what_stands(), c.stands);
        }
    }
}

// A file-size limit set by a login shell: a write past it fails with EFBIG, which the writers
// report, and the program lives on instead of being ended by SIGXFSZ.
TEST(FileSizeLimit, AWritePastItFailsInsteadOfEndingTheProgram) {
    TempDir d;
    const auto file = d.path / "widget.json";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mrm::platform::ignore_file_size_signal();
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit small{4, lim.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
        auto w = write_atomic(file, "longer than four bytes");
        ::_exit(!w && w.error().error == std::errc::file_too_large ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(file));
}
