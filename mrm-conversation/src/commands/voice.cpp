/*
 * Recognises short spoken commands and turns them into a list of effects for the caller to carry
 * out. parse_voice_command strips politeness, looks first for a stop followed by a new
 * instruction, then asks whether the remaining words consist wholly of phrases from one list. The
 * resulting CommandMatch goes to acknowledge, which chooses effects and spoken replies from the
 * context but performs none of them. The only state carried between calls is the disconnect
 * deadline, which the caller holds and acknowledge updates.
 */
#include "mrm/conv/commands/voice.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/normalize.hpp"
#include "mrm/conv/regex.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::commands {
namespace {

constexpr std::string_view kStop[] = {
    "stop",  "cancel",    "cancel that",     "stop that", "stop it",      "never mind", "nevermind",
    "abort", "stop stop", "stop everything", "forget it", "scratch that", "cancel it"};
constexpr std::string_view kStopSpeaking[] = {"shut up", "quiet", "be quiet",     "shh",
                                              "shush",   "hush",  "stop talking", "enough"};
constexpr std::string_view kRepeat[] = {"repeat",           "repeat that", "say that again", "come again",
                                        "what did you say", "pardon",      "sorry what",     "again",
                                        "one more time"};
constexpr std::string_view kReadFull[] = {
    "read the full reply",  "read it all",         "read me everything",     "read everything",
    "read the whole thing", "read the full thing", "read me the full reply", "read me the whole reply",
    "read the whole reply", "full reply"};
// The apostrophe is part of a word, so "don't" and "dont" are different words and both are listed.
// The same goes for "hands free" and "hands-free" below.
constexpr std::string_view kMuteSpeech[] = {"mute",       "mute yourself", "go silent",
                                            "don't talk", "dont talk",     "stop speaking"};
constexpr std::string_view kUnmuteSpeech[] = {"unmute", "talk to me", "you can talk", "speak again",
                                              "unmute yourself"};
constexpr std::string_view kMuteMic[] = {"mute mic",        "mute the mic",
                                         "mute microphone", "mute the microphone",
                                         "stop listening",  "turn off the mic"};
constexpr std::string_view kPushToTalk[] = {"push to talk", "switch to push to talk", "push to talk mode",
                                            "ptt mode", "switch to ptt"};
constexpr std::string_view kHandsFree[] = {"hands free",           "hands-free",      "switch to hands free",
                                           "switch to hands-free", "hands free mode", "hands-free mode",
                                           "always listen"};
constexpr std::string_view kQuiet[] = {"quiet mode", "be quiet while working"};
constexpr std::string_view kSilent[] = {"silent mode"};
constexpr std::string_view kMilestones[] = {"milestones", "milestone mode", "just milestones",
                                            "milestones mode"};
constexpr std::string_view kChatty[] = {"chatty", "chatty mode", "talk more", "narrate everything"};
constexpr std::string_view kDisconnect[] = {"disconnect", "hang up", "end call", "end the call", "goodbye"};
// Used only when the persona was named: "bye wisp" disconnects, a bare "bye" does not. The
// kDisconnect phrases are repeated because a sequence must be covered by a single list, as in
// "goodbye bye wisp".
constexpr std::string_view kFarewells[] = {"disconnect", "hang up",   "end call",  "end the call",
                                           "goodbye",    "bye",       "bye bye",   "see you",
                                           "that's all", "thats all", "good night"};

struct CommandList {
    std::span<const std::string_view> phrases;
    VoiceCommand command;
};
// Tried in this order, and the first list that covers all the words wins. Phrases from different
// lists do not combine, so "repeat mute" matches none of them.
constexpr CommandList kLists[] = {
    {kStopSpeaking, VoiceCommand::StopSpeaking},
    {kRepeat, VoiceCommand::Repeat},
    {kReadFull, VoiceCommand::ReadFull},
    {kMuteSpeech, VoiceCommand::MuteSpeech},
    {kUnmuteSpeech, VoiceCommand::UnmuteSpeech},
    {kMuteMic, VoiceCommand::MuteMic},
    {kPushToTalk, VoiceCommand::PushToTalk},
    {kHandsFree, VoiceCommand::HandsFree},
    {kQuiet, VoiceCommand::SetVerbosityQuiet},
    {kSilent, VoiceCommand::SetVerbositySilent},
    {kMilestones, VoiceCommand::SetVerbosityMilestones},
    {kChatty, VoiceCommand::SetVerbosityChatty},
    {kDisconnect, VoiceCommand::Disconnect},
};

// Both limits count words after politeness is stripped. The longest built-in phrases, such as
// "switch to push to talk", have five words, so a smaller limit would make them unreachable. A
// user's stop phrase of six to eight words matches only when the persona is named.
constexpr std::size_t kMaxWords = 5;
constexpr std::size_t kMaxWordsAddressed = 8;
// Shorter remainders are not taken as an instruction: "stop and run the tests" carries one, "stop,
// run tests" does not.
constexpr std::size_t kMinRestWords = 3;

constinit const regex::LazyRegex kWakePrefix{R"((?i)^\s*(?:(?:hey|hi|okay|ok)[\s,]+)?wisp\b[\s,.!:;]*)"};
// The stop word must be followed by punctuation or "and", so "stop the tests now" is not split.
// The instruction is read as group 2, so another capturing group in front of it would shift the
// number. The lazy rest and the final \s*$ leave trailing white space out, and the s flag lets the
// rest run across line breaks.
constinit const regex::LazyRegex kStopThen{
    R"((?is)^\s*(?:um|uh|okay|ok|so)?[\s,]*(stop|cancel that|cancel|never\s?mind|actually stop|wait stop))"
    R"((?:\s*[,.;:!\u{2014}-]+\s*(?:and\s+)?|\s+and\s+)(?:then\s+)?(?:instead\s+)?(?P<rest>\S.*?)\s*$)"};

// The built-in stop phrases followed by the user's own.
std::vector<std::string_view> stop_list(std::span<const std::string> extra) {
    // The views point into the strings of extra, so the list must not outlive them.
    std::vector<std::string_view> out(std::begin(kStop), std::end(kStop));
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The instruction after a spoken stop, or none.
std::optional<std::string> stop_rest(std::string_view transcript, std::span<const std::string_view> stops) {
    regex::Match m;
    // This works on the raw transcript, where the name is still present. "Hey Wisp, stop. Run the
    // tests" becomes "stop. Run the tests", which the next pattern splits into the stop and "Run
    // the tests".
    if (kWakePrefix->find(transcript, 0, m)) transcript.remove_prefix(m.end());
    if (!kStopThen->find(transcript, 0, m) || !m.matched(2)) return std::nullopt;
    const std::string_view rest = types::unicode::trim(m.group(2));
    const auto stripped = strip_politeness(rest);
    // The stripped words serve only for this test; the instruction is returned with its own case
    // and punctuation. A remainder made of stop phrases is no instruction: "stop, cancel that,
    // stop it" yields none here and is then recognised as a plain stop.
    if (stripped.words.size() < kMinRestWords || is_phrase_sequence(stripped.words, stops))
        return std::nullopt;
    return std::string(rest);
}

}  // namespace

std::string command_name(VoiceCommand c) {
    static constexpr std::string_view kNames[] = {"Stop",       "StopSpeaking", "Repeat",  "ReadFull",
                                                  "MuteSpeech", "UnmuteSpeech", "MuteMic", "PushToTalk",
                                                  "HandsFree",  "Disconnect"};
    static constexpr std::string_view kVerbosity[] = {"Quiet", "Milestones", "Silent", "Chatty"};
    // Relies on the order of the enum: values 0 to 3 are the verbosity commands in kVerbosity
    // order, and the others follow in kNames order from 4. A value past the end is clamped to the
    // last name.
    const auto v = static_cast<std::uint8_t>(c);
    if (v < 4) return fmt::format("SetVerbosity({})", kVerbosity[v]);
    return std::string(kNames[std::min<std::size_t>(v - 4, std::size(kNames) - 1)]);
}

// Brings the user's stop phrases into the form parse_voice_command compares with, so "Halt!"
// becomes "halt". Entries without a single word are dropped.
std::vector<std::string> stop_words_from(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        const auto words = normalize_text(e);
        if (words.empty()) continue;
        std::string joined;
        for (const auto& w : words) {
            if (!joined.empty()) joined += ' ';
            joined += w;
        }
        out.push_back(std::move(joined));
    }
    return out;
}

