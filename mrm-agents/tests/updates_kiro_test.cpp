/*
 * Checks how Kiro's own notifications, questions and session metadata are read. Questions and
 * session info are plain conversions from JSON without stored state. Notifications go through
 * map_notification together with an UpdateMapper, which remembers what was reported before, so the
 * result of a call can depend on earlier calls in the same test. The mapper also takes in facts
 * that give no event, such as the voice rule.
 */
#include <gtest/gtest.h>

#include "acp/kiro.hpp"
#include "acp/session.hpp"
#include "mrm/json.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace updates_kiro_test {

using namespace mrm::agents;
using namespace mrm::agents::acp;
namespace kiro = mrm::agents::acp::kiro;  // not the store's mrm::agents::kiro

namespace {
rpc::Json parse(const std::string& text) {
    return *mrm::json::parse(text);
}

// GoogleTest builds a new fixture for each test, so what m_ remembers carries over between the
// notify calls of one test but not into the next.
class Kiro : public ::testing::Test {
  protected:
    std::vector<AgentMeta> notify(const std::string& method, const std::string& params) {
        return kiro::map_notification(method, parse(params), m_);
    }
    // Has to stand before m_, which is constructed with it.
    mrm::rt::ManualClock clock_;
    UpdateMapper m_{ConnectorKind::KiroAcpV3, "/w", clock_};
};
}  // namespace

TEST(KiroQuestion, ReadingTheQuestion) {
    auto q =
        kiro::question_from_params(parse(R"({"text":"Pick one","options":["a",{"label":"b"},{"x":1},2]})"));
    EXPECT_EQ(q.prompt, "Pick one");
    // A string serves as both value and label. The object without a known member and the bare
    // number 2 give no option.
    EXPECT_EQ(q.options, (std::vector<QuestionOption>{{"a", "a"}, {"b", "b"}}));
    EXPECT_FALSE(q.multi_select);
    EXPECT_TRUE(q.allow_free_text);
    EXPECT_EQ(q.title, std::nullopt);

    // The text "no" is not a boolean, so the default of true stays. allowCustom is read as another
    // name for the same switch.
    EXPECT_TRUE(kiro::question_from_params(parse(R"({"allowFreeText":"no"})")).allow_free_text);
    EXPECT_FALSE(kiro::question_from_params(parse(R"({"allowCustom":false})")).allow_free_text);
    // Params that are not an object still give a question that can be shown and answered with free
    // text.
    auto fallback = kiro::question_from_params(parse(R"([1])"));
    EXPECT_EQ(fallback.prompt, "Kiro needs your input.");
    EXPECT_TRUE(fallback.allow_free_text);
    auto full = kiro::question_from_params(
        parse(R"({"prompt":3,"message":"Which?","title":"T","multiSelect":true})"));
    // The prompt is a number here, not text, so message is used in its place.
    EXPECT_EQ(full.prompt, "Which?");
    EXPECT_EQ(full.title, "T");
    EXPECT_TRUE(full.multi_select);
    // value comes before name, and a scalar that is not text is written out: 1.5 becomes both
    // value and label.
    EXPECT_EQ(kiro::question_option(parse(R"({"value":1.5,"name":"n"})")), (QuestionOption{"1.5", "1.5"}));
    EXPECT_EQ(kiro::question_option(parse(R"({"title":false})")), (QuestionOption{"false", "false"}));
}

TEST(KiroQuestion, AnswerBodies) {
    // The reply has a single selectedOption text, so several choices are joined into it with a
    // comma and a space.
    EXPECT_EQ(kiro::question_answer_json(answer::Choices{{"a", "b"}}).dump(),
              R"({"outcome":"answered","selectedOption":"a, b"})");
    EXPECT_EQ(kiro::question_answer_json(answer::Text{"free"}).dump(),
              R"({"outcome":"answered","selectedOption":"free"})");
    EXPECT_EQ(kiro::question_answer_json(answer::Cancelled{}).dump(), R"({"outcome":"cancelled"})");
}

