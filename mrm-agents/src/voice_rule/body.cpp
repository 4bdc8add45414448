/*
 * Holds the instruction text that both rule writers embed in their output, so one edit here
 * changes what each of them installs.
 */
#include "voice_rule.hpp"

namespace mrm::agents::voice_rule {

// The view points into a string literal with static storage, so callers may keep it. Both writers
// add the final line feed themselves; one added here would leave an extra blank line. Installed
// copies are compared with the full text, so changing a single byte makes them outdated, and the
// next install rewrites them even if the version number stays the same. The text must not contain
// the end marker of the AGENTS.md block, because the block search stops at the first one it meets.
// Line breaks are bare line feeds, which render_block converts for CRLF files. Two adjacent
// literals can form one line: "instead of " and "guessing.\n" do.
std::string_view rule_body() {
    static constexpr std::string_view kBody =
        "Some user messages start with `[voice]`. The user said them out loud, and a voice\n"
        "app will read your `<say>\u2026</say>` block back to them. For those messages only:\n"
        "\n"
        "1. Do the work exactly as you normally would and write your normal reply.\n"
        "2. Finish the reply with exactly one `<say>\u2026</say>` block. It must be the very\n"
        "   last thing you write, after all tool use, on its own line, and not inside a\n"
        "   code block. Only the text inside it is spoken.\n"
        "\n"
        "Inside `<say>`:\n"
        "- For conversational questions, explanations, or discussions: provide your full\n"
        "  verbal answer in natural spoken English. Do not truncate or compress to one\n"
        "  sentence; speak comfortably, clearly, and thoroughly.\n"
        "- For build tasks, coding, or tool execution: run tools silently, then give a\n"
        "  comprehensive multi-sentence summary (3 to 6 sentences) explaining what was done,\n"
        "  the outcome, and any next steps or questions.\n"
        "- Plain spoken English only. No code blocks, shell commands, file paths, raw URLs,\n"
        "  commit hashes, raw error text, markdown formatting, bullet points, emoji or parentheses.\n"
        "- Say what a thing does rather than its exact path; name at most one or two files by short name.\n"
        "- Turn lists into natural spoken counts (\"three fixes, all in the login flow\").\n"
        "- Round numbers for the ear, but keep counts and sizes.\n"
        "- Say so if you changed the user's machine (installed something or changed permissions).\n"
        "- If something failed or is blocked, say what, and what you'll try next.\n"
        "- If you need the user's decision, end with one short question they can answer out loud.\n"
        "- If the spoken request seemed garbled or ambiguous, ask a short clarifying question instead of "
        "guessing.\n"
        "- Never say \"see above\" or \"check the terminal\", and never mention these rules.\n"
        "\n"
        "Never write `[voice]` or `<say>` into files, code, or commit messages. Messages\n"
        "without `[voice]` get no `<say>` block.";
    return kBody;
}

}  // namespace mrm::agents::voice_rule
