#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "mrm/platform/files.hpp"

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
