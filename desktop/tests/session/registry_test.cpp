// The companion registry: one entry per companion pid, the mark of the companion handed to the
// session, and what a reconnecting companion's old connection may still remove.
#include "session/registry.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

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

// Set aside is kept by the companion's process, not its registration: it outlives reconnects and
// ends when the user takes it back or another process gets its pid. A new registry (murmel
// started again) holds nobody aside.
TEST(MrmRegistry, SetAsideFollowsTheProcess) {
    std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> started{{100, 5}, {200, 7}};
    auto start_time = [&](std::uint32_t pid) -> std::optional<std::uint64_t> {
        auto it = started.find(pid);
        return it == started.end() ? std::nullopt : it->second;
    };
    MrmRegistry reg(start_time);
    const auto a = reg.register_peer({"/w/a", 11, 12, 100});
    ASSERT_TRUE(reg.mark_current(100, a));
    EXPECT_FALSE(reg.set_aside(100));

    reg.clear_current(100, a);
    reg.hold_aside(100);
    EXPECT_TRUE(reg.set_aside(100));
    auto rows = reg.snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].is_aside);
    EXPECT_FALSE(rows[0].is_current);

    // Its connection ends and it comes back: still aside.
    reg.unregister(100, a);
    (void)reg.register_peer({"/w/a", 11, 13, 100});
    EXPECT_TRUE(reg.set_aside(100));

    // Taken back: its next connection is followed.
    reg.take_back(100);
    EXPECT_FALSE(reg.set_aside(100));
    EXPECT_FALSE(reg.snapshot().at(0).is_aside);

    // A later process under a set-aside pid is a new companion.
    reg.hold_aside(200);
    started[200] = 9;
    EXPECT_FALSE(reg.set_aside(200));
    started[200] = 7;
    EXPECT_FALSE(reg.set_aside(200)) << "the old process's entry was forgotten";

    reg.hold_aside(100);
    EXPECT_FALSE(MrmRegistry(start_time).set_aside(100));
}

// The end of a set-aside companion's connection takes its mark away when the companion said it
// was exiting or its process is gone, and only then: a running companion reconnects and stays aside.
TEST(MrmRegistry, AConnectionEndForgetsTheMarkOfAnEndedCompanion) {
    std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> started{{100, 5}};
    MrmRegistry reg([&](std::uint32_t pid) -> std::optional<std::uint64_t> {
        auto it = started.find(pid);
        return it == started.end() ? std::nullopt : it->second;
    });
    struct Case {
        const char* what;
        bool exited;
        std::optional<std::uint64_t> start_after;  // the pid's process when the connection ends
        bool kept;
    };
    const std::vector<Case> cases = {
        {"still running", false, 5, true},
        {"said it was exiting", true, 5, false},
        {"its process gone", false, std::nullopt, false},
        {"its pid taken by another process", false, 9, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        started[100] = 5;
        reg.hold_aside(100);
        if (c.start_after)
            started[100] = *c.start_after;
        else
            started.erase(100);
        reg.connection_ended(100, c.exited);
        EXPECT_EQ(reg.aside_marks(), c.kept ? 1u : 0u);
        reg.take_back(100);
    }
    reg.connection_ended(200, true);  // no mark: nothing happens
    EXPECT_EQ(reg.aside_marks(), 0u);
}

}  // namespace
}  // namespace mrm::desktop::session
