// Transcript items and patches: exact JSON, and the shared patch-apply cases
// that the front end's tests read too.
#include <mrm/types/ui/transcript.hpp>

#include "types_records_helpers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mrm/testing/paths.hpp>
#include <sstream>

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace types_transcript_test {

namespace {

using namespace mrm::types::ui;
namespace work = mrm::types::work;

// Writes a parsed value back without the fixture's layout, through the same Writer class, so that
// the shared cases can be compared as strings whatever spacing their file uses.
std::string compact(mrm::json::Value const& v) {
    std::string out;
    mrm::json::Writer w(out);
    w.value(v);
    return out;
}

TEST(TranscriptItemJson, EachVariantTagFirstEveryMember) {
    // The large numbers pin exact integers. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so a detour through floating point would change its last digit. 18446744073709551615
    // and 4294967295 are the largest 64-bit and 32-bit unsigned values. The two work items also
    // show that steps left out are written as [], while a plan is null when unset and [] when set
    // to an empty list.
    const std::vector<std::pair<TranscriptItem, std::string>> cases = {
        {item::Sys{.id = "s1", .icon = SysIcon::Link, .text = "Connected", .key = std::nullopt, .at = 5},
         R"({"t":"sys","id":"s1","icon":"link","text":"Connected","key":null,"at":5})"},
        {item::You{.id = "y1", .text = "hi", .via = YouVia::Typed, .at = 6},
         R"({"t":"you","id":"y1","text":"hi","via":"typed","at":6})"},
        // Unknown counts are null; zero and false are values.
        {item::Agent{.id = "a1", .say = "", .say_origin = SayOrigin::SayTag, .markdown = "", .at = 7},
         R"({"t":"agent","id":"a1","say":"","sayOrigin":"say-tag","markdown":"","words":null,"files":null,)"
         R"("tests":null,"cut":null,"streaming":null,"at":7})"},
        {item::Agent{.id = "a2",
                     .say = "Done.",
                     .say_origin = SayOrigin::Floor,
                     .markdown = std::nullopt,
                     .words = 4294967295U,
                     .files = 0,
                     .tests = "3 passed",
                     .cut = false,
                     .streaming = false,
                     .at = 18446744073709551615ULL},
         R"({"t":"agent","id":"a2","say":"Done.","sayOrigin":"floor","markdown":null,"words":4294967295,)"
         R"("files":0,"tests":"3 passed","cut":false,"streaming":false,"at":18446744073709551615})"},
        {item::Work{.id = "w1",
                    .turn_id = "t1",
                    .title = "Working",
                    .state = WorkState::Run,
                    .started_at = 9007199254740993ULL},
         R"({"t":"work","id":"w1","turnId":"t1","title":"Working","state":"run","steps":[],"plan":null,)"
         R"("startedAt":9007199254740993,"endedAt":null,"cut":null})"},
        {item::Work{.id = "w2",
                    .turn_id = "t1",
                    .title = "Ran",
                    .state = WorkState::Cancel,
                    .steps = {work::WorkStep{.id = "c",
                                             .kind = work::StepKind::Think,
                                             .title = "T",
                                             .status = work::StepStatus::Cancelled}},
                    .plan = std::vector<work::PlanEntry>{},
                    .started_at = 1,
                    .ended_at = 2,
                    .cut = true},
         R"({"t":"work","id":"w2","turnId":"t1","title":"Ran","state":"cancel","steps":[{"id":"c","kind":"think",)"
         R"("title":"T","status":"cancelled","now":null,"command":null,"output":null,"diffs":[],"added":null,)"
         R"("removed":null,"durationMs":null,"locations":[],"query":null}],"plan":[],"startedAt":1,"endedAt":2,"cut":true})"},
        {item::Perm{
             .id = "p1", .request_id = "7", .command = "npm test", .state = PermState::Waiting, .at = 3},
         R"({"t":"perm","id":"p1","requestId":"7","command":"npm test","state":"waiting","via":null,"heard":null,"at":3})"},
    };
    for (auto const& [item, json] : cases) EXPECT_EQ(mrm::json::to_json(item), json);

    using V = std::vector<std::string>;
    // Whole vectors are compared, so the order and number of the names count as well as their
    // spelling. Note that say-tag is written with a hyphen, although member names such as
    // sayOrigin are in camel case.
    EXPECT_EQ(rec_test::written_names<SysIcon>(),
              (V{R"("link")", R"("cpu")", R"("cloud")", R"("alert")", R"("refresh")", R"("check")"}));
    EXPECT_EQ(rec_test::written_names<SayOrigin>(), (V{R"("say-tag")", R"("floor")", R"("local")"}));
    EXPECT_EQ(rec_test::written_names<WorkState>(),
              (V{R"("run")", R"("done")", R"("cancel")", R"("error")"}));
    EXPECT_EQ(rec_test::written_names<PermState>(),
              (V{R"("waiting")", R"("approved")", R"("denied")", R"("always")", R"("withdrawn")"}));
    EXPECT_EQ(rec_test::written_names<PermVia>(),
              (V{R"("voice")", R"("click")", R"("widget")", R"("keyboard")", R"("other")"}));
}

TEST(TranscriptPatchJson, EveryMemberOfTheVariantAlwaysWritten) {
    // A patch has both markdown and markdownAppend. Only the second is set here, and the first
    // must still appear as null.
    EXPECT_EQ(
        mrm::json::to_json(TranscriptPatch{patch::Agent{.markdown_append = "more"}}),
        R"({"t":"agent","say":null,"sayOrigin":null,"markdown":null,"markdownAppend":"more","words":null,)"
        R"("files":null,"tests":null,"cut":null,"streaming":null})");
    EXPECT_EQ(mrm::json::to_json(TranscriptPatch{patch::Sys{}}), R"({"t":"sys","text":null,"icon":null})");
    // Empty text is a value of its own and must not turn into null, which is what an unset text
    // gives in the row above.
    EXPECT_EQ(mrm::json::to_json(TranscriptPatch{patch::You{.text = ""}}), R"({"t":"you","text":""})");
    // The end time is larger than 32 bits can hold, so it also shows that the member is not
    // narrowed on its way out.
    EXPECT_EQ(
        mrm::json::to_json(TranscriptPatch{patch::Work{.state = WorkState::Done, .ended_at = 1700000009300}}),
        R"({"t":"work","title":null,"state":"done","plan":null,"cut":null,"endedAt":1700000009300})");
    EXPECT_EQ(
        mrm::json::to_json(TranscriptPatch{patch::Perm{.state = PermState::Approved, .via = PermVia::Click}}),
        R"({"t":"perm","state":"approved","via":"click","heard":null})");
}

TEST(TranscriptPatchRead, TagRequiredAndKnown) {
    // The full messages are pinned. A missing tag and an unknown tag are different errors, and the
    // second lists the accepted tags in a fixed order.
    EXPECT_EQ(rec_test::value_error<TranscriptPatch>(R"({"text":"x"})"), "missing field `t`");
    EXPECT_EQ(rec_test::value_error<TranscriptPatch>(R"({"t":"note","text":"x"})"),
              "unknown variant `note`, expected one of `sys`, `you`, `agent`, `work`, `perm`");
}

// Holders keep their transcript in any forward range (the hub uses a deque).
TEST(TranscriptPatchApply, WorksOnAnyHolder) {
    std::deque<TranscriptItem> items{item::You{.id = "y1", .text = "a"}, item::You{.id = "y2", .text = "b"}};
    // The item is looked up by its id, not by its position, and the result tells whether the
    // transcript changed. The first item is checked afterwards to show that only the match was
    // touched.
    EXPECT_TRUE(apply_patch(items, "y2", TranscriptPatch{patch::You{.text = "c"}}));
    EXPECT_EQ(std::get<item::You>(items[1]).text, "c");
    EXPECT_EQ(std::get<item::You>(items[0]).text, "a");
    EXPECT_EQ(item_id(items[0]), "y1");
}

TEST(TranscriptAppend, ReplacesByIdAndKeepsTheLatestUpToTheCap) {
    std::deque<TranscriptItem> items;
    // Appends y0 to y1000, one more than the cap of 1000, so exactly one item has to go. It is the
    // oldest, y0, which leaves y1 at the front.
    for (int i = 0; i < 1001; ++i)
        append_item(items, item::You{.id = "y" + std::to_string(i), .text = "t", .via = YouVia::Voice});
    ASSERT_EQ(items.size(), 1000U);
    EXPECT_EQ(item_id(items.front()), "y1");
    EXPECT_EQ(item_id(items.back()), "y1000");
    // With y0 gone, each id sits one place lower than its number, so y500 is at index 499. An
    // append with a known id overwrites that item where it stands: the size stays at 1000 and
    // y1000 is still last.
    append_item(items, item::You{.id = "y500", .text = "new", .via = YouVia::Typed});
    ASSERT_EQ(items.size(), 1000U);
    EXPECT_EQ(std::get<item::You>(items[499]).text, "new");
    EXPECT_EQ(item_id(items.back()), "y1000");
}

// The shared cases: read `before` and `patch`, apply, and compare the written
// transcript with `after`, byte for byte.
TEST(TranscriptPatchApply, SharedCases) {
    // Opened in binary mode so that the bytes arrive without line-end translation on Windows.
    std::ifstream in(std::string(MRM_TESTDATA_DIR) + "/transcript-patch/cases.json", std::ios::binary);
    ASSERT_TRUE(in) << "missing testdata/transcript-patch/cases.json";
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = mrm::json::parse(ss.str());
    ASSERT_TRUE(doc) << doc.error().message();
    // A reference into doc, which therefore has to live until the loop below is done.
    auto const& cases = (*doc)["cases"];
    // Keeps the test from passing with nothing checked if the list of cases is empty or cut short.
    ASSERT_GT(cases.size(), 10U);
    for (auto const& c : cases) {
        // Adds the case name to any failure below, since all cases run through the same lines.
        SCOPED_TRACE(c["name"].get<std::string>());
        auto items = mrm::json::from_value<std::vector<TranscriptItem>>(c["before"]);
        ASSERT_TRUE(items) << items.error().message();
        // The fixture holds items in exactly the written form.
        EXPECT_EQ(mrm::json::to_json(*items), compact(c["before"]));
        auto p = mrm::json::from_value<TranscriptPatch>(c["patch"]);
        ASSERT_TRUE(p) << p.error().message();
        // rfind with position 0 can match only at the start, so this asks whether the name begins
        // with "sparse". Those cases skip the comparison because the writer puts in each unset
        // member as null, so a patch that leaves members out would not come back in the same form.
        if (c["name"].get<std::string>().rfind("sparse", 0) != 0) {
            EXPECT_EQ(mrm::json::to_json(*p), compact(c["patch"]));
        }
        bool changed = apply_patch(*items, c["id"].get<std::string>(), *p);
        EXPECT_EQ(changed, c["changed"].get<bool>());
        // Compared for unchanged cases as well, so a patch that reports false must also leave the
        // transcript as the fixture's after shows it.
        EXPECT_EQ(mrm::json::to_json(*items), compact(c["after"]));
    }
}

}  // namespace

}  // namespace types_transcript_test
}  // namespace
