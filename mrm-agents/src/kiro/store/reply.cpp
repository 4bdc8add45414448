/*
 * Finds the last visible assistant text in a message log. The file is read whole and split into
 * lines with their byte offsets, a starting offset is taken from the caller or from the last user
 * message, and later matching replies overwrite earlier ones. The size read is returned with the
 * text.
 */
#include "kiro/reply.hpp"

#include <vector>

#include "mrm/agents/kiro/records.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

std::expected<ReplyText, std::error_code> read_reply_text(const fs::path& messages,
                                                          std::optional<std::uint64_t> from) {
    auto bytes = read_shared(messages);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string_view all = *bytes;
    struct Line {
        std::string_view text;
        std::uint64_t offset;
    };
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < all.size();) {
        auto lf = all.find('\n', pos);
        const auto end = lf == std::string_view::npos ? all.size() : lf;
        auto line = all.substr(pos, end - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (!types::unicode::trim(line).empty()) lines.push_back({line, pos});
        pos = end + 1;
    }
    std::uint64_t start = 0;
    if (from) {
        // An offset beyond the end cannot belong to this content, so the whole file is searched.
        start = *from <= all.size() ? *from : 0;
    } else {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            auto r = parse_record_line(types::unicode::repair_utf8(it->text));
            if (r && std::holds_alternative<payload::User>(r->payload)) {
                start = it->offset;
                break;
            }
        }
    }
    ReplyText out{{}, all.size()};
    for (const auto& l : lines) {
        // A line counts by where it begins: with start 120, a line at offset 100 is skipped even
        // if it reaches past 120.
        if (l.offset < start) continue;
        auto r = parse_record_line(types::unicode::repair_utf8(l.text));
        if (!r) continue;
        const auto* a = std::get_if<payload::Assistant>(&r->payload);
        if (!a || a->sub_execution_id) continue;
        // A missing operation type is treated like Say.
        if (a->operation_type && *a->operation_type != AssistantOperation::Say) continue;
        if (types::unicode::trim(a->content).empty()) continue;
        out.text = a->content;
    }
    return out;
}

}  // namespace mrm::agents::kiro
