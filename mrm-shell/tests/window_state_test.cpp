// The main window's remembered place: only a small regular file with a whole place in bounds is
// used; anything else in its place, a FIFO included, gives none at once.
#include "gtk/window_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mrm::shell {
namespace {

namespace fs = std::filesystem;

TEST(WindowState, OnlyAWholePlaceInASmallFileIsUsed) {
    char t[] = "/tmp/mrm-window-state-XXXXXX";
    const fs::path dir = ::mkdtemp(t);
    const fs::path file = dir / "window-state.json";
    enum class Put { Nothing, Text, Fifo, Folder };
    struct Case {
        char const* what;
        Put put;
        std::string text;
        std::optional<WindowPlace> want;
    } const cases[] = {
        {"missing", Put::Nothing, "", std::nullopt},
        {"a whole place", Put::Text, R"({"x": -20, "y": 40, "width": 1300, "height": 800})",
         WindowPlace{-20, 40, 1300, 800}},
        {"too small a window", Put::Text, R"({"x": 0, "y": 0, "width": 300, "height": 800})", std::nullopt},
        {"a part missing", Put::Text, R"({"x": 0, "y": 0, "width": 1300})", std::nullopt},
        {"not JSON", Put::Text, "{\"x\": 0,", std::nullopt},
        {"too large", Put::Text,
         R"({"x": 0, "y": 0, "width": 1300, "height": 800, "pad": ")" + std::string(70000, ' ') + "\"}",
         std::nullopt},
        {"a FIFO, which nobody writes", Put::Fifo, "", std::nullopt},
        {"a folder", Put::Folder, "", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        if (c.put == Put::Text) std::ofstream(file) << c.text;
        if (c.put == Put::Fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        if (c.put == Put::Folder) fs::create_directory(file);
        EXPECT_EQ(read_window_state(file), c.want);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mrm::shell
