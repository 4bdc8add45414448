/*
 * Checks spoken commands in two stages: parsing turns heard text into an optional match, and
 * acknowledging turns a match and the agent's context into an ordered list of effects. Effects are
 * flattened into one string, so a changed order fails as surely as a changed text. The disconnect
 * deadline belongs to the caller and passes from one acknowledge call to the next, which is how a
 * second "disconnect" is known as a confirmation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mrm/conv/commands/voice.hpp"

namespace cmd = mrm::conv::commands;
using cmd::VoiceCommand;
using V = VoiceCommand;

TEST(VoiceCommandParse, ThePhraseTables) {
    // Custom stop words are normalised before use: the curly apostrophe becomes a straight one,
    // letters go to lower case and the blank entry is dropped. The list is passed to each parse
    // below, so "freeze" counts as a stop.
    const std::vector<std::string> extra = cmd::stop_words_from({"Halt’s Over", "  ", "FREEZE"});
    EXPECT_EQ(extra, (std::vector<std::string>{"halt's over", "freeze"}));
    struct Case {
        std::string_view heard;
        // For "stop" the lower bound is inclusive: 0.6 matches and 0.59 does not.
        float confidence;
        // When false, a bare "stop" and "Stop, and then run the tests" match nothing, while "stop
        // talking" still silences speech.
        bool stop_words;
        // The match holds the normalised text, the request left after a stop, whether the name was
        // spoken, and the command. The request keeps its case and punctuation: "open the README
        // please." stands beside "cancel that instead open the readme". Saying the name also
        // admits more: "bye" and six times "again" match only after "Wisp".
        std::optional<cmd::CommandMatch> expected;
    } cases[] = {
        {"Hey Wisp, stop please.", 0.9f, true, cmd::CommandMatch{"stop", {}, true, V::Stop}},
        {"stop", 0.59f, true, std::nullopt},
        {"stop", 0.6f, true, cmd::CommandMatch{"stop", {}, false, V::Stop}},
        {"stop", 0.9f, false, std::nullopt},
        {"stop talking", 0.9f, false, cmd::CommandMatch{"stop talking", {}, false, V::StopSpeaking}},
        {"Stop stop, cancel!", 0.9f, true, cmd::CommandMatch{"stop stop cancel", {}, false, V::Stop}},
        {"stop the build", 0.9f, true, std::nullopt},
        {"Stop, and then run the tests", 0.9f, true,
         cmd::CommandMatch{"stop and then run the tests", "run the tests", false, V::Stop}},
        {"Wisp, cancel that — instead open the README please.", 0.9f, true,
         cmd::CommandMatch{"cancel that instead open the readme", "open the README please.", true, V::Stop}},
        {"Stop and then fix it", 0.9f, true, std::nullopt},
        {"Stop, never mind", 0.9f, true, cmd::CommandMatch{"stop never mind", {}, false, V::Stop}},
        {"Stop, and then run the tests", 0.9f, false, std::nullopt},
        {"freeze", 0.9f, true, cmd::CommandMatch{"freeze", {}, false, V::Stop}},
        {"Halt's over", 0.9f, true, cmd::CommandMatch{"halt's over", {}, false, V::Stop}},
        {"again again again again again again", 0.9f, true, std::nullopt},  // six words
        {"Wisp, again again again again again again", 0.9f, true,
         cmd::CommandMatch{"again again again again again again", {}, true, V::Repeat}},
        {"not now", 0.9f, true, std::nullopt},
        {"bye", 0.9f, true, std::nullopt},
        {"Wisp, bye", 0.9f, true, cmd::CommandMatch{"bye", {}, true, V::Disconnect}},
        {"okay goodbye", 0.9f, true, cmd::CommandMatch{"goodbye", {}, false, V::Disconnect}},
        {"Quiet mode", 0.9f, true, cmd::CommandMatch{"quiet mode", {}, false, V::SetVerbosityQuiet}},
        {"quiet", 0.9f, true, cmd::CommandMatch{"quiet", {}, false, V::StopSpeaking}},
        {"chatty mode, thanks", 0.9f, true,
         cmd::CommandMatch{"chatty mode", {}, false, V::SetVerbosityChatty}},
        {"Hands-free mode", 0.9f, true, cmd::CommandMatch{"hands-free mode", {}, false, V::HandsFree}},
        {"Don’t talk", 0.9f, true, cmd::CommandMatch{"don't talk", {}, false, V::MuteSpeech}},
        {"mute the mic", 0.9f, true, cmd::CommandMatch{"mute the mic", {}, false, V::MuteMic}},
        {"", 0.9f, true, std::nullopt},
        {"hey wisp", 0.9f, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd::parse_voice_command(c.heard, c.confidence, extra, c.stop_words), c.expected)
            << c.heard;
    // The verbosity level is part of the name, so the levels can be told apart; a plain command
    // gives its bare name.
    EXPECT_EQ(cmd::command_name(V::SetVerbosityMilestones), "SetVerbosity(Milestones)");
    EXPECT_EQ(cmd::command_name(V::Disconnect), "Disconnect");
}

namespace {

// Effect names, with the text of those that carry one.
std::string effects(const cmd::CommandEffects& list) {
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += ", ";
        // Every effect gives its name, and only the five kinds tested below add their content.
        // SetInputMode or ApplyVerbosity therefore appear as a name alone in the expected strings.
        out += cmd::effect_name(e);
        // The "+muted" suffix marks a line that is spoken even when speech is muted, as the
        // acknowledgement of "mute" must be.
        if (const auto* s = std::get_if<cmd::effect::Say>(&e))
            out += "(" + s->text + (s->speak_when_muted ? " +muted" : "") + ")";
        else if (const auto* q = std::get_if<cmd::effect::QueuePrompt>(&e))
            out += "(" + q->text + ")";
        else if (const auto* p = std::get_if<cmd::effect::SendVoicePrompt>(&e))
            out += "(" + p->text + ")";
        else if (const auto* h = std::get_if<cmd::effect::ShowHeard>(&e))
            out += "(" + h->text + ")";
        else if (const auto* a = std::get_if<cmd::effect::ArmDisconnectConfirm>(&e))
            out += "(" + std::to_string(a->deadline_ms) + ")";
    }
    return out;
}

cmd::CommandContext context(bool busy, bool speaking) {
    cmd::CommandContext c;
    c.agent_label = "Kiro";
    c.ptt_key_name = "Right Alt";
    c.busy = busy;
    c.speaking = speaking;
    c.nothing_changed = true;
    return c;
}

}  // namespace

TEST(VoiceCommandAcknowledge, EffectsByCommandAndContext) {
    // The request after the stop depends on the agent: when busy, the turn is cancelled and the
    // request queued behind it; when idle, it is sent at once.
    const cmd::CommandMatch stop_rest{"stop and then run the tests", "run the tests", false, V::Stop};
    const cmd::CommandMatch stop{"stop", {}, false, V::Stop};
    // Only the command changes in this copy, so its text is still "stop". That is why the repeat
    // cases expect "Heard: stop": the line shows the match's text, not the command.
    auto repeat = stop;
    repeat.command = V::Repeat;
    struct Case {
        cmd::CommandMatch match;
        cmd::CommandContext ctx;
        // Order matters here: speech is silenced before the turn is cancelled, and both come
        // before any spoken reply. A stop with nothing running gives only the heard line.
        std::string_view expected;
    } cases[] = {
        {stop_rest, context(true, false),
         "ShowHeard(Heard: stop and then run the tests), CancelAgentTurn, QueuePrompt(run the tests)"},
        {stop_rest, context(false, false),
         "ShowHeard(Heard: stop and then run the tests), SendVoicePrompt(run the tests)"},
        {stop_rest, context(true, true),
         "ShowHeard(Heard: stop and then run the tests), SilenceSpeech, CancelAgentTurn, QueuePrompt(run the "
         "tests)"},
        {stop, context(true, true),
         "ShowHeard(Heard: stop), SilenceSpeech, CancelAgentTurn, Say(Okay, I stopped Kiro. Nothing was "
         "changed.)"},
        {stop, context(false, false), "ShowHeard(Heard: stop)"},
        {repeat, context(false, true), "ShowHeard(Heard: stop), Say(I haven't said anything yet.)"},
        {{"mute", {}, false, V::MuteSpeech},
         context(false, true),
         "ShowHeard(Heard: mute), SilenceSpeech, Say(Muted. I'll show replies on screen. +muted), "
         "SetSpeechMuted"},
        {{"push to talk", {}, false, V::PushToTalk},
         context(false, false),
         "ShowHeard(Heard: push to talk), SetInputMode, Say(Push-to-talk on. Hold Right Alt to talk.)"},
        {{"mute mic", {}, false, V::MuteMic},
         context(false, false),
         "ShowHeard(Heard: mute mic), MuteMicrophone, Say(Mic off. Press Ctrl+Shift+M to turn me back on.)"},
        {{"just milestones", {}, false, V::SetVerbosityMilestones},
         context(false, false),
         "ShowHeard(Heard: just milestones), ApplyVerbosity, Say(I'll mention the big steps.)"},
    };
    for (const auto& c : cases) {
        // A fresh deadline for each case keeps a pending confirmation from reaching the next one.
        std::optional<std::uint64_t> deadline;
        EXPECT_EQ(effects(cmd::acknowledge(c.match, c.ctx, deadline, 1000)), c.expected) << c.match.text;
    }
    auto ctx = context(false, true);
    // With a reply to repeat, the current speech is silenced before the replay; without one, the
    // same context gave only the spoken excuse.
    ctx.can_repeat = true;
    std::optional<std::uint64_t> deadline;
    EXPECT_EQ(effects(cmd::acknowledge(repeat, ctx, deadline, 1000)),
              "ShowHeard(Heard: stop), SilenceSpeech, ReplayLastReply");
}

TEST(VoiceCommandAcknowledge, DisconnectWhileBusyWaitsForASecondOne) {
    const cmd::CommandMatch bye{"disconnect", {}, false, V::Disconnect};
    const auto busy = context(true, false);
    // One deadline is shared by all the calls below, so their order and times matter.
    std::optional<std::uint64_t> deadline;
    // Ends in a separator because each use appends the arming effect with its own deadline.
    const std::string ask =
        "ShowHeard(Heard: disconnect), Say(Kiro's still working. Say disconnect again to end.), ";
    const std::string go =
        "ShowHeard(Heard: disconnect), Say(Talk soon! Everything's saved in the transcript.), "
        "DisconnectAgent";
    // The confirmation window is 10000 ms from the request: 1000 gives 11000.
    EXPECT_EQ(effects(cmd::acknowledge(bye, busy, deadline, 1000)), ask + "ArmDisconnectConfirm(11000)");
    EXPECT_EQ(effects(cmd::acknowledge(bye, busy, deadline, 11000)), go);  // at the deadline: confirmed
    // Confirming clears the deadline, so the next request while busy has to ask again.
    EXPECT_EQ(deadline, std::nullopt);
    EXPECT_EQ(effects(cmd::acknowledge(bye, busy, deadline, 20000)), ask + "ArmDisconnectConfirm(30000)");
    // One millisecond past 30000 counts as a new first request, and the window restarts from now:
    // 30001 gives 40001.
    EXPECT_EQ(effects(cmd::acknowledge(bye, busy, deadline, 30001)),
              ask + "ArmDisconnectConfirm(40001)");  // too late
    EXPECT_EQ(effects(cmd::acknowledge(bye, context(false, false), deadline, 30002)), go);
}
