// Permission requests, options and choices: the resolve rule, the request's
// JSON form and the reader of the answer.
#include <mrm/types/permission.hpp>

#include "types_records_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mrm::types::permission;
using K = PermOptionKind;

// Derives the label from the id, so option A is named "label A", which the JSON test below expects
// literally.
PermOption opt(std::string const& id, K kind) {
    return {id, "label " + id, kind};
}

// One option of each kind, listed in the same order as the enum. The tables and the JSON test
// refer to them by letter.
const PermOption A = opt("A", K::AllowOnce);
const PermOption B = opt("B", K::AllowAlways);
const PermOption C = opt("C", K::RejectOnce);
const PermOption D = opt("D", K::RejectAlways);

// Rows are filled by position, so the order of these fields must match the order in the table.
struct ResolveCase {
    const char* name;
    std::vector<PermOption> options;
    PermChoice choice;
    std::optional<std::string> selected;  // option id, none when nothing is selected
    // True only where a request for allow-always is served by an allow-once option. A reject that
    // falls back to the other reject kind expects false.
    bool downgraded;
};

// The table fixes the rule. The asked kind wins wherever it stands in the list, and a fallback is
// tried only when that kind is absent. Allow-always may fall back to allow-once but not the
// reverse, while the two reject kinds stand in for each other. No choice crosses from allow to
// reject or back. For example, allow-always on A, C, D gives A with downgraded set, and
// reject-once on D alone gives D without it. Ids match by exact text, blanks and case included.
TEST(PermChoiceResolve, Table) {
    const std::vector<ResolveCase> cases = {
        {"always picks B", {A, B, C, D}, PermChoice::by_kind(K::AllowAlways), "B", false},
        {"always without B is served once", {A, C, D}, PermChoice::by_kind(K::AllowAlways), "A", true},
        {"always without A and B", {C, D}, PermChoice::by_kind(K::AllowAlways), std::nullopt, false},
        {"once never takes always", {B}, PermChoice::by_kind(K::AllowOnce), std::nullopt, false},
        {"once picks A", {A, B, C, D}, PermChoice::by_kind(K::AllowOnce), "A", false},
        {"reject once falls back to always", {D}, PermChoice::by_kind(K::RejectOnce), "D", false},
        {"reject always falls back to once", {C}, PermChoice::by_kind(K::RejectAlways), "C", false},
        {"reject always picks D", {A, B, C, D}, PermChoice::by_kind(K::RejectAlways), "D", false},
        {"allow never selects reject", {C, D}, PermChoice::by_kind(K::AllowOnce), std::nullopt, false},
        {"reject never selects allow (once)",
         {A, B},
         PermChoice::by_kind(K::RejectOnce),
         std::nullopt,
         false},
        {"reject never selects allow (always)",
         {A, B},
         PermChoice::by_kind(K::RejectAlways),
         std::nullopt,
         false},
        {"asked kind beats an earlier fallback",
         {opt("X", K::AllowOnce), opt("Y", K::AllowAlways)},
         PermChoice::by_kind(K::AllowAlways),
         "Y",
         false},
        {"same kind twice: the earlier",
         {opt("R1", K::RejectOnce), opt("R2", K::RejectOnce)},
         PermChoice::by_kind(K::RejectOnce),
         "R1",
         false},
        {"by id", {A, B, C, D}, PermChoice::by_id("C"), "C", false},
        {"same id twice: the earlier",
         {opt("dup", K::AllowOnce), opt("dup", K::RejectOnce)},
         PermChoice::by_id("dup"),
         "dup",
         false},
        {"id differs in case", {A, B}, PermChoice::by_id("a"), std::nullopt, false},
        {"id with a trailing blank", {A, B}, PermChoice::by_id("A "), std::nullopt, false},
        {"id with a leading blank", {A, B}, PermChoice::by_id(" A"), std::nullopt, false},
        {"empty list by kind", {}, PermChoice::by_kind(K::AllowOnce), std::nullopt, false},
        {"empty list by id", {}, PermChoice::by_id(""), std::nullopt, false},
    };
    for (auto const& c : cases) {
        // Adds the row's name to each failure message inside the loop.
        SCOPED_TRACE(c.name);
        auto r = c.choice.resolve_option(c.options);
        // Fatal, because the lines below dereference both optionals and rely on them being filled
        // together.
        ASSERT_EQ(r.has_value(), c.selected.has_value());
        // Rows that select nothing end here, so their downgraded value is not compared.
        if (!r) continue;
        // The result points into the given list, not at a copy.
        EXPECT_GE(r->option, c.options.data());
        EXPECT_LT(r->option, c.options.data() + c.options.size());
        EXPECT_EQ(r->option->option_id, *c.selected);
        EXPECT_EQ(r->downgraded, c.downgraded);
    }
    // Of two options with the same id, the first in list order is the one returned.
    std::vector<PermOption> dups = {opt("dup", K::AllowOnce), opt("dup", K::RejectOnce)};
    // Both options carry the id dup, so comparing ids could not tell them apart. The address can.
    EXPECT_EQ(PermChoice::by_id("dup").resolve_option(dups)->option, &dups[0]);
}

