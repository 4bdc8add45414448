#include <set>
#include <string>

#include <gtest/gtest.h>

#include "acp/warm.hpp"

namespace mrm::agents::acp {
namespace {

using namespace std::chrono_literals;

// A parked connection without an agent: its queue and its shared record.
struct Parked {
    rt::Receiver<SessionCommand> rx;
    WarmEntry entry;
};

Parked parked(std::string key, std::uint64_t owner, std::optional<std::string> session) {
    auto [tx, rx] = rt::unbounded_channel<SessionCommand>();
    auto shared = RunnerShared::make(spec::OpenCode{});
    shared->session_id.set(std::move(session));
    return Parked{std::move(rx), WarmEntry{std::move(key), std::move(tx), std::move(shared), owner}};
}

std::vector<std::uint64_t> owners(const WarmPool::Taken& t) {
    std::vector<std::uint64_t> out;
    if (t.reuse) out.push_back(t.reuse->owner);
    for (const auto& h : t.holders) out.push_back(h.owner);
    return out;
}

class WarmPoolTest : public ::testing::Test {
  protected:
    // Joins a parked connection; its queue stays open while the fixture keeps the receiver.
    void join(std::string key, std::uint64_t owner, std::optional<std::string> session) {
        auto p = parked(std::move(key), owner, std::move(session));
        receivers.push_back(std::move(p.rx));
        pool.join(std::move(p.entry));
    }
    WarmPool pool;
    std::vector<rt::Receiver<SessionCommand>> receivers;
};

TEST_F(WarmPoolTest, WithoutResumeTheNewestEntryOfTheKeyIsTaken) {
    join("k", 1, "S1");
    join("k", 2, "S2");
    join("other", 3, "S3");
    EXPECT_EQ(owners(pool.take("k", std::nullopt)), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(owners(pool.take("k", std::nullopt)), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(owners(pool.take("k", std::nullopt)), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(pool.size(), 1u);
}

TEST_F(WarmPoolTest, ResumeTakesTheKeyWithTheSessionAndEveryOtherHolderOfIt) {
    join("k", 1, "S");          // same key, same session: reused
    join("k", 2, "T");          // same key, another session: stays parked
    join("elsewhere", 3, "S");  // another key holding S: closed by the caller
    auto t = pool.take("k", "S");
    EXPECT_EQ(owners(t), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(pool.size(), 1u);

    // Nobody with the key holds S: nothing reused, the holder is still taken out.
    join("elsewhere", 4, "S");
    auto none = pool.take("k", "S");
    EXPECT_FALSE(none.reuse);
    EXPECT_EQ(owners(none), (std::vector<std::uint64_t>{4}));
}

TEST_F(WarmPoolTest, DeadEntriesWithdrawAndRejoin) {
    join("k", 1, "S");
    join("k", 2, "S");
    receivers[1].reset();  // the runner of 2 has ended
    EXPECT_EQ(owners(pool.take("k", std::nullopt)), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(pool.size(), 0u);

    join("k", 5, "A");
    join("k", 6, "B");
    join("k", 5, "C");  // parking again replaces the runner's entry and goes last
    EXPECT_EQ(pool.size(), 2u);
    pool.withdraw(6);
    auto t = pool.take("k", std::nullopt);
    ASSERT_TRUE(t.reuse);
    EXPECT_EQ(t.reuse->shared->session_id.get(), "C");
    EXPECT_EQ(pool.size(), 0u);
}

TEST(WarmKey, OnlyWhatTheAgentRunsWithTakesPart) {
    const auto base =
        RunnerConfig::make(spec::Kiro{KiroEngine::Auto}, spawn::ProgramName{"kiro-cli"}, "/work/a");
    auto timing = base;
    timing.backoff_initial = 1s;
    timing.resume_session = "S";
    timing.preferred_model = "m";
    timing.prompt_preamble = "p";
    EXPECT_EQ(warm::key(base), warm::key(timing));

    std::vector<RunnerConfig> differ(6, base);
    differ[0].spec = spec::Kiro{KiroEngine::V2};
    differ[1].program = spawn::ProgramPath{"kiro-cli"};
    differ[2].args = {"--x"};
    differ[3].kiro.agent = "dev";
    differ[4].env = {{"A", "1"}};
    differ[5].cwd = "/work/b";
    for (const auto& c : differ) EXPECT_NE(warm::key(base), warm::key(c));
    // Pairs are kept apart: ("a|b") is not ("a", "b").
    auto one = base, two = base;
    one.args = {"a|b"};
    two.args = {"a", "b"};
    EXPECT_NE(warm::key(one), warm::key(two));
}

TEST(WarmKey, BytesThatAreNotUtf8AreKeptApartWithoutFailing) {
    const auto base = RunnerConfig::make(spec::Generic{"agent"}, spawn::ProgramName{"agent"}, "/work/a");
    std::vector<RunnerConfig> configs(4, base);
    configs[0].args = {"\xff"};
    configs[1].args = {"\xfe"};
    configs[2].env = {{"A", "\xc3"}};
    configs[3].env = {{"A", "\xc3("}};
    std::set<std::string> keys;
    for (const auto& c : configs) keys.insert(warm::key(c));
    EXPECT_EQ(keys.size(), configs.size());
    EXPECT_FALSE(keys.contains(warm::key(base)));
}

}  // namespace
}  // namespace mrm::agents::acp
