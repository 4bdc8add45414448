// OpenCode's records as its answers and events carry them: lenient members, strict members, the
// array form, lists, and the reader's error texts on damaged bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mrm/agents/opencode/records.hpp"

namespace mrm::agents::opencode {
namespace {

// Reads through a json::Value in two steps, so the record reader's messages come without a
// position. Text that is not JSON at all gets the "parse: " prefix, which keeps it apart from a
// record that was refused, and a good read gives "ok".
template <class T>
std::string error_of(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "parse: " + v.error().message();
    auto r = json::from_value<T>(*v);
    return r ? std::string("ok") : r.error().message();
}

TEST(OcRecords, SessionInfoReadsTheMembersItKnowsAndFailsOnTheStrictOnes) {
    auto s = json::from_str<SessionInfo>(R"({"id":"ses_1","directory":"x","version":3})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->id, "ses_1");
    // The top-level "directory" and "version" are not members of the record: they are skipped, and
    // location stays unset although a directory was given.
    EXPECT_FALSE(s->title || s->parent_id || s->slug || s->time || s->location);
    // A null title reads as an absent one. Comparing with the first record also shows that its
    // skipped members left no trace.
    EXPECT_EQ(*json::from_str<SessionInfo>(R"({"id":"ses_1","title":null})"), *s);

    auto full = json::from_str<SessionInfo>(
        R"({"id":"ses_2","title":"T","parentID":"ses_1","slug":"s","sessionId":"skipped",
            "time":{"created":"1700000000000","updated":-5},"location":{"directory":"/w"}})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->parent_id, "ses_1");
    // The time came as text and is still read as a number; the negative one beside it becomes no
    // value instead of failing the whole session.
    EXPECT_EQ(full->time->created.value, 1700000000000u);
    EXPECT_EQ(full->time->updated.value, std::nullopt);
    EXPECT_EQ(full->location->directory, "/w");

