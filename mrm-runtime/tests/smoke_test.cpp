/*
 * Builds the runtime and logging headers together, then puts one item into an empty channel of
 * four.
 */
#include <gtest/gtest.h>
#include "mrm/rt/channel.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/watch.hpp"
#include "mrm/rt/runtime.hpp"
#include "mrm/rt/timer.hpp"
#include "mrm/rt/thread.hpp"
#include "mrm/log/logging.hpp"
TEST(Smoke, Builds) { auto [tx, rx] = mrm::rt::channel<int>(4); EXPECT_TRUE(tx.try_send(1)); }
