/*
 * Feeds terminal bytes to a screen model and compares the resulting rows, cursor and scroll
 * region, then checks the approval detection built on that model. The model keeps its parser state
 * between feeds, so input may be split anywhere, even inside a character or a sequence. The
 * detector feeds each piece to the model in its watch and reports only a change: a prompt
 * appearing, or the last one leaving the screen.
 */
#include "mrm/cli/screen.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mrm/testing/paths.hpp>
#include <sstream>

namespace mrm::cli::screen {
namespace {

// Both are counted from zero, while the escape sequences count from one: `ESC[5;10H` lands on {4,
// 9}.
struct Pos {
    std::size_t row, col;
    bool operator==(const Pos&) const = default;
};
Pos pos(const ScreenModel& m) {
    return {m.cursor_row(), m.cursor_col()};
}

TEST(ScreenModel, WrapAndCursorMoves) {
    // In three columns, `abc` leaves the cursor on column 2 with the wrap pending; only the next
    // printed character moves to row 1, so `abcd` ends at {1, 1}. Rows come back without their
    // trailing blanks. Every case needs at least two rows, as both are read below.
    const struct {
        std::uint16_t cols, rows;
        std::string bytes;
        std::string row0, row1;
        Pos cursor;
    } cases[] = {
        {3, 3, "abc", "abc", "", {0, 2}},
        {3, 3, "abcd", "abc", "d", {1, 1}},
        {3, 3, "abc\rd", "dbc", "", {0, 1}},
        {3, 3, "abc\x1b[0md", "abd", "", {0, 2}},     // any CSI cancels the pending wrap
        {3, 3, "abc\x1b[?25hd", "abc", "d", {1, 1}},  // a private one does not
        {3, 3, "ab\bX", "aX", "", {0, 2}},
        {80, 24, "\x1b[5;10H", "", "", {4, 9}},
        {80, 24, "x\x1b[0;0H", "x", "", {0, 0}},
        {80, 24, "\x1b[999;999H", "", "", {23, 79}},
        {80, 24, "\x1b[99999999999999999999999;3H", "", "", {0, 2}},  // too large reads as 0
        {80, 24, "\x1b[5Gx\t", "    x", "", {0, 8}},
        {10, 2, "\x1b[10G\t", "", "", {0, 9}},
        {80, 24, "\xe2\x1b[31m", "\xef\xbf\xbd[31m", "", {0, 5}},  // an ESC inside UTF-8 is lost
        {80, 24, "\x80", "\xef\xbf\xbd", "", {0, 1}},
        {80,
         24,
         "\x1b]0;title\x07"
         "a\x1b]2;t\x1b\\b",
         "ab",
         "",
         {0, 2}},
        {10, 3, "abcdef\x1b[3D\x1b[K", "abc", "", {0, 3}},
        {10, 3, "abcdef\x1b[1G\x1b[2@", "  abcdef", "", {0, 0}},
        {10, 3, "abcdef\x1b[2G\x1b[2P", "adef", "", {0, 1}},
        {10, 3, "abcdef\x1b[2G\x1b[3X", "a   ef", "", {0, 1}},
        {10, 3, "one\r\ntwo\x1b[1;1H\x1b[L", "", "one", {0, 0}},
        {10, 3, "one\r\ntwo\x1b[1;1H\x1b[M", "two", "", {0, 0}},
        {10,
         3,
         "x\x1b"
         "7\x1b[3;3H\x1b"
         "8y",
         "xy",
         "",
         {0, 2}},
    };
    for (const auto& c : cases) {
        ScreenModel m(c.cols, c.rows);
        m.feed(c.bytes);
        const auto t = m.text();
        EXPECT_EQ(t[0], c.row0) << c.bytes;
        EXPECT_EQ(t[1], c.row1) << c.bytes;
        EXPECT_EQ(pos(m), c.cursor) << c.bytes;
    }
}

TEST(ScreenModel, ScrollRegion) {
    ScreenModel m(10, 6);
    // Rows 2 to 5 become 1 to 4 counted from zero, and setting the region also sends the cursor
    // home.
    m.feed("\x1b[2;5r");
    EXPECT_EQ(m.scroll_top(), 1u);
    EXPECT_EQ(m.scroll_bottom(), 4u);
    EXPECT_EQ(pos(m), (Pos{0, 0}));
    // `r1` to `r4` fill the region; the line feed after `r4` stands on its bottom row, so `r1` is
    // pushed out and `r5` takes row 4. Rows 0 and 5 stay untouched.
    m.feed("top\x1b[2;1Hr1\r\nr2\r\nr3\r\nr4\r\nr5\x1b[6;1Hlast\n");
    const auto t = m.text();
    // LF on the region's bottom scrolls only the region; on the last row below it, nothing.
    EXPECT_EQ(t, (std::vector<std::string>{"top", "r2", "r3", "r4", "r5", "last"}));
    EXPECT_EQ(pos(m), (Pos{5, 4}));
    // A region whose top is not above its bottom resets to the whole screen and homes the cursor.
    for (const char* bad : {"\x1b[5;2r", "\x1b[1;1r"}) {
        m.feed(bad);
        EXPECT_EQ(m.scroll_top(), 0u) << bad;
        EXPECT_EQ(m.scroll_bottom(), 5u) << bad;
        EXPECT_EQ(pos(m), (Pos{0, 0}));
    }
}

TEST(ScreenModel, SplitInputAndResize) {
    ScreenModel m(80, 24);
    // The three bytes of one euro sign arrive in two feeds, and so does the cursor move, whose
    // `2;3H` puts the star on row 1, column 2.
    m.feed("\xe2\x82");
    m.feed("\xac!\x1b[");
    m.feed("2;3H*");
    EXPECT_EQ(m.text()[0], "\xe2\x82\xac!");
    EXPECT_EQ(m.text()[1], "  *");

    ScreenModel r(80, 24);
    r.feed("\x1b[21;71H");
    r.resize(40, 10);
    // The cursor stood at {20, 70} and is clamped to the last row and column of the smaller grid.
    EXPECT_EQ(pos(r), (Pos{9, 39}));
    EXPECT_EQ(r.text().size(), 10u);
    EXPECT_EQ(r.width(), 40u);
}

// A sequence that never ends is consumed without being stored; a saved cursor from before a
// shrink comes back inside the grid.
TEST(ScreenModel, HostileInputStaysBounded) {
    ScreenModel m(20, 5);
    m.feed("\x1b[");
    // A million digits overflow the parameter, which then reads as 0, so the `H` goes home and
    // `ok` lands on the first row.
    m.feed(std::string(1 << 20, '1'));
    m.feed("Hok");
    EXPECT_EQ(m.text()[0], "ok");

    ScreenModel s(80, 24);
    // The literal is split after `\x1b` because a hex escape swallows the hex digits behind it.
    // The cursor is saved at {19, 69} by `ESC 7` and at {14, 60} by `ESC[s`, both outside the 10
    // by 5 grid to come.
    s.feed(
        "\x1b[20;70H\x1b"
        "7\x1b[15;60Hs\x1b[s");
    s.resize(10, 5);
    s.feed(
        "\x1b"
        "8a");
    EXPECT_EQ(pos(s), (Pos{4, 9}));
    EXPECT_EQ(s.text()[4], "         a");
    // The restored position is clamped to {4, 9} too, so the `b` overwrites the `a`.
    s.feed("\x1b[ub");
    EXPECT_EQ(s.text()[4], "         b");
    s.feed(
        "\x1b"
        "c");
    // A full reset clears the grid but keeps the size set by the resize.
    EXPECT_EQ(s.text()[4], "");
    EXPECT_EQ(s.width(), 10u);
}

TEST(ApprovalDetection, ComesAndGoesOnce) {
    ApprovalWatch w{ScreenModel(60, 5), false};
    EXPECT_EQ(detect_approval(w, "working...\r\n"), std::nullopt);
    EXPECT_EQ(detect_approval(w, "   Shell command REQUIRES APPROVAL   \r\n"),
              (ApprovalChange{true, "Shell command REQUIRES APPROVAL"}));
    EXPECT_EQ(detect_approval(w, "more output"), std::nullopt);
    // A different prompt replacing it without a gap: nothing.
    EXPECT_EQ(detect_approval(w, "\x1b[2;1H\x1b[2KPress y approve"), std::nullopt);
    // Clearing the screen reports the prompt gone once; the same bytes again change nothing.
    EXPECT_EQ(detect_approval(w, "\x1b[2J"), (ApprovalChange{false, std::nullopt}));
    EXPECT_EQ(detect_approval(w, "\x1b[2J"), std::nullopt);

    // The top-most row wins; a long row is cut to 200 characters.
    ApprovalWatch two{ScreenModel(300, 4), false};
    // 280 plus 18 characters fit the 300 columns without wrapping. The matching words lie past
    // character 200, so the whole row is searched and only the reported text is cut.
    const std::string longrow = std::string(280, 'x') + " requires approval";
    const auto got = detect_approval(two, "\x1b[3;1Hy approve second\x1b[2;1H" + longrow);
    ASSERT_TRUE(got && got->text);
    EXPECT_EQ(*got->text, std::string(200, 'x'));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A real full-screen program (vim) writing the prompt's words into its buffer, then deleting them
// (the two spaces are as typed: "Shell command " and then " requires ...").
TEST(ApprovalDetection, RecordedFullScreenSession) {
    const std::string dir = std::string(MRM_TESTDATA_DIR) + "/screen/";
    const std::string bytes = read_file(dir + "vim-approval.bin");
    std::istringstream sizes(read_file(dir + "vim-approval.chunks"));
    ASSERT_FALSE(bytes.empty());
    ApprovalWatch w{ScreenModel(80, 24), false};
    std::vector<ApprovalChange> changes;
    std::size_t at = 0, n = 0;
    // The second file lists byte counts, which split the recording into the pieces fed one by one.
    while (sizes >> n) {
        // Without this check `substr` would quietly shorten a piece that runs past the end.
        ASSERT_LE(at + n, bytes.size());
        if (auto c = detect_approval(w, std::string_view(bytes).substr(at, n))) changes.push_back(*c);
        at += n;
    }
    EXPECT_EQ(at, bytes.size());
    // Redraws between the two edits must add no further changes.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], (ApprovalChange{true, "Shell command  requires approval: y approve, n deny"}));
    EXPECT_EQ(changes[1], (ApprovalChange{false, std::nullopt}));
}

}  // namespace
}  // namespace mrm::cli::screen
