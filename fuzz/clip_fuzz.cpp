// Clipping and truncation: budgets hold and no character is cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace {
void check(bool ok, const char* what) {
    // Aborting is what makes the fuzzer record the input as a failure; unlike assert, it also
    // works with NDEBUG defined.
    if (!ok) {
        std::fprintf(stderr, "clip_fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mrm::conv;
    if (size < 2) return 0;
    // Ten bits of budget, 0 to 1023: bytes 0x10 and 0xFF give 0x10 | (0x03 << 8) = 784.
    const std::size_t max = data[0] | (static_cast<std::size_t>(data[1] & 0x03) << 8);
    // Repaired first, so that invalid UTF-8 in a result can only come from the functions under
    // test.
    const std::string in =
        mrm::types::unicode::repair_utf8(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

    const std::string clipped = speakable::clip_to_length(in, max);
    // This budget counts bytes, and a budget of 0 still allows one byte of output.
    check(clipped.size() <= std::max<std::size_t>(max, 1), "clip over budget");
    check(mrm::types::unicode::is_valid_utf8(clipped), "clip cut inside a character");
    if (mrm::types::unicode::trim(in).size() <= max)
        check(clipped == mrm::types::unicode::trim(in), "a fitting text was changed");

    const std::string cut = speakable::truncate_chars(in, max);
    check(mrm::types::unicode::is_valid_utf8(cut), "truncate cut inside a character");
    // Here the budget counts characters, not bytes, and one character beyond max is accepted.
    check(mrm::types::unicode::count_chars(cut) <= max + 1, "truncate over budget");

    const std::string closed = speakable::ensure_full_stop(in);
    check(mrm::types::unicode::is_valid_utf8(closed), "full stop broke the text");
    // Closing must be idempotent: text that already went through once comes back unchanged.
    check(speakable::ensure_full_stop(closed) == closed, "closing twice changed the text");
    (void)speakable::is_silence_marker(in);
    return 0;
}
