// Following messages.jsonl: the read step's line rules and the task that delivers batches.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>

#include "kiro/tailer.hpp"
#include "kiro_store/fake_store.hpp"
#include "log_child.hpp"

namespace mrm::agents::kiro {
namespace {

using testing::kiro_line;

std::vector<std::string> ids(const TailStep& s) {
    std::vector<std::string> out;
    for (const auto& r : s.records) out.push_back(r.record.id);
    return out;
}

class TailRead : public ::testing::Test {
  protected:
    testing::FakeKiroStore fake;
    testing::FakeKiroSession session = fake.session({"/w"}, "sess_t");
    TailState st{.path = session.messages()};
};

TEST_F(TailRead, LinesAsKiroWritesThem) {
    EXPECT_TRUE(read_new_lines(st).records.empty());  // no file yet
    const auto a = kiro_line("a", "user"), b = kiro_line("b", "user");
    session.append(a + "\r\n\r\n   \n" + "{broken\n" + b.substr(0, 10));
    auto first = read_new_lines(st);
    EXPECT_EQ(ids(first), std::vector<std::string>{"a"});
    ASSERT_EQ(first.notes.size(), 1u);  // the broken line, not the blanks, not the half line
    EXPECT_EQ(first.notes[0].offset, a.size() + 8);
    EXPECT_EQ(st.offset, a.size() + 16);

    session.append(b.substr(10));  // the rest, still without its line feed: a whole record
    auto second = read_new_lines(st);
    EXPECT_EQ(ids(second), std::vector<std::string>{"b"});
    EXPECT_EQ(second.records[0].line_offset, a.size() + 16);
    EXPECT_TRUE(second.notes.empty());
    session.append("\n");
    EXPECT_TRUE(read_new_lines(st).records.empty());  // its line feed delivers nothing more

    fs::resize_file(session.messages(), 0);
    session.record("c", "user").record("d", "user");
    auto reset = read_new_lines(st);
    EXPECT_EQ(ids(reset), (std::vector<std::string>{"c", "d"}));
    ASSERT_EQ(reset.notes.size(), 1u);
    EXPECT_EQ(reset.notes[0].kind, TailNote::Kind::Reset);

    fs::remove(session.messages());
    EXPECT_TRUE(read_new_lines(st).records.empty());
    EXPECT_EQ(st.offset, 0u);
    session.record("e", "user");
    EXPECT_EQ(ids(read_new_lines(st)), std::vector<std::string>{"e"});
}

TEST_F(TailRead, LongLinesNeitherStallNorLoseTheRest) {
    st.chunk = 64;  // small chunks and cap stand in for 8 and 64 MiB
    st.chunk_cap = 256;
    const auto small = kiro_line("s", "user");
    const std::string mid = kiro_line("m", "user", R"("content":")" + std::string(150, 'x') + "\"");
    session.append(small + "\n" + mid + "\n");
    EXPECT_EQ(ids(read_new_lines(st)), (std::vector<std::string>{"s", "m"}));  // the chunk grew for "m"

    const std::string huge = kiro_line("h", "user", R"("content":")" + std::string(600, 'y') + "\"");
    session.append(huge.substr(0, 400));  // past the cap and still being written
    auto skipped = read_new_lines(st);
    EXPECT_TRUE(skipped.records.empty());
    session.append(huge.substr(400) + "\n" + kiro_line("after", "user") + "\n");
    auto rest = read_new_lines(st);
    EXPECT_EQ(ids(rest), std::vector<std::string>{"after"});
    ASSERT_EQ(skipped.notes.size() + rest.notes.size(), 1u);  // one warning for the skipped line
}

// A record written in pieces, read after each: it comes once, at the first piece after which the
// bytes so far are a whole record (as a read of the file so far from its start finds), whatever
// brackets, quotes and escapes its strings hold, and a line that opens some other way likewise.
TEST_F(TailRead, ARecordWrittenInPiecesComesOnceWhenWhole) {
    const std::string tricky =
        kiro_line("t", "assistant", R"("content":"a \"}\" ] [ { \\\\\" } x","args":[{"k":[1,{"v":"]"}]}])");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", kiro_line("p", "user")},
        {"brackets and escapes in strings", tricky},
        {"white space and a byte order mark before it", "\xEF\xBB\xBF  \t" + kiro_line("b", "user")},
        {"an array", R"([1,[2,{"x":"]"}],"[{"])"},
        {"a string", R"("a line that is one \"string\"")"},
    };
    for (const auto& [name, line] : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
            fs::remove(session.messages());
            TailState tail{.path = session.messages()};
            const std::string lead = kiro_line("first", "user") + "\n";
            session.append(lead);
            ASSERT_EQ(read_new_lines(tail).records.size(), 1u);
            std::size_t delivered = 0, notes = 0, expected_at = 0, delivered_at = 0;
            for (std::size_t at = 0; at < line.size(); at += piece) {
                const std::size_t end = std::min(at + piece, line.size());
                session.append(std::string_view(line).substr(at, end - at));
                const auto step = read_new_lines(tail);
                notes += step.notes.size();
                for (const auto& r : step.records) {
                    EXPECT_EQ(r.line_offset, lead.size());
                    ++delivered;
                    delivered_at = end;
                }
                TailState fresh{.path = session.messages()};
                if (!expected_at && read_new_lines(fresh).records.size() == 2) expected_at = end;
            }
            session.append("\n");
            const auto last = read_new_lines(tail);
            delivered += last.records.size();
            notes += last.notes.size();
            EXPECT_EQ(expected_at, line.size());
            EXPECT_EQ(delivered_at, expected_at);
            EXPECT_EQ(delivered, 1u);
            EXPECT_EQ(notes, 0u);
            EXPECT_EQ(tail.offset, lead.size() + line.size() + 1);
        }
    }
}

