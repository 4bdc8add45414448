/*
 * Checks the helpers that turn agent data into plain values: command text, line counts, scalar
 * text, permission replies and error reasons. Most tests are tables of input and expected result,
 * and a failing row prints its input or name. Two tests build on each other: the known hash values
 * check the SipHash rounds, and the fingerprint test then checks that UpdateMapper reports a
 * command list when it differs from the one before.
 */
#include <gtest/gtest.h>

#include "acp/siphash.hpp"
#include "acp/updates.hpp"
#include "mrm/json.hpp"

using namespace mrm::agents;
using namespace mrm::agents::acp::updates;

namespace {
Json parse(const char* text) {
    return *mrm::json::parse(text);
}
}  // namespace

// A string command is taken as it stands unless it is blank. A list is joined with spaces: numbers
// and booleans become text, null and objects are dropped, and a list with nothing left gives no
// command.
TEST(UpdatesHelpers, CommandOfRawInput) {
    // In a quoted word, a single quote closes the quotes, follows in double quotes and opens them
    // again. The row with echo holds four such quotes, hence its long result. An empty word is
    // written as '' so that it is not lost, and letters such as ï need no quotes.
    struct Case {
        const char* raw;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"cmd": ["git", "status"]})", "git status"},
        {R"({"command": "   "})", std::nullopt},
        {R"({"command": 5, "cmd": "ls"})", std::nullopt},  // a present `command` hides `cmd`
        {R"({"command": "ls -la"})", "ls -la"},
        {R"({"cmd": ["rm", 3, true, null, {"x": 1}, "-f"]})", "rm 3 true -f"},
        {R"({"cmd": [null, {}]})", std::nullopt},
        // an argument list keeps its words apart: what a shell is given stays one quoted word
        {R"({"command": ["/bin/bash", "-lc", "ls -1 | tee listing.txt"]})",
         "/bin/bash -lc 'ls -1 | tee listing.txt'"},
        {R"({"command": ["bash", "-c", "echo 'it''s'"]})", R"(bash -c 'echo '"'"'it'"'"''"'"'s'"'"'')"},
        {R"({"command": ["rm", "-f", "my notes.txt", "", "naïve.txt", "$HOME", "~/x"]})",
         "rm -f 'my notes.txt' '' naïve.txt '$HOME' '~/x'"},
        {R"({"other": "x"})", std::nullopt},
        {R"("not an object")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(command_of(parse(c.raw)), c.want) << c.raw;
}

// Lines are matched by content and count, not by position. From two x to one x and one y, one x
// finds its match, the other counts as removed and y as added. A last line without a newline
// equals the same line with one.
TEST(UpdatesHelpers, LineChangeCountsCompareLinesAsMultisets) {
    struct Case {
        std::optional<std::string> old_text;
        std::string new_text;
        std::uint32_t added, removed;
    } cases[] = {
        {std::nullopt, "a\nb\nc\n", 3, 0},  // a new file
        {"a\nb\n", "", 0, 2},               // everything removed
        {"a\nb\nc", "c\nb\na\n", 0, 0},     // reordered lines are no change
        {"a\r\nb\n", "a\nb\nb\n", 1, 0},    // CR before LF is not part of the line
        {"x\nx\n", "x\ny\n", 1, 1},
        {"", "\n\n", 2, 0},  // two empty lines
    };
    for (const auto& c : cases) {
        auto [a, r] = line_change_counts(c.old_text, c.new_text);
        EXPECT_EQ(a, c.added) << c.new_text;
        EXPECT_EQ(r, c.removed) << c.new_text;
    }
}

TEST(UpdatesHelpers, ScalarText) {
    EXPECT_EQ(scalar_text(parse("\"a\"")), "a");
    EXPECT_EQ(scalar_text(parse("42")), "42");
    EXPECT_EQ(scalar_text(parse("-3")), "-3");
    EXPECT_EQ(scalar_text(parse("false")), "false");
    // Null gives no text instead of the word null, so a null member reads like a missing one.
    EXPECT_EQ(scalar_text(parse("null")), std::nullopt);
    EXPECT_EQ(scalar_text(parse("[1]")), std::nullopt);
}

