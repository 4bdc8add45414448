// Start, present-tense and failure lines of the agent's tool calls.
#include <fmt/format.h>
#include <cctype>
#include <vector>

#include "mrm/conv/narrate/tool_narration.hpp"
#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"
#include "narrate/progressive.hpp"
#include "speakable/paths.hpp"

namespace mrm::conv::templates {
namespace {

using types::work::StepKind;
using types::work::StepStatus;
using types::work::WorkStep;

// Stops at white space, quotes, angle brackets and a closing parenthesis, so a link written in
// parentheses does not take the ")" with it.
constinit const regex::LazyRegex URL{R"((?i)\b(?:http://|https://|www\.)[^\s<>"'`)]+)"};

// The result is a view into w, valid only as long as the caller's text.
std::string_view trim_chars(std::string_view w, std::string_view chars) {
    while (!w.empty() && chars.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && chars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    return w;
}

std::string strip_full_stops(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The longer names match anywhere in the title, but "agent" and "task" only as whole words: "Run
// task 3" counts, "multitasking" does not.
bool names_sub_agent(std::string_view title) {
    const auto t = types::unicode::to_lower(title);
    if (t.find("subagent") != std::string::npos || t.find("sub-agent") != std::string::npos ||
        t.find("delegate") != std::string::npos)
        return true;
    // npos means that the scan is between words; otherwise this is the byte where the current word
    // began.
    std::size_t start = std::string::npos;
    auto is_word = [&](std::size_t end) {
        const auto w = std::string_view(t).substr(start, end - start);
        return w == "agent" || w == "task";
    };
    for (std::size_t i = 0; i < t.size();) {
        const auto d = types::unicode::decode_at(t, i);
        if (types::unicode::is_alphanumeric(d.cp)) {
            if (start == std::string::npos) start = i;
        } else if (start != std::string::npos) {
            if (is_word(i)) return true;
            start = std::string::npos;
        }
        i += d.len;
    }
    // A word that runs to the end of the title has no separator after it to trigger the check in
    // the loop.
    return start != std::string::npos && is_word(t.size());
}

// Command when it has more than white space, else the title.
std::string_view shell_text(const WorkStep& step) {
    // Both results are views into step, so step must outlive them. The command is returned
    // untrimmed.
    if (step.command && !types::unicode::trim(*step.command).empty()) return *step.command;
    return step.title;
}

// The fallback also serves a target whose spoken form comes out empty.
std::string spoken_or(const std::optional<std::string>& target, std::string_view fallback) {
    if (target) {
        auto s = speakable::paths::speak_path(*target);
        if (!s.empty()) return s;
    }
    return std::string(fallback);
}

// Skips blank lines and returns the first other one trimmed; nullopt when there is no output or
// only white space.
std::optional<std::string> first_output_line(const WorkStep& step) {
    if (!step.output) return std::nullopt;
    std::string_view out = *step.output;
    while (!out.empty()) {
        const auto nl = out.find('\n');
        auto line = out.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = types::unicode::trim(line);
        if (!line.empty()) return std::string(line);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away
        // and the same blank line would come round again.
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

}  // namespace

// Prefers the first location, then the path of the first diff, and only then guesses from the
// title.
std::optional<std::string> tool_target(const WorkStep& step) {
    if (!step.locations.empty() && !step.locations.front().path.empty()) return step.locations.front().path;
    if (!step.diffs.empty() && !step.diffs.front().path.empty()) return step.diffs.front().path;
    const auto words = types::unicode::split_white_space(step.title);
    // Scans from the back, so the last word that looks like a path wins: "Compare src/a.cpp with
    // (lib/b.h)" gives "lib/b.h", its parentheses trimmed.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        const auto w = trim_chars(*it, "`'\"(),:;");
        if (w.empty() || w.find_first_of("/\\.") == std::string_view::npos) continue;
        // Passes over links, very short words and the end of a sentence: "done." has a dot but
        // ends with it, so the scan goes on to the word before.
        if (w.size() >= 3 && w.find("://") == std::string_view::npos && !w.ends_with('.'))
            return std::string(w);
    }
    return std::nullopt;
}

ToolNarration narrate_tool_call(const WorkStep& step) {
    ToolNarration n;
    // Fills the fields that the cases share and overwrites key and narration_class, so a case that
    // needs its own values must set them after this call.
    auto set = [&](std::string_view tmpl, std::optional<std::string> text, std::string slot,
                   std::uint8_t weight) {
        n.template_key = std::string(tmpl);
        n.key = n.template_key;
        n.text = std::move(text);
        n.slot = std::move(slot);
        n.weight = weight;
        // The weight doubles as the class value, so the numbers of NarrationClass and the weights
        // used below must stay in step.
        n.narration_class = static_cast<NarrationClass>(weight);
    };
    switch (step.kind) {
        case StepKind::Read: {
            auto s = spoken_or(tool_target(step), "a file");
            set("tool_read", fmt::format("Reading {}.", s), s, 0);
            break;
        }
        case StepKind::Edit: {
            const auto raw = tool_target(step);
            // A first diff without old text means that the file is new.
            const bool creating = !step.diffs.empty() && !step.diffs.front().old_text;
            auto s = spoken_or(raw, "a file");
            set(creating ? "tool_create" : "tool_edit",
                fmt::format("{} {}.", creating ? "Creating" : "Editing", s), s, 1);
            // The key holds the raw path, not the spoken one, and is the same for creating and
            // editing a path. The separator must be the character '\0', since appending the
            // literal "\0" would add nothing.
            n.key = std::string("edit") + '\0' + raw.value_or("");
            n.file_change = true;
            break;
        }
        case StepKind::Delete: {
            const auto raw = tool_target(step);
            auto s = spoken_or(raw, "some files");
            set("tool_delete", fmt::format("Deleting {}.", s), s, 1);
            n.key = std::string("delete") + '\0' + raw.value_or("");
            n.file_change = true;
            break;
        }
        case StepKind::Move:
            set("tool_move", "Moving files.", spoken_or(tool_target(step), "some files"), 0);
            break;
        case StepKind::Search:
            set("tool_search", "Searching the code.", "a search", 0);
            break;
        case StepKind::Execute: {
            auto phrase = classify_shell_command(shell_text(step));
            set(class_key(phrase.class_index), phrase.sentence, phrase.slot, phrase.weight);
            n.machine_wide = phrase.machine_wide;
            // Comes after set, which has just derived the class from the weight.
            if (n.machine_wide) n.narration_class = NarrationClass::MachineWide;
            // Moved last, because the lines above still read phrase.
            n.shell = std::move(phrase);
            break;
        }
        case StepKind::Think:
        case StepKind::SwitchMode:
            set("tool_think", std::nullopt, "", 0);
            break;
        case StepKind::Fetch: {
            // The space keeps a link at the start of the query from running into the last word of
            // the title.
            const auto hay = step.title + " " + step.query.value_or("");
            regex::Match m;
            std::string spoken;
            if (URL->find(hay, 0, m, 0)) spoken = speakable::speak_url(m.whole());
            // "a link" says nothing about where it leads, so it gets the general line, as does a
            // step without a URL.
            if (!spoken.empty() && spoken != "a link")
                set("tool_fetch", fmt::format("Fetching {}.", spoken), spoken, 1);
            else
                set("tool_fetch", "Looking something up online.", "a web search", 1);
            break;
        }
        case StepKind::Other:
        default: {
            // Checked before the general wording, so a delegating title gets weight 2 however long
            // it is.
            if (names_sub_agent(step.title)) {
                set("tool_delegate", "Handing part of this to a sub-agent.", "a sub-agent", 2);
                break;
            }
            auto spoken = speakable::to_speakable_default(step.title);
            const auto words = types::unicode::split_white_space(spoken).size();
            std::optional<std::string> line;
            // Only a title of one to six spoken words becomes a sentence. Otherwise text stays
            // empty, while the slot still carries the title or "a tool".
            if (words >= 1 && words <= 6)
                line = speakable::ensure_full_stop(progressive_phrase(strip_full_stops(spoken)));
            auto slot = spoken.empty() ? std::string("a tool") : spoken;
            set("tool_other", std::move(line), std::move(slot), 0);
            break;
        }
    }
    return n;
}

// Gives the phrase without its final full stop. Execute steps use the classified command even when
// they have a title; other kinds use the title, and a blank one falls back to the narration, which
// may have no text and so gives an empty string.
std::string step_now_text(const WorkStep& step) {
    std::string out;
    if (step.kind == StepKind::Execute)
        out = classify_shell_command(shell_text(step)).sentence;
    else if (const auto t = types::unicode::trim(step.title); !t.empty())
        out = progressive_phrase(t);
    else
        out = narrate_tool_call(step).text.value_or("");
    return strip_full_stops(std::move(out));
}

// Prefers the first line of output as the reason. Without one, a command gets a fixed sentence and
// other kinds are named by their title, if it is short enough.
std::optional<std::string> step_failed_line(const WorkStep& step) {
    if (step.status != StepStatus::Failed) return std::nullopt;
    const auto line = first_output_line(step);
    if (step.kind == StepKind::Execute) {
        if (!line) return std::string("Command failed.");
        return speakable::ensure_full_stop(fmt::format("Command failed. {}", clip_line(*line)));
    }
    if (line) return speakable::ensure_full_stop(fmt::format("Error: {}", clip_line(*line)));
    const auto title = types::unicode::trim(step.title);
    // Seven words or more are too long to put before "failed."; six still pass, the same limit as
    // for tool_other.
    if (title.empty() || types::unicode::split_white_space(title).size() >= 7)
        return std::string("That failed.");
    auto t = strip_full_stops(std::string(title));
    // Lowers only an ASCII first letter, as changing a single byte of a longer character would
    // break it. "Run tests." becomes "run tests failed."
    if (!t.empty() && static_cast<unsigned char>(t[0]) < 0x80)
        t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return fmt::format("{} failed.", t);
}

// Limits a line to 120 bytes, not characters, and adds no mark where it was cut.
std::string clip_line(std::string_view s) {
    auto t = types::unicode::trim(s);
    if (t.size() <= 120) return std::string(t);
    // Moves the cut back to a character boundary, so no UTF-8 sequence is split.
    auto cut = t.substr(0, types::unicode::floor_boundary(t, 120));
    // Drops the last, perhaps partial, word: with the last space at byte 112, 112 bytes remain.
    // Text without a space keeps the hard cut.
    if (const auto sp = cut.rfind(' '); sp != std::string_view::npos) cut = cut.substr(0, sp);
    return std::string(types::unicode::trim_end(cut));
}

}  // namespace mrm::conv::templates
