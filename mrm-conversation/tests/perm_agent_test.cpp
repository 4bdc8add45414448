/*
 * Checks that an agent's reported identity becomes the right spoken name, brand and connector
 * kind, that its raw config options are reduced to the ones worth showing, and that unfinished
 * work steps are picked out. Each check builds its input by value, calls a free function and
 * compares the result, so the tests share no state and can run in any order. Identity is judged
 * from two texts, the id and an optional reported name, and most cases pin which of them wins when
 * they disagree.
 */
#include <gtest/gtest.h>

#include "mrm/conv/commands/voice.hpp"
#include "mrm/conv/perm/agent.hpp"

namespace mrm::conv {
namespace {

TEST(AgentIdentity, NamesKindsAndBrands) {
    using agent::AgentInfo;
    // The id "kiro-cli" settles the matter alone: the reported name "Anything" changes neither the
    // label here nor the brand checked further down.
    EXPECT_EQ(agent::display_name_for(AgentInfo{"kiro-cli", "Anything"}), "Kiro");
    EXPECT_EQ(agent::display_name_for(AgentInfo{"opencode", std::nullopt}), "OpenCode");
    // A generic agent runs the way OpenCode does; the name it gives in initialize is its label.
    EXPECT_EQ(agent::display_name_for(AgentInfo{"opencode", "Qwen Code"}), "Qwen Code");
    EXPECT_EQ(agent::display_name_for(AgentInfo{"opencode", "OpenCode"}), "OpenCode");
    // Labels are trimmed. A name of spaces counts as no name, so " my-agent " falls back to its
    // trimmed id, and with an empty id as well the fixed text "The agent" is left.
    EXPECT_EQ(agent::display_name_for(AgentInfo{"my-agent", "  Code Buddy  "}), "Code Buddy");
    EXPECT_EQ(agent::display_name_for(AgentInfo{" my-agent ", "  "}), "my-agent");
    EXPECT_EQ(agent::display_name_for(AgentInfo{"", std::nullopt}), "The agent");

    // The id contains two brand words and OpenCode wins over Claude.
    EXPECT_EQ(agent::brand_for(AgentInfo{"opencode-claude", {}}), AgentBrand::Opencode);
    EXPECT_EQ(agent::brand_for(AgentInfo{"Claude Code", {}}), AgentBrand::Claude);
    EXPECT_EQ(agent::brand_for(AgentInfo{"cursor-agent", {}}), AgentBrand::Cursor);
    // An agent that is none of the brands is none of them, also when started as OpenCode is.
    EXPECT_EQ(agent::brand_for(AgentInfo{"whatever", {}}), AgentBrand::Other);
    // For the id "opencode" a reported name decides the brand: "Qwen Code" gives Other and "Claude
    // Code" gives Claude, while no name at all leaves Opencode.
    EXPECT_EQ(agent::brand_for(AgentInfo{"opencode", "Qwen Code"}), AgentBrand::Other);
    EXPECT_EQ(agent::brand_for(AgentInfo{"opencode", "OpenCode"}), AgentBrand::Opencode);
    EXPECT_EQ(agent::brand_for(AgentInfo{"opencode", std::nullopt}), AgentBrand::Opencode);
    EXPECT_EQ(agent::brand_for(AgentInfo{"opencode", "Claude Code"}), AgentBrand::Claude);
    EXPECT_EQ(agent::brand_for(AgentInfo{"kiro-cli", "Anything"}), AgentBrand::Kiro);

    EXPECT_EQ(agent::connector_kind_for("opencode-claude"), ConnectorKind::OpenCodeAcp);
    // "fake" is matched without regard to case but as the whole id, so "fake-agent" gets the Kiro
    // connector instead.
    EXPECT_EQ(agent::connector_kind_for("FaKe"), ConnectorKind::Fake);
    EXPECT_EQ(agent::connector_kind_for("fake-agent"), ConnectorKind::KiroAcpV3);

    EXPECT_EQ(commands::disconnect_command("bye wisp"),
              (commands::CommandMatch{"bye wisp", std::nullopt, true, commands::VoiceCommand::Disconnect}));
}

TEST(AgentConfig, OptionsByKind) {
    using engine::ConfigOption;
    EXPECT_EQ(engine::config_kind_of({"reasoning", "R", "thought_level", {}, {}}), AgentConfigKind::Effort);
    // Categories are compared with their case, so "Model" says nothing about an option whose id is
    // unknown too. In the next check the id "model" outweighs the category "mode".
    EXPECT_EQ(engine::config_kind_of({"x", "X", "Model", {}, {}}), std::nullopt);
    EXPECT_EQ(engine::config_kind_of({"model", "M", "mode", {}, {}}), AgentConfigKind::Model);

    // The input is deliberately out of order and has two options of the model kind. The result
    // puts model before effort, keeps one option for the model kind, and drops "misc", which has
    // no kind.
    const std::vector<ConfigOption> options{
        {"effort", "Effort", std::nullopt, "high", {{"low", "Low"}, {"high", "High"}}},
        {"model",
         "Model",
         std::nullopt,
         "anthropic/sonnet",
         {{"anthropic/sonnet", "Sonnet"}, {"/x", "X"}, {"y", "Y"}}},
        {"model2", "Other model", "model", std::nullopt, {}},
        {"misc", "Misc", std::nullopt, std::nullopt, {}},
    };
    const engine::ModeState modes{"code", {{"code", "Code"}, {"plan", "Plan"}}};
    const auto out = engine::agent_config_options(options, modes);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, "model");
    // The group is the text before the slash. "/x" has nothing before it and "y" has no slash, so
    // neither gets a group.
    EXPECT_EQ(out[0].values[0].group, "anthropic");
    EXPECT_EQ(out[0].values[1].group, std::nullopt);
    EXPECT_EQ(out[0].values[2].group, std::nullopt);
    EXPECT_EQ(out[1].id, "effort");
    // No option above is of the mode kind, so this third entry is built from the mode state, with
    // "code" as its current value.
    EXPECT_EQ(out[2], (AgentConfigOption{"mode",
                                         AgentConfigKind::Mode,
                                         "Mode",
                                         "code",
                                         {{"code", "Code", std::nullopt}, {"plan", "Plan", std::nullopt}}}));
    // A mode option of the agent's own wins over the mode state.
    const auto with_mode =
        engine::agent_config_options({{"mode", "Agent mode", std::nullopt, "a", {}}}, modes);
    ASSERT_EQ(with_mode.size(), 1u);
    EXPECT_EQ(with_mode[0].name, "Agent mode");
    EXPECT_TRUE(engine::agent_config_options({}, std::nullopt).empty());
}

TEST(AgentConfig, OpenSteps) {
    std::vector<WorkStep> steps(6);
    const StepStatus statuses[] = {StepStatus::Pending,   StepStatus::InProgress,
                                   StepStatus::Completed, StepStatus::Failed,
                                   StepStatus::Cancelled, StepStatus::WaitingPermission};
    // The index serves as the id, so the ids that come back tell which statuses count as open: 0,
    // 1 and 5, that is pending, in progress and waiting for permission, in their input order.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].id = std::to_string(i);
        steps[i].status = statuses[i];
    }
    const auto open = engine::open_steps(steps);
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].id, "0");
    EXPECT_EQ(open[1].id, "1");
    EXPECT_EQ(open[2].id, "5");
}

}  // namespace
}  // namespace mrm::conv
