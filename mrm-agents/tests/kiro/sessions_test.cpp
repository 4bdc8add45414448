// Kiro's small session files, the liveness of a lock, and the listing of a store.
#include <gtest/gtest.h>

#include <fstream>

#include "kiro_store/fake_store.hpp"
#include "mrm/agents/kiro/sessions.hpp"

namespace mrm::agents::kiro {
namespace {

using namespace std::chrono_literals;

// Lays out session folders, lock files and turn markers in a fake Kiro store and checks what the
// readers, the liveness rules and the listing make of them. Raw bytes reach the disk through this
// helper, which replaces the whole file, so one path can serve a row of cases in turn. Processes
// come from a fake probe, a table of pid, image name and start time, so whether a lock is live
// depends on no real process. The listing tests share a store, a probe and one clock reading
// through their fixture, and set file times relative to that reading before they list.
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(SessionFiles, TolerantReaders) {
    testing::FakeKiroStore fake;
    const auto dir = fake.session({"/w"}, "sess_1").dir();
    // Byte order marks, even two in a row, and unknown fields are tolerated, and a missing id
    // reads as empty. A null id, a repeated id, a number for createdAt, a null workspacePaths or
    // text after the value makes the file unreadable. An array is read by position, so ["a","t"]
    // gives the id "a".
    struct Case {
        std::string_view text;
        std::optional<std::string> id;  // none: unreadable
    } cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"id\":\"a\",\"title\":null}", "a"},
        {R"({"id":"a","createdAt":1700000000})", std::nullopt},
        {R"({"id":"a","extra":{"deep":[1]}})", "a"},
        {R"({"id":null})", std::nullopt},
        {R"({"title":"t"})", ""},
        {R"({"id":"a","id":"b"})", std::nullopt},
        {R"({"id":"a"} x)", std::nullopt},
        {R"(["a","t"])", "a"},
        {R"({"workspacePaths":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        write(dir / "session.json", c.text);
        auto got = read_session_json(dir);
        // Reduces the result to its id while keeping two outcomes apart: nullopt for a file that
        // does not read, "" for one that reads but names no id.
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.id) << c.text;
    }
    EXPECT_FALSE(read_session_json(dir / "missing"));

    // What counts is that the key is there with a value: workflow set to false and an empty role
    // both mark the session, while a null role does not. A _meta of another type, or text that is
    // no JSON, gives false and no error.
    const std::pair<std::string_view, bool> workflow[] = {
        {R"({"_meta":{"kiro":{"workflow":false}}})", true},
        {R"({"_meta":"kiro"})", false},
        {R"({"_meta":{"kiro":{"serverSession":{"role":""}}}})", true},
        {R"({"_meta":{"kiro":{"serverSession":{"role":null}}}})", false},
        {"not json", false},
    };
    for (const auto& [text, want] : workflow) {
        write(dir / "session.json", text);
        EXPECT_EQ(is_workflow_or_subagent(dir), want) << text;
    }

    // A lock without a pid names no process, so it is refused although the JSON itself is well
    // formed.
    write(dir / ".lock", R"({"started_at":"x"})");
    EXPECT_FALSE(read_lock_file(dir / ".lock"));
    write(dir / ".lock", "\xEF\xBB\xBF{\"pid\":42}");
    EXPECT_EQ(read_lock_file(dir / ".lock"), (LockFile{42, std::nullopt}));
    // 4294967296 is 2^32, one more than a 32-bit pid can hold. It must be refused, since cutting
    // it down would give pid 0.
    write(dir / ".lock", R"({"pid":4294967296})");
    EXPECT_FALSE(read_lock_file(dir / ".lock"));
}