// A whole value followed by more is no record: nothing comes while more is written, and its line
// feed brings one warning; the next record comes as usual.
TEST_F(TailRead, AValueFollowedByMoreWaitsForItsLineFeed) {
    const std::string line = kiro_line("g", "user");
    session.append(line + " x");
    EXPECT_TRUE(read_new_lines(st).records.empty());
    session.append("yz {}");
    const auto more = read_new_lines(st);
    EXPECT_TRUE(more.records.empty());
    EXPECT_TRUE(more.notes.empty());
    session.append("\n" + kiro_line("next", "user"));
    const auto ended = read_new_lines(st);
    EXPECT_EQ(ids(ended), std::vector<std::string>{"next"});
    ASSERT_EQ(ended.notes.size(), 1u);
    EXPECT_EQ(ended.notes[0].offset, 0u);
}

TEST_F(TailRead, WalkKeepsRecordsOfEarlierLines) {
    TailStep out;
    const std::string bytes = kiro_line("a", "user") + "\n" + kiro_line("b", "user");
    EXPECT_EQ(walk_lines(bytes, 100, false, out), kiro_line("a", "user").size() + 1);
    EXPECT_EQ(ids(out), std::vector<std::string>{"a"});
    EXPECT_EQ(out.records[0].line_offset, 100u);
    EXPECT_EQ(walk_lines("\xff\xfe\n", 0, true, out), 3u);  // lossy decoding, then unparsable
    EXPECT_EQ(walk_lines(R"({"id":"c"})"
                         "\xff",
                         0, true, out),
              0u);  // an unfinished tail is strict
}

TEST(Tailer, AppendingWhileTailedDeliversEachRecordOnce) {
    rt::Runtime rt;
    testing::FakeKiroStore fake;
    auto session = fake.session({"/w"}, "sess_live");
    session.record("old-1", "user").record("old-2", "user");
    auto handle =
        spawn_tailer(rt, rt.clock(), session.messages(),
                     {.poll = std::chrono::milliseconds(20), .debounce = std::chrono::milliseconds(1)});

    std::vector<std::string> got;
    auto take_until = [&](const std::string& last) {
        while (got.empty() || got.back() != last) {
            auto fut =
                boost::asio::co_spawn(rt.executor(), handle.batches().async_recv(), boost::asio::use_future);
            ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready)
                << "no batch for " << last;
            auto batch = fut.get();
            ASSERT_TRUE(batch);
            for (auto& r : *batch) got.push_back(r.record.id);
        }
    };
    const auto third = kiro_line("new-3", "user");
    session.append(third.substr(0, 15));
    session.append(third.substr(15) + "\n");
    take_until("new-3");
    for (int i = 4; i < 40; ++i) session.record("new-" + std::to_string(i), "user");
    take_until("new-39");
    session.append(kiro_line("last", "user"));  // no line feed: still a whole record
    take_until("last");
    session.append("\n");
    session.record("sentinel", "user");
    take_until("sentinel");

    std::vector<std::string> want{"new-3"};
    for (int i = 4; i < 40; ++i) want.push_back("new-" + std::to_string(i));
    want.push_back("last");
    want.push_back("sentinel");
    EXPECT_EQ(got, want);  // nothing old, nothing twice, in file order
}

// A messages file whose lines do not read (a torn or foreign file) is not copied into our log a
// line each: a few warnings and then one at each power of two, the records among them delivered.
// Logging is process-wide and once per process, so the check runs in a child of its own.
TEST(Tailer, UnparsableLinesAreLoggedInAFewLines) {
    testing::in_log_child([](testing::LogChild& child) {
        testing::FakeKiroStore fake;
        child.remove_at_end(fake.root());
        child.log_to(fake.root() / "logs");
        rt::Runtime rt;
        auto session = fake.session({"/w"}, "sess_junk");
        session.record("old", "user");
        auto handle =
            spawn_tailer(rt, rt.clock(), session.messages(),
                         {.poll = std::chrono::milliseconds(20), .debounce = std::chrono::milliseconds(1)});
        std::string junk;
        for (int i = 0; i < 3000; ++i) junk += "not json " + std::to_string(i) + "\n";
        session.append(junk);
        session.record("after", "user");
        for (bool seen = false; !seen;) {
            auto fut =
                boost::asio::co_spawn(rt.executor(), handle.batches().async_recv(), boost::asio::use_future);
            if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) child.fail("no batch");
            auto batch = fut.get();
            if (!batch) child.fail("the tail ended");
            for (auto& r : *batch) seen = seen || r.record.id == "after";
        }
        const std::string text = child.logged();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("skipping unparsable JSONL line", at)) != std::string::npos;
             ++at)
            ++n;
        // The 1st to 4th and the 8th, 16th, … 2048th.
        if (n != 13) child.fail("logged " + std::to_string(n) + " times:\n" + text);
    });
}

}  // namespace
}  // namespace mrm::agents::kiro
