// Sentence ends and the sentence stream: ends on character boundaries,
// every byte accounted for, limits respected.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/segment/stream.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace {
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "sentence_fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mrm::conv;
    if (size < 1) return 0;
    // Pushes of 1 to 16 bytes: a first byte of 35 gives 1 + 35 % 16 = 4.
    const std::size_t chunk = 1 + data[0] % 16;
    const std::string in =
        mrm::types::unicode::repair_utf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    // Checked both while more text may follow and when the input is complete. Finding no end is a
    // valid answer in either case.
    for (bool final : {false, true}) {
        if (const auto end = segment::next_sentence_end(in, final)) {
            // An end of 0 would consume nothing, and a caller that cuts there would never advance.
            check(*end > 0 && *end <= in.size(), "end out of range");
            check(mrm::types::unicode::floor_boundary(in, *end) == *end, "end inside a character");
        }
    }

    // Splitting without flush keeps a suffix of the input; with flush nothing stays.
    std::string buf = in;
    const auto first = segment::split_sentences(buf, false);
    // The function removes what it has split off from the front of buf, so the remainder must be a
    // suffix of the input.
    check(in.ends_with(buf), "buffer is not the unread rest");
    // Carries on with the remainder of the first call, as at the end of a reply.
    segment::split_sentences(buf, true);
    check(buf.empty(), "flush left text behind");

    const segment::SayLimits limits{2, 120, 40, 60};
    segment::SentenceStream stream(speakable::default_lexicon(), limits);
    std::vector<segment::StreamItem> items;
    for (std::size_t i = 0; i < in.size(); i += chunk) {
        // The last piece may be shorter: 10 bytes in steps of 4 go in as 4, 4 and 2. Pieces are
        // cut by bytes, so a character can arrive in two halves, yet each sentence must be valid
        // UTF-8.
        std::size_t n = std::min(chunk, in.size() - i);
        for (auto& it : stream.push(std::string_view(in).substr(i, n))) items.push_back(std::move(it));
    }
    for (auto& it : stream.finish()) items.push_back(std::move(it));
    // The empty test comes first because back() needs an element; it also keeps items.size() - 1
    // below from wrapping.
    check(!items.empty() && std::holds_alternative<segment::End>(items.back()), "no End item last");
    std::size_t sentences = 0;
    std::size_t used = 0;
    // Leaves out the closing End item, so all the others must be sentences.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        const auto* s = std::get_if<segment::Sentence>(&items[i]);
        check(s != nullptr, "End before the last item");
        check(mrm::types::unicode::is_valid_utf8(s->text) && !s->text.empty(), "bad sentence text");
        ++sentences;
        // Each sentence is charged one byte more than its text.
        used += s->text.size() + 1;
    }
    check(sentences <= limits.max_sentences + 1, "too many sentences");
    // The stream may pass max_chars by up to question_max, plus one byte for each of the two
    // parts.
    check(used <= limits.max_chars + 1 + limits.question_max + 1, "over budget");
    return 0;
}