TEST(TurnMarkers, NamesAndFreshness) {
    // A sign is accepted in some places: "+123--5.json" is pid 123, a hyphen, then the time -5. A
    // pid may not be negative, both parts need digits, and the suffix must match in case.
    const std::pair<std::string_view, std::optional<MarkerName>> names[] = {
        {"123-1700000000000.json", MarkerName{123, 1700000000000}},
        {"+123--5.json", MarkerName{123, -5}},
        {"123.json", std::nullopt},
        {"-123-5.json", std::nullopt},
        {"123-.json", std::nullopt},
        {"123-5.JSON", std::nullopt},
        {".json", std::nullopt},
        {"4294967296-1.json", std::nullopt},
        {"1-+.json", std::nullopt},
    };
    for (const auto& [name, want] : names) EXPECT_EQ(parse_marker_name(name), want) << name;

    testing::FakeKiroStore fake;
    const std::int64_t now = 10'000'000;
    // The freshness limit is 95,000 ms, inclusive: with now at 10,000,000, a last sign of life at
    // 9,905,000 is fresh and one at 9,904,999 is stale. Both names carry now - 1000, so pid 7 is
    // found stale only if the time inside the file beats the one in the name.
    fake.turn_marker(7, now - 1000, R"({"pid":7,"last_alive_at_ms":)" + std::to_string(now - 95001) + "}");
    fake.turn_marker(8, now - 1000, R"({"pid":8,"last_alive_at_ms":)" + std::to_string(now - 95000) + "}");
    fake.turn_marker(9, now - 5);              // unreadable: its name's time counts
    fake.turn_marker(10, now + 50'000, "{}");  // no pid: falls back to the name, a future time
    // Taking this time from now would overflow a signed 64-bit integer, so the age must be worked
    // out without wrapping round. The marker has to come out as stale.
    fake.turn_marker(11, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(has_fresh_turn_marker(fake.markers(), 7, now));
    EXPECT_TRUE(has_fresh_turn_marker(fake.markers(), 8, now));
    EXPECT_TRUE(has_fresh_turn_marker(fake.markers(), 9, now));
    EXPECT_TRUE(has_fresh_turn_marker(fake.markers(), 10, now));
    EXPECT_FALSE(has_fresh_turn_marker(fake.markers(), 11, now));
    auto all = list_turn_markers(fake.markers(), false, 0, now);
    // Pids 7 and 11 are stale and left out, which leaves 8, 9 and 10.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].pid, 8u);  // sorted by start time: 8 has none (0), then 9, then 10
    EXPECT_EQ(all[2].pid, 10u);
    EXPECT_FALSE(has_fresh_turn_marker(fake.markers() / "missing", 8, now));
}

TEST(Liveness, Timestamps) {
    // The expected time in milliseconds, built from whole days plus 11,045 seconds for 03:04:05,
    // so the parser is compared with separate arithmetic.
    const std::int64_t base =
        liveness::days_from_civil(2025, 1, 2) * 86400000 + (3 * 3600 + 4 * 60 + 5) * 1000;
    // No zone means UTC, and an offset is taken away: +02:00 gives a time 7,200,000 ms earlier,
    // -00:30 one 1,800,000 ms later. Digits past the millisecond are cut off. Second 60 is
    // accepted and runs into the next minute, 55 s after :05, while an offset without its colon is
    // refused.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"2025-01-02T03:04:05Z", base},
        {" 2025-01-02 03:04:05 ", base},
        {"2025-01-02T03:04:05.5+02:00", base - 2 * 3600000 + 500},
        {"2025-01-02T03:04:05.123456z", base + 123},
        {"2025-01-02T03:04:05-00:30", base + 1800000},
        {"2025-01-02T03:04:05.", std::nullopt},
        {"2025-13-02T03:04:05Z", std::nullopt},
        {"2025-01-02T03:04:60Z", base + 55000},
        {"2025-01-02T03:04:05+0200", std::nullopt},
        {"2025-01-02", std::nullopt},
        {"2025/01/02T03:04:05Z", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(liveness::parse_timestamp(text), want) << text;
    EXPECT_EQ(liveness::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(liveness::days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(liveness::parse_int_field("é12", 1, 3), std::nullopt);  // not a character boundary
}

TEST(Liveness, LocksOfKiroProcesses) {
    const std::int64_t t = *liveness::parse_timestamp("2025-01-02T03:04:05Z");
    // Start times are set against the lock time t: 43 began 2,001 ms after it and 45 a minute
    // before it.
    auto probe = testing::fake_probe(
        {{42, "KIRO-CLI.exe", t}, {43, "kiro-cli", t + 2001}, {44, "bash", t}, {45, "node", t - 60000}});
    // Without a started_at the image name alone decides; its case and the .exe ending do not
    // matter.
    EXPECT_TRUE(liveness::is_live({42, std::nullopt}, probe));
    EXPECT_TRUE(liveness::is_live({42, "2025-01-02T03:04:05Z"}, probe));
    // This process began after the lock was taken, so the pid has passed to another process and
    // the lock is stale, although the name fits.
    EXPECT_FALSE(liveness::is_live({43, "2025-01-02T03:04:05Z"}, probe));
    // A started_at that does not parse is treated as absent, so the same pid 43 counts as live
    // here.
    EXPECT_TRUE(liveness::is_live({43, "garbage"}, probe));
    EXPECT_FALSE(liveness::is_live({44, std::nullopt}, probe));
    // A process that is older than its lock is the normal order, and "node" is accepted as an
    // image name too.
    EXPECT_TRUE(liveness::is_live({45, "2025-01-02T03:04:05Z"}, probe));
    EXPECT_FALSE(liveness::is_live({46, std::nullopt}, probe));
    EXPECT_FALSE(liveness::is_agent_image_name("kiro-cli.exe.bak"));
    // The name is matched as a whole, so a path fails even when it ends in an accepted name.
    EXPECT_FALSE(liveness::is_agent_image_name("/usr/bin/node"));
}

class Listing : public ::testing::Test {
  protected:
    // Read once per test, so the ages given to modified() and the ages the listing works out start
    // from the same instant.
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    testing::FakeKiroStore fake;
    // A start time of 0 lies before any started_at used below, so these locks pass the start-time
    // check and the image name decides. Pid 300 is bash, so its locks are not live.
    ProcessProbe probe = testing::fake_probe({{100, "kiro-cli", 0}, {200, "kiro-cli", 0}, {300, "bash", 0}});
};

TEST_F(Listing, LiveStaleAndLockedSessions) {
    fake.session({"/work/a"}, "sess_live")
        .meta(R"("title":"Live","status":"in_progress")")
        .record("1", "user")
        .lock(100)
        .modified(now - 10s);
    fake.session({"/work/a"}, "sess_stale")
        .meta(R"("title":"Stale")")
        .record("1", "user")
        .lock(300)
        .modified(now - 20s);
    // It has no title and a model id of blanks, which the summary must turn into a default title
    // and no model.
    fake.session({"/work/b"}, "sess_idle").meta(R"("modelId":"  ")").record("1", "user").modified(now - 30s);
    fake.session({"/work/b"}, "sess_old").meta("").record("1", "user").modified(now - 8 * 24h);
    // It has no record, so it is listed but gets no summary.
    fake.session({"/work/b"}, "sess_empty").meta(R"("title":"Empty")").modified(now - 1s);
    fake.session({"/work/b"}, "sess_flow")
        .meta(R"("_meta":{"kiro":{"workflow":{}}})")
        .record("1", "user")
        .modified(now - 2s);
    fs::create_directories(fake.home() / "sessions" / hashes_of_strings({"/work/b"}) / "sess_");  // no files
    // Neither this folder nor the plain file below may be listed: the "sess_" prefix is matched
    // with its case, and a session must be a folder.
    fs::create_directories(fake.home() / "sessions" / hashes_of_strings({"/work/b"}) / "Sess_x");
    write(fake.home() / "sessions" / hashes_of_strings({"/work/b"}) / "sess_file", "");
    fake.turn_marker(100, kiro::now_ms());

    auto week = list_sessions(fake.store(), {.max_age = 7 * 24h}, probe, now);
    std::vector<std::string> names;
    for (const auto& e : week) names.push_back(e.name);
    // Newest first, by ages of 1, 2, 10, 20 and 30 seconds. sess_old, at eight days, falls outside
    // the week. The indexes used below rest on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"sess_empty", "sess_flow", "sess_live", "sess_stale",
                                               "sess_idle", "sess_"}));
    EXPECT_TRUE(week[2].lock_live);
    EXPECT_TRUE(week[2].turn_active);
    EXPECT_FALSE(week[3].lock_live);  // its lock's process is no Kiro program
    EXPECT_TRUE(week[3].lock.has_value());
    EXPECT_FALSE(week.back().modified);  // neither file: no time, sorts last, passes any age

    auto live = list_sessions(fake.store(), {.limit = 80, .live_only = true}, probe, now);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "sess_live");
    EXPECT_EQ(
        list_sessions(fake.store(), {.workspaces = std::vector<std::string>{"/work/a"}}, probe, now).size(),
        2u);
    // A limit of 0 means no entries, not "no limit".
    EXPECT_EQ(list_sessions(fake.store(), {.limit = 0}, probe, now).size(), 0u);

    auto summaries = collect_summaries(list_sessions(fake.store(), {}, probe, now), 12, now);
    // With no age limit given, sess_old is back, so the four are live, stale, idle and old.
    ASSERT_EQ(summaries.size(), 4u);  // empty log, workflow and the folder without files are left out
    EXPECT_EQ(summaries[0], (KiroSessionSummary{"sess_live", "Live", "/work/a", std::nullopt,
                                                week[2].modified, true, true}));
    EXPECT_EQ(summaries[2].title, "New Session");
    EXPECT_EQ(summaries[2].model_id, std::nullopt);
    // The newest two entries, sess_empty and sess_flow, get no summary, yet one still comes back:
    // the limit counts the summaries made, not the entries looked at.
    EXPECT_EQ(collect_summaries(list_sessions(fake.store(), {}, probe, now), 1, now).size(), 1u);
}

TEST_F(Listing, AgeLimitsAndBusyWindow) {
    auto s = fake.session({"/w"}, "sess_a");
    // Both files are written before the loops set any age, because writing to a file renews its
    // time.
    s.meta(R"("status":"in_progress")").record("1", "user");
    // Exactly seven days is still inside the limit and one second more is not. A file time 5 s in
    // the future is kept as well.
    const std::pair<std::chrono::seconds, bool> ages[] = {
        {7 * 24h, true}, {7 * 24h + 1s, false}, {-5s, true}};
    for (const auto& [age, kept] : ages) {
        s.modified(now - age);
        EXPECT_EQ(list_sessions(fake.store(), {.max_age = 7 * 24h}, probe, now).size(), kept ? 1u : 0u)
            << age.count();
    }
    // The session has no lock, so its status and age decide: in_progress counts as busy up to and
    // including 300 s.
    const std::pair<std::chrono::seconds, bool> busy[] = {{300s, true}, {301s, false}};
    for (const auto& [age, want] : busy) {
        s.modified(now - age);
        auto sum = collect_summaries(list_sessions(fake.store(), {}, probe, now), 5, now);
        ASSERT_EQ(sum.size(), 1u);
        EXPECT_EQ(sum[0].busy, want) << age.count();
    }
    // The file is as new as can be, so only the upper-case status can make this false: the match
    // respects case.
    s.meta(R"("status":"IN_PROGRESS")").modified(now);
    EXPECT_FALSE(collect_summaries(list_sessions(fake.store(), {}, probe, now), 5, now)[0].busy);
}

TEST_F(Listing, SessionOfRunningProcesses) {
    fake.session({"/work/a"}, "sess_early").meta("").lock(100, "2025-01-01T00:00:00Z");
    fake.session({"/work/a"}, "sess_late").meta("").lock(200, "2025-06-01T00:00:00Z");
    fake.session({"/work/b"}, "sess_other").meta("").lock(100);
    // It has the latest started_at of the four, but its process is bash, so it must not be found
    // for pid 300.
    fake.session({"/work/b"}, "sess_bash").meta("").lock(300, "2030-01-01T00:00:00Z");

    // Both locks in the workspace are live, and the later started_at wins, June over January.
    auto both = find_session_for_pids(fake.store(), "/work/a", {100, 200}, probe);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->name, "sess_late");
    // No session belongs to /work/c, so the search falls back to the other workspaces, where pid
    // 100 holds the locks of sess_early and sess_other.
    auto elsewhere = find_session_for_pids(fake.store(), "/work/c", {100}, probe);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->name, "sess_early");  // started_at beats no started_at
    EXPECT_FALSE(find_session_for_pids(fake.store(), std::nullopt, {300}, probe));
    EXPECT_FALSE(find_session_for_pids(fake.store(), std::nullopt, {999}, probe));
}

}  // namespace
}  // namespace mrm::agents::kiro
