/*
 * Follows the user's raw terminal input to know whether an unsent draft stands in the prompt, and
 * prepares and writes the text and keys that the wrapper sends itself. DraftTracker::feed is a
 * state machine over single bytes whose state_, params_ and paste_match_ outlive a call, so a
 * sequence may be split between reads at any byte. check_inject turns a request into flat text or
 * a reason to refuse it. PtyInput then writes text as a bracketed paste, holding one mutex for a
 * whole operation, its pause included.
 */
#include "mrm/cli/draft.hpp"

#include "text.hpp"

namespace mrm::cli::draft {
namespace {
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
}  // namespace

FeedOutcome DraftTracker::feed(std::string_view bytes) {
    FeedOutcome out;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        switch (state_) {
            case State::Ground:
                if (b == 0x03) {
                    dirty_ = false;
                    out.typed = out.ctrl_c = true;
                } else if (b == 0x0D || b == 0x15) {
                    // Enter and Ctrl-U leave an empty prompt behind, so the draft counts as gone.
                    dirty_ = false;
                    out.typed = true;
                } else if (b == 0x1B) {
                    state_ = State::Escape;
                } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
                    dirty_ = true;
                    out.typed = true;
                } else {
                    // Backspace (0x7F) lands here and leaves dirty_ as it was: typing "a" and
                    // erasing it still counts as a draft.
                    out.typed = true;
                }
                break;
            case State::Escape:
                if (b == 0x1B) {
                    // The state stays Escape, so ESC ESC [ A is still read as a sequence after the
                    // second ESC.
                    out.typed = true;
                } else if (b == 'O') {
                    state_ = State::SingleShift;
                } else if (b == '[') {
                    params_.clear();
                    state_ = State::Csi;
                } else {
                    state_ = State::Ground;
                    out.typed = true;
                }
                break;
            case State::SingleShift:
                state_ = State::Ground;
                out.typed = true;
                break;
            case State::Csi: {
                if (b < 0x40 || b > 0x7E) {
                    // Bytes past the cap are dropped, but the sequence still runs to its final
                    // byte (0x40 to 0x7E), so a long one neither grows the buffer nor spills into
                    // Ground as typed text.
                    if (params_.size() < kMaxParamBytes) params_.push_back(ch);
                    break;
                }
                state_ = State::Ground;
                const std::string p = std::move(params_);
                // A moved-from string has no specified content, so it is emptied explicitly.
                params_.clear();
                // Focus and mouse reports come from the terminal, not from a key, and so leave
                // typed unset. With several focus reports in one call the last one wins.
                if (p.empty() && b == 'I')
                    out.focus = Focus::In;
                else if (p.empty() && b == 'O')
                    out.focus = Focus::Out;
                else if ((b == 'M' || b == 'm') && !p.empty() && p[0] == '<') {
                    // a mouse report
                } else if (p == "200" && b == '~') {
                    state_ = State::Paste;
                    // The start mark alone does not make the draft dirty; the first byte that is
                    // not part of the end mark does. An empty paste leaves dirty_ unchanged.
                    paste_match_ = 0;
                    out.typed = true;
                } else {
                    out.typed = true;
                }
                break;
            }
            case State::Paste:
                if (ch == kPasteEnd[paste_match_]) {
                    if (++paste_match_ == kPasteEnd.size()) {
                        state_ = State::Ground;
                        paste_match_ = 0;
                    }
                } else {
                    dirty_ = true;
                    // The byte that broke the match may itself begin the end mark. After ESC [ 2
                    // the count is 3; a further ESC sets it to 1, and [201~ then completes the
                    // mark. ESC occurs only at the mark's start, so no other restart is possible.
                    paste_match_ = b == 0x1B ? 1 : 0;
                }
                break;
        }
    }
    return out;
}

std::string_view key_bytes(WrapperKey k) noexcept {
    switch (k) {
        case WrapperKey::Esc:
            return "\x1b";
        case WrapperKey::Enter:
            return "\r";
        case WrapperKey::CtrlC:
            return "\x03";
        case WrapperKey::Up:
            return "\x1b[A";
        case WrapperKey::Down:
            return "\x1b[B";
        case WrapperKey::CtrlU:
            return "\x15";
        case WrapperKey::Y:
            return "y";
        case WrapperKey::N:
            return "n";
        case WrapperKey::T:
            return "t";
    }
    return "";
}

std::string_view to_text(AckReason r) noexcept {
    switch (r) {
        case AckReason::DraftDirty:
            return "draft_dirty";
        case AckReason::NotReady:
            return "not_ready";
        case AckReason::Busy:
            return "busy";
        case AckReason::Invalid:
            return "invalid";
        case AckReason::Other:
            return "other";
    }
    return "other";
}

std::string flatten_text(std::string_view text) {
    std::string out;
    bool space = false;
    for (char32_t c : decode_lossy(text)) {
        // A run of blanks becomes one space: "a\r\n\tb" gives "a b". Dropped control characters
        // leave the flag alone, so blanks on both sides of one still merge.
        if (c == U'\t' || c == U'\n' || c == U'\r' || c == U' ' || c == 0x2028 || c == 0x2029 || c == 0x85) {
            if (!space) out.push_back(' ');
            space = true;
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            // dropped: ESC among them, so a typed prompt can never end the paste early
        } else {
            append_utf8(out, c);
            space = false;
        }
    }
    return trim_white_space(out);
}

// The first failing test names the reason, so a wrapper that is not ready reports that even when a
// draft is open too. Steering lifts only the busy test. The length limit applies to the flattened
// text, which is also what the caller gets back.
std::expected<std::string, AckReason> check_inject(bool ready, bool busy, bool dirty, std::string_view text,
                                                   bool steer) {
    if (!ready) return std::unexpected(AckReason::NotReady);
    if (busy && !steer) return std::unexpected(AckReason::Busy);
    if (dirty) return std::unexpected(AckReason::DraftDirty);
    std::string flat = flatten_text(text);
    if (flat.empty() || count_chars(flat) > kMaxInjectChars) return std::unexpected(AckReason::Invalid);
    return flat;
}

// Without its ESC an end mark inside the text is just the characters [201~, so the paste ends only
// at the mark appended here.
std::string bracketed_paste(std::string_view text) {
    std::string out(kPasteStart);
    for (char c : text)
        if (c != '\x1b') out.push_back(c);
    out.append(kPasteEnd);
    return out;
}

std::error_code PtyInput::write_bytes(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return write_(bytes);
}

std::error_code PtyInput::write_key(WrapperKey key) {
    std::lock_guard lock(mu_);
    auto ec = write_(key_bytes(key));
    if (!ec && key == WrapperKey::Esc) pause_(kAfterEsc);  // lets the agent tell a lone Esc from a sequence
    return ec;
}

std::error_code PtyInput::write_text(std::string_view text, bool submit) {
    std::lock_guard lock(mu_);
    // When the paste fails, Enter is not sent. The lock is held across the pause, so no other
    // write through this object can land between the paste and its Enter.
    if (auto ec = write_(bracketed_paste(text))) return ec;
    if (!submit) return {};
    pause_(kBeforeEnter);
    return write_("\r");
}

}  // namespace mrm::cli::draft
