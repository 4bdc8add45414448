/*
 * Writes an id as the letter u followed by its decimal value, so value 5 gives u5.
 */
#include <mrm/types/ids.hpp>

#include <charconv>

namespace mrm::types::ids {

void append_utt_text(std::string& out, UttId id) {
    char buf[kUttTextMax];
    buf[0] = 'u';
    auto r = std::to_chars(buf + 1, buf + sizeof buf, id.value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string utt_text(UttId id) {
    std::string s;
    append_utt_text(s, id);
    return s;
}

}  // namespace mrm::types::ids