TEST(PermissionRequestJson, WritesEveryKeyInOrder) {
    // The tool call id, command and reason are not given. They must appear as null and the empty
    // options as [], so a reader finds the same eight keys in each request.
    PermissionRequest bare{.request_id = "42", .title = "Run tests", .cwd = "/home/u/p"};
    EXPECT_EQ(mrm::json::to_json(bare),
              R"({"requestId":"42","toolCallId":null,"title":"Run tests","command":null,"why":null,)"
              R"("cwd":"/home/u/p","options":[],"risky":false})");

    // Every field is filled, and the options A and D must come out in list order. The whole text
    // is compared, so key order counts as well.
    PermissionRequest full{.request_id = "7",
                           .tool_call_id = "call-1",
                           .title = "Bash",
                           .command = "rm -rf build",
                           .why = "clean the build",
                           .cwd = "/p",
                           .options = {A, D},
                           .risky = true};
    EXPECT_EQ(
        mrm::json::to_json(full),
        R"({"requestId":"7","toolCallId":"call-1","title":"Bash","command":"rm -rf build",)"
        R"("why":"clean the build","cwd":"/p","options":[{"optionId":"A","name":"label A","kind":"allow_once"},)"
        R"({"optionId":"D","name":"label D","kind":"reject_always"}],"risky":true})");
}

TEST(PermOptionKindJson, SnakeCaseNames) {
    // The names use underscores, unlike the camelCase keys around them, and are listed in
    // declaration order.
    EXPECT_EQ(rec_test::written_names<PermOptionKind>(),
              (std::vector<std::string>{R"("allow_once")", R"("allow_always")", R"("reject_once")",
                                        R"("reject_always")"}));
}

TEST(PermChoiceRead, AcceptedShapes) {
    auto k = mrm::json::from_value<PermChoice>(rec_test::value_of(R"({"kind": "allow_always"})"));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, PermChoice::by_kind(K::AllowAlways));

    // A kind may also arrive as a map with one key and a null value, and it reads the same as the
    // plain string.
    auto nested = mrm::json::from_value<PermChoice>(rec_test::value_of(R"({"kind": {"reject_once": null}})"));
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ(*nested, PermChoice::by_kind(K::RejectOnce));

    auto id = mrm::json::from_value<PermChoice>(rec_test::value_of(R"({"optionId": "opt-1"})"));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, PermChoice::by_id("opt-1"));

    // The reader accepts an empty id. Whether it matches an option is left to resolve_option,
    // which finds nothing for it in an empty list.
    auto empty = mrm::json::from_value<PermChoice>(rec_test::value_of(R"({"optionId": ""})"));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, PermChoice::by_id(""));

    // The bindings' form is the same externally tagged object.
    EXPECT_EQ(mrm::json::to_json(PermChoice::by_kind(K::AllowOnce)), R"({"kind":"allow_once"})");
    EXPECT_EQ(mrm::json::to_json(PermChoice::by_id("x")), R"({"optionId":"x"})");
}

// Each row pairs an input with the full error message, so a change of wording fails as well as a
// change of behaviour.
TEST(PermChoiceRead, Refusals) {
    // A bare string is first matched against the variant names: kind is known but lacks its
    // payload, while allow_once is not a variant at all. A map must hold exactly one key, so none
    // and two give the same message. Keys are matched by exact case and spelling, so Kind and
    // option_id are both refused.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"("kind")", "invalid type: unit variant, expected newtype variant"},
        {R"("optionId")", "invalid type: unit variant, expected newtype variant"},
        {R"("allow_once")", "unknown variant `allow_once`, expected `kind` or `optionId`"},
        {R"({"kind": "allow_always", "optionId": "x"})",
         "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Kind": "allow_once"})", "unknown variant `Kind`, expected `kind` or `optionId`"},
        {R"({"option_id": "x"})", "unknown variant `option_id`, expected `kind` or `optionId`"},
        {R"({"kind": "Allow_Once"})",
         "unknown variant `Allow_Once`, expected one of `allow_once`, `allow_always`, `reject_once`, "
         "`reject_always`"},
        {R"({"kind": null})", "invalid type: null, expected string or map"},
        {R"({"optionId": 5})", "invalid type: integer `5`, expected a string"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(true)", "invalid type: boolean `true`, expected string or map"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
        {R"(["kind", "allow_once"])", "invalid type: sequence, expected string or map"},
    };
    // value_error returns an empty string when the value reads, so an input that is wrongly
    // accepted also fails, as no expected message is empty.
    for (auto const& [json, text] : cases) EXPECT_EQ(rec_test::value_error<PermChoice>(json), text) << json;
}

}  // namespace
