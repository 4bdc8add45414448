#pragma once
// What a prompt looks like before it reaches the agent: cleaning, the spoken
// marker with its reply instruction, and the small queue of prompts that wait
// while the agent is busy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::engine {

// How a spoken prompt asks for its spoken reply.
enum class DecorationMode : std::uint8_t {
    Preamble,     // the whole voice-mode explanation, for agents without a voice rule
    Instruction,  // the long one-line instruction
    Compact,      // ASCII-only and short: the prompt is typed into a terminal
};

inline constexpr std::string_view kVoiceMarker = "[voice] ";
inline constexpr std::size_t kMaxPromptChars = 2000;

// The text without "<", ">" and "`".
std::string strip_markup_chars(std::string_view text);
// Markup characters removed, control characters and white space runs made
// single spaces, cut to 2000 characters.
std::string clean_prompt_text(std::string_view text);
// Typographic spaces, dashes, quotes and the ellipsis as plain ASCII.
std::string ascii_fold(std::string_view text);
// Whether the user asked for a task (a short outcome summary) rather than a
// conversation.
bool wants_summary(std::string_view text);
// The prompt text sent for a spoken utterance.
// A prompt as the user said it: the voice marker and the spoken-reply instruction that
// `voice_prompt` added are taken off (an agent's replay gives the prompt back as sent).
std::string strip_voice_decoration(std::string_view prompt);
std::string voice_prompt(DecorationMode mode, std::string_view text, bool summary);

// Prompts said while the agent is busy, released together at the turn end.
class PromptQueue {
  public:
    static constexpr std::size_t kCapacity = 3;

    // Whether there was room; a blank text is not stored but still reports room.
    bool push(std::string text);
    bool push_str(std::string_view text) { return push(std::string(text)); }
    // Empties the queue; its texts joined with " Also: ", none when that is empty.
    std::optional<std::string> take_joined();
    void clear() noexcept { texts_.clear(); }

    std::size_t size() const noexcept { return texts_.size(); }
    bool empty() const noexcept { return texts_.empty(); }
    const std::vector<std::string>& texts() const noexcept { return texts_; }

  private:
    std::vector<std::string> texts_;
};

}  // namespace mrm::conv::engine
