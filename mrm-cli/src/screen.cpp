/*
 * Rebuilds from a program's raw output the text a terminal would show, and watches that text for a
 * request for approval. Bytes pass one at a time through a state machine whose state outlives each
 * call, so an escape sequence or UTF-8 character split between two reads still decodes. Characters
 * are written at the cursor, while controls and sequences move it, scroll or blank cells. Cursor
 * and scroll region are kept within the grid, which the drawing code relies on when it indexes
 * rows and cells.
 */
#include "mrm/cli/screen.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>

#include "text.hpp"

namespace mrm::cli::screen {
namespace {

std::size_t clamp_to(std::size_t v, std::size_t last) {
    return std::min(v, last);
}

}  // namespace

// A size of 0 is raised to 1, so that height_ - 1 and width_ - 1 cannot wrap around.
ScreenModel::ScreenModel(std::uint16_t columns, std::uint16_t rows)
    : width_(std::max<std::size_t>(columns, 1)),
      height_(std::max<std::size_t>(rows, 1)),
      grid_(height_, std::vector<char32_t>(width_, U' ')),
      bottom_(height_ - 1) {}

void ScreenModel::feed(std::string_view bytes) {
    for (char c : bytes) byte(static_cast<unsigned char>(c));
}

void ScreenModel::byte(unsigned char b) {
    // CAN and SUB abandon a sequence under way, as terminals do.
    if ((b == 0x18 || b == 0x1A) && state_ != State::Ground) {
        state_ = State::Ground;
        return;
    }
    switch (state_) {
        case State::Ground:
            if (utf8_.empty() && b < 0x80)
                ground_control(b);
            else
                utf8_byte(b);
            return;
        case State::Escape:
            // Back to Ground before the call, because escape() may itself choose the next state
            // and that choice must stand.
            state_ = State::Ground;
            escape(b);
            return;
        case State::EscapeCharset:
            // Swallows the one byte that follows, so the 'B' of ESC ( B is not printed.
            state_ = State::Ground;
            return;
        case State::ControlString:
            if (b == 0x07)
                state_ = State::Ground;
            else if (b == 0x1B)
                state_ = State::ControlStringEscape;
            return;
        case State::ControlStringEscape:
            state_ = b == 0x5C ? State::Ground : State::ControlString;
            return;
        case State::CsiParams:
            // A byte in this range ends the sequence and names the command; the bytes before it
            // are in params_.
            if (b >= 0x40 && b <= 0x7E) {
                state_ = State::Ground;
                csi(b);
            } else if (b == 0x1B) {
                state_ = State::Escape;
            } else if (b >= 0x08 && b <= 0x0D) {
                // Backspace, tab, line ends and the like act at once, even inside a sequence,
                // which then goes on.
                ground_control(b);
            } else if (b >= 0x20) {
                // Beyond the cap the bytes are consumed unstored: a sequence that never ends costs nothing.
                if (params_.size() < kMaxParamBytes) params_.push_back(static_cast<char>(b));
            }
            return;
    }
}

void ScreenModel::ground_control(unsigned char b) {
    if (b >= 0x20 && b <= 0x7E) return put_char(b);
    switch (b) {
        case 0x08:
            if (col_ > 0) --col_;
            pending_wrap_ = false;
            break;
        case 0x09:
            // Moves to the next multiple of 8, but not past the last column: from column 3 to 8,
            // and on 80 columns from 75 to 79.
            col_ = std::min(((col_ & ~std::size_t{7}) + 8), width_ - 1);
            break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
            line_feed();
            break;
        case 0x0D:
            col_ = 0;
            pending_wrap_ = false;
            break;
        case 0x1B:
            state_ = State::Escape;
            break;
        default:
            break;
    }
}

void ScreenModel::utf8_byte(unsigned char b) {
    utf8_.push_back(static_cast<char>(b));
    char32_t cp = 0;
    switch (utf8_step(utf8_, cp)) {
        case Utf8::Complete:
            utf8_.clear();
            put_char(cp);
            return;
        case Utf8::Incomplete:
            // Up to three bytes may wait for more; a fourth that still completes nothing counts as
            // invalid, so utf8_ stays bounded.
            if (utf8_.size() <= 3) return;
            [[fallthrough]];
        case Utf8::Invalid:
            utf8_.clear();
            put_char(U'\uFFFD');
            return;
    }
}

void ScreenModel::escape(unsigned char b) {
    switch (b) {
        case '[':
            params_.clear();
            state_ = State::CsiParams;
            break;
        case '7':
            saved_row_ = row_;
            saved_col_ = col_;
            break;
        case '8':
            // A shrink since the save may have left the slot outside the grid.
            row_ = clamp_to(saved_row_, height_ - 1);
            col_ = clamp_to(saved_col_, width_ - 1);
            pending_wrap_ = false;
            break;
        case 'D':
            line_feed();
            break;
        case 'E':
            col_ = 0;
            line_feed();
            break;
        case 'M':
            // The reverse of a line feed: at the top margin the region scrolls down, elsewhere the
            // cursor goes up one row and stops at row 0.
            if (row_ == top_)
                scroll_down();
            else if (row_ > 0)
                --row_;
            break;
        // A full reset to a blank model of the same size, dropping text, margins and saved cursor.
        // The casts lose nothing, since both sizes come from uint16_t values.
        case 'c':
            *this = ScreenModel(static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
            break;
        // These open strings such as window titles, whose content must not reach the grid.
        case 'P':
        case 'X':
        case ']':
        case '^':
        case '_':
            state_ = State::ControlString;
            break;
        case ' ':
        case '#':
        case '%':
        case '(':
        case ')':
        case '*':
        case '+':
            state_ = State::EscapeCharset;
            break;
        default:
            break;
    }
}

// Keeps the column. Only the bottom margin scrolls: with 24 rows and a region of rows 0 to 9, a
// feed on row 9 scrolls those ten, while one on row 23 does nothing.
void ScreenModel::line_feed() {
    pending_wrap_ = false;
    if (row_ == bottom_)
        scroll_up();
    else if (row_ + 1 < height_)
        ++row_;
}

void ScreenModel::scroll_up() {
    // Removing one row and adding one keeps the grid at height_ rows and puts the rows below the
    // region back in place. The row that leaves the top is lost; there is no history.
    grid_.erase(grid_.begin() + static_cast<std::ptrdiff_t>(top_));
    grid_.insert(grid_.begin() + static_cast<std::ptrdiff_t>(bottom_), blank_row());
}

void ScreenModel::scroll_down() {
    grid_.erase(grid_.begin() + static_cast<std::ptrdiff_t>(bottom_));
    grid_.insert(grid_.begin() + static_cast<std::ptrdiff_t>(top_), blank_row());
}

// The wrap is delayed: on 80 columns the 80th character goes into column 79 and only sets
// pending_wrap_, and the next one moves to the following row first. A full line followed by CR LF
// therefore leaves no empty row. Each code point takes one cell.
void ScreenModel::put_char(char32_t c) {
    if (pending_wrap_) {
        col_ = 0;
        line_feed();
    }
    grid_[row_][col_] = c;
    if (col_ + 1 < width_)
        ++col_;
    else
        pending_wrap_ = true;
}

// Blanks from `from` up to but not including `to`, both cut to the width; `from` must not be
// greater than `to`.
void ScreenModel::blank(std::size_t row, std::size_t from, std::size_t to) {
    auto& r = grid_[row];
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(std::min(from, width_)),
              r.begin() + static_cast<std::ptrdiff_t>(std::min(to, width_)), U' ');
}

void ScreenModel::csi(unsigned char f) {
    const std::string text = utf8_lossy(params_);
    // Sequences with a private marker, such as ESC [ ? 25 l, are ignored as a whole.
    if (!text.empty() && (text[0] == '<' || text[0] == '=' || text[0] == '>' || text[0] == '?')) return;
    // Parameters: split at ';' and ':'; trailing non-digits dropped; empty or too large gives 0.
    std::vector<std::uint64_t> p;
    std::size_t start = 0;
    // Running to i == size closes the last field too: "12;;7" gives 12, 0 and 7, and an empty text
    // gives a single 0.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ';' && text[i] != ':') continue;
        std::string_view field(text.data() + start, i - start);
        while (!field.empty() && !(field.back() >= '0' && field.back() <= '9')) field.remove_suffix(1);
        if (!field.empty() && field.front() == '+') field.remove_prefix(1);
        std::uint64_t v = 0;
        bool ok = !field.empty();
        for (char c : field) {
            // Tested before the multiplication, so v cannot overflow.
            if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        p.push_back(ok ? v : 0);
        start = i + 1;
    }
    pending_wrap_ = false;
    const auto param = [&](std::size_t i) -> std::uint64_t { return i < p.size() ? p[i] : 0; };
    // A missing or zero count means 1. The cap at half of SIZE_MAX lets n be added to a row below
    // without wrapping.
    const std::uint64_t n64 = param(0) == 0 ? 1 : param(0);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n64, SIZE_MAX / 2));
    // Turns a one-based position into a zero-based index no greater than `last`: 5 gives 4, 0 or a
    // missing value gives 0, and 999 with `last` 79 gives 79.
    const auto pos = [&](std::size_t i, std::size_t last) -> std::size_t {
        const std::uint64_t v = param(i);
        return v == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(v - 1, last));
    };
    switch (f) {
        case '@': {
            const std::size_t k = std::min(n, width_ - col_);
            auto& r = grid_[row_];
            r.insert(r.begin() + static_cast<std::ptrdiff_t>(col_), k, U' ');
            // Cuts off what the inserted spaces pushed past the right edge.
            r.resize(width_);
            break;
        }
        case 'A': {
            // A cursor at or below the top margin stops there, one above it stops at row 0. With
            // top_ 5, row 7 and n 10 the result is row 5; comparing with floor + n avoids an
            // unsigned underflow.
            const std::size_t floor = row_ >= top_ ? top_ : 0;
            row_ = row_ >= floor + n ? row_ - n : floor;
            break;
        }
        case 'B':
        case 'e': {
            // The mirror of 'A': the bottom margin stops a cursor at or above it, the last row one
            // below it.
            const std::size_t ceil = row_ <= bottom_ ? bottom_ : height_ - 1;
            row_ = std::min(row_ + std::min(n, height_), ceil);
            break;
        }
        case 'C':
        case 'a':
            col_ = std::min(col_ + std::min(n, width_), width_ - 1);
            break;
        case 'D':
            col_ = col_ >= n ? col_ - n : 0;
            break;
        case 'E':
            // Unlike 'A' and 'B', this and 'F' disregard the margins and stop only at the edge of
            // the grid.
            row_ = std::min(row_ + std::min(n, height_), height_ - 1);
            col_ = 0;
            break;
        case 'F':
            row_ = row_ >= n ? row_ - n : 0;
            col_ = 0;
            break;
        case 'G':
        case '`':
            col_ = pos(0, width_ - 1);
            break;
        case 'H':
        case 'f':
            row_ = pos(0, height_ - 1);
            col_ = pos(1, width_ - 1);
            break;
        case 'J':
            // 0 blanks from the cursor to the end, 1 from the start up to and including the
            // cursor's cell. The cursor does not move.
            if (param(0) == 0) {
                blank(row_, col_, width_);
                for (std::size_t r = row_ + 1; r < height_; ++r) blank(r, 0, width_);
            } else if (param(0) == 1) {
                for (std::size_t r = 0; r < row_; ++r) blank(r, 0, width_);
                blank(row_, 0, col_ + 1);
            } else {
                for (std::size_t r = 0; r < height_; ++r) blank(r, 0, width_);
            }
            break;
        case 'K':
            if (param(0) == 0)
                blank(row_, col_, width_);
            else if (param(0) == 1)
                blank(row_, 0, col_ + 1);
            else
                blank(row_, 0, width_);
            break;
        case 'L':
        case 'M':
            // Inserting (L) and deleting (M) rows works only with the cursor inside the region,
            // and moves only the rows from the cursor to the bottom margin.
            if (row_ >= top_ && row_ <= bottom_) {
                // With the cursor on row 8 and the bottom margin at 9, k is at most 2: more would
                // only replace blank rows, and a huge count would cost time.
                const std::size_t k = std::min(n, bottom_ - row_ + 1);
                for (std::size_t i = 0; i < k; ++i) {
                    if (f == 'L') {
                        grid_.erase(grid_.begin() + static_cast<std::ptrdiff_t>(bottom_));
                        grid_.insert(grid_.begin() + static_cast<std::ptrdiff_t>(row_), blank_row());
                    } else {
                        grid_.erase(grid_.begin() + static_cast<std::ptrdiff_t>(row_));
                        grid_.insert(grid_.begin() + static_cast<std::ptrdiff_t>(bottom_), blank_row());
                    }
                }
            }
            break;
        case 'P': {
            const std::size_t k = std::min(n, width_ - col_);
            auto& r = grid_[row_];
            r.erase(r.begin() + static_cast<std::ptrdiff_t>(col_),
                    r.begin() + static_cast<std::ptrdiff_t>(col_ + k));
            // Refills the right end with spaces, so that the row keeps its width_ cells.
            r.resize(width_, U' ');
            break;
        }
        case 'S':
        case 'T': {
            // After as many scrolls as the region has rows it is blank, so larger counts are cut.
            const std::size_t k = std::min(n, bottom_ - top_ + 1);
            for (std::size_t i = 0; i < k; ++i) f == 'S' ? scroll_up() : scroll_down();
            break;
        }
        case 'X':
            // The count is limited before the addition, so col_ + n cannot overflow; nothing
            // shifts and the cursor stays.
            blank(row_, col_, col_ + std::min(n, width_ - col_));
            break;
        case 'd':
            row_ = pos(0, height_ - 1);
            break;
        case 'r': {
            const std::uint64_t t = param(0) == 0 ? 0 : param(0) - 1;
            // A missing or zero bottom means the last row. On 24 rows "5;10" gives top_ 4 and
            // bottom_ 9; a region of fewer than two rows, or one past the grid, selects the whole
            // screen instead.
            const std::uint64_t b = param(1) == 0 ? height_ - 1 : param(1) - 1;
            if (t < b && b < height_) {
                top_ = static_cast<std::size_t>(t);
                bottom_ = static_cast<std::size_t>(b);
            } else {
                top_ = 0;
                bottom_ = height_ - 1;
            }
            row_ = col_ = 0;
            break;
        }
        case 's':
            saved_row_ = row_;
            saved_col_ = col_;
            break;
        case 'u':
            // The slot is shared with ESC 7 and ESC 8, and is clamped here for the same reason.
            row_ = clamp_to(saved_row_, height_ - 1);
            col_ = clamp_to(saved_col_, width_ - 1);
            break;
        default:
            break;
    }
}

