// Decoding one messages.jsonl line into a record.
#include <gtest/gtest.h>

#include "mrm/agents/kiro/records.hpp"

namespace mrm::agents::kiro {
namespace {

// Decodes single JSON lines and checks the record that results. There are two levels of failure: a
// line that is not one JSON value gives no record, while valid JSON of the wrong shape gives a
// record with an Unknown payload. The helpers build on that, with one demanding a record, one
// demanding a certain payload type and one asking whether the payload is Unknown. The last test
// covers the accessors that read loosely typed members out of a decoded payload.
StoreRecord rec(std::string_view line) {
    auto r = parse_record_line(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : StoreRecord{};
}

// Returns an empty P after a mismatch, so the test reports the offending line and carries on
// instead of dereferencing null.
template <class P>
P payload_of(std::string_view line) {
    auto r = rec(line);
    const P* p = std::get_if<P>(&r.payload);
    EXPECT_TRUE(p) << line;
    return p ? *p : P{};
}

bool is_unknown(std::string_view line) {
    return std::holds_alternative<payload::Unknown>(rec(line).payload);
}

// Byte order marks are stripped from the very start of a line, even repeated ones, as is trailing
// whitespace. A mark after a space is not at the start, so that line is rejected, as are a
// trailing comma and a second value.
TEST(RecordLines, LineShapes) {
    const std::string plain = R"({"id":"a","payload":{"type":"user","content":"hi"}})";
    EXPECT_EQ(rec("\xEF\xBB\xBF\xEF\xBB\xBF" + plain + "\r\n"), rec(plain));
    EXPECT_EQ(rec(plain + "   ").id, "a");
    for (std::string_view bad :
         {"", "\xEF\xBB\xBF\r\n", " \xEF\xBB\xBF{}", R"({"id":"a"},)", R"({} {})", "nope"})
        EXPECT_FALSE(parse_record_line(bad)) << bad;

    // An array is valid JSON, so it parses, but it has no members to read and gives a default
    // record.
    const auto top = rec(R"([1,2])");
    EXPECT_EQ(top, StoreRecord{});
    const auto no_payload = rec(R"({"id":7,"timestamp":"t"})");
    // The numeric id is treated as absent without spoiling the timestamp next to it.
    EXPECT_EQ(no_payload.id, "");
    EXPECT_EQ(no_payload.timestamp, "t");
    EXPECT_TRUE(std::holds_alternative<payload::Unknown>(no_payload.payload));
}

// The tag and the payload are judged separately. The tag keeps the type text, which is case
// sensitive, even when the members do not decode, so a tool_call without its id still reports
// "tool_call" with an Unknown payload. One member of the wrong type is enough to make the payload
// Unknown, such as "12" where a number is expected. Null content is accepted for a user record but
// not for an assistant one.
TEST(RecordLines, TagsSelectTheVariant) {
    struct Case {
        std::string_view line;
        std::string_view tag;
        bool unknown;
    } cases[] = {
        {R"({"payload":{"type":"whatever","x":1}})", "whatever", true},
        {R"({"payload":{"type":"User","content":"x"}})", "User", true},
        {R"({"payload":{"type":5}})", "", true},
        {R"({"payload":"user"})", "", true},
        {R"({"payload":{"type":"turn_end","type":"user"}})", "user", false},  // the later "type" wins
        {R"({"payload":{"type":"tool_call"}})", "tool_call", true},           // toolCallId required
        {R"({"payload":{"type":"assistant","content":null}})", "assistant", true},
        {R"({"payload":{"type":"tool_result","toolCallId":"t","durationMs":"12"}})", "tool_result", true},
        {R"({"payload":{"type":"tool_result","toolCallId":"t","success":"yes"}})", "tool_result", true},
        {R"({"payload":{"type":"pending_interaction","options":null}})", "pending_interaction", true},
        {R"({"payload":{"type":"pending_interaction","options":[{"kind":3}]}})", "pending_interaction", true},
        {R"({"payload":{"type":"assistant","operationType":true}})", "assistant", true},
        {R"({"payload":{"type":"user","content":null,"other":{"deep":[1]}}})", "user", false},
    };
    for (const auto& c : cases) {
        const auto r = rec(c.line);
        EXPECT_EQ(r.type_tag, c.tag) << c.line;
        EXPECT_EQ(std::holds_alternative<payload::Unknown>(r.payload), c.unknown) << c.line;
    }
}

// Shows what absent members turn into, and which odd values are tolerated without losing the
// payload.
TEST(RecordLines, MembersByKind) {
    auto call = payload_of<payload::ToolCall>(R"({"payload":{"type":"tool_call","toolCallId":"t1"}})");
    EXPECT_EQ(call, payload::ToolCall{.tool_call_id = "t1"});
    auto a = payload_of<payload::Assistant>(R"({"payload":{"type":"assistant"}})");
    // Absent assistant content reads as empty text, while null user content further down stays
    // unset.
    EXPECT_EQ(a.content, "");
    EXPECT_EQ(a.operation_type, std::nullopt);
    EXPECT_EQ(payload_of<payload::Assistant>(R"({"payload":{"type":"assistant","operationType":"Say"}})")
                  .operation_type,
              AssistantOperation::Say);
    // An unfamiliar operation name becomes Other and the record survives; a value that is not a
    // string would make the payload Unknown.
    EXPECT_EQ(payload_of<payload::Assistant>(R"({"payload":{"type":"assistant","operationType":"Muse"}})")
                  .operation_type,
              AssistantOperation::Other);
    EXPECT_EQ(payload_of<payload::User>(R"({"payload":{"type":"user","content":null}})").content,
              std::nullopt);
    EXPECT_EQ(payload_of<payload::ToolResult>(
                  R"({"payload":{"type":"tool_result","toolCallId":"t","durationMs":12}})")
                  .duration_ms,
              12.0);
    // Unfamiliar members inside an option are ignored.
    auto pi = payload_of<payload::PendingInteraction>(
        R"({"payload":{"type":"pending_interaction","options":[{"optionId":"o","extra":{}}]}})");
    ASSERT_EQ(pi.options.size(), 1u);
    EXPECT_EQ(pi.options[0].option_id, "o");
    // Leaving out the options gives an empty list, unlike an explicit null, which does not decode.
    EXPECT_TRUE(payload_of<payload::PendingInteraction>(R"({"payload":{"type":"pending_interaction"}})")
                    .options.empty());
    // Null args are accepted, in contrast to null options.
    EXPECT_FALSE(is_unknown(R"({"payload":{"type":"tool_call","toolCallId":"t","args":null}})"));
}

// The accessors choose between several places a value may live in. A string that is present wins
// even when it is empty, and a value of another type is skipped.
TEST(RecordLines, Accessors) {
    auto call = [](std::string_view fields) {
        return payload_of<payload::ToolCall>(R"({"payload":{"type":"tool_call","toolCallId":"t",)" +
                                             std::string(fields) + "}}");
    };
    // The empty filePath still takes precedence over the path in args.
    EXPECT_EQ(call(R"("filePath":"","args":{"path":"p"})").path(), "");
    EXPECT_EQ(call(R"("args":{"path":"p"})").path(), "p");
    // The query is a number, so the lookup moves on to the url.
    EXPECT_EQ(call(R"("args":{"query":1,"url":"u"})").query_or_url(), "u");
    EXPECT_EQ(call(R"("args":{"query":"","url":"u"})").query_or_url(), "");
    EXPECT_EQ(call(R"("args":{"command":"ls -l"})").command(), "ls -l");
    // The array contains the text "path", but array elements are not member names, so each
    // accessor comes back unset.
    auto arr = call(R"("args":["path","x"])");
    EXPECT_TRUE(arr.args && arr.args->is_array());
    EXPECT_EQ(arr.path(), std::nullopt);
    EXPECT_EQ(arr.query_or_url(), std::nullopt);
    EXPECT_EQ(arr.command(), std::nullopt);

    auto result = [](std::string_view content) {
        return payload_of<payload::ToolResult>(
                   R"({"payload":{"type":"tool_result","toolCallId":"t","content":)" + std::string(content) +
                   "}}")
            .content_text();
    };
    // Tool output may be any JSON value. Strings come back without their quotes, null counts as no
    // text, and other values are written out as JSON.
    EXPECT_EQ(result("true"), "true");
    EXPECT_EQ(result(R"("text")"), "text");
    EXPECT_EQ(result("null"), std::nullopt);
    // The output is compact and keeps the members in stored order, "b" before "a".
    EXPECT_EQ(result(R"({ "b" : [1, 2], "a" : 1 })"), R"({"b":[1,2],"a":1})");

    auto meta = [](std::string_view fields) {
        return payload_of<payload::SessionMetadata>(R"({"payload":{"type":"session_metadata",)" +
                                                    std::string(fields) + "}}")
            .display_error_message();
    };
    EXPECT_EQ(meta(R"("key":"displayError","value":{"message":"boom"})"), "boom");
    // The key is matched with its exact case.
    EXPECT_EQ(meta(R"("key":"DisplayError","value":{"message":"boom"})"), std::nullopt);
    // A message that is not a string is not converted to one.
    EXPECT_EQ(meta(R"("key":"displayError","value":{"message":3})"), std::nullopt);
}

}  // namespace
}  // namespace mrm::agents::kiro
