// The store lookups other parts of the application ask: a chat's model, the recent chats, and the
// reply a chat wrote after its prompt.
#include <gtest/gtest.h>

#include "kiro/lookups.hpp"
#include "kiro/reply.hpp"
#include "kiro_store/fake_store.hpp"

namespace mrm::agents::kiro {
namespace {

using namespace std::chrono_literals;

// Exercises the read-only lookups over a fake Kiro store that each test fills itself. They cover
// the model text of one chat, the list of recent chats across workspaces, and the latest reply
// text in a messages file. The reply lookup returns a length along with the text, and passing that
// length back in makes the next read continue from there. The model cases show that blank or
// absent values, unknown ids and ids with path parts give no result.
TEST(KiroLookups, ModelOfASession) {
    testing::FakeKiroStore fake;
    fake.session({"/w"}, "sess_a").meta(R"("modelId":" claude-x ")");
    fake.session({"/w"}, "sess_b").meta(R"("modelId":"   ")");
    fake.session({"/w"}, "sess_c").meta("");
    EXPECT_EQ(session_json_text(fake.store(), "/w", "sess_a"), " claude-x ");  // as stored
    EXPECT_EQ(session_json_text(fake.store(), "/w", "a"), " claude-x ");       // the id without "sess_"
    EXPECT_FALSE(session_json_text(fake.store(), "/w", "sess_b"));
    EXPECT_FALSE(session_json_text(fake.store(), "/w", "sess_c"));
    EXPECT_FALSE(session_json_text(fake.store(), "/w", "sess_none"));
    EXPECT_FALSE(session_json_text(fake.store(), "/w", "../sess_a"));
}

// Fourteen chats, aged 0 to 13 hours, are spread over three workspaces, so a correct list has to
// merge workspaces and sort by age.
TEST(KiroLookups, RecentSessionsOfEveryWorkspace) {
    testing::FakeKiroStore fake;
    const auto now = std::chrono::system_clock::now();
    auto probe = testing::fake_probe({});
    for (int i = 0; i < 14; ++i) {
        fake.session({"/w" + std::to_string(i % 3)}, "sess_" + std::to_string(i))
            .meta(R"("title":"chat )" + std::to_string(i) + "\"")
            .record("u", "user", R"("content":"hi")")
            .modified(now - std::chrono::hours(i));
    }
    // This chat is 15 days old, and must not push a fresher one out of the list.
    fake.session({"/w0"}, "sess_old").meta("").record("u", "user").modified(now - 15 * 24h);
    auto recent = recent_sessions(fake.store(), probe, kRecentMaxAge, kRecentLimit, now);
    // The limit cuts the 14 fresh chats to the 12 newest, sess_0 to sess_11.
    ASSERT_EQ(recent.size(), 12u);
    EXPECT_EQ(recent.front().id, "sess_0");
    EXPECT_EQ(recent.front().title, "chat 0");
    EXPECT_EQ(recent.back().id, "sess_11");
    // A 90 minute window admits the chats aged 0 and 1 hour; the next is 2 hours old.
    EXPECT_EQ(recent_sessions(fake.store(), probe, 90min, 12, now).size(), 2u);
}

TEST(KiroLookups, ReplyAfterThePrompt) {
    testing::FakeKiroStore fake;
    auto s = fake.session({"/w"}, "sess_r");
    const auto say = [](std::string_view text) {
        return R"("content":")" + std::string(text) + R"(","operationType":"Say")";
    };
    // No user record: every assistant record counts; the last that qualifies wins.
    s.record("a0", "assistant", say("early"))
        .record("a1", "assistant", R"("content":"thinking","operationType":"Reasoning")");
    // The Reasoning record comes last but is not something said, so "early" stays the answer.
    auto first = read_reply_text(s.messages(), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "early");

    s.record("u1", "user", R"("content":"go")")
        .record("a2", "assistant", say("one"))
        .record("a3", "assistant", say("two"))
        .record("a4", "assistant", R"("content":"sub","subExecutionId":"x")")
        .record("a5", "assistant", R"("content":"   ")");
    // Reading backwards, a5 is blank and a4 belongs to a sub-execution, so both are passed over
    // and a3 wins.
    auto latest = read_reply_text(s.messages(), std::nullopt);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->text, "two");
    // The length is a byte offset at the end of the file, which is what the next read takes as its
    // start.
    EXPECT_EQ(latest->length, fs::file_size(s.messages()));

    // From where the last read stopped; a start past the end (the file was replaced) reads it all.
    s.record("a6", "assistant", say("three"));
    EXPECT_EQ(read_reply_text(s.messages(), latest->length)->text, "three");
    auto again = read_reply_text(s.messages(), 1u << 30);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "three");
    // Nothing new to read is a success with empty text, whereas a missing file gives no result at
    // all.
    auto nothing = read_reply_text(s.messages(), fs::file_size(s.messages()));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->text, "");
    EXPECT_FALSE(read_reply_text(fake.root() / "missing.jsonl", std::nullopt));
}

}  // namespace
}  // namespace mrm::agents::kiro