TEST(UpdatesHelpers, SipHashMatchesTheReferenceVectors) {
    // The reference SipHash-2-4 vector (key 00..0f, message 00..0e) checks the rounds the
    // fingerprint uses with fewer iterations.
    std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string msg;
    for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
    // The key bytes are read little-endian, so byte 00 is the lowest of k0 and 08 the lowest of
    // k1. The arguments 2 and 4 are the rounds for each block and at the end.
    acp::detail::SipHasher h(2, 4, k0, k1);
    // The 15 bytes arrive as 3 and 12: the first piece is shorter than an 8-byte block, the second
    // completes it and leaves 7 over. This fails if bytes are not carried over between writes.
    h.write(msg.substr(0, 3));
    h.write(msg.substr(3));  // fed in pieces
    EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
    // Without input there is still a final block, which holds the length 0.
    acp::detail::SipHasher empty(2, 4, k0, k1);
    EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
}

TEST(UpdatesHelpers, CommandFingerprintReportsOnlyChanges) {
    mrm::rt::ManualClock clock;
    UpdateMapper m(ConnectorKind::KiroAcpV3, "/w", clock);
    std::vector<AgentCommand> a{{"help", "Show help"}, {"clear", std::nullopt}};
    std::vector<AgentCommand> b{{"help", std::nullopt}, {"clear", std::nullopt}};
    // The first list counts as a change even when it is empty, because nothing was reported before
    // it.
    EXPECT_TRUE(m.commands_fingerprint({}));
    EXPECT_FALSE(m.commands_fingerprint({}));
    EXPECT_TRUE(m.commands_fingerprint(a));
    EXPECT_FALSE(m.commands_fingerprint(a));
    EXPECT_TRUE(m.commands_fingerprint(b));  // a description dropped is a change
}

TEST(UpdatesHelpers, PermissionOutcomeBodies) {
    EXPECT_EQ(permission_outcome("allow-1").dump(),
              R"({"outcome":{"outcome":"selected","optionId":"allow-1"}})");
    // Without a chosen option, the optionId member is left out altogether.
    EXPECT_EQ(permission_outcome(std::nullopt).dump(), R"({"outcome":{"outcome":"cancelled"}})");
}

// The agent's own reason beyond its error's message: a text member of `data`, on one line and
// bounded; anything else gives none.
TEST(UpdatesHelpers, ErrorDetailIsTheAgentsOwnReason) {
    // Has to exceed kErrorDetailChars for the bounded case. The cut text keeps one character less
    // than the limit, and the ellipsis fills the last place; it counts as one character although
    // it takes three bytes in UTF-8.
    const std::string long_reason(400, 'x');
    struct Case {
        const char* name;
        std::optional<Json> data;
        std::string want;
    };
    // details outranks message wherever it stands in the object, but gives way when it is blank.
    // Newlines and tabs become spaces, and the ends are trimmed. Data that is itself a string
    // gives no reason.
    const Case cases[] = {
        {"details", parse(R"({"details":"Plan mode needs a git repository"})"),
         "Plan mode needs a git repository"},
        {"detail", parse(R"({"detail":"model is busy"})"), "model is busy"},
        {"message", parse(R"({"message":"quota exceeded"})"), "quota exceeded"},
        {"details first", parse(R"({"message":"b","details":"a"})"), "a"},
        {"blank details, then message", parse(R"({"details":"  ","message":"m"})"), "m"},
        {"one line", parse(R"({"details":" first\nsecond\tthird "})"), "first second third"},
        {"bounded", Json{{"details", long_reason}}, std::string(kErrorDetailChars - 1, 'x') + "\u2026"},
        {"not text", parse(R"({"details":{"code":7}})"), ""},
        {"plain string", Json("response to `session/prompt` never received: closed"), ""},
        {"none", std::nullopt, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_detail(rpc::RpcError{-32603, "Internal error", c.data}), c.want) << c.name;
}
