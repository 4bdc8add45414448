// Many producers, one consumer, one bounded channel: nothing lost, nothing duplicated, each
// producer's items in its order. MRM_SOAK_MESSAGES scales the run: 10^6 by default, a quarter
// of that under ThreadSanitizer, whose cost per wake-up would make the run take tens of seconds
// on two cores.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mrm/rt/channel.hpp"
#include "mrm/rt/runtime.hpp"
#include "support.hpp"

using namespace mrm::rt;
using mrm::rt::testing::env_number;
using mrm::rt::testing::start;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr long kDefaultMessages = 250'000;
#else
constexpr long kDefaultMessages = 1'000'000;
#endif

struct Item {
  std::uint32_t producer;
  std::uint32_t seq;
};

struct Tally {
  std::uint64_t total = 0;
  std::uint64_t out_of_order = 0;
};

Task<Tally> consume(Receiver<Item> rx, std::uint32_t producers) {
  Tally t;
  std::vector<std::uint32_t> next(producers, 0);
  for (;;) {
    // Drain what is there without suspending, then wait.
    auto got = rx.try_recv();
    if (!got) {
      if (got.error() == RecvError::closed) break;
      auto v = co_await rx.async_recv();
      if (!v) break;
      got = *v;
    }
    if (got->seq != next[got->producer]) ++t.out_of_order;
    next[got->producer] = got->seq + 1;
    ++t.total;
  }
  co_return t;
}

Task<void> produce(Sender<Item> tx, std::uint32_t id, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto r = co_await tx.async_send(Item{id, i});
    if (!r) co_return;
  }
}

TEST(SoakTest, EightProducersOneConsumerBoundedChannel) {
  constexpr std::uint32_t kProducers = 8;
  const auto total = static_cast<std::uint32_t>(env_number("MRM_SOAK_MESSAGES", kDefaultMessages));
  const std::uint32_t per = total / kProducers;

  Runtime rt;
  auto [tx, rx] = channel<Item>(256);
  auto tally = start(rt.make_strand(), consume(std::move(rx), kProducers));
  // Half the producers are tasks on the runtime, half are plain threads.
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    if (p % 2 == 0) {
      spawn(rt.make_strand(), produce(tx, p, per));
    } else {
      threads.emplace_back([tx, p, per] {
        for (std::uint32_t i = 0; i < per; ++i) ASSERT_TRUE(tx.blocking_send(Item{p, i}));
      });
    }
  }
  tx.reset();  // the stream ends when the last producer is done
  for (auto& t : threads) t.join();
  const auto t = tally.get();
  EXPECT_EQ(t.total, std::uint64_t{per} * kProducers);
  EXPECT_EQ(t.out_of_order, 0u);
}

}  // namespace