void ScreenModel::resize(std::uint16_t columns, std::uint16_t rows) {
    width_ = std::max<std::size_t>(columns, 1);
    height_ = std::max<std::size_t>(rows, 1);
    // Rows are cut or added at the bottom and cells at the right; text is not wrapped anew. The
    // margins return to the full screen, and the saved cursor is left as it is, which is why
    // restoring it clamps.
    grid_.resize(height_, blank_row());
    for (auto& r : grid_) r.resize(width_, U' ');
    top_ = 0;
    bottom_ = height_ - 1;
    row_ = std::min(row_, height_ - 1);
    col_ = std::min(col_, width_ - 1);
    pending_wrap_ = false;
}

// Gives one string per row, top to bottom, without white space at the end; a blank row gives an
// empty string, so indexes match the grid's rows.
std::vector<std::string> ScreenModel::text() const {
    std::vector<std::string> out;
    out.reserve(height_);
    for (const auto& r : grid_) {
        std::size_t end = r.size();
        while (end > 0 && is_white_space(r[end - 1])) --end;
        std::string s;
        for (std::size_t i = 0; i < end; ++i) append_utf8(s, r[i]);
        out.push_back(std::move(s));
    }
    return out;
}

// Reports changes only: once when a request appears, once when no row shows one any more, and
// nothing in between. Searching the rebuilt screen instead of the bytes finds the words even when
// colour codes or separate reads split them.
std::optional<ApprovalChange> detect_approval(ApprovalWatch& w, std::string_view bytes) {
    w.screen_model.feed(bytes);
    for (const std::string& row : w.screen_model.text()) {
        const std::string lower = to_lower_full(row);
        if (lower.find("requires approval") == std::string::npos &&
            lower.find("y approve") == std::string::npos)
            continue;
        // Already reported, so later output that still shows a request, even one worded
        // differently, gives no second report.
        if (w.approval_shown) return std::nullopt;
        w.approval_shown = true;
        // The first matching row from the top supplies the text, trimmed and cut to 200
        // characters.
        return ApprovalChange{true, take_chars(trim_white_space(row), 200)};
    }
    if (!w.approval_shown) return std::nullopt;
    w.approval_shown = false;
    return ApprovalChange{false, std::nullopt};
}

}  // namespace mrm::cli::screen
