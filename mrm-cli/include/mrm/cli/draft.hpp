// Two writers share the agent's input: the user, whose keystrokes pass through, and murmel, which
// types spoken prompts and presses keys. `DraftTracker` knows whether the user has an unsent draft
// in the agent's input line; `check_inject` decides whether a prompt may be typed now; `PtyInput`
// writes into the pseudo-terminal under one lock, with the pauses keys need.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mrm::cli::draft {

enum class Focus : std::uint8_t { In, Out };

struct FeedOutcome {
    bool typed = false;  // the user did something that counts as typing
    bool ctrl_c = false;
    std::optional<Focus> focus;
    bool operator==(const FeedOutcome&) const = default;
};

class DraftTracker {
  public:
    // Parameters of a control sequence beyond this are not kept (nothing we match on is longer).
    static constexpr std::size_t kMaxParamBytes = 64;

    FeedOutcome feed(std::string_view bytes);
    bool dirty() const noexcept { return dirty_; }
    void set_dirty(bool d) noexcept { dirty_ = d; }

  private:
    enum class State : std::uint8_t { Ground, Escape, Csi, SingleShift, Paste };
    State state_ = State::Ground;
    std::string params_;
    std::size_t paste_match_ = 0;
    bool dirty_ = false;
};

enum class WrapperKey : std::uint8_t { Esc, Enter, CtrlC, Up, Down, CtrlU, Y, N, T };
std::string_view key_bytes(WrapperKey k) noexcept;

enum class AckReason : std::uint8_t { DraftDirty, NotReady, Busy, Invalid, Other };
std::string_view to_text(AckReason r) noexcept;  // "draft_dirty", "not_ready", ...

inline constexpr std::size_t kMaxInjectChars = 8000;

// Flattens a prompt to one line: line breaks and tabs become single spaces, other controls go.
std::string flatten_text(std::string_view text);
// The flattened text to type, or why not.
std::expected<std::string, AckReason> check_inject(bool ready, bool busy, bool dirty, std::string_view text,
                                                   bool steer);
// ESC[200~ text ESC[201~. Control bytes inside are dropped, so nothing inside can end the paste.
std::string bracketed_paste(std::string_view text);

// The pseudo-terminal's input side. Each key with its pause, and each prompt with its paste, pause
// and enter, is written under one hold of the lock, so nothing can fall between the parts.
class PtyInput {
  public:
    using Writer = std::function<std::error_code(std::string_view)>;  // writes all bytes or fails
    using Pause = std::function<void(std::chrono::milliseconds)>;
    static constexpr std::chrono::milliseconds kAfterEsc{30};
    static constexpr std::chrono::milliseconds kBeforeEnter{40};

    PtyInput(Writer write, Pause pause) : write_(std::move(write)), pause_(std::move(pause)) {}

    std::error_code write_bytes(std::string_view bytes);
    std::error_code write_key(WrapperKey key);
    std::error_code write_text(std::string_view text, bool submit);

  private:
    std::mutex mu_;
    Writer write_;
    Pause pause_;
};

}  // namespace mrm::cli::draft
