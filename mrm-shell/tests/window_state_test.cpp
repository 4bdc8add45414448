// The main window's remembered place: only a small regular file with a whole place in bounds is
// used; anything else in its place, a FIFO included, gives none at once. A damaged file is moved
// aside so the exit's save cannot write over it; what cannot be moved, or is another version's or
// not a file, is left and never saved over.
#include "gtk/window_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mrm::shell {
namespace {

namespace fs = std::filesystem;

// Stream buffer iterators keep whitespace, so the comparison is byte for byte. A file that cannot
// be opened reads as an empty string.
std::string text_of(fs::path const& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowState, OnlyAWholePlaceInASmallFileIsUsedAndADamagedOneIsKept) {
    char t[] = "/tmp/mrm-window-state-XXXXXX";
    // mkdtemp writes the chosen name into its argument, which is why the template is a writable
    // array.
    const fs::path dir = ::mkdtemp(t);
    const fs::path file = dir / "window-state.json";
    // A fixed time makes the copy's name predictable, since it ends in this number.
    constexpr std::uint64_t kNow = 1765000000123;
    const fs::path copy = dir / "window-state.json.broken-1765000000123";
    enum class Put { Nothing, Text, Fifo, Folder, TextAndCopyInTheWay };
    // Untouched expects neither a copy nor a hold, Kept expects the file moved to the copy's name,
    // and Held expects it left in place with a reason given.
    enum class Then { Untouched, Kept, Held };
    // Valid JSON with an acceptable place, padded past 70000 bytes, so that size alone can be the
    // reason it is refused.
    const std::string large =
        R"({"x": 0, "y": 0, "width": 1300, "height": 800, "pad": ")" + std::string(70000, ' ') + "\"}";
    struct Case {
        char const* what;
        Put put;
        std::string text;
        std::optional<WindowPlace> want;
        Then then;
    } const cases[] = {
        {"missing", Put::Nothing, "", std::nullopt, Then::Untouched},
        {"a whole place", Put::Text, R"({"x": -20, "y": 40, "width": 1300, "height": 800})",
         WindowPlace{-20, 40, 1300, 800}, Then::Untouched},
        {"too small a window", Put::Text, R"({"x": 0, "y": 0, "width": 300, "height": 800})", std::nullopt,
         Then::Untouched},
        {"a part missing", Put::Text, R"({"x": 0, "y": 0, "width": 1300})", std::nullopt, Then::Untouched},
        {"not JSON", Put::Text, "{\"x\": 0,", std::nullopt, Then::Kept},
        {"not an object", Put::Text, "[1, 2]", std::nullopt, Then::Kept},
        {"too large", Put::Text, large, std::nullopt, Then::Kept},
        {"another version's", Put::Text, R"({"version": 2, "main": {"x": 0}})", std::nullopt, Then::Held},
        {"damaged, and the copy's name taken", Put::TextAndCopyInTheWay, "{\"x\": 0,", std::nullopt,
         Then::Held},
        {"a FIFO, which nobody writes", Put::Fifo, "", std::nullopt, Then::Held},
        {"a folder", Put::Folder, "", std::nullopt, Then::Held},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Either path may be a folder left by the previous case, and the copy's folder is not
        // empty, so a plain remove would not do.
        fs::remove_all(file);
        fs::remove_all(copy);
        if (c.put == Put::Text || c.put == Put::TextAndCopyInTheWay) std::ofstream(file) << c.text;
        // A regular file cannot be renamed over a directory, and the file inside keeps the
        // directory from being removed as an empty one. The move aside therefore has to fail.
        if (c.put == Put::TextAndCopyInTheWay) {
            fs::create_directory(copy);
            std::ofstream(copy / "keep") << "x";
        }
        if (c.put == Put::Fifo) {
            // Opening a FIFO for reading normally blocks until a writer comes. None does here, so
            // a reader that simply opened it would hang the test.
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        if (c.put == Put::Folder) fs::create_directory(file);
        auto got = read_window_state(file, kNow);
        EXPECT_EQ(got.place, c.want);
        // The two results exclude each other. A width of 300, for example, yields no place, yet
        // sets neither of them.
        EXPECT_EQ(got.kept_copy.has_value(), c.then == Then::Kept);
        EXPECT_EQ(got.held.has_value(), c.then == Then::Held) << got.held.value_or("");
        if (c.then == Then::Kept) {
            EXPECT_EQ(*got.kept_copy, copy);
            EXPECT_EQ(text_of(copy), c.text) << "the copy holds what the file held";
            // symlink_status looks at the name itself, so even a dangling link left there would
            // count as existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        } else if (c.put == Put::Text || c.put == Put::TextAndCopyInTheWay) {
            // Only the text cases are read back, because text_of would block on the FIFO.
            EXPECT_EQ(text_of(file), c.text) << "left where it was";
        }
    }
    fs::remove_all(dir);
}

// The exit's save writes a whole private file and follows no link put at its temporary name.
TEST(WindowState, SavedWholeAndPrivateNeverThroughALink) {
    char t[] = "/tmp/mrm-window-state-XXXXXX";
    const fs::path dir = ::mkdtemp(t);
    const fs::path file = dir / "window-state.json";
    const fs::path victim = dir / "someone-elses";
    std::ofstream(victim) << "keep me";
    // Writing through this link would overwrite the victim, whose text is compared after the save.
    fs::create_symlink(victim, dir / "window-state.json.tmp");
    ASSERT_TRUE(save_window_state(file, {-20, 40, 1300, 800}));
    EXPECT_EQ(text_of(victim), "keep me");
    EXPECT_EQ(read_window_state(file, 0).place, (WindowPlace{-20, 40, 1300, 800}));
    struct stat st {};
    // lstat does not follow links, so a link at the final name would fail the regular file check
    // instead of passing on its target's type.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits and leaves the permissions, here read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "window-state.json.tmp")));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mrm::shell
