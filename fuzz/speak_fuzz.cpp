// to_speakable on arbitrary bytes: total, valid UTF-8 out, tidy ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace {
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "speak_fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mrm::conv;
    // The bytes go in unrepaired, so the function itself must turn invalid UTF-8 into valid
    // output.
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = speakable::to_speakable_default(in);
    check(mrm::types::unicode::is_valid_utf8(out), "output is not valid UTF-8");
    // Empty output is allowed, and front() and back() are undefined on it.
    if (!out.empty()) {
        for (char c : {out.front(), out.back()})
            check(c != ' ' && c != ',' && c != ';' && c != ':', "untidy end");
    }
    check(out.find("  ") == std::string::npos, "double space");
    // These bytes are U+E000, a private-use character. The input may contain it too, so it must be
    // gone wherever it came from.
    check(out.find("\xEE\x80\x80") == std::string::npos, "placeholder left in output");
    const std::string url = speakable::speak_url(in);
    // An implication: valid input must give a valid name, while invalid input excuses the result.
    check(mrm::types::unicode::is_valid_utf8(url) || !mrm::types::unicode::is_valid_utf8(in),
          "URL name is not valid UTF-8");
    return 0;
}
