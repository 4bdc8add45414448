/*
 * Keeps the newest bytes of a stream in a bounded buffer and hands them out as valid UTF-8. push
 * and text share bytes_ under mu_, so one thread can feed the buffer while another reads it.
 * Trimming counts bytes and can split a character, which is why text runs its copy through
 * utf8_lossy.
 */
#include "stderr_tail.hpp"

#include <cstdint>

namespace mrm::agents {

void StderrTail::push(std::string_view bytes) {
    // Cutting an oversized chunk before the insert keeps bytes_ from ever holding more than twice
    // the capacity.
    if (bytes.size() > capacity_) bytes = bytes.substr(bytes.size() - capacity_);
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    if (bytes_.size() > capacity_)
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(bytes_.size() - capacity_));
}

std::string StderrTail::text() const {
    std::string raw;
    {
        std::lock_guard lock(mu_);
        raw.assign(bytes_.begin(), bytes_.end());
    }
    return utf8_lossy(raw);
}

namespace {

bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the maximal invalid
// subpart to replace.
std::size_t valid_len(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // These bounds apply to the second byte alone. The narrowed cases shut out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0)
        need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED)
        need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
        need = 2;
    else if (c == 0xF0)
        need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4)
        need = 3, hi = 0x8F;
    else
        return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char d = b(i + k);
        bool ok = k == 1 ? (d >= lo && d <= hi) : is_cont(d);
        if (!ok) return 0;
        // For E2 82 41, byte 82 sets bad to 2 and 41 then fails, so one replacement covers E2 82
        // and 41 is decoded afresh.
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 1;
        std::size_t n = valid_len(s, i, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string keep_last_chars(std::string_view text, std::size_t n) {
    if (n == 0) return {};
    std::size_t count = 0;
    for (std::size_t i = text.size(); i > 0; --i) {
        // Continuation bytes don't count, so the cut lands on the first byte of a character.
        if (!is_cont(static_cast<unsigned char>(text[i - 1]))) {
            if (++count == n) return std::string(text.substr(i - 1));
        }
    }
    return std::string(text);
}

}  // namespace mrm::agents