std::optional<CommandMatch> parse_voice_command(std::string_view transcript, float confidence,
                                                std::span<const std::string> extra_stop_words,
                                                bool stop_words) {
    // Written as a negated comparison so that a NaN confidence is rejected too.
    if (!(confidence >= kMinConfidence)) return std::nullopt;
    const auto whole = strip_politeness(transcript);
    if (whole.words.empty()) return std::nullopt;
    const auto stops = stop_list(extra_stop_words);
    auto match = [&](VoiceCommand c, std::optional<std::string> rest = std::nullopt) {
        return CommandMatch{whole.text, std::move(rest), whole.addressed, c};
    };
    // This has to run before the word limit below, because the instruction after the stop may be
    // of any length. With stop_words false neither form of Stop is recognised, though "stop
    // talking" still matches its own list.
    if (stop_words) {
        if (auto rest = stop_rest(transcript, stops)) return match(VoiceCommand::Stop, std::move(rest));
    }
    if (whole.words.size() > (whole.addressed ? kMaxWordsAddressed : kMaxWords)) return std::nullopt;
    if (stop_words && is_phrase_sequence(whole.words, stops)) return match(VoiceCommand::Stop);
    for (const auto& list : kLists)
        if (is_phrase_sequence(whole.words, list.phrases)) return match(list.command);
    if (whole.addressed && is_phrase_sequence(whole.words, kFarewells))
        return match(VoiceCommand::Disconnect);
    return std::nullopt;
}