TEST_F(Kiro, McpStatusIsReportedOnChange) {
    auto status = [](const char* s, const char* st) { return AgentMeta{meta::McpStatus{s, st}}; };
    // The server x comes without a status and is left out.
    EXPECT_EQ(notify("_kiro/mcp/status", R"({"servers":[{"name":"git","status":"starting"},{"name":"x"}]})"),
              (std::vector<AgentMeta>{status("git", "starting")}));
    EXPECT_TRUE(notify("_kiro/mcp/status", R"({"servers":[{"name":"git","status":"starting"}]})").empty());
    // This method carries no status of its own, so its name decides: connected. It differs from
    // the starting remembered for git and is therefore reported.
    EXPECT_EQ(notify("_kiro.dev/mcp/server_initialized", R"({"serverName":"git"})"),
              (std::vector<AgentMeta>{status("git", "connected")}));
    EXPECT_EQ(notify("_kiro.dev/mcp/server_init_failure", R"({"serverName":"db"})"),
              (std::vector<AgentMeta>{status("db", "failed")}));
    // The name is read from serverName, so server does not count. In the next check the params are
    // right but the method is unknown.
    EXPECT_TRUE(notify("_kiro.dev/mcp/server_initialized", R"({"server":"git"})").empty());
    EXPECT_TRUE(notify("_other/thing", R"({"serverName":"git"})").empty());
}

TEST_F(Kiro, RateLimits) {
    // Plain retryAfter counts in seconds, so 2.5 gives 2500 ms. A negative wait becomes 0, and
    // 1e12 seconds, too large for 32 bits, becomes the largest value, 4294967295. A member that is
    // not a number is passed over for the next name, so "soon" gives way to 120. The message may
    // also stand inside error.
    struct Case {
        const char* params;
        std::optional<std::uint32_t> ms;
        const char* message;
    } cases[] = {
        {R"({"retryAfter":2.5})", 2500u, "rate limited"},
        {R"({"retryAfterMs":-5})", 0u, "rate limited"},
        {R"({})", std::nullopt, "rate limited"},
        {R"({"retryAfterMs":"soon","retry_after_ms":120,"message":"slow down"})", 120u, "slow down"},
        {R"({"retryAfterSeconds":1e12,"error":{"message":"quota"}})", 4294967295u, "quota"},
        {R"("not an object")", std::nullopt, "rate limited"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notify("_kiro.dev/error/rate_limit", c.params),
                  (std::vector<AgentMeta>{meta::RateLimited{c.ms, c.message}}))
            << c.params;
    }
    EXPECT_TRUE(notify("/error/rate_limit", "{}").size() == 1);  // 17 characters: the suffix alone
    // The leading slash belongs to the suffix, so without it the method does not match.
    EXPECT_TRUE(notify("error/rate_limit", "{}").empty());
}

TEST_F(Kiro, MetadataCommandsAndSteering) {
    EXPECT_EQ(notify("_kiro.dev/metadata", R"({"contextUsagePercentage":42.5})"),
              (std::vector<AgentMeta>{meta::ContextPct{42.5f}}));
    // A number written as text is not accepted, so nothing is reported.
    EXPECT_TRUE(notify("_kiro.dev/metadata", R"({"contextUsagePercentage":"42"})").empty());
    auto commands = notify("_kiro.dev/commands/available",
                           R"({"commands":[{"name":"help","description":"Help"},{"x":1}]})");
    EXPECT_EQ(commands, (std::vector<AgentMeta>{meta::Commands{{{"help", "Help"}}}}));
    // The nameless entry was dropped from the first list, so both lists come down to help alone
    // and the second is no change.
    EXPECT_TRUE(
        notify("_kiro.dev/commands/available", R"({"commands":[{"name":"help","description":"Help"}]})")
            .empty());
    // The same list through the standard update is not reported again either.
    EXPECT_TRUE(m_.on_session_update(parse(R"({"update":{"sessionUpdate":"available_commands_update",
        "availableCommands":[{"name":"help","description":"Help"}]}})"))
                    .empty());
    // Null params read as an empty list. It differs from the one before, so it is reported.
    EXPECT_EQ(notify("_kiro.dev/commands/available", R"(null)"),
              (std::vector<AgentMeta>{meta::Commands{{}}}));

    // Has three states: unset until the first document list arrives, then whether that list holds
    // the voice rule.
    EXPECT_EQ(m_.kiro().voice_rule, std::nullopt);
    EXPECT_TRUE(notify("_kiro/steering/documents_changed",
                       R"({"documents":[{"name":"style.md"},{"path":".kiro/steering/Murmel-Voice.md"}]})")
                    .empty());
    EXPECT_EQ(m_.kiro().voice_rule, true);
    // Each list replaces the one before, so a list without the rule turns true back into false.
    notify("_kiro/steering/documents_changed", R"({"items":[{"uri":"file:///x.md"}]})");
    EXPECT_EQ(m_.kiro().voice_rule, false);
}

