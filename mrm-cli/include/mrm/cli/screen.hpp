// A small character model of the agent's terminal screen, fed the same bytes the user's terminal
// gets, to notice the agent's approval prompt coming up and going away. Characters and the cursor
// only: no attributes, scroll-back, alternate screen, tab stops or character widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::cli::screen {

class ScreenModel {
  public:
    // Parameters beyond this are consumed but not kept: a sequence that never ends costs nothing.
    static constexpr std::size_t kMaxParamBytes = 256;

    ScreenModel(std::uint16_t columns, std::uint16_t rows);

    void feed(std::string_view bytes);
    void resize(std::uint16_t columns, std::uint16_t rows);
    // One string per row (UTF-8), trailing white space removed.
    std::vector<std::string> text() const;

    std::size_t width() const noexcept { return width_; }
    std::size_t height() const noexcept { return height_; }
    std::size_t cursor_row() const noexcept { return row_; }
    std::size_t cursor_col() const noexcept { return col_; }
    bool pending_wrap() const noexcept { return pending_wrap_; }
    std::size_t scroll_top() const noexcept { return top_; }
    std::size_t scroll_bottom() const noexcept { return bottom_; }
    char32_t cell(std::size_t row, std::size_t col) const { return grid_[row][col]; }
    // Between two sequences and characters: bytes of our own may go in here without breaking one.
    bool at_rest() const noexcept { return state_ == State::Ground && utf8_.empty(); }

  private:
    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeCharset,
        CsiParams,
        ControlString,
        ControlStringEscape
    };

    void byte(unsigned char b);
    void ground_control(unsigned char b);
    void utf8_byte(unsigned char b);
    void escape(unsigned char b);
    void csi(unsigned char final_byte);
    void put_char(char32_t c);
    void line_feed();
    void scroll_up();
    void scroll_down();
    void blank(std::size_t row, std::size_t from, std::size_t to);  // [from, to)
    std::vector<char32_t> blank_row() const { return std::vector<char32_t>(width_, U' '); }

    std::size_t width_;
    std::size_t height_;
    std::vector<std::vector<char32_t>> grid_;
    std::size_t row_ = 0, col_ = 0;
    bool pending_wrap_ = false;
    std::size_t top_ = 0, bottom_ = 0;
    std::size_t saved_row_ = 0, saved_col_ = 0;
    State state_ = State::Ground;
    std::string params_;
    std::string utf8_;
};

// What the application learns: the prompt came up (with its row's text) or went away.
struct ApprovalChange {
    bool approval_prompt = false;
    std::optional<std::string> text;  // at most 200 characters
    bool operator==(const ApprovalChange&) const = default;
};

struct ApprovalWatch {
    ScreenModel screen_model;
    bool approval_shown = false;
};

// Feeds one chunk of agent output and reports a change of the prompt's visibility.
std::optional<ApprovalChange> detect_approval(ApprovalWatch& watch, std::string_view bytes);

}  // namespace mrm::cli::screen