// Builds the match without parsing or a confidence check. Passed to acknowledge, it is subject to
// the same confirmation while the agent is busy as a recognised command.
CommandMatch disconnect_command(std::string_view heard) {
    return {std::string(heard), std::nullopt, true, VoiceCommand::Disconnect};
}

std::string_view effect_name(const CommandEffect& e) {
    static constexpr std::string_view kNames[] = {
        "ShowHeard",      "CancelAgentTurn", "SilenceSpeech",        "ReplayLastReply", "ReadLastReplyFull",
        "SetSpeechMuted", "MuteMicrophone",  "SetInputMode",         "ApplyVerbosity",  "Say",
        "QueuePrompt",    "SendVoicePrompt", "ArmDisconnectConfirm", "DisconnectAgent"};
    // This checks only the number of names. Their order must follow the alternatives of the
    // variant, since the index selects the name.
    static_assert(std::size(kNames) == std::variant_size_v<CommandEffect>);
    return kNames[e.index()];
}

// The order of the returned effects matters, and the text heard is always the first of them.
CommandEffects acknowledge(const CommandMatch& match, const CommandContext& ctx,
                           std::optional<TimeMs>& confirm_deadline, TimeMs now) {
    namespace fx = effect;
    CommandEffects out;
    out.push_back(fx::ShowHeard{fmt::format("Heard: {}", match.text)});
    // Silence is requested only while something is being spoken, and it is placed before any new
    // line so that it cuts off the old speech and not the reply.
    auto silence = [&] {
        if (ctx.speaking) out.push_back(fx::SilenceSpeech{});
    };
    auto say = [&](std::string text, bool when_muted = false) {
        out.push_back(fx::Say{std::move(text), when_muted});
    };
    constexpr std::string_view kNothingYet = "I haven't said anything yet.";

    // Verbosity commands are finished here and never reach the switch. kLines is indexed by the
    // verbosity value, so its lines must stay in the order of that enum.
    if (auto v = verbosity_of(match.command)) {
        static constexpr std::string_view kLines[] = {"Quiet while working.", "I'll mention the big steps.",
                                                      "Silent until it's done.", "I'll narrate as we go."};
        out.push_back(fx::ApplyVerbosity{*v});
        say(std::string(kLines[static_cast<std::size_t>(*v)]));
        return out;
    }
    switch (match.command) {
        case VoiceCommand::Stop:
            silence();
            if (match.rest) {
                // A running turn is cancelled before the new instruction is queued; with no turn
                // running the instruction is sent directly. Neither case adds a spoken reply.
                if (ctx.busy) {
                    out.push_back(fx::CancelAgentTurn{});
                    out.push_back(fx::QueuePrompt{*match.rest});
                } else {
                    out.push_back(fx::SendVoicePrompt{*match.rest});
                }
            } else if (ctx.busy) {
                // A plain stop is confirmed aloud only if there was a turn to cancel. When idle it
                // just silences current speech.
                out.push_back(fx::CancelAgentTurn{});
                say(fmt::format("Okay, I stopped {}.{}", ctx.agent_label,
                                ctx.nothing_changed ? " Nothing was changed." : ""));
            }
            break;
        case VoiceCommand::StopSpeaking:
            silence();
            break;
        case VoiceCommand::Repeat:
        case VoiceCommand::ReadFull:
            if (ctx.can_repeat) {
                silence();
                if (match.command == VoiceCommand::Repeat)
                    out.push_back(fx::ReplayLastReply{});
                else
                    out.push_back(fx::ReadLastReplyFull{});
            } else {
                say(std::string(kNothingYet));
            }
            break;
        case VoiceCommand::MuteSpeech:
            silence();
            // The line goes out before the mute takes effect and is flagged to be spoken even when
            // muted. Unmuting uses the opposite order, so its unflagged reply comes after the mute
            // is lifted.
            say("Muted. I'll show replies on screen.", /*when_muted=*/true);
            out.push_back(fx::SetSpeechMuted{true});
            break;
        case VoiceCommand::UnmuteSpeech:
            out.push_back(fx::SetSpeechMuted{false});
            say("I'm back.");
            break;
        case VoiceCommand::MuteMic:
            out.push_back(fx::MuteMicrophone{});
            say(fmt::format("Mic off. Press {} to turn me back on.", ctx.mute_key_name));
            break;
        case VoiceCommand::PushToTalk:
            out.push_back(fx::SetInputMode{true});
            say(fmt::format("Push-to-talk on. Hold {} to talk.", ctx.ptt_key_name));
            break;
        case VoiceCommand::HandsFree:
            out.push_back(fx::SetInputMode{false});
            say("Hands-free on. Just talk to me.");
            break;
        case VoiceCommand::Disconnect:
            // While busy, the first request only arms a deadline, and a second one up to and
            // including that time disconnects. With a deadline of 5000, a request at 5000 ends the
            // session, while one at 5001 arms a new deadline. When idle no confirmation is needed.
            if (ctx.busy && (!confirm_deadline || *confirm_deadline < now)) {
                confirm_deadline = now + kDisconnectConfirmMs;
                say(fmt::format("{}'s still working. Say disconnect again to end.", ctx.agent_label));
                out.push_back(fx::ArmDisconnectConfirm{*confirm_deadline});
            } else {
                // Clearing the deadline keeps a leftover confirmation from counting towards a
                // later disconnect.
                confirm_deadline.reset();
                silence();
                say("Talk soon! Everything's saved in the transcript.");
                out.push_back(fx::DisconnectAgent{});
            }
            break;
        default:
            break;
    }
    return out;
}

}  // namespace mrm::conv::commands
