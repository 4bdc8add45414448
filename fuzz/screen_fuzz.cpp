// The terminal screen model and the approval watch on arbitrary agent output: never out of the
// grid, never unbounded, rows always the grid's size, and the input draft tracker alongside.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mrm/cli/draft.hpp"
#include "mrm/cli/screen.hpp"

namespace {
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "screen_fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

// Layout: two bytes of columns, two of rows (kept small), then chunks; a 0xFE byte followed by two
// bytes resizes the screen between chunks, as a console resize would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mrm::cli;
    if (size < 4) return 0;
    const auto cols = static_cast<std::uint16_t>((data[0] | (data[1] << 8)) % 300);
    const auto rows = static_cast<std::uint16_t>((data[2] | (data[3] << 8)) % 100);
    screen::ApprovalWatch w{screen::ScreenModel(cols, rows), false};
    draft::DraftTracker tracker;
    std::string_view in(reinterpret_cast<const char*>(data + 4), size - 4);
    while (!in.empty()) {
        const std::size_t cut = in.find('\xFE');
        const std::string_view chunk = in.substr(0, cut);
        const auto change = screen::detect_approval(w, chunk);
        if (change) check(change->approval_prompt == w.approval_shown, "change disagrees with the flag");
        if (change && change->text) check(change->text->size() <= 200 * 4, "prompt text too long");
        (void)tracker.feed(chunk);
        const auto& m = w.screen_model;
        check(m.cursor_row() < m.height() && m.cursor_col() < m.width(), "cursor outside the grid");
        check(m.scroll_top() <= m.scroll_bottom() && m.scroll_bottom() < m.height(), "bad scroll region");
        check(m.text().size() == m.height(), "row count");
        if (cut == std::string_view::npos) break;
        in.remove_prefix(cut + 1);
        if (in.size() >= 2) {
            w.screen_model.resize(static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) % 200),
                                  static_cast<std::uint16_t>(static_cast<unsigned char>(in[1]) % 80));
            in.remove_prefix(2);
        }
    }
    return 0;
}
