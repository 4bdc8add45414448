// Connector kinds, prompt kinds, permission keys and utterance ids.
#include <mrm/types/agent.hpp>
#include <mrm/types/ids.hpp>

#include "types_records_helpers.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using namespace mrm::types;

TEST(UttIdText, DecimalAfterU) {
    EXPECT_EQ(ids::utt_text(ids::UttId{0}), "u0");
    EXPECT_EQ(ids::utt_text(ids::UttId{42}), "u42");
    // 4294967295 is the largest 32-bit unsigned value, so the text must not turn negative or wrap.
    EXPECT_EQ(ids::utt_text(ids::UttId{4294967295U}), "u4294967295");
    std::string s = "id=";
    // Appends after what the string already holds and clears nothing.
    ids::append_utt_text(s, ids::UttId{7});
    EXPECT_EQ(s, "id=u7");
    EXPECT_EQ(mrm::json::debug_string(ids::UttId{7}), "UttId(7)");
}

TEST(PermKeyJson, BareStringBothWays) {
    EXPECT_EQ(mrm::json::to_json(ids::PermKey("abc")), R"("abc")");
    // A key made of digits stays a quoted string and does not become a number.
    EXPECT_EQ(mrm::json::to_json(ids::PermKey("123")), R"("123")");
    EXPECT_EQ(mrm::json::to_json(ids::PermKey("")), R"("")");
    auto k = mrm::json::from_str<ids::PermKey>(R"("abc")");
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, ids::PermKey("abc"));
    auto e = mrm::json::from_str<ids::PermKey>(R"("")");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "");
    // The text 5 parses as a JSON integer, and the reader refuses it instead of converting it.
    EXPECT_EQ(rec_test::value_error<ids::PermKey>("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(rec_test::value_error<ids::PermKey>("null"), "invalid type: null, expected a string");
    // Compared and hashed by exact text.
    EXPECT_NE(ids::PermKey("a"), ids::PermKey("A"));
    // A set lookup needs the hash and the equality to agree, so both are exercised here.
    std::unordered_set<ids::PermKey> set{ids::PermKey("a")};
    EXPECT_TRUE(set.contains(ids::PermKey("a")));
    EXPECT_FALSE(set.contains(ids::PermKey("a ")));
}

TEST(AgentKinds, CamelCaseNamesAndStrictReading) {
    using V = std::vector<std::string>;
    // Names come out in declaration order, so reordering the enumerators fails this as surely as
    // renaming one.
    EXPECT_EQ(rec_test::written_names<agent::ConnectorKind>(),
              (V{R"("kiroAcpV3")", R"("kiroAcpV2")", R"("openCodeAcp")", R"("openCodeAttach")",
                 R"("kiroMrm")", R"("kiroClickToType")", R"("kiroIdeHook")", R"("fake")"}));
    EXPECT_EQ(rec_test::written_names<agent::PromptKind>(), (V{R"("voice")", R"("typed")", R"("followUp")"}));
    // Matching is case-sensitive: followup is refused although followUp exists.
    EXPECT_EQ(rec_test::value_error<agent::PromptKind>(R"("followup")"),
              "unknown variant `followup`, expected one of `voice`, `typed`, `followUp`");
    // The first 29 characters end just after the refused name and its comma, so the long list of
    // accepted names is not repeated here.
    EXPECT_EQ(rec_test::value_error<agent::ConnectorKind>(R"("KiroAcpV3")").substr(0, 29),
              "unknown variant `KiroAcpV3`, ");
    auto k = mrm::json::from_value<agent::ConnectorKind>(rec_test::value_of(R"("openCodeAttach")"));
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, agent::ConnectorKind::OpenCodeAttach);
}

}  // namespace
