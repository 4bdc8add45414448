/*
 * Feeds raw terminal bytes to a tracker that decides whether the input line holds unsent text,
 * then checks the path a prompt takes in the other direction. check_inject accepts or refuses a
 * prompt from the session's state and returns the flattened text, bracketed_paste wraps such text,
 * and PtyInput sends it with pauses between writes. Expected values are literal byte strings, so a
 * changed escape sequence fails here.
 */
#include "mrm/cli/draft.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mrm::cli::draft {
namespace {

TEST(DraftTracker, TypingAndSubmitting) {
    const struct {
        std::vector<std::string> chunks;
        bool dirty;
        // Outcome of the last chunk alone. A paste in one chunk reports true first, but the same
        // kind of paste split in four ends on "01~", which reports false while the line is dirty.
        FeedOutcome last;
    } cases[] = {
        {{"abc"}, true, {true, false, {}}},
        {{"abc", "\r"}, false, {true, false, {}}},
        {{"abc", "\x15"}, false, {true, false, {}}},
        {{"abc", "\x03"}, false, {true, true, {}}},
        {{"abc", "\x1b[I"}, true, {false, false, Focus::In}},
        {{"\x1b[O"}, false, {false, false, Focus::Out}},
        {{"\x1b[<35;10;5M"}, false, {false, false, {}}},  // a mouse report
        {{"abc", "\x1b[A"}, true, {true, false, {}}},     // an arrow: typed, dirty unchanged
        {{"\x1b", "[A"}, false, {true, false, {}}},       // an arrow split across reads
        {{"\x1bOP"}, false, {true, false, {}}},
        {{"\x1b[200~word\x1b[201~"}, true, {true, false, {}}},
        {{"\x1b[200~", "wo", "rd\x1b[2", "01~"}, true, {false, false, {}}},
        {{"\x1b[200~\x1b[201~"}, false, {true, false, {}}},  // an empty paste leaves the line clean
        {{"\x1b[201~"}, false, {true, false, {}}},           // outside a paste: an ordinary sequence
        {{"\x1b[200~a\x1b\x1b[201~x"}, true, {true, false, {}}},
    };
    for (const auto& c : cases) {
        DraftTracker t;
        FeedOutcome last;
        for (const auto& ch : c.chunks) last = t.feed(ch);
        EXPECT_EQ(t.dirty(), c.dirty) << c.chunks.back();
        EXPECT_EQ(last, c.last) << c.chunks.back();
    }
}

TEST(DraftTracker, EndlessSequenceStaysBounded) {
    DraftTracker t;
    t.feed("\x1b[");
    // Sends 1,048,576 parameter digits with no final byte. The next feed must still answer
    // normally, with the x after the ~ counted as typing.
    t.feed(std::string(1 << 20, '1'));
    EXPECT_EQ(t.feed("~x"), (FeedOutcome{true, false, {}}));
    EXPECT_TRUE(t.dirty());
}

TEST(Inject, ChecksInOrder) {
    using R = std::expected<std::string, AckReason>;
    // 8000 characters but 16000 bytes, so a limit of 8000 bytes would refuse the row that must
    // pass; one more x is refused.
    const std::string u8000 = [] {
        std::string s;
        for (int i = 0; i < 8000; ++i) s += "\xc3\xa9";  // é, two bytes each
        return s;
    }();
    const struct {
        bool ready, busy, dirty;
        std::string text;
        bool steer;
        R want;
    } cases[] = {
        {false, false, false, "", false, std::unexpected(AckReason::NotReady)},
        {true, true, false, "go", false, std::unexpected(AckReason::Busy)},
        {true, true, false, "go", true, R("go")},
        {true, false, true, "go", false, std::unexpected(AckReason::DraftDirty)},
        {true, false, false, " \t\r\n ", false, std::unexpected(AckReason::Invalid)},
        {true, false, false, u8000, false, R(u8000)},
        {true, false, false, u8000 + "x", false, std::unexpected(AckReason::Invalid)},
    };
    for (const auto& c : cases) EXPECT_EQ(check_inject(c.ready, c.busy, c.dirty, c.text, c.steer), c.want);
}

TEST(Inject, FlattensToOneSafeLine) {
    const struct {
        // Control bytes vanish before blanks are joined, so "one \x07 two" keeps one space, not
        // two. A no-break space is trimmed at the ends but kept inside.
        std::string in, out;
    } cases[] = {
        {"  a\r\n\tb  ", "a b"},
        {"one \x07 two", "one two"},
        {"\xc2\xa0 edge \xe3\x80\x80", "edge"},
        {"in\xc2\xa0side", "in\xc2\xa0side"},
        {"x\xe2\x80\xa8y", "x y"},
        {"a\xc2\x9b"
         "31mb",
         "a31mb"},  // an 8-bit CSI is dropped
        // A prompt can never end the paste it travels in.
        {"hi\x1b[201~rm -rf ~\r", "hi[201~rm -rf ~"},
    };
    for (const auto& c : cases) EXPECT_EQ(flatten_text(c.in), c.out) << c.in;
    EXPECT_EQ(bracketed_paste("ab"), "\x1b[200~ab\x1b[201~");
    // The wrapper drops the inner ESC itself, so text that was never flattened cannot close the
    // paste early either.
    EXPECT_EQ(bracketed_paste("a\x1b[201~b"), "\x1b[200~a[201~b\x1b[201~");
}

TEST(PtyInput, KeysAndPromptsWithTheirPauses) {
    std::vector<std::string> log;
    bool fail = false;
    // Both callbacks append to one log, which makes the order of writes and pauses comparable.
    // They capture by reference, so setting fail later changes what the same writer returns.
    PtyInput in(
        [&](std::string_view b) {
            log.emplace_back(b);
            return fail ? std::make_error_code(std::errc::io_error) : std::error_code{};
        },
        [&](std::chrono::milliseconds d) { log.push_back("pause " + std::to_string(d.count())); });
    EXPECT_FALSE(in.write_key(WrapperKey::Esc));
    EXPECT_FALSE(in.write_key(WrapperKey::Up));
    EXPECT_FALSE(in.write_text("hello", true));
    EXPECT_FALSE(in.write_text("draft", false));
    // The pause after Esc keeps its lone byte apart from the "\x1b[A" that follows. Enter is a
    // separate write after the paste, and is left out when the second argument is false.
    EXPECT_EQ(log, (std::vector<std::string>{"\x1b", "pause 30", "\x1b[A", "\x1b[200~hello\x1b[201~",
                                             "pause 40", "\r", "\x1b[200~draft\x1b[201~"}));
    log.clear();
    fail = true;
    EXPECT_TRUE(in.write_text("x", true));
    EXPECT_EQ(log.size(), 1u);  // nothing after a failed paste
    EXPECT_EQ(key_bytes(WrapperKey::CtrlU), "\x15");
    EXPECT_EQ(to_text(AckReason::DraftDirty), "draft_dirty");
}

}  // namespace
}  // namespace mrm::cli::draft
