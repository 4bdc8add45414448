#pragma once
// Speakable sentences from the streamed text of one <say> block, within the
// block's length limits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/speakable/lexicon.hpp"

namespace mrm::conv::segment {

// Length limits of one block, in bytes of UTF-8.
struct SayLimits {
    std::uint32_t max_sentences = 0;  // sentences a block may speak
    std::uint32_t max_chars = 0;      // budget; a sentence costs its length plus one
    std::uint32_t question_max = 0;   // longest trailing question spoken after the limits
    std::uint32_t first_clip = 0;     // an over-long first sentence is clipped to min(first_clip, max_chars)
    bool operator==(const SayLimits&) const = default;
};

struct Sentence {
    std::string text;  // speakable, ready for the speech queue
    bool operator==(const Sentence&) const = default;
};

// The last item of a block.
struct End {
    bool truncated = false;  // a sentence was clipped or left out
    bool silent = false;     // the whole block was a silence marker
    bool spoken = false;     // at least one sentence was yielded
    bool operator==(const End&) const = default;
};

using StreamItem = std::variant<Sentence, End>;

class SentenceStream {
  public:
    SentenceStream(speakable::Lexicon lexicon, SayLimits limits);

    // Complete sentences of the text so far; only Sentence items.
    std::vector<StreamItem> push(std::string_view delta);
    // The rest of the block; the last item is always an End.
    std::vector<StreamItem> finish();

    const SayLimits& limits() const noexcept { return limits_; }
    std::uint32_t emitted() const noexcept { return emitted_; }
    std::uint64_t used() const noexcept { return used_; }
    bool truncated() const noexcept { return truncated_; }
    // Everything pushed so far.
    const std::string& text() const noexcept { return whole_; }

  private:
    void emit(std::string_view raw, std::vector<StreamItem>& out);

    speakable::Lexicon lexicon_;
    std::string pending_;
    SentenceScan scan_;  // how far pending_ has been read for a sentence end
    std::string whole_;
    std::optional<std::string> held_;
    SayLimits limits_;
    std::uint32_t emitted_ = 0;
    std::uint64_t used_ = 0;
    bool truncated_ = false;
};

}  // namespace mrm::conv::segment