    // Only id is required, and null does not count as a text for it. The array form takes its
    // members by position: the empty array's message names all six places, and a seventh item
    // fails even when it is null.
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({})", "missing field `id`"},
        {R"({"id":null})", "invalid type: null, expected a string"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"id":"a","time":5})", "invalid type: integer `5`, expected struct SessionTime"},
        {R"([])", "invalid length 0, expected struct SessionInfo with 6 elements"},
        {R"(["a",null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
        {R"("ses_1")", "invalid type: string \"ses_1\", expected struct SessionInfo"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<SessionInfo>(c.body), c.error) << c.body;
    // One element is enough in the array form, since the five members after id may be missing.
    auto arr = json::from_str<SessionInfo>(R"(["ses_1"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->id, "ses_1");
    // Text bodies are read strictly: a repeated member fails with its position.
    auto twice = json::from_str<SessionInfo>(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(twice);
    // Column 15 is the colon after the second "id": the name is refused before its value is read.
    EXPECT_EQ(twice.error().message(), "duplicate field `id` at line 1 column 15");
}

TEST(OcRecords, LenientNumbersAndTextListsNeverFail) {
    // Fractions are cut (456.9 gives 456), blanks and a plus sign in text are accepted, and a
    // number too large stops at the highest 64-bit value, so 1e30 gives 18446744073709551615.
    // Negative numbers, other words and other JSON types give no value.
    struct Case {
        const char* created;
        std::optional<std::uint64_t> want;
    } numbers[] = {
        {R"("123")", 123},         {"456.9", 456},       {R"(" +42 ")", 42},
        {R"("-1")", std::nullopt}, {"-1", std::nullopt}, {R"("abc")", std::nullopt},
        {"true", std::nullopt},    {"{}", std::nullopt}, {"1e30", 18446744073709551615u},
        {"null", std::nullopt},
    };
    for (const auto& c : numbers) {
        auto t = json::from_str<SessionTime>(std::string(R"({"created":)") + c.created + "}");
        ASSERT_TRUE(t) << c.created << ": " << t.error().message();
        EXPECT_EQ(t->created.value, c.want) << c.created;
    }
    // A bare text becomes a list of one. An array keeps its texts in order and drops the rest, so
    // ["a",3,null,"b"] gives a and b. Other types give an empty list.
    struct ListCase {
        const char* resources;
        std::vector<std::string> want;
    } lists[] = {
        {R"("ls -la")", {"ls -la"}},
        {R"(["a",3,null,"b"])", {"a", "b"}},
        {R"({"x":1})", {}},
        {"5", {}},
        {"null", {}},
    };
    for (const auto& c : lists) {
        auto p = json::from_str<OcPermission>(std::string(R"({"id":"p1","resources":)") + c.resources + "}");
        ASSERT_TRUE(p) << c.resources;
        EXPECT_EQ(p->resources.value, c.want) << c.resources;
    }
}

TEST(OcRecords, PermissionsAndFormsWithTheirDefaults) {
    auto p = json::from_str<OcPermission>(R"({"id":"p1","sessionId":"other"})");
    ASSERT_TRUE(p);
    // Member names are matched by case: "sessionId" is not "sessionID", so the session stays at
    // its default, the empty text.
    EXPECT_EQ(p->session_id, "");
    EXPECT_EQ(p->action, "");
    EXPECT_TRUE(p->resources.value.empty() && p->save.value.empty());
    EXPECT_FALSE(p->message || p->source);
    // A nested record may come in its array form too: type first, then the message's id, and the
    // id that was left out stays unset.
    auto src = json::from_str<OcPermission>(R"({"id":"p1","source":["tool","m1"],"message":null})");
    ASSERT_TRUE(src);
    EXPECT_EQ(src->source->type, "tool");
    EXPECT_EQ(src->source->message_id, "m1");
    EXPECT_FALSE(src->source->id);
    // A default covers a missing member, not a null one: sessionID may be absent but must be a
    // text when it is there. The optional source takes null as absent.
    EXPECT_EQ(error_of<OcPermission>(R"({"id":"p1","sessionID":null})"),
              "invalid type: null, expected a string");
    EXPECT_EQ(error_of<OcPermission>(R"({"id":"p1","source":"x"})"),
              "invalid type: string \"x\", expected struct PermissionSource");
    EXPECT_EQ(error_of<OcPermission>(R"({"id":"p1","source":null})"), "ok");

    auto f = json::from_str<OcForm>(
        R"({"id":"f1","sessionID":"ses_1","title":"Pick","fields":[{"key":"k","options":[1,"a",{"x":2}],"default":0},
            {"key":"free","type":"text","default":null,"required":true}]})");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->fields.size(), 2u);
    EXPECT_EQ(f->fields[0].options.size(), 3u);
    EXPECT_EQ(f->fields[0].options[2], json::Value({{"x", 2}}));
    // A default of 0 is a real value and is kept, while a null default reads as none.
    EXPECT_EQ(f->fields[0].default_value, json::Value(0));
    EXPECT_FALSE(f->fields[1].default_value);
    EXPECT_EQ(f->fields[1].required, true);
    EXPECT_TRUE(json::from_str<OcForm>(R"({"id":"f1"})")->fields.empty());
    EXPECT_EQ(error_of<OcForm>(R"({"id":"f1","fields":null})"), "invalid type: null, expected a sequence");
    EXPECT_EQ(error_of<FormField>(R"({"key":"k","options":null})"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(error_of<FormField>(R"({"key":"k","required":"yes"})"),
              "invalid type: string \"yes\", expected a boolean");
    // One bad element fails the whole list, and the message is the element's own, without its
    // index.
    EXPECT_EQ(error_of<std::vector<OcPermission>>(R"([{"id":"a"},{"id":"b"},{"sessionID":"s"}])"),
              "missing field `id`");
    EXPECT_EQ(error_of<std::vector<OcForm>>(R"("x")"), "invalid type: string \"x\", expected a sequence");
    EXPECT_EQ(error_of<std::vector<OcForm>>(R"([{"id":"f","fields":[{"key":"k","options":null}]}])"),
              "invalid type: null, expected a sequence");
}

TEST(OcRecords, ServerInfoAndProblemBodiesFromText) {
    auto i = json::from_str<ServerInfo>(R"({"pid":"4242","urls":"a"})");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->pid.value, 4242u);
    EXPECT_EQ(i->urls.value, std::vector<std::string>{"a"});
    EXPECT_EQ(i->version, "");
    auto empty = json::from_str<ServerInfo>("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->pid.value);
    // The pid is lenient like the times, so even a boolean leaves the record readable.
    EXPECT_TRUE(json::from_str<ServerInfo>(R"({"pid":true})"));

    // These bodies go straight from text to the record, so the same kinds of error now end with a
    // position. For a wrong type it is the last character of the value: the null in the first body
    // ends at column 15.
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 15"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"<html>", "expected value at line 1 column 1"},
        {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
        // The array form reads three elements; the text reader stops at a fourth.
        {R"(["1",2,["a"],4])", "trailing characters at line 1 column 14"},
        {R"(["1",2,["a"],])", "trailing comma at line 1 column 14"},
        {R"(["1",2,[],null,5])", "trailing characters at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto r = json::from_str<ServerInfo>(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
    auto three = json::from_str<ServerInfo>(R"(["1.2", "7", ["u"]])");
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (ServerInfo{"1.2", {7}, {{"u"}}}));
    // This record has three places as well; column 16 is where the fourth element begins.
    auto fourth = json::from_str<ServiceProblem>(R"([null,"m",null,"x"])");
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().message(), "trailing characters at line 1 column 16");
    auto p = json::from_str<ServiceProblem>(R"({"code":7})");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid type: integer `7`, expected a string at line 1 column 9");
    auto none = json::from_str<ServiceProblem>(R"({"message":null})");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->code || none->message || none->action);
}

}  // namespace
}  // namespace mrm::agents::opencode