TEST(KiroInfo, SessionInfoMetadata) {
    using R = std::optional<kiro::KiroInfoUpdate>;
    // The kind under kiro selects what is read. The stop reason may stand beside _meta, in kiro or
    // in turnEnd, and the number 1 is passed over for the nested text. Credits add up 1.5 and 0.5
    // to 2.0: the tokens entry is left out, the entry without a unit counts, and a usage given as
    // text does not. Without summaries the sum is 0, while a turn end without a reason gives
    // nothing.
    struct Case {
        const char* update;
        R want;
    } cases[] = {
        {R"({"_meta":{"kiro":{"kind":"turn_end","stopReason":"refusal"}}})",
         kiro::info::StopReason{"refusal"}},
        {R"({"stopReason":"own","_meta":{"kiro":{"kind":"turn_end"}}})", kiro::info::StopReason{"own"}},
        {R"({"_meta":{"kiro":{"kind":"turn_end","stopReason":1,"turnEnd":{"stopReason":"nested"}}}})",
         kiro::info::StopReason{"nested"}},
        {R"({"_meta":{"kiro":{"kind":"turn_end"}}})", std::nullopt},
        {R"({"_meta":{"kiro":{"kind":"focus_update","title":"","status":"in_progress"}}})",
         kiro::info::Busy{true}},
        {R"({"status":"idle","_meta":{"kiro":{"kind":"focus_update"}}})", kiro::info::Busy{false}},
        {R"({"_meta":{"kiro":{"kind":"context_usage","contextUsage":{"usagePercentage":12}}}})",
         kiro::info::ContextPct{12}},
        {R"({"usagePercentage":7.5,"_meta":{"kiro":{"kind":"context_usage"}}})",
         kiro::info::ContextPct{7.5f}},
        {R"({"_meta":{"kiro":{"kind":"turn_completion","promptTurnSummaries":[{"unit":"credits","usage":1.5},
             {"unit":"tokens","usage":900},{"usage":0.5},{"unit":"credit","usage":"2"}]}}})",
         kiro::info::Credits{2.0f}},
        {R"({"_meta":{"kiro":{"kind":"turn_completion"}}})", kiro::info::Credits{0}},
        {R"({"_meta":{"kiro":{"kind":"short"}}})", std::nullopt},
        {R"({"_meta":{"kiro":{"kind":"much_too_long_kind"}}})", std::nullopt},
        {R"({"title":"x"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kiro::session_info_meta(parse(c.update)), c.want) << c.update;
}

TEST(KiroInfo, BusyElsewhere) {
    // Matches a part of the agent's message without regard to case, so the words around it may
    // differ.
    EXPECT_TRUE(session::is_busy_elsewhere("Session is ACTIVE IN ANOTHER PROCESS"));
    EXPECT_TRUE(session::is_busy_elsewhere("held by another process"));
    EXPECT_FALSE(session::is_busy_elsewhere("not found"));
}

}  // namespace updates_kiro_test
}  // namespace
