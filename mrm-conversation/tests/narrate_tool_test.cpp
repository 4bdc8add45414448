/*
 * Checks what is said about a tool step, judged by its kind, title, paths, diffs, query or
 * command. narrate_tool_call gives the text together with a key, a slot and a weight; a step can
 * have no text and still carry a slot. Execute steps take their wording from the shell
 * classification. The remaining functions cover the short text for work in progress, the failure
 * line and the clipping of long lines.
 */
#include <gtest/gtest.h>

#include "mrm/conv/narrate/tool_narration.hpp"
#include "speakable/paths.hpp"

namespace mrm::conv::templates {
namespace {

using types::work::StepDiff;
using types::work::StepKind;
using types::work::StepLocation;
using types::work::StepStatus;
using types::work::WorkStep;

WorkStep step(StepKind kind, std::string title) {
    WorkStep s;
    s.kind = kind;
    s.title = std::move(title);
    return s;
}

TEST(ToolNarration, ReadTargets) {
    auto s = step(StepKind::Read, "Read");
    s.locations.push_back(StepLocation{"src/lib/", std::nullopt});
    auto n = narrate_tool_call(s);
    // The expected word comes from speak_path itself, so the test pins the choice of the last path
    // part and not how it is pronounced.
    const auto lib = speakable::paths::speak_path("lib");
    EXPECT_EQ(n.template_key, "tool_read");
    EXPECT_EQ(n.key, "tool_read");
    EXPECT_EQ(n.text, "Reading " + lib + ".");
    EXPECT_EQ(n.slot, lib);
    EXPECT_EQ(n.weight, 0);
    EXPECT_FALSE(n.file_change);

    n = narrate_tool_call(step(StepKind::Read, "Read file"));
    EXPECT_EQ(n.text, "Reading a file.");
    EXPECT_EQ(n.slot, "a file");
}

TEST(ToolNarration, TargetsFromTitles) {
    // Brackets and commas round a word are stripped. A dot must have something after it, so "a.b"
    // is a target and "x." is not, and a web address is left out.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Edit (src/main.rs),", "src/main.rs"}, {"Edit main.rs config.", "main.rs"},
        {"Open https://x.org/a", std::nullopt}, {"Look at a.b", "a.b"},
        {"Look at x.", std::nullopt},           {"Read file", std::nullopt},
    };
    for (const auto& [title, target] : cases)
        EXPECT_EQ(tool_target(step(StepKind::Edit, title)), target) << title;
    auto s = step(StepKind::Edit, "Edit a.txt");
    s.diffs.push_back(StepDiff{"b/c.txt", std::nullopt, "x"});
    EXPECT_EQ(tool_target(s), "b/c.txt");
    // An empty location path is passed over, not returned as an empty target.
    s.locations.push_back(StepLocation{"", 3u});
    EXPECT_EQ(tool_target(s), "b/c.txt");
}

TEST(ToolNarration, EditsAndDeletesShareKeysPerFile) {
    auto create = step(StepKind::Edit, "Write");
    create.diffs.push_back(StepDiff{"src/a.rs", std::nullopt, "new"});
    auto edit = create;
    // Old text is what separates the two: a diff without it is a new file.
    edit.diffs.front().old_text = "old";
    const auto c = narrate_tool_call(create);
    const auto e = narrate_tool_call(edit);
    EXPECT_EQ(c.template_key, "tool_create");
    EXPECT_TRUE(c.text->starts_with("Creating "));
    EXPECT_EQ(e.template_key, "tool_edit");
    EXPECT_TRUE(e.text->starts_with("Editing "));
    // The length is given because the key holds a NUL that would end a plain literal: 4 for
    // "edit", 1 for the NUL and 8 for the path make 13. Creating and editing the same file share
    // this key.
    EXPECT_EQ(c.key, std::string("edit\0src/a.rs", 13));
    EXPECT_EQ(c.key, e.key);
    EXPECT_TRUE(c.file_change);
    EXPECT_EQ(c.weight, 1);
    EXPECT_EQ(c.narration_class, NarrationClass::Normal);

    const auto d = narrate_tool_call(step(StepKind::Delete, "Delete things"));
    EXPECT_EQ(d.text, "Deleting some files.");
    // With no target the key ends right after the NUL.
    EXPECT_EQ(d.key, std::string("delete\0", 7));
    EXPECT_TRUE(d.file_change);
}

TEST(ToolNarration, OtherKinds) {
    auto n = narrate_tool_call(step(StepKind::Move, "Move"));
    EXPECT_EQ(n.text, "Moving files.");
    EXPECT_EQ(n.slot, "some files");
    n = narrate_tool_call(step(StepKind::Search, "grep"));
    EXPECT_EQ(n.text, "Searching the code.");
    EXPECT_EQ(n.slot, "a search");
    n = narrate_tool_call(step(StepKind::Think, "Thinking"));
    EXPECT_EQ(n.template_key, "tool_think");
    EXPECT_EQ(n.text, std::nullopt);
    EXPECT_EQ(narrate_tool_call(step(StepKind::SwitchMode, "x")).text, std::nullopt);

    auto f = step(StepKind::Fetch, "Fetch");
    // The address sits inside a longer query; the step further down has none and is told as a web
    // search.
    f.query = "docs at https://docs.example.com/guide";
    n = narrate_tool_call(f);
    EXPECT_EQ(n.template_key, "tool_fetch");
    EXPECT_TRUE(n.text->starts_with("Fetching ")) << *n.text;
    EXPECT_EQ(n.weight, 1);
    n = narrate_tool_call(step(StepKind::Fetch, "Search the web"));
    EXPECT_EQ(n.text, "Looking something up online.");
    EXPECT_EQ(n.slot, "a web search");
}

TEST(ToolNarration, Delegations) {
    // Matching ignores case and needs a whole word, so "Taskfile" and "multitask" below stay
    // ordinary tools.
    for (const char* t : {"Run sub-agent", "Launch Task", "delegate it", "Subagent"}) {
        const auto n = narrate_tool_call(step(StepKind::Other, t));
        EXPECT_EQ(n.template_key, "tool_delegate") << t;
        EXPECT_EQ(n.text, "Handing part of this to a sub-agent.");
        EXPECT_EQ(n.slot, "a sub-agent");
        EXPECT_EQ(n.weight, 2);
    }
    for (const char* t : {"Taskfile", "multitask"})
        EXPECT_EQ(narrate_tool_call(step(StepKind::Other, t)).template_key, "tool_other") << t;
}

TEST(ToolNarration, OtherTitles) {
    auto n = narrate_tool_call(step(StepKind::Other, "Deploy"));
    EXPECT_EQ(n.text, "Deploying.");
    EXPECT_EQ(n.slot, "Deploy");
    // A title of seven words is not spoken, so text is empty, but the slot is still filled.
    n = narrate_tool_call(step(StepKind::Other, "one two three four five six seven"));
    EXPECT_EQ(n.text, std::nullopt);
    EXPECT_FALSE(n.slot.empty());
    n = narrate_tool_call(step(StepKind::Other, ""));
    EXPECT_EQ(n.text, std::nullopt);
    EXPECT_EQ(n.slot, "a tool");
}

TEST(ToolNarration, ExecuteSteps) {
    auto s = step(StepKind::Execute, "cargo test");
    // A blank command counts as none, and the title is classified instead.
    s.command = "   ";
    auto n = narrate_tool_call(s);
    EXPECT_EQ(n.template_key, "bash_test");
    EXPECT_EQ(n.key, "bash_test");
    EXPECT_EQ(n.text, "Running the tests.");
    EXPECT_EQ(n.weight, 2);
    ASSERT_TRUE(n.shell);
    EXPECT_EQ(n.shell->program, "cargo");

    s.command = "npm install -g alpha beta";
    n = narrate_tool_call(s);
    EXPECT_EQ(n.text, "Installing 2 packages on your machine.");
    EXPECT_TRUE(n.machine_wide);
    EXPECT_EQ(n.narration_class, NarrationClass::MachineWide);
    EXPECT_EQ(n.weight, 2);
}

TEST(ToolNarration, NowTexts) {
    auto s = step(StepKind::Execute, "x");
    s.command = "cargo test";
    // These texts carry no closing period. A blank title falls back to the general phrase, and a
    // thinking step gives an empty string.
    EXPECT_EQ(step_now_text(s), "Running the tests");
    EXPECT_EQ(step_now_text(step(StepKind::Read, "  Read config ")), "Reading config");
    EXPECT_EQ(step_now_text(step(StepKind::Search, " ")), "Searching the code");
    EXPECT_EQ(step_now_text(step(StepKind::Think, "")), "");
}

TEST(ToolNarration, FailureLines) {
    auto s = step(StepKind::Execute, "Run");
    s.status = StepStatus::Failed;
    // Blank lines, the one with a carriage return included, are skipped to reach the first line
    // with text.
    s.output = "\n  \r\nerror: not found\nmore";
    EXPECT_EQ(step_failed_line(s), "Command failed. error: not found.");
    s.output = "";
    EXPECT_EQ(step_failed_line(s), "Command failed.");

    auto r = step(StepKind::Read, "Read config");
    r.status = StepStatus::Failed;
    EXPECT_EQ(step_failed_line(r), "read config failed.");
    r.title = "Read all of the configuration files now";
    EXPECT_EQ(step_failed_line(r), "That failed.");
    r.title = "  ";
    EXPECT_EQ(step_failed_line(r), "That failed.");
    r.output = "denied";
    EXPECT_EQ(step_failed_line(r), "Error: denied.");
    // The status decides, so output left on a completed step gives no line.
    r.status = StepStatus::Completed;
    EXPECT_EQ(step_failed_line(r), std::nullopt);
}

TEST(ToolNarration, ClipLine) {
    EXPECT_EQ(clip_line("  short  "), "short");
    // The text is 124 bytes long; the cut goes back to the last space, which leaves the 118
    // letters.
    const std::string words = std::string(118, 'a') + " bcdef";
    EXPECT_EQ(clip_line(words), std::string(118, 'a'));
    const std::string one =
        std::string(119, 'a') + "\xc3\xa9" + "zz";  // no space: cut at a character boundary
    // The accented letter takes bytes 120 and 121; both go, since half of it would be invalid
    // UTF-8.
    EXPECT_EQ(clip_line(one), std::string(119, 'a'));
}

}  // namespace
}  // namespace mrm::conv::templates
