#include <mrm/types/unicode.hpp>
#include "speech/tts/aura.hpp"

namespace mrm::voice::speech::tts::aura {

namespace {
// Byte length of the next UTF-8 sequence (1 for a stray byte).
std::size_t seq_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    return 1;
}
bool is_space(std::string_view s, std::size_t at, std::size_t len) {
    if (len == 1) {
        const char c = s[at];
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    return types::unicode::trim(s.substr(at, len)).empty();
}
}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t limit) {
    limit = std::max<std::size_t>(limit, 1);
    std::vector<std::string> out;
    std::string_view rest = types::unicode::trim(text);
    while (!rest.empty()) {
        // The byte end of the first `limit` characters, and whether more follows.
        std::size_t end = 0;
        std::size_t chars = 0;
        std::size_t last_stop = 0;   // byte just after the last . ! ? ;
        std::size_t last_space = 0;  // byte offset of the last white space
        while (end < rest.size() && chars < limit) {
            const std::size_t n = std::min(seq_len(static_cast<unsigned char>(rest[end])), rest.size() - end);
            const char c = rest[end];
            if (n == 1 && (c == '.' || c == '!' || c == '?' || c == ';')) last_stop = end + 1;
            if (is_space(rest, end, n)) last_space = end;
            end += n;
            ++chars;
        }
        if (end >= rest.size()) {
            out.emplace_back(rest);
            break;
        }
        std::size_t cut = end;
        if (last_stop > end / 3)
            cut = last_stop;
        else if (last_space > 0)
            cut = last_space;
        std::string_view piece = types::unicode::trim(rest.substr(0, cut));
        if (!piece.empty()) out.emplace_back(piece);
        rest = types::unicode::trim(rest.substr(cut));
    }
    return out;
}

}  // namespace mrm::voice::speech::tts::aura
