// The companion registry: one entry per companion pid, the mark of the companion handed to the
// session, and what a reconnecting companion's old connection may still remove.
#include "session/registry.hpp"

#include <gtest/gtest.h>

namespace mrm::desktop::session {
namespace {

TEST(MrmRegistry, EntriesMarksAndTickets) {
    MrmRegistry reg;
    const auto a = reg.register_peer({"/w/a", 11, 12, 100});
    const auto b = reg.register_peer({"/w/b", std::nullopt, std::nullopt, 200});
    EXPECT_EQ(reg.size(), 2u);
    EXPECT_FALSE(reg.current());
    for (auto const& row : reg.snapshot()) EXPECT_FALSE(row.is_current);

    ASSERT_TRUE(reg.mark_current(100, a));
    // Another companion leaving keeps the mark; an unknown pid changes nothing.
    reg.unregister(200, b);
    reg.unregister(300);
    EXPECT_EQ(reg.current(), 100u);
    EXPECT_EQ(reg.size(), 1u);

    // The same companion again: its new entry replaces the old one, and the old connection's end
    // removes nothing.
    const auto a2 = reg.register_peer({"/w/a2", 11, std::nullopt, 100});
    reg.unregister(100, a);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg.snapshot().at(0).peer.cwd, "/w/a2");
    EXPECT_EQ(reg.current(), 100u);
    EXPECT_FALSE(reg.mark_current(100, a));  // a registration that is gone is never marked

    reg.unregister(100, a2);
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_FALSE(reg.current());
}

TEST(MrmRegistry, SnapshotPids) {
    MrmRegistry reg;
    (void)reg.register_peer({"/w", 50, 70, 1});
    (void)reg.register_peer({"/w", std::nullopt, std::nullopt, 2});
    auto descendants = [](std::uint32_t pid) {
        EXPECT_EQ(pid, 50u);
        return std::vector<std::uint32_t>{50, 60, 55, 70};
    };
    for (auto const& row : reg.snapshot(descendants)) {
        if (row.peer.mrm_pid == 1)
            EXPECT_EQ(row.pids, (std::vector<std::uint32_t>{50, 55, 60, 70}));
        else
            EXPECT_TRUE(row.pids.empty());  // no child, no TUI: owns no listed session
    }
}

}  // namespace
}  // namespace mrm::desktop::session
